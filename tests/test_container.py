"""The container images (`./corvel image`) and the compose file
(deploy/compose.yaml), run by Debian's podman: a server on an empty volume
serves the web front and the client; its data outlives the container, and a
newer image migrates it; the settings' refusals, a read-only root, the
stop on SIGTERM, backups from a container; the compose file's server on its
PostgreSQL, with the alerts.

As root, in the SQLite pass only (the images bring their own databases).
The minimal Debian root and apt's downloads are cached in
/var/cache/corvel-build (deploy/container/debian_root.py); the images,
containers and volumes a run makes carry its name and are removed at its
end. podman runs with a configuration of the test's own: Debian's runc
(crun refuses this kernel's hybrid cgroups), no default ulimits (they ask
for more open files than the hard limit here), netavark with a subnet the
test picks for its container networks."""
import hashlib
import ipaddress
import json
import os
import random
import re
import shutil
import socket
import ssl
import stat
import subprocess
import threading
import time
import uuid
from pathlib import Path

import pytest

from harness import scenarios, servers, web
from server import env

ROOT = servers.ROOT
# Each builds or runs images: root and the machine's container engine.
pytestmark = [pytest.mark.system, pytest.mark.slow]
VERSION = (ROOT / "VERSION").read_text().strip()
PASSWORD = "container-test-pass-1"
DEVICE = {"id": "223456789", "uuid": "container-test-uuid"}
SIGN_IN = {"username": "admin", "password": PASSWORD, **DEVICE, "autoLogin": True, "type": "account",
           "deviceInfo": {"os": "linux", "type": "client", "name": "box"}}
REPORT = {**DEVICE, "cpu": "x86", "hostname": "container-box", "memory": "8G", "os": "linux", "version": "1.0",
          "username": "tester"}
# The migration a newer build of the server brings, which the old volume's
# database must get when the newer image starts on it.
UPGRADE_MIGRATION = "9999_container_upgrade"
NEWER_VERSION = VERSION + "+container1"
SERVER_USER = 999


def needs_podman(test):
    test = pytest.mark.skipif(bool(os.environ.get("DATABASE_URL")),
                              reason="the container tests run once, in the SQLite pass")(test)
    # podman looks for runc in the system's directories, whatever PATH says.
    missing = [tool for tool in ("podman", "runc", "podman-compose")
               if not shutil.which(tool, path=os.environ.get("PATH", "") + ":/usr/sbin:/usr/bin")]
    test = pytest.mark.skipif(bool(missing), reason=f"no {', '.join(missing)} (./corvel test installs them)")(test)
    return pytest.mark.skipif(
        os.geteuid() != 0,
        reason="the container tests need root (debootstrap, chroot, podman's storage): run ./corvel test as root")(test)


def free_subnet():
    """A /16 of 10.0.0.0/8 that no route of this machine reaches."""
    routes = []
    for line in Path("/proc/net/route").read_text().splitlines()[1:]:
        fields = line.split()
        address, mask = (ipaddress.IPv4Address(bytes.fromhex(value)[::-1]) for value in (fields[1], fields[7]))
        routes.append(ipaddress.IPv4Network(f"{address}/{mask}", strict=False))
    while True:
        subnet = ipaddress.IPv4Network(f"10.{random.randrange(100, 250)}.0.0/16")
        if not any(subnet.overlaps(route) for route in routes if route.prefixlen):
            return subnet


class Engine:
    """podman with the test's own configuration; every container, volume and
    image it makes is named after the run, and removed by clean_up()."""

    def __init__(self, directory):
        self.run_name = f"corvel-test-{uuid.uuid4().hex[:8]}"
        subnet = free_subnet()
        conf = directory / "containers.conf"
        conf.write_text(f"""[containers]
default_ulimits = []
[engine]
runtime = "runc"
[network]
network_backend = "netavark"
default_subnet = "{next(subnet.subnets(new_prefix=24))}"
default_subnet_pools = [{{"base" = "{subnet}", "size" = 24}}]
""")
        self.env = {**os.environ, "CONTAINERS_CONF": str(conf)}
        self.volumes = []

    def __call__(self, *arguments, check=True, timeout=300, **options):
        result = subprocess.run(["podman", *arguments], env=self.env, capture_output=True, text=True,
                                timeout=timeout, **options)
        if check:
            assert result.returncode == 0, (arguments, result.stdout[-3000:], result.stderr[-3000:])
        return result

    def name(self, what):
        return f"{self.run_name}-{what}"

    def volume(self, what):
        name = self.name(what)
        self("volume", "create", name)
        self.volumes.append(name)
        return name

    def volume_path(self, volume):
        return Path(self("volume", "inspect", "--format", "{{.Mountpoint}}", volume).stdout.strip())

    def inspect(self, what, template):
        return self("inspect", "--format", template, what).stdout.strip()

    def clean_up(self):
        containers = self("ps", "--all", "--quiet", "--filter", f"name={self.run_name}", check=False).stdout.split()
        if containers:
            self("rm", "--force", "--time", "0", *containers, check=False)
        for volume in self.volumes:
            self("volume", "rm", "--force", volume, check=False)
        images = self("images", "--quiet", "--filter", f"reference=localhost/{self.run_name}*",
                      check=False).stdout.split()
        if images:
            self("rmi", "--force", *set(images), check=False)


