"""The committed stubs of the compiled modules, api/<name>.pyi, are what
tools/make_stubs.py makes of the built modules now, and read as Python."""
import ast
from pathlib import Path

from tools import make_stubs

API = Path(__file__).resolve().parent.parent / "api"


def test_committed_stubs_are_those_of_the_built_modules(tmp_path):
    make_stubs.write_stubs(tmp_path)
    made = {path.name: path.read_text() for path in tmp_path.glob("*.pyi")}
    for name, text in made.items():
        ast.parse(text, name)
    committed = {path.name: path.read_text() for path in API.glob("*.pyi")}
    differing = sorted(name for name in made.keys() | committed.keys() if made.get(name) != committed.get(name))
    assert not differing, f"the stubs {', '.join(differing)} are not those of the built modules: run ./corvel stubs"
