"""./corvel's help and its refusal of what it does not know; `./corvel bench`
reaches the benchmarks in bench/."""
import subprocess
from pathlib import Path

import pytest

# Every test runs ./corvel or a part of it in a shell of its own.
pytestmark = pytest.mark.server

ROOT = Path(__file__).resolve().parent.parent
SCRIPT = ROOT / "corvel"
COMMANDS = ("./corvel run", "./corvel test", "./corvel setup", "./corvel build", "./corvel deb", "./corvel bench",
            "./corvel docs", "./corvel stubs", "./corvel with-postgres", "./corvel --help")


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


@pytest.mark.system
@pytest.mark.parametrize("option", ["--http", "--load", "--metrics", "--api"])
def test_bench_option_reaches_its_program(option):
    result = corvel("bench", option, "--help")
    assert result.returncode == 0, result.stderr
    # After the build's own lines.
    assert f"\nusage: ./corvel bench {option} " in result.stdout, result.stdout


def test_a_package_never_installed_is_installed_not_fatal():
    """On a fresh machine most packages were never installed, and dpkg-query
    fails for them: the set-up must go on to install them (the script runs
    under `set -e`). Its own install_missing with the real dpkg-query; the
    installing command only says what it would run."""
    install_missing = subprocess.run(["sed", "-n", "/^install_missing() {/,/^}/p", str(SCRIPT)],
                                     capture_output=True, text=True, check=True).stdout
    assert install_missing
    result = subprocess.run(["sh", "-c", "set -eu\n" + install_missing + 'as_root() { echo "as root: $*"; }\n'
                             "install_missing dash corvel-package-never-installed\n"],
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert "Installing Debian packages: corvel-package-never-installed\n" in result.stdout
    assert "install -y -q --no-install-recommends corvel-package-never-installed\n" in result.stdout