@pytest.fixture(scope="module")
def engine(tmp_path_factory):
    engine = Engine(tmp_path_factory.mktemp("engine"))
    try:
        yield engine
    finally:
        engine.clean_up()


def image_command(*arguments, timeout=1800):
    """`./corvel image ARGUMENTS`: its output."""
    done = subprocess.run([str(ROOT / "corvel"), "image", *arguments], capture_output=True, text=True,
                          timeout=timeout)
    assert done.returncode == 0, (done.stdout[-3000:], done.stderr[-3000:])
    return done.stdout


def newer_package(package, directory):
    """The package as its next release would be: a later version with one
    migration more, repacked from `package` (the same build otherwise)."""
    tree = directory / "tree"
    subprocess.run(["dpkg-deb", "--raw-extract", str(package), str(tree)], check=True)
    control = tree / "DEBIAN" / "control"
    control.write_text(re.sub(r"^Version: .*$", f"Version: {NEWER_VERSION}", control.read_text(), flags=re.M))
    migrations = tree / "usr/lib/corvel/api/migrations"
    latest = sorted(path.stem for path in migrations.glob("[0-9]*.py"))[-1]
    (migrations / f"{UPGRADE_MIGRATION}.py").write_text(f"""from django.db import migrations


class Migration(migrations.Migration):
    dependencies = [("api", "{latest}")]
    operations = [migrations.RunSQL("SELECT 1", migrations.RunSQL.noop)]
""")
    (tree / "usr/lib/corvel/VERSION").write_text(NEWER_VERSION + "\n")
    sums = tree / "DEBIAN" / "md5sums"
    listed = dict(reversed(line.split("  ", 1)) for line in sums.read_text().splitlines())
    for name in (f"usr/lib/corvel/api/migrations/{UPGRADE_MIGRATION}.py", "usr/lib/corvel/VERSION"):
        listed[name] = hashlib.md5((tree / name).read_bytes()).hexdigest()
    sums.write_text("".join(f"{digest}  {name}\n" for name, digest in sorted(listed.items())))
    newer = directory / f"corvel_{NEWER_VERSION}_amd64.deb"
    subprocess.run(["dpkg-deb", "--root-owner-group", "--build", str(tree), str(newer)], check=True,
                   capture_output=True)
    return newer


@pytest.fixture(scope="module")
def images(engine, server_package, tmp_path_factory):
    """The server's image as `./corvel image` builds it from the package, a
    newer build of the server, and the PostgreSQL image (twice) and the
    nginx one; one at a time, since they share apt's downloads."""
    first, newer, postgresql, nginx = (f"localhost/{engine.run_name}{suffix}" for suffix in (
        ":first", ":newer", "-postgresql:15", "-nginx:1"))
    started = time.monotonic()
    print("\n" + image_command("--deb", str(server_package), "--tag", first).strip().splitlines()[-1])
    image_command("--deb", str(newer_package(server_package, tmp_path_factory.mktemp("newer"))), "--tag", newer)
    image_command("postgresql", "--tag", postgresql)
    # The same build again: the same image, to the bit.
    again = postgresql + "-again"
    image_command("postgresql", "--tag", again)
    image_command("nginx", "--tag", nginx)
    print(f"5 images in {time.monotonic() - started:.0f} s")
    return {"first": first, "newer": newer, "postgresql": postgresql, "postgresql again": again, "nginx": nginx}


