"""The Debian package (`./corvel deb`), installed with apt in a fresh minimal
Debian 12 root: its commands (corvel-admin, corvelctl) and the manual are
there, the service's command line serves the sign-in page and a client
sign-in; an upgrade keeps the account, its token and the edited settings;
remove keeps the data; purge leaves nothing of the package.

The untouched root (debootstrap --variant=minbase) is kept as a tarball in
/var/cache/corvel-build, made anew once it is a week old; downloaded
packages are kept there too, so a later run unpacks and installs in seconds
what the first one fetched (deploy/container/debian_root.py, which the
container image starts from too)."""
import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

from deploy.container import debian_root
from harness import scenarios, servers, web
from tests.support.packages import build_package

ROOT = servers.ROOT
UNIT_DIR = "/lib/systemd/system"
# The client's sign-in, as it sends it.
PASSWORD = "package-test-pass-1"
SIGN_IN = {"username": "admin", "password": PASSWORD, "id": "123456789", "uuid": "package-test-uuid",
           "autoLogin": True, "type": "account", "deviceInfo": {"os": "linux", "type": "client", "name": "box"}}
# nginx's part: the site's name, and the scheme of its TLS connection.
PROXY_HEADERS = {"Host": "corvel.example.org", "X-Forwarded-Proto": "https"}


def once_as_root(test):
    """The package tests: in the SQLite pass only, and only as root; they
    build the package and run debootstrap and apt (minutes, the first time)."""
    for marker in (pytest.mark.system, pytest.mark.server, pytest.mark.slow):
        test = marker(test)
    test = pytest.mark.skipif(bool(os.environ.get("DATABASE_URL")),
                              reason="the package test runs once, in the SQLite pass")(test)
    return pytest.mark.skipif(
        os.geteuid() != 0,
        reason="the Debian package test needs root (debootstrap, chroot, apt): run ./corvel test as root")(test)


def test_changelog_is_at_the_servers_version():
    top = (ROOT / "debian" / "changelog").read_text().splitlines()[0]
    assert top.startswith(f"corvel ({(ROOT / 'VERSION').read_text().strip()}) ")


@pytest.fixture(scope="module")
def packages(server_package, tmp_path_factory):
    """The package at the checkout's version and a later one, built by
    `./corvel deb`."""
    later = (ROOT / "VERSION").read_text().strip() + "+upgrade1"
    return [server_package, build_package(tmp_path_factory.mktemp("packages"), "--version", later)]


class DebianRoot(debian_root.DebianRoot):
    """The chroot of a fresh Debian 12 that the package is installed in:
    commands run in it as root or as a user; the service's command line runs
    in it as systemd would run it."""

    def __init__(self, path):
        super().__init__(path)
        self.log = path.parent / (path.name + ".log")  # outside the root, which purge must leave clean
        self.servers = []

    def tear_down(self):
        for server in self.servers:
            if server.poll() is None:
                servers.stop_process(server)
        super().tear_down()
        self.log.unlink(missing_ok=True)

    def read(self, path):
        return self.path.joinpath(path.lstrip("/")).read_text()

    def unit_setting(self, unit, name):
        return re.search(rf"^{name}=(.*)$", self.read(f"{UNIT_DIR}/{unit}"), re.M).group(1)

    def start_service(self, socket_path):
        """corvel.service's command line, as systemd would run it: its
        user, directory and environment file, gunicorn bound to a unix
        socket (systemd's, here gunicorn's own), as nginx reaches it."""
        settings = dict(line.split("=", 1) for line in self.read("/etc/corvel/corvel.env").splitlines()
                        if line and not line.startswith("#"))
        settings["CORVEL_BIND"] = f"unix:{socket_path}"
        user = self.unit_setting("corvel.service", "User")
        ids = next(line.split(":")[2:4] for line in self.read("/etc/passwd").splitlines()
                   if line.startswith(user + ":"))
        directory = self.unit_setting("corvel.service", "WorkingDirectory")
        command = self.unit_setting("corvel.service", "ExecStart").split()
        environment = {"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8", **settings}
        with open(self.log, "w") as log:
            server = subprocess.Popen(
                ["/usr/sbin/chroot", "--userspec", ":".join(ids), str(self.path),
                 "/usr/bin/env", "-C", directory, *command],
                env=environment, stdout=log, stderr=log, start_new_session=True)
        self.servers.append(server)
        host_socket = self.path / socket_path.lstrip("/")
        for _ in range(servers.START_SECONDS * 10):
            if server.poll() is not None:
                raise AssertionError("the service did not start: " + self.log.read_text()[-3000:])
            if host_socket.exists():
                try:
                    if web.request(host_socket, "GET", "/healthz", headers=PROXY_HEADERS).status == 200:
                        return server, host_socket
                except OSError:
                    pass
            time.sleep(0.1)
        raise AssertionError("the service did not answer /healthz")

    def stop_service(self, server):
        server.send_signal(signal.SIGTERM)
        server.wait(timeout=60)


