"""The suite's tiers (tests/conftest.py): `./corvel test --quick` leaves out
every declared marker, the fixtures that start servers mark their tests,
and a quick test that starts a process fails."""
import configparser
import re
import subprocess
import sys

import pytest

from harness.servers import ROOT


def declared_markers():
    ini = configparser.ConfigParser()
    ini.read(ROOT / "pytest.ini")
    return {line.split(":")[0].strip() for line in ini["pytest"]["markers"].strip().splitlines()}


def test_the_quick_tier_leaves_out_every_declared_marker():
    """A marker added to pytest.ini and not to ./corvel test --quick would
    let its tests into the quick tier."""
    selection = re.search(r'pytest -m "([^"]+)" -n auto', (ROOT / "corvel").read_text()).group(1)
    assert re.fullmatch(r"not \w+( and not \w+)*", selection)
    assert set(re.findall(r"not (\w+)", selection)) == declared_markers() == {"browser", "server", "system", "slow"}


def inner_run(tmp_path, source, *options):
    """pytest on one test file of `source` with the suite's conftest."""
    (tmp_path / "test_inner.py").write_text(source)
    return subprocess.run([sys.executable, "-m", "pytest", "-c", str(ROOT / "pytest.ini"), "--rootdir", str(ROOT),
                           "-p", "tests.conftest", "-q", *options, str(tmp_path / "test_inner.py")],
                          cwd=ROOT, capture_output=True, text=True, timeout=120)


INNER = '''
import subprocess
import pytest


def test_unmarked_starts_a_process():
    subprocess.run(["true"], check=True)


@pytest.mark.server
def test_marked_starts_a_process():
    subprocess.run(["true"], check=True)


def test_unmarked_stays_in_process():
    assert sum(range(4)) == 6


def test_uses_a_server_fixture(gunicorn):
    pass
'''


@pytest.mark.server
def test_a_quick_test_that_starts_a_process_fails_naming_it(tmp_path):
    result = inner_run(tmp_path, INNER, "-k", "process")
    assert result.returncode == 1, result.stdout + result.stderr
    assert re.findall(r"^ERROR \S*::(\w+)", result.stdout, re.M) == ["test_unmarked_starts_a_process"]
    assert "3 passed, 1 deselected, 1 error" in result.stdout
    assert "needs the marker `server`" in result.stdout and "subprocess.Popen true" in result.stdout


@pytest.mark.server
@pytest.mark.parametrize("selection, selected", [
    ("not browser and not server and not system and not slow",
     {"test_unmarked_starts_a_process", "test_unmarked_stays_in_process"}),
    ("server", {"test_marked_starts_a_process", "test_uses_a_server_fixture"}),
])
def test_fixtures_and_markers_place_each_test_in_its_tier(tmp_path, selection, selected):
    result = inner_run(tmp_path, INNER, "--collect-only", "-m", selection)
    assert result.returncode == 0, result.stdout + result.stderr
    assert set(re.findall(r"::(\w+)", result.stdout)) == selected
