"""The checkout's Debian package, built for the package and container tests."""
import re
import subprocess
from pathlib import Path


def build_package(directory, *options):
    """`./corvel deb --to DIRECTORY OPTIONS` (which fails on lintian's
    errors): the package file, at the checkout's version or --version's."""
    root = Path(__file__).resolve().parents[2]
    done = subprocess.run([str(root / "corvel"), "deb", "--to", str(directory), *options],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=900)
    assert done.returncode == 0 and not re.search(r"^E: ", done.stdout, re.M), done.stdout[-4000:]
    version = options[options.index("--version") + 1] if "--version" in options else \
        (root / "VERSION").read_text().strip()
    return Path(directory) / f"corvel_{version}_amd64.deb"
