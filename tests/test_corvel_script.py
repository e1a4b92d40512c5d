"""./corvel's help and its refusal of what it does not know; `./corvel bench`
reaches the benchmarks in bench/."""
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
SCRIPT = ROOT / "corvel"
COMMANDS = ("./corvel run", "./corvel test", "./corvel setup", "./corvel build", "./corvel deb", "./corvel bench",
            "./corvel with-postgres", "./corvel --help")


def corvel(*arguments):
    return subprocess.run([str(SCRIPT), *arguments], capture_output=True, text=True, timeout=600)


def header_text():
    """The script's opening comment block, as its help prints it."""
    lines = SCRIPT.read_text().splitlines()[1:]
    block = lines[:next(i for i, line in enumerate(lines) if not line.startswith("#"))]
    return "".join(line[2:] + "\n" if line.startswith("# ") else "\n" for line in block)


@pytest.mark.parametrize("option", ["--help", "-h"])
def test_help_is_the_scripts_header(option):
    result = corvel(option)
    assert (result.returncode, result.stdout, result.stderr) == (0, header_text(), "")
    assert all(command in result.stdout for command in COMMANDS)


@pytest.mark.parametrize("arguments, complaint", [([], ""), (["frob"], "unknown command: frob\n")])
def test_no_or_unknown_command_prints_the_help_as_an_error(arguments, complaint):
    result = corvel(*arguments)
    assert (result.returncode, result.stdout) == (2, "")
    assert result.stderr.endswith(header_text()) and complaint in result.stderr


@pytest.mark.parametrize("option", ["--http", "--load", "--metrics", "--api"])
def test_bench_option_reaches_its_program(option):
    result = corvel("bench", option, "--help")
    assert result.returncode == 0, result.stderr
    # After the build's own lines.
    assert f"\nusage: ./corvel bench {option} " in result.stdout, result.stdout