class Container:
    """A server container started detached, its port 8000 published on
    127.0.0.1."""

    def __init__(self, engine, image, volume, *options, command=(), what="server"):
        self.engine = engine
        self.port = servers.free_port()
        self.name = engine.name(f"{what}-{uuid.uuid4().hex[:4]}")
        self.address = ("127.0.0.1", self.port)
        engine("run", "--detach", "--name", self.name, "--publish", f"127.0.0.1:{self.port}:8000",
               "--volume", f"{volume}:/var/lib/corvel", *options, image, *command)

    def logs(self):
        done = self.engine("logs", self.name, check=False)
        return done.stdout, done.stderr

    def log_tail(self):
        return "".join(stream[-3000:] for stream in self.logs())

    def wait_healthy(self, timeout=120):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.engine.inspect(self.name, "{{.State.Running}}") != "true":
                raise AssertionError(f"the container stopped: {self.log_tail()}")
            try:
                if web.request(self.address, "GET", "/healthz", timeout=5).status == 200:
                    return
            except OSError:
                pass
            time.sleep(0.5)
        raise AssertionError(f"no healthy server: {self.log_tail()}")

    def client(self, name, body=None, token=None, method="POST"):
        headers = {"Content-Type": "application/json"}
        if token:
            headers["Authorization"] = "Bearer " + token
        reply = web.request(self.address, method, f"/api/{name}",
                                body=None if body is None else json.dumps(body).encode(), headers=headers)
        assert reply.status == 200 and b'"error"' not in reply.body, (name, reply)
        return reply.json()

    def remove(self):
        self.engine("rm", "--force", "--time", "40", self.name)


def manage(engine, image, volume, *command, env=()):
    """A management command in a container of its own on the volume."""
    return engine("run", "--rm", "--volume", f"{volume}:/var/lib/corvel",
                  *[option for name in env for option in ("--env", name)], image, *command)


def shell(engine, image, volume, code):
    return manage(engine, image, volume, "shell", "--command", code).stdout.strip()


def stored_device(engine, image, volume):
    return shell(engine, image, volume, "from api.models import CorveDevice; "
                 f"print([(d.rid, d.hostname) for d in CorveDevice.objects.filter(rid='{DEVICE['id']}')])")


@needs_podman
def test_builds_are_reproducible(engine, images):
    """Two builds of the same packages make the same image: its id is the
    digest of its configuration, which names the digest of its layer."""
    first, again = (engine("image", "inspect", "--format", "{{.Id}}", images[name]).stdout
                    for name in ("postgresql", "postgresql again"))
    assert first == again


@needs_podman
def test_image_holds_the_package_and_its_labels(engine, images):
    """What the image is made of and says about itself."""
    inspected = json.loads(engine("image", "inspect", images["first"]).stdout)[0]
    config = inspected["Config"]
    assert config["User"] == f"{SERVER_USER}:{SERVER_USER}"
    assert config["Volumes"] == {"/var/lib/corvel": {}} and "8000/tcp" in config["ExposedPorts"]
    assert inspected["Healthcheck"]["Test"] == ["CMD", "/usr/local/bin/corvel-healthcheck"]
    labels = config["Labels"]
    revision = subprocess.run(["git", "rev-parse", "HEAD"], cwd=ROOT, capture_output=True, text=True).stdout.strip()
    assert labels["org.opencontainers.image.version"] == VERSION
    assert re.fullmatch(rf"{revision}(-dirty)?", labels["org.opencontainers.image.revision"])
    assert labels["org.opencontainers.image.licenses"] == "NOASSERTION"  # debian/copyright states none
    # The image's own settings are variables of the server's table.
    own = {entry.split("=", 1)[0] for entry in config["Env"]} - {"PATH", "LANG"}
    assert own == {"CORVEL_DATA_DIR", "CORVEL_BIND"} and own <= set(env.VARIABLES)
    listing = engine("run", "--rm", images["first"], "/usr/bin/dpkg-query", "-W", "-f", "${Package}\\n").stdout.split()
    assert "corvel" in listing and "tini" in listing
    assert [package for package in listing if re.fullmatch(
        r"gcc(-\d+)?|g\+\+(-\d+)?|cpp(-\d+)?|clang.*|make|cmake|build-essential|.*-dev|python3-pytest.*|"
        r"python3-hypothesis|"
        r"chromium.*|systemd", package)] == []
    # Nothing of a database or a key in the image's data directory.
    assert engine("run", "--rm", images["first"], "/usr/bin/find", "/var/lib/corvel", "-mindepth", "1").stdout == ""


