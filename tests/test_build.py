import importlib
import importlib.machinery
import subprocess

import pytest

MODULES = ["fleet", "accounts", "webpages", "clientgate", "backoffice"]


@pytest.mark.parametrize("name", MODULES)
def test_module_is_compiled_extension(name):
    module = importlib.import_module(f"api.{name}")
    assert module.__name__ == f"api.{name}"
    assert isinstance(module.__loader__, importlib.machinery.ExtensionFileLoader)
    assert module.__file__.endswith(".so")


@pytest.mark.parametrize("name", MODULES)
def test_module_exports_only_its_init(name):
    module = importlib.import_module(f"api.{name}")
    out = subprocess.run(
        ["nm", "-D", "--defined-only", module.__file__], capture_output=True, text=True, check=True
    ).stdout
    symbols = [line.split()[-1] for line in out.splitlines() if line.strip()]
    assert symbols == [f"PyInit_{name}"]


def test_every_source_file_is_a_listed_module():
    """A module source the build does not list would go unbuilt unnoticed."""
    from pathlib import Path

    sources = Path(__file__).resolve().parent.parent / "api"
    assert sorted(path.stem for path in sources.glob("*.cpp")) == sorted(MODULES)
