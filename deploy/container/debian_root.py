"""A fresh minimal Debian 12 root in a directory of this machine: the root
the server's container image is made from (deploy/container/build_image.py),
and the one the Debian package's test installs the package in.

The untouched root (debootstrap --variant=minbase) is kept as a tarball in
CACHE, made anew once it is a week old; apt's downloads are kept there too,
so a later root unpacks and installs in seconds what the first one fetched.
Needs root (debootstrap, mount, chroot)."""
import datetime
import os
import shutil
import subprocess
import tempfile
from pathlib import Path

CACHE = Path("/var/cache/corvel-build")
ROOT_MAX_AGE = datetime.timedelta(days=7)
SUITE = "bookworm"
MIRROR = "http://deb.debian.org/debian"
# What a command in the root runs with: none of the caller's environment.
ROOT_ENVIRONMENT = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL": "C.UTF-8",
                    "DEBIAN_FRONTEND": "noninteractive"}


def untouched_root_tarball(cache=CACHE):
    """The newest cached root younger than a week, or a new one."""
    cache.mkdir(parents=True, exist_ok=True)
    today = datetime.date.today()
    prefix = f"{SUITE}-minbase-"
    for tarball in sorted(cache.glob(f"{prefix}*.tar"), reverse=True):
        made = datetime.date.fromisoformat(tarball.name[len(prefix):-len(".tar")])
        if today - made < ROOT_MAX_AGE:
            return tarball
    build = Path(tempfile.mkdtemp(prefix="root-", dir=cache))
    build.chmod(0o755)
    try:
        subprocess.run(["debootstrap", "--variant=minbase", SUITE, str(build), MIRROR], check=True,
                       capture_output=True, timeout=900)
        tarball = cache / f"{prefix}{today.isoformat()}.tar"
        subprocess.run(["tar", "-C", str(build), "-cf", f"{tarball}.partial", "."], check=True, timeout=300)
        os.replace(f"{tarball}.partial", tarball)
    finally:
        shutil.rmtree(build)
    for old in cache.glob(f"{prefix}*.tar"):
        if old != tarball:
            old.unlink()
    return tarball


class DebianRoot:
    """A chroot of a fresh Debian 12 in `path` (an empty directory): commands
    run in it as root, the host's network, its apt sources and the cache's
    downloaded packages shared. set_up() before use, tear_down() after,
    which unmounts what set_up mounted and removes the directory."""

    def __init__(self, path, cache=CACHE):
        self.path = Path(path)
        self.cache = cache
        self.mounts = []
        # Every command's environment (a caller may add to it).
        self.environment = dict(ROOT_ENVIRONMENT)

    def mount(self, *arguments, target):
        self.path.joinpath(target).mkdir(parents=True, exist_ok=True)
        subprocess.run(["mount", *arguments, str(self.path / target)], check=True)
        self.mounts.append(self.path / target)

    def set_up(self):
        subprocess.run(["tar", "-C", str(self.path), "-xf", str(untouched_root_tarball(self.cache))], check=True)
        self.path.chmod(0o755)  # the system's root directory, which mkdtemp made private
        self.mount("-t", "proc", "proc", target="proc")
        self.mount("--bind", "/dev", target="dev")
        archives = self.cache / "apt-archives"
        (archives / "partial").mkdir(parents=True, exist_ok=True)
        self.mount("--bind", str(archives), target="var/cache/apt/archives")
        # Debian's archive as this machine reaches it; no service started
        # by a package's scripts (a chroot has no service manager of its own).
        shutil.copy("/etc/resolv.conf", self.path / "etc/resolv.conf")
        shutil.copy("/etc/apt/sources.list.d/debian.sources", self.path / "etc/apt/sources.list.d/")
        self.path.joinpath("etc/apt/sources.list").unlink(missing_ok=True)
        policy = self.path / "usr/sbin/policy-rc.d"
        policy.write_text("#!/bin/sh\nexit 101\n")
        policy.chmod(0o755)
        self.run("apt-get", "update", "-q")

    def unmount(self):
        for target in reversed(self.mounts):
            subprocess.run(["umount", str(target)])
        self.mounts = []
        still_mounted = [line.split()[1] for line in Path("/proc/mounts").read_text().splitlines()
                         if line.split()[1].startswith(str(self.path) + "/")]
        if still_mounted:  # never removed with a live mount under it
            raise RuntimeError(f"still mounted in {self.path}: {', '.join(still_mounted)}")

    def tear_down(self):
        self.unmount()
        shutil.rmtree(self.path)

    def run(self, *command, env=None, check=True, timeout=900):
        result = subprocess.run(["chroot", str(self.path), *command], env={**self.environment, **(env or {})},
                                capture_output=True, text=True, timeout=timeout)
        if check and result.returncode != 0:
            raise AssertionError((command, result.stdout[-3000:], result.stderr[-3000:]))
        return result

    def install(self, package, *others, env=None):
        """apt-get install of the package file `package` (with Debian's
        packages `others` beside it): the result of the command."""
        inside = Path("/tmp") / package.name
        shutil.copy(package, self.path / inside.relative_to("/"))
        try:
            return self.run("apt-get", "install", "-y", "-q", "--no-install-recommends", str(inside), *others,
                            env=env)
        finally:
            self.path.joinpath(inside.relative_to("/")).unlink()
            # apt copied the package into the shared cache of downloads.
            for copy in (self.cache / "apt-archives").glob(f"{package.name.split('_')[0]}_*.deb"):
                copy.unlink()