@needs_podman
def test_life_of_a_volume(engine, images):
    """A server on an empty volume; a new container on the same volume
    keeps the account, its token and the book; a newer image migrates the
    database and keeps them too."""
    volume = engine.volume("data")
    server = Container(engine, images["first"], volume)
    server.wait_healthy()
    assert engine("healthcheck", "run", server.name, check=False).returncode == 0
    # The first start made the secret key in the volume, the user's own.
    key = engine.volume_path(volume) / "secret_key"
    assert (stat.S_IMODE(key.stat().st_mode), key.stat().st_uid) == (0o600, SERVER_USER)
    page = web.request(server.address, "GET", web.SIGN_IN)
    assert page.status == 200 and b'name="password"' in page.body
    manage(engine, images["first"], volume, "createsuperuser", "--noinput", "--username", "admin",
           env=[f"DJANGO_SUPERUSER_PASSWORD={PASSWORD}"])
    token = server.client("login", SIGN_IN)["access_token"]
    server.client("sysinfo", REPORT)
    server.client("heartbeat", DEVICE)
    upload, book = scenarios.address_book("vol", 5)
    reply = web.request(server.address, "POST", "/api/ab", body=upload,
                            headers={"Content-Type": "application/json", "Authorization": "Bearer " + token})
    assert reply.status == 200, reply
    # The log is the container's standard output.
    out, err = server.logs()
    assert '"POST /api/login HTTP/1.1" 200' in out and "Listening at: http://0.0.0.0:8000" in out
    assert err == ""
    server.remove()

    again = Container(engine, images["first"], volume)
    again.wait_healthy()
    assert scenarios.downloaded(json.loads(again.client("ab", token=token, method="GET")["data"])) == book
    again.remove()
    assert stored_device(engine, images["first"], volume) == f"[('{DEVICE['id']}', 'container-box')]"

    newer = Container(engine, images["newer"], volume)
    newer.wait_healthy()
    applied = manage(engine, images["newer"], volume, "showmigrations", "api").stdout
    assert f"[X] {UPGRADE_MIGRATION}" in applied
    assert scenarios.downloaded(json.loads(newer.client("ab", token=token, method="GET")["data"])) == book
    assert newer.client("login", SIGN_IN)["access_token"] == token
    newer.remove()


@needs_podman
def test_read_only_root_with_its_volume_and_a_tmpfs(engine, images):
    """The server writes only to its volume and /tmp."""
    volume = engine.volume("read-only")
    server = Container(engine, images["first"], volume, "--read-only", "--read-only-tmpfs=false",
                       "--tmpfs", "/tmp")
    server.wait_healthy()
    manage(engine, images["first"], volume, "createsuperuser", "--noinput", "--username", "admin",
           env=[f"DJANGO_SUPERUSER_PASSWORD={PASSWORD}"])
    token = server.client("login", SIGN_IN)["access_token"]
    assert server.client("ab", token=token, method="GET")
    assert "secret_key" in os.listdir(engine.volume_path(volume))
    server.remove()


@pytest.mark.parametrize("name, value", [("CORVEL_HTTPS", "ture"), ("CORVEL_DB_CONN_MAX_AGE", "ten"),
                                         ("CORVEL_BACKUP_DIR", "backups")])
@needs_podman
def test_unreadable_setting_refuses_the_start_in_one_line(engine, images, name, value):
    """The image reads the variables of the server's table, with its refusals."""
    volume = engine.volume(f"refused-{name.lower()}")
    done = engine("run", "--rm", "--env", f"{name}={value}", "--volume", f"{volume}:/var/lib/corvel",
                  images["first"], check=False, timeout=120)
    assert done.returncode == 1
    assert done.stdout.startswith(f"manage.py: {name} must be ") and repr(value) in done.stdout
    assert len(done.stdout.strip().splitlines()) == 1, done.stdout


@needs_podman
def test_sigterm_lets_the_request_in_hand_finish(engine, images):
    """`podman stop` (SIGTERM): the server takes no new connection, answers
    the request it is reading, and exits with status 0 well within
    gunicorn's graceful timeout."""
    volume = engine.volume("stop")
    server = Container(engine, images["first"], volume)
    server.wait_healthy()
    body = json.dumps(SIGN_IN).encode()
    connection = web.connect(server.address)
    connection.putrequest("POST", "/api/login")
    connection.putheader("Content-Type", "application/json")
    connection.putheader("Content-Length", str(len(body)))
    connection.endheaders()
    connection.send(body[:10])
    stopped = {}

    def stop():
        started = time.monotonic()
        engine("stop", "--time", "60", server.name)
        stopped["seconds"] = time.monotonic() - started

    stopping = threading.Thread(target=stop)
    stopping.start()
    time.sleep(2)
    connection.send(body[10:])
    reply = connection.getresponse()
    # No such account: the view's own refusal, answered whole.
    assert (reply.status, json.loads(reply.read())) == (200, {"error": "帐号或密码错误！请重试，多次重试后将被锁定IP！"})
    stopping.join(timeout=90)
    assert engine.inspect(server.name, "{{.State.ExitCode}}") == "0"
    assert stopped["seconds"] < 30
    assert "Shutting down: Master" in server.logs()[0]
    with pytest.raises(OSError):
        socket.create_connection(server.address, timeout=5).recv(1)