@pytest.fixture(scope="module")
def debian_root():
    root = DebianRoot(Path(tempfile.mkdtemp(prefix="corvel-deb-", dir="/var/tmp")))
    try:
        root.set_up()
        yield root
    finally:
        root.tear_down()


def client_call(socket, name, body=None, token=None, method="POST"):
    """The client's request through nginx: its JSON reply."""
    headers = {**PROXY_HEADERS, "Content-Type": "application/json"}
    if token:
        headers["Authorization"] = "Bearer " + token
    reply = web.request(socket, method, f"/api/{name}", body=body, headers=headers)
    assert reply.status == 200 and b'"error"' not in reply.body, (name, reply)
    return reply.json()


@once_as_root
def test_package_contents(packages):
    """Modes and owners as Debian's tools give them, the settings file a
    conffile, the units' directory the installed code's, the commands with
    their man pages, the manual as the checkout has it."""
    listing = subprocess.run(["dpkg-deb", "-c", str(packages[0])], capture_output=True, text=True,
                             check=True).stdout
    entries = {line.split()[-1].lstrip("."): line.split()[:2] for line in listing.splitlines()}
    assert entries["/usr/bin/corvel-admin"] == entries["/usr/bin/corvelctl"] == ["-rwxr-xr-x", "root/root"]
    assert "/usr/bin/corvel" not in entries  # the checkout's ./corvel is another program
    assert {"/usr/share/man/man1/corvel-admin.1.gz", "/usr/share/man/man1/corvelctl.1.gz"} <= set(entries)
    # 0640 root:corvel once installed (dpkg-statoverride), when the user exists.
    assert entries["/etc/corvel/corvel.env"] == ["-rw-r--r--", "root/root"]
    assert entries["/usr/share/doc/corvel/examples/corvel.conf"][0] == "-rw-r--r--"
    modules = [path for path in entries if re.fullmatch(r"/usr/lib/corvel/api/\w+\.cpython-\d+-.*\.so", path)]
    assert len(modules) == len(re.search(r"set\(MODULES ([^)]*)\)", (ROOT / "CMakeLists.txt").read_text())
                                         .group(1).split())
    assert {"/usr/lib/corvel/manage.py", "/usr/lib/corvel/VERSION", "/usr/lib/corvel/server/gunicorn_conf.py",
            "/usr/lib/corvel/locale/en/LC_MESSAGES/django.mo", "/usr/lib/sysusers.d/corvel.conf"} <= set(entries)
    assert not [path for path in entries if path.endswith((".cpp", ".hpp", ".po", ".pyc")) or "/tests/" in path
                or "/harness/" in path]
    control = Path(tempfile.mkdtemp())
    try:
        subprocess.run(["dpkg-deb", "-e", str(packages[0]), str(control)], check=True)
        assert (control / "conffiles").read_text().split() == ["/etc/corvel/corvel.env"]
        subprocess.run(["dpkg-deb", "-x", str(packages[0]), str(control / "tree")], check=True)
        # The manual's pages, whole and uncompressed: they link to each other by name.
        manual = control / "tree" / "usr/share/doc/corvel"
        pages = sorted(path.relative_to(ROOT) for path in [ROOT / "README.md", *(ROOT / "docs").rglob("*.md")])
        assert [(manual / page).read_bytes() for page in pages] == [(ROOT / page).read_bytes() for page in pages]
        assert (control / "tree" / "usr/bin/corvelctl").read_bytes() == (ROOT / "corvelctl").read_bytes()
        units = sorted((control / "tree" / UNIT_DIR.lstrip("/")).iterdir())
        assert [unit.name for unit in units] == sorted(p.name for p in (ROOT / "deploy" / "systemd").iterdir())
        for unit in units:
            if unit.suffix == ".service":
                assert "\nWorkingDirectory=/usr/lib/corvel\n" in unit.read_text(), unit.name
    finally:
        shutil.rmtree(control)


