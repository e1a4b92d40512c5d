import importlib
import importlib.machinery
import os
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent

MODULES = ["fleet", "accounts", "webpages", "clientgate", "backoffice", "apppasswords", "directory", "singlesignon",
           "restapi", "alerts", "dbmove", "backups", "events"]


@pytest.mark.parametrize("name", MODULES)
def test_module_is_compiled_extension(name):
    module = importlib.import_module(f"api.{name}")
    assert module.__name__ == f"api.{name}"
    assert isinstance(module.__loader__, importlib.machinery.ExtensionFileLoader)
    assert module.__file__.endswith(".so")


@pytest.mark.server
@pytest.mark.parametrize("name", MODULES)
def test_module_exports_only_its_init(name):
    module = importlib.import_module(f"api.{name}")
    out = subprocess.run(
        ["nm", "-D", "--defined-only", module.__file__], capture_output=True, text=True, check=True
    ).stdout
    symbols = [line.split()[-1] for line in out.splitlines() if line.strip()]
    assert symbols == [f"PyInit_{name}"]


def test_every_source_file_is_a_listed_module():
    """A module source the build does not list would go unbuilt unnoticed: a
    module is api/<name>.cpp, or a folder api/<name>/ whose module.cpp is its
    init; the only other folder of sources is api/core/, which every module
    links."""
    sources = ROOT / "api"
    folders = [path.parent.name for path in sources.glob("*/module.cpp")]
    assert sorted([path.stem for path in sources.glob("*.cpp")] + folders) == sorted(MODULES)
    assert {path.parent.name for path in sources.glob("*/*.cpp")} == {"core", *folders}


@pytest.mark.system
@pytest.mark.slow
@pytest.mark.server
def test_the_build_replaces_an_installed_module_by_rename():
    """A worker that starts during a rebuild imports the old module or the
    new one, never a half-written file: the build writes its output outside
    api/, then renames the finished module over the installed one."""
    installed = Path(importlib.import_module("api.clientgate").__file__)
    before = sorted(os.listdir(installed.parent))
    # An installed module that differs from the build's, put in place by rename.
    old_bytes = installed.read_bytes() + b"\0an older build"
    staged = installed.with_name(".staged-by-test")
    staged.write_bytes(old_bytes)
    os.replace(staged, installed)
    with open(installed, "rb") as old:
        result = subprocess.run([str(ROOT / "corvel"), "build"], capture_output=True, text=True, timeout=900)
        assert result.returncode == 0, result.stdout + result.stderr
        assert old.read() == old_bytes  # the installed file was not written to
    assert installed.read_bytes() != old_bytes
    assert sorted(os.listdir(installed.parent)) == before  # no temporary file left
    subprocess.run([sys.executable, "-c", "import django; django.setup(); import api.clientgate"], cwd=ROOT,
                   env={**os.environ, "DJANGO_SETTINGS_MODULE": "server.test_settings"}, check=True)


@pytest.mark.django_db
def test_the_migrations_describe_the_records():
    """The records are defined in C++ (their fields, choices and indexes made
    from tables there): a change to one that no migration follows would
    leave the database unlike the code, and nothing else would tell."""
    from django.core.management import call_command
    try:
        call_command("makemigrations", "api", "--check", "--dry-run", verbosity=0)
    except SystemExit as exit:
        pytest.fail(f"the records differ from api/migrations/ (makemigrations --check exited {exit.code})")