@needs_podman
def test_backup_and_restore_in_containers(engine, images):
    """backup writes its archive into the volume; restore, in a container on
    a new volume, brings the account and its token back."""
    source = engine.volume("backup-source")
    server = Container(engine, images["first"], source)
    server.wait_healthy()
    manage(engine, images["first"], source, "createsuperuser", "--noinput", "--username", "admin",
           env=[f"DJANGO_SUPERUSER_PASSWORD={PASSWORD}"])
    token = server.client("login", SIGN_IN)["access_token"]
    made = manage(engine, images["first"], source, "backup").stdout
    archive = made.split(" (")[0]
    assert archive.startswith("/var/lib/corvel/backups/corvel-backup-"), made
    server.remove()
    target = engine.volume("backup-target")
    restored = engine("run", "--rm", "--volume", f"{target}:/var/lib/corvel", "--volume",
                      f"{source}:/backups:ro", images["first"], "restore",
                      archive.replace("/var/lib/corvel", "/backups"))
    assert "Restored the secret key" in restored.stdout, restored.stdout
    again = Container(engine, images["first"], target)
    again.wait_healthy()
    assert again.client("ab", token=token, method="GET")
    again.remove()


class Compose:
    """A project of deploy/compose.yaml (and the files of `extra`), run by
    podman-compose with the images of this run and secrets of its own."""

    def __init__(self, engine, images, directory, *extra, **env):
        self.engine = engine
        self.project = engine.name(f"compose-{uuid.uuid4().hex[:4]}")
        self.files = [ROOT / "deploy" / "compose.yaml", *(ROOT / "deploy" / name for name in extra)]
        secrets = directory / "secrets"
        secrets.mkdir(mode=0o700)
        for name in ("db_password", "secret_key"):
            (secrets / name).write_text(os.urandom(24).hex() + "\n")
        self.port = servers.free_port()
        self.env = {"CORVEL_IMAGE": images["first"], "CORVEL_POSTGRESQL_IMAGE": images["postgresql"],
                    "CORVEL_NGINX_IMAGE": images["nginx"], "CORVEL_SECRETS": str(secrets),
                    "CORVEL_PUBLISH": f"127.0.0.1:{self.port}", **env}
        self.secrets = secrets

    def __call__(self, *arguments, check=True, timeout=300):
        files = [option for path in self.files for option in ("--file", str(path))]
        done = subprocess.run(["podman-compose", "--project-name", self.project, *files, *arguments],
                              env={**self.engine.env, **self.env}, capture_output=True, text=True, timeout=timeout)
        if check:
            assert done.returncode == 0, (arguments, done.stdout[-3000:], done.stderr[-3000:])
        return done

    def container(self, service):
        return f"{self.project}_{service}_1"

    def up(self):
        for secret in self.secrets.iterdir():
            secret.chmod(0o644)  # for the containers' users; the directory keeps others out
        self("up", "--detach")

    def down(self):
        self("down", "--volumes", check=False)
        assert self.engine("ps", "--all", "--quiet", "--filter", f"name={self.project}").stdout == ""
        assert self.engine("volume", "ls", "--quiet", "--filter", f"name={self.project}").stdout == ""

    def wait(self, request, timeout=180):
        """Until `request()` answers /healthz with 200."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                if request().status == 200:
                    return
            except OSError:
                pass
            assert time.monotonic() < deadline, self.engine("logs", self.container("server"), check=False).stdout[-3000:]
            time.sleep(1)

    def manage(self, *command, env=()):
        """A management command in the running server's container."""
        return self.engine("exec", *[option for name in env for option in ("--env", name)], self.container("server"),
                           "/usr/local/bin/corvel-entrypoint", *command)