@once_as_root
def test_install_serve_upgrade_remove_purge(packages, debian_root):
    """One installation's life, each step on the state the one before left."""
    root = debian_root
    first, later = packages
    installing = root.install(first)
    assert "could not be migrated" not in installing.stderr, installing.stderr[-3000:]
    # Everything apt installed is Debian's (apt lists what no source offers
    # as "local"), but for the package itself.
    installed = root.run("apt", "list", "--installed").stdout.splitlines()
    assert [line for line in installed if "local]" in line] == [f"corvel/now {first.name.split('_')[1]} amd64 "
                                                                 "[installed,local]"]
    files = root.run("dpkg", "-L", "corvel").stdout.split()
    state = root.run("stat", "-c", "%n %a %U %G", "/var/lib/corvel", "/etc/corvel/corvel.env").stdout
    assert state.splitlines() == ["/var/lib/corvel 700 corvel corvel", "/etc/corvel/corvel.env 640 root corvel"]
    assert root.run("getent", "passwd", "corvel").stdout.split(":")[5:] == ["/var/lib/corvel", "/usr/sbin/nologin\n"]
    # postinst migrated and collected the static files, as the user corvel.
    assert root.run("stat", "-c", "%U", "/var/lib/corvel/db.sqlite3", "/var/lib/corvel/static").stdout.split() == [
        "corvel", "corvel"]
    assert "createsuperuser" in root.run("corvel-admin", "--help").stdout
    root.run("corvel-admin", "createsuperuser", "--noinput", "--username", "admin",
             env={"DJANGO_SUPERUSER_PASSWORD": PASSWORD})
    # corvelctl runs on what the package depends on (python3-requests).
    assert "sign-in log" in root.run("corvelctl", "--help").stdout
    assert "\n## Installing the Debian package\n" in root.read("/usr/share/doc/corvel/docs/install.md")
    # The daily backup is on, and the command makes a private archive.
    assert (root.path / "etc/systemd/system/timers.target.wants/corvel-backup.timer").is_symlink()
    made = root.run("corvel-admin", "backup").stdout
    assert made.startswith("/var/lib/corvel/backups/corvel-backup-"), made
    assert root.run("stat", "-c", "%a %U", made.split()[0]).stdout.split() == ["600", "corvel"]
    refused = root.run("setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "corvel-admin",
                       "migrate", check=False)
    assert (refused.returncode, refused.stderr) == (
        1, "corvel-admin: cannot read /etc/corvel/corvel.env: run corvel-admin as root (or as the user corvel)\n")

    server, socket = root.start_service("/tmp/gunicorn.sock")
    page = web.request(socket, "GET", web.SIGN_IN, headers=PROXY_HEADERS)
    assert page.status == 200 and b'name="password"' in page.body
    token = client_call(socket, "login", json.dumps(SIGN_IN).encode())["access_token"]
    upload, book = scenarios.address_book("deb", 5)
    client_call(socket, "ab", upload, token)
    root.stop_service(server)

    # The upgrade keeps the edited settings, the account and its token.
    settings = root.path / "etc/corvel/corvel.env"
    settings.write_text(settings.read_text() + "CORVEL_AUDIT_DAYS=45\n")
    root.install(later)
    assert root.run("dpkg-query", "-W", "-f", "${Version}", "corvel").stdout == later.name.split("_")[1]
    assert root.read("/etc/corvel/corvel.env").endswith("\nCORVEL_AUDIT_DAYS=45\n")
    server, socket = root.start_service("/tmp/gunicorn.sock")
    download = client_call(socket, "ab", token=token, method="GET")
    assert scenarios.downloaded(json.loads(download["data"])) == book
    root.stop_service(server)

    # A database that cannot be reached: the configuration says so, and
    # finishes (the package stays installed).
    edited = settings.read_text()
    settings.write_text(edited + "DATABASE_URL=postgres://corvel@127.0.0.1:1/corvel\n")
    unreachable = root.run("/var/lib/dpkg/info/corvel.postinst", "configure", later.name.split("_")[1],
                           env={"DPKG_MAINTSCRIPT_PACKAGE": "corvel", "DPKG_MAINTSCRIPT_NAME": "postinst"})
    assert "port 1 failed: Connection refused" in unreachable.stderr
    assert "corvel: the database could not be migrated" in unreachable.stderr
    settings.write_text(edited)

    root.run("apt-get", "remove", "-y", "-q", "corvel")
    assert (root.path / "var/lib/corvel/db.sqlite3").exists()

    root.run("dpkg", "--purge", "corvel")
    for name in ("passwd", "group"):
        assert root.run("getent", name, "corvel", check=False).returncode == 2
    left = [path for path in files if path != "/." and root.path.joinpath(path.lstrip("/")).exists()]
    shared = root.run("dpkg", "-S", *left, check=False).stdout
    assert [path for path in left if f": {path}\n" not in shared] == []
    assert root.run("find", "/", "-xdev", "-name", "*corvel*").stdout == ""
