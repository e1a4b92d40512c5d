"""The HTTP benchmark (bench/http_load.py) still runs on this tree: its
help, and one short scenario against a real gunicorn on SQLite."""
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
PROGRAM = [sys.executable, str(ROOT / "bench" / "http_load.py")]


def test_help_names_every_option():
    result = subprocess.run(PROGRAM + ["--help"], capture_output=True, text=True, timeout=30)
    assert result.returncode == 0, result.stderr
    for option in ("--quick", "--only", "--databases", "--seconds", "--connections", "--workers"):
        assert option in result.stdout


@pytest.mark.parametrize("arguments", [["--databases", "mysql"], ["--connections", "16,x"], ["--connections", "0"]])
def test_bad_arguments_are_refused(arguments):
    result = subprocess.run(PROGRAM + arguments, capture_output=True, text=True, timeout=30)
    assert result.returncode == 2 and "error:" in result.stderr


@pytest.mark.skipif(shutil.which("wrk") is None, reason="wrk is not installed (./corvel test installs it)")
@pytest.mark.skipif(bool(os.environ.get("DATABASE_URL")),
                    reason="the benchmark makes its own databases; the SQLite run covers the program")
def test_one_short_scenario_on_sqlite():
    result = subprocess.run(PROGRAM + ["--databases", "sqlite", "--only", "users", "--seconds", "1",
                                       "--connections", "4", "--fleet-clients", "0"],
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stdout + result.stderr
    rows = {m.group(1).strip(): m.groups()[1:] for m in re.finditer(
        r"^(F \(floor, no database\)|users)\s+(\d+)\s+([\d.]+)%\s+([\d.]+)\s+([\d.]+)\s+([\d.]+)$",
        result.stdout, re.M)}
    assert set(rows) == {"F (floor, no database)", "users"}, result.stdout
    for rate, failed, p50, p99, ratio in rows.values():
        assert int(rate) > 0 and float(failed) == 0
    assert rows["F (floor, no database)"][4] == "1.00"
    assert "0 × 'Traceback'" in result.stdout