@needs_podman
def test_compose_runs_the_server_on_postgresql_with_the_alerts(engine, images, tmp_path):
    """deploy/compose.yaml as written, with the images of this run."""
    project = Compose(engine, images, tmp_path)
    address = ("127.0.0.1", project.port)
    try:
        project.up()
        project.wait(lambda: web.request(address, "GET", "/healthz", timeout=5))
        for service in ("server", "postgresql"):
            assert engine("healthcheck", "run", project.container(service), check=False).returncode == 0, service
        vendor = project.manage("shell", "--command", "from django.db import connection; print(connection.vendor)")
        assert vendor.stdout.strip() == "postgresql"
        # The key is the secret's, not the volume's.
        assert "secret_key" not in engine("exec", project.container("server"), "ls", "/var/lib/corvel").stdout.split()
        project.manage("createsuperuser", "--noinput", "--username", "admin",
                       env=[f"DJANGO_SUPERUSER_PASSWORD={PASSWORD}"])
        client = Container.__new__(Container)
        client.address = address
        token = client.client("login", SIGN_IN)["access_token"]
        upload, book = scenarios.address_book("compose", 4)
        reply = web.request(address, "POST", "/api/ab", body=upload,
                                headers={"Content-Type": "application/json", "Authorization": "Bearer " + token})
        assert reply.status == 200, reply
        assert scenarios.downloaded(json.loads(client.client("ab", token=token, method="GET")["data"])) == book
        # The detector: a cycle of its own reaches the database, and the
        # running one's cycles, once the server has migrated, do not fail.
        alerts = project.container("alerts")
        once = engine("exec", alerts, "/usr/local/bin/corvel-entrypoint", "run_alerts", "--once").stdout
        assert once.strip() == "0 events, 0 sent, 0 failed."
        before = engine("logs", alerts).stdout.count("alert cycle failed")
        time.sleep(21)
        assert engine.inspect(alerts, "{{.State.Running}}") == "true"
        assert engine("logs", alerts).stdout.count("alert cycle failed") == before
    finally:
        project.down()


@needs_podman
def test_compose_with_nginx_in_front(engine, images, tmp_path):
    """deploy/compose.nginx.yaml: HTTPS through nginx to the server's socket,
    plain HTTP sent there; the server believes the client's address that
    nginx passes on."""
    name = "corvel.test"
    http_port, https_port = servers.free_port(), servers.free_port()
    project = Compose(engine, images, tmp_path, "compose.nginx.yaml", CORVEL_SERVER_NAME=name,
                      CORVEL_HTTP_PUBLISH=f"127.0.0.1:{http_port}", CORVEL_HTTPS_PUBLISH=f"127.0.0.1:{https_port}")
    certificate, key = servers.make_certificate(tmp_path)
    shutil.copy(certificate, project.secrets / "tls_certificate")
    shutil.copy(key, project.secrets / "tls_key")
    tls = ssl.create_default_context(cafile=str(certificate))
    tls.check_hostname = False
    address = ("127.0.0.1", https_port)

    def request(method, path, **options):
        return web.request(address, method, path, headers={"Host": name, **options.pop("headers", {})}, tls=tls,
                               **options)

    try:
        project.up()
        project.wait(lambda: request("GET", "/healthz", timeout=5))
        redirect = web.request(("127.0.0.1", http_port), "GET", "/api/work", headers={"Host": name})
        assert (redirect.status, redirect.headers["Location"]) == (301, f"https://{name}/api/work")
        page = request("GET", web.SIGN_IN)
        assert page.status == 200 and b'name="password"' in page.body
        project.manage("createsuperuser", "--noinput", "--username", "admin",
                       env=[f"DJANGO_SUPERUSER_PASSWORD={PASSWORD}"])
        reply = request("POST", "/api/login", body=json.dumps(SIGN_IN).encode(),
                        headers={"Content-Type": "application/json"})
        assert reply.status == 200 and "access_token" in reply.json(), reply
        # The sign-in log has the address nginx took the request from.
        seen = re.search(r"^(\S+) .*\"POST /api/login ", engine("logs", project.container("nginx")).stdout, re.M)
        logged = project.manage("shell", "--command", "from api.models import SignInEvent; "
                                "print(SignInEvent.objects.get(username='admin').address)").stdout.strip()
        assert seen and logged == seen[1]
        # Nothing but nginx reaches the server: the base file's port has no listener.
        with pytest.raises(OSError):
            web.request(("127.0.0.1", project.port), "GET", "/healthz", timeout=5)
    finally:
        project.down()
