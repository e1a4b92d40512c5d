"""The HTTP benchmarks still run on this tree: their help and refusals,
one short scenario of bench/http_load.py and a quick capacity search of
bench/capacity.py, each against a real gunicorn on SQLite."""
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

# Every test runs a benchmark's program, and some their servers.
pytestmark = pytest.mark.server

ROOT = Path(__file__).resolve().parent.parent
PROGRAM = [sys.executable, str(ROOT / "bench" / "http_load.py")]
CAPACITY = [sys.executable, str(ROOT / "bench" / "capacity.py")]
ON_SQLITE_ONLY = pytest.mark.skipif(bool(os.environ.get("DATABASE_URL")),
                                    reason="the benchmark makes its own databases; the SQLite run covers the program")


@pytest.mark.parametrize("program, options", [
    (PROGRAM, ["--quick", "--only", "--databases", "--seconds", "--connections", "--workers", "--small-fleet"]),
    (CAPACITY, ["--quick", "--databases", "--interval", "--start", "--max-devices", "--step-seconds",
                "--generator-processes", "--small-fleet", "--servers", "--through-pgbouncer"]),
])
def test_help_names_every_option(program, options):
    result = subprocess.run(program + ["--help"], capture_output=True, text=True, timeout=30)
    assert result.returncode == 0, result.stderr
    for option in options:
        assert option in result.stdout


@pytest.mark.parametrize("program, arguments", [
    (PROGRAM, ["--databases", "mysql"]), (PROGRAM, ["--connections", "16,x"]), (PROGRAM, ["--connections", "0"]),
    (CAPACITY, ["--databases", "mysql"]), (CAPACITY, ["--interval", "0"]), (CAPACITY, ["--start", "x"]),
    (CAPACITY, ["--servers", "0"]),
])
def test_bad_arguments_are_refused(program, arguments):
    result = subprocess.run(program + arguments, capture_output=True, text=True, timeout=30)
    assert result.returncode == 2 and "error:" in result.stderr


@pytest.mark.slow
@pytest.mark.skipif(shutil.which("wrk") is None, reason="wrk is not installed (./corvel test installs it)")
@ON_SQLITE_ONLY
def test_one_short_scenario_on_sqlite():
    result = subprocess.run(PROGRAM + ["--databases", "sqlite", "--only", "users", "--seconds", "1",
                                       "--connections", "4", "--fleet-clients", "0", "--small-fleet"],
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


@pytest.mark.slow
@ON_SQLITE_ONLY
def test_quick_capacity_search_names_a_fleet_on_sqlite():
    # Two app servers on the one database file, the generator processes
    # shared between them.
    result = subprocess.run(CAPACITY + ["--quick", "--databases", "sqlite", "--servers", "2"], capture_output=True,
                            text=True, timeout=300)
    assert result.returncode == 0, result.stdout + result.stderr
    steps = re.findall(r"^ +([\d,]+) devices: (held|NOT held); heartbeats ([\d,]+)/s", result.stdout, re.M)
    assert steps and steps[0][0] == "50", result.stdout
    held = re.search(r"^sqlite: largest fleet held: ([\d,]+) devices at a heartbeat every 2 s", result.stdout, re.M)
    assert held and held.group(1) in {devices for devices, verdict, _ in steps if verdict == "held"}, result.stdout
    assert re.search(r"^== sqlite: \d+ \+ \d+ gunicorn workers", result.stdout, re.M), result.stdout
    assert "0 × 'Traceback'" in result.stdout
