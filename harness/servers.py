"""Real gunicorn servers on the loopback, for the tests (and the
benchmarks) that need several server processes: load, faults, the health
check of a server whose database is gone; a real nginx in front of one,
with the shipped site configuration (deploy/nginx/corvel.conf); and Debian's
pgbouncer in transaction mode in front of a PostgreSQL server
(`Pgbouncer.in_front_of(database_url, directory).start()`, then `.port`,
`.url(database)` and `.stop()`), for the tests and benchmarks that run
through a pooler.

A server runs the production gunicorn configuration (server/gunicorn_conf.py)
with the test settings and serves the database named by the caller, usually
the test database pytest-django made. Its standard error (gunicorn's log and
every error Django logs) goes to a file that the tests read.
"""
import contextlib
import os
import pwd
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import time
import uuid
from pathlib import Path

from harness.web import request

ROOT = Path(__file__).resolve().parent.parent
START_SECONDS = 30


_HANDED_OUT_PORTS = set()


def free_port():
    """A TCP port free on IPv4 and IPv6 alike (servers of the suite bind to
    `::` too), and never one this process handed out before: two servers
    started side by side would otherwise get the same one now and then."""
    while True:
        with socket.socket(socket.AF_INET6) as s:
            s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
            s.bind(("::", 0))
            port = s.getsockname()[1]
        if port not in _HANDED_OUT_PORTS:
            _HANDED_OUT_PORTS.add(port)
            return port


class SilentListener:
    """A server that accepts connections and never answers, at `port` of
    127.0.0.1: `uri` names it as a directory (ldap://), `url` as a web
    server."""

    def __enter__(self):
        self.socket = socket.socket()
        self.socket.bind(("127.0.0.1", 0))
        self.socket.listen(64)
        self.port = self.socket.getsockname()[1]
        self.uri = f"ldap://127.0.0.1:{self.port}"
        self.url = f"http://127.0.0.1:{self.port}"
        return self

    def __exit__(self, *exc):
        self.socket.close()


def production_env(data_dir, **extra):
    """The environment of a production start: production settings, debug
    off, none of the suite's own DJANGO_ and CORVEL_ variables; `extra` on
    top, and the data directory `data_dir` (where the secret key is
    generated unless `extra` gives one)."""
    env = {k: v for k, v in os.environ.items() if not k.startswith(("DJANGO_", "CORVEL_"))}
    env.update(DJANGO_SETTINGS_MODULE="server.settings", **extra)
    env["CORVEL_DATA_DIR"] = str(data_dir)
    return env


def manage(env, *args, umask=-1, timeout=120):
    """manage.py in a process of its own with the environment `env` (and the
    umask `umask`, when given); its output captured as text. A command still
    running after `timeout` seconds raises subprocess.TimeoutExpired."""
    return subprocess.run([sys.executable, "manage.py", *args], cwd=ROOT, env=env, umask=umask,
                          capture_output=True, text=True, timeout=timeout)


def read_settings(expression, data_dir, **env):
    """A fresh process that imports the production settings as `s` with the
    environment `production_env(data_dir, **env)` and prints `expression`."""
    return subprocess.run([sys.executable, "-c", f"import server.settings as s; print({expression})"], cwd=ROOT,
                          env=production_env(data_dir, DJANGO_SECRET_KEY="test", **env), capture_output=True,
                          text=True, timeout=120)


@contextlib.contextmanager
def new_postgres_database(server_url, prefix="corvel_empty"):
    """A new PostgreSQL database with no tables on the server of
    `server_url` (whose role may create databases), as its DATABASE_URL;
    dropped afterwards."""
    import dj_database_url
    import psycopg2

    config = dj_database_url.parse(server_url)
    name = f"{prefix}_{uuid.uuid4().hex[:8]}"
    admin = psycopg2.connect(dbname=config["NAME"], user=config["USER"], password=config["PASSWORD"],
                             host=config["HOST"], port=config["PORT"])
    admin.autocommit = True
    try:
        admin.cursor().execute(f"CREATE DATABASE {name}")
        try:
            yield server_url.rsplit("/", 1)[0] + "/" + name
        finally:
            admin.cursor().execute(f"DROP DATABASE {name} WITH (FORCE)")
    finally:
        admin.close()


def stop_process(process):
    """Stops a server started in its own session: SIGTERM, then SIGKILL to
    its whole group when it has not exited within 15 s."""
    if process is None or process.poll() is not None:
        return
    process.send_signal(signal.SIGTERM)
    try:
        process.wait(timeout=15)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        process.wait()


def process_status(pid):
    """The state letter and the parent's pid of process `pid`, read from
    /proc; None when there is no such process."""
    try:
        stat = Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return None
    # pid (comm) state ppid ...; comm may hold blanks and parentheses.
    state, ppid = stat.rsplit(")", 1)[1].split()[:2]
    return state, int(ppid)


# A killed process stays a zombie until its parent reaps it.
ENDED_STATES = ("Z", "X")


def process_running(pid):
    """Whether process `pid` exists and has not ended."""
    status = process_status(pid)
    return status is not None and status[0] not in ENDED_STATES


class Server:
    """gunicorn on a free port of 127.0.0.1, or, given `unix_socket`, on that
    socket handed over by systemd-style socket activation (as corvel.socket
    does), which gunicorn's own bind setting then yields to. `workers` None
    and `access_log` None leave the worker count and the access log (to
    standard output, so into the log file) to server/gunicorn_conf.py.
    `listen` "[::]" binds all addresses of both families instead of
    127.0.0.1 (requests still go to 127.0.0.1, which the server then sees
    as ::ffff:127.0.0.1)."""

    def __init__(self, log_path, workers=4, database=None, env=None, unix_socket=None,
                 access_log="/dev/null", listen="127.0.0.1"):
        self.address = unix_socket or ("127.0.0.1", free_port())
        self.listen = listen
        self.log_path = Path(log_path)
        self.workers = workers
        self.access_log = access_log
        self.env = {**os.environ, "DJANGO_SETTINGS_MODULE": "server.test_settings", **(env or {})}
        if database is not None:
            self.env["CORVEL_TEST_DATABASE"] = str(database)
        self.process = None

    @property
    def url(self):
        return "http://%s:%d" % self.address

    def start(self, expect_status=200):
        """Starts gunicorn and waits until /healthz answers `expect_status`."""
        command = [sys.executable, "-m", "gunicorn", "--config", "server/gunicorn_conf.py"]
        if self.workers is not None:
            command += ["--workers", str(self.workers)]
        if self.access_log is not None:
            command += ["--access-logfile", self.access_log]
        if isinstance(self.address, tuple):
            command += ["--bind", "%s:%d" % (self.listen, self.address[1])]
        else:
            # The activator hands on only the variables it is told to.
            passed = [arg for name in self.env for arg in ("--setenv", name)]
            command = [shutil.which("systemd-socket-activate"), "--listen", str(self.address),
                       *passed, *command]
        with open(self.log_path, "ab") as log:
            self.process = subprocess.Popen(command, cwd=ROOT, env=self.env, stdout=log,
                                            stderr=subprocess.STDOUT, start_new_session=True)
        deadline = time.monotonic() + START_SECONDS
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise RuntimeError(f"gunicorn exited with {self.process.returncode}:\n{self.log()}")
            try:
                reply = self.request("GET", "/healthz", timeout=5)
                if reply.status == expect_status:
                    return self
            except OSError:
                pass
            time.sleep(0.1)
        self.stop()
        raise RuntimeError(f"gunicorn did not answer within {START_SECONDS} s:\n{self.log()}")

    def request(self, method, path, body=None, headers=None, timeout=30, source_address=None):
        return request(self.address, method, path, body, headers, timeout, source_address)

    def worker_pids(self):
        """The live worker processes of the master, read from /proc."""
        pids = []
        for entry in Path("/proc").iterdir():
            status = process_status(entry.name) if entry.name.isdigit() else None
            if status and status[1] == self.process.pid and status[0] not in ENDED_STATES:
                pids.append(int(entry.name))
        return pids

    def wait_for_workers(self, count=None, timeout=START_SECONDS):
        """Waits until the master runs `count` workers (all of them by default)."""
        count = self.workers if count is None else count
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            pids = self.worker_pids()
            if len(pids) >= count:
                return pids
            time.sleep(0.05)
        raise RuntimeError(f"gunicorn runs {len(self.worker_pids())} of {count} workers")

    def kill_worker(self, pid, timeout=START_SECONDS):
        """SIGKILLs worker `pid` and waits until it is dead."""
        os.kill(pid, signal.SIGKILL)
        deadline = time.monotonic() + timeout
        while pid in self.worker_pids():
            if time.monotonic() > deadline:
                raise RuntimeError(f"worker {pid} outlived SIGKILL")
            time.sleep(0.01)

    def log(self):
        try:
            return self.log_path.read_text(errors="replace")
        except FileNotFoundError:
            return ""

    def stop(self):
        stop_process(self.process)


SITE = ROOT / "deploy" / "nginx" / "corvel.conf"
NGINX = shutil.which("nginx") or ("/usr/sbin/nginx" if os.access("/usr/sbin/nginx", os.X_OK) else None)


def make_certificate(directory):
    """A self-signed certificate for 127.0.0.1: (certificate, key) paths."""
    certificate, key = Path(directory) / "corvel.pem", Path(directory) / "corvel.key"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                    "-keyout", str(key), "-out", str(certificate)], check=True, capture_output=True)
    return certificate, key


SITE_NAME = "corvel.example.org"


def site_config(upstream_socket, http_port, https_port, certificate, key):
    """The shipped nginx site with only its listening addresses, its server
    name (127.0.0.1, the name the tests connect to), its upstream socket and
    its certificate paths replaced (each as often as the shipped file has it,
    so a change to those lines of the shipped file shows here)."""
    text = SITE.read_text()
    replacements = [
        ("listen 80 default_server;", f"listen 127.0.0.1:{http_port} default_server;", 1),
        ("listen [::]:80 default_server;", "", 1),
        ("listen 80;", f"listen 127.0.0.1:{http_port};", 1),
        ("listen [::]:80;", "", 1),
        ("listen 443 ssl default_server;", f"listen 127.0.0.1:{https_port} ssl default_server;", 1),
        ("listen [::]:443 ssl default_server;", "", 1),
        ("listen 443 ssl;", f"listen 127.0.0.1:{https_port} ssl;", 1),
        ("listen [::]:443 ssl;", "", 1),
        (f"server_name {SITE_NAME};", "server_name 127.0.0.1;", 2),
        ("server unix:/run/corvel/gunicorn.sock ", f"server unix:{upstream_socket} ", 1),
        ("ssl_certificate /etc/ssl/certs/corvel.pem;", f"ssl_certificate {certificate};", 2),
        ("ssl_certificate_key /etc/ssl/private/corvel.key;", f"ssl_certificate_key {key};", 2),
    ]
    for old, new, count in replacements:
        if text.count(old) != count:
            raise RuntimeError(f"{SITE} does not hold {old!r} {count} times")
        text = text.replace(old, new)
    return text


DEBIAN_NGINX_CONF = Path("/etc/nginx/nginx.conf")


def debian_main_config(directory, user):
    """Debian's own /etc/nginx/nginx.conf with only its paths moved into
    `directory` and this machine's other sites left out: the site then runs
    under the main settings it meets on a real server (gzip on, say)."""
    d = directory
    text = DEBIAN_NGINX_CONF.read_text()
    replacements = [
        ("user www-data;", user),
        ("pid /run/nginx.pid;", f"pid {d}/nginx.pid;"),
        ("error_log /var/log/nginx/error.log;", f"error_log {d}/error.log info;"),
        ("access_log /var/log/nginx/access.log;", "access_log off;"),
        ("include /etc/nginx/conf.d/*.conf;", temp_paths(d)),
        ("include /etc/nginx/sites-enabled/*;", f"include {d}/corvel.conf;"),
    ]
    for old, new in replacements:
        if text.count(old) != 1:
            raise RuntimeError(f"{DEBIAN_NGINX_CONF} does not hold {old!r} exactly once")
        text = text.replace(old, new)
    return "daemon off;\n" + text


def temp_paths(d):
    return (f"client_body_temp_path {d}/client_body; proxy_temp_path {d}/proxy; "
            f"fastcgi_temp_path {d}/fastcgi; uwsgi_temp_path {d}/uwsgi; scgi_temp_path {d}/scgi;")


class Nginx:
    """nginx in the foreground with the shipped site, in front of the
    gunicorn on `upstream_socket`: its own prefix directory (pid file, logs,
    temporary files), free ports of 127.0.0.1 for the site's HTTP and HTTPS
    server blocks. The main configuration around the site is the essentials
    of Debian's /etc/nginx/nginx.conf, or, `debian_main` true, that file
    itself (debian_main_config)."""

    def __init__(self, directory, upstream_socket, debian_main=False):
        self.debian_main = debian_main
        self.directory = Path(directory)
        self.directory.mkdir(parents=True, exist_ok=True)
        self.upstream_socket = upstream_socket
        self.http_address = ("127.0.0.1", free_port())
        self.https_address = ("127.0.0.1", free_port())
        self.process = None
        self.tls = None

    def start(self):
        certificate, key = make_certificate(self.directory)
        self.tls = ssl.create_default_context(cafile=str(certificate))
        (self.directory / "corvel.conf").write_text(site_config(
            self.upstream_socket, self.http_address[1], self.https_address[1], certificate, key))
        # As root, nginx's workers would switch to nobody, who cannot reach
        # the files of the test's directory.
        user = f"user {pwd.getpwuid(os.geteuid()).pw_name};" if os.geteuid() == 0 else ""
        d = self.directory
        if self.debian_main:
            (d / "nginx.conf").write_text(debian_main_config(d, user))
        else:
            (d / "nginx.conf").write_text(f"""
daemon off;
worker_processes 1;
pid {d}/nginx.pid;
error_log {d}/error.log info;
{user}
events {{ worker_connections 1024; }}
http {{
    include /etc/nginx/mime.types;
    default_type application/octet-stream;
    access_log off;
    {temp_paths(d)}
    include {d}/corvel.conf;
}}
""")
        with open(d / "stderr.log", "ab") as log:
            self.process = subprocess.Popen([NGINX, "-p", str(d), "-c", str(d / "nginx.conf"),
                                             "-e", str(d / "error.log")],
                                            stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
        deadline = time.monotonic() + START_SECONDS
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise RuntimeError(f"nginx exited with {self.process.returncode}:\n{self.log()}")
            try:
                for address in (self.http_address, self.https_address):
                    socket.create_connection(address, timeout=1).close()
                return self
            except OSError:
                time.sleep(0.05)
        self.stop()
        raise RuntimeError(f"nginx did not listen within {START_SECONDS} s:\n{self.log()}")

    def request(self, method, path, body=None, headers=None, timeout=30, source_address=None, tls=True):
        """A request to the HTTPS server block (or, `tls` false, the HTTP one)."""
        if tls:
            return request(self.https_address, method, path, body, headers, timeout, source_address, self.tls)
        return request(self.http_address, method, path, body, headers, timeout, source_address)

    def log(self):
        return "".join((self.directory / name).read_text(errors="replace")
                       for name in ("stderr.log", "error.log") if (self.directory / name).exists())

    def stop(self):
        stop_process(self.process)


PGBOUNCER = shutil.which("pgbouncer") or "/usr/sbin/pgbouncer"


class Pgbouncer:
    """Debian's pgbouncer in transaction mode in front of the PostgreSQL
    server at `host`:`port`, on a free port of 127.0.0.1, passing every
    database name through and letting `user` in with `password` (SCRAM, the
    password in its auth file as the manual's recipe has it). Its
    configuration, auth file and log live in `directory`. `round_robin`
    hands each transaction the server connection idle longest instead of
    the one just released, so that consecutive transactions of one client
    land on different server connections, as on a busy pooler."""

    def __init__(self, directory, host, port, user, password, pool_size=40, round_robin=False):
        self.directory = Path(directory)
        self.directory.mkdir(parents=True, exist_ok=True)
        self.server = (host, int(port))
        self.user, self.password = user, password
        self.pool_size = pool_size
        self.round_robin = round_robin
        self.port = free_port()
        self.process = None

    @classmethod
    def in_front_of(cls, database_url, directory, **options):
        """A pgbouncer (not started yet) in front of the server and role of
        `database_url` (postgres://user:password@host:port/database)."""
        import dj_database_url

        config = dj_database_url.parse(database_url)
        return cls(directory, config["HOST"] or "127.0.0.1", config["PORT"] or 5432, config["USER"],
                   config["PASSWORD"], **options)

    def url(self, database):
        """The DATABASE_URL of `database` through this pgbouncer."""
        return f"postgres://{self.user}:{self.password}@127.0.0.1:{self.port}/{database}"

    def start(self):
        d = self.directory
        # The auth file's format: one line per role, its name and its
        # password (or the role's SCRAM secret from pg_authid), both quoted.
        (d / "userlist.txt").write_text(f'"{self.user}" "{self.password}"\n')
        (d / "pgbouncer.ini").write_text(f"""\
[databases]
* = host={self.server[0]} port={self.server[1]}
[pgbouncer]
listen_addr = 127.0.0.1
listen_port = {self.port}
unix_socket_dir =
auth_type = scram-sha-256
auth_file = {d}/userlist.txt
pool_mode = transaction
max_client_conn = 1000
default_pool_size = {self.pool_size}
server_round_robin = {int(self.round_robin)}
""")
        command = [PGBOUNCER, str(d / "pgbouncer.ini")]
        # pgbouncer refuses to run as root; it switches to the user -u names,
        # who must then read its files.
        if os.geteuid() == 0:
            command[1:1] = ["-u", "postgres"]
            postgres = pwd.getpwnam("postgres")
            d.chmod(0o755)
            for path in (d, d / "userlist.txt", d / "pgbouncer.ini"):
                os.chown(path, postgres.pw_uid, postgres.pw_gid)
        (d / "userlist.txt").chmod(0o600)
        with open(d / "pgbouncer.log", "ab") as log:
            self.process = subprocess.Popen(command, stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
        deadline = time.monotonic() + START_SECONDS
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise RuntimeError(f"pgbouncer exited with {self.process.returncode}:\n{self.log()}")
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return self
            except OSError:
                time.sleep(0.05)
        self.stop()
        raise RuntimeError(f"pgbouncer did not listen within {START_SECONDS} s:\n{self.log()}")

    def log(self):
        try:
            return (self.directory / "pgbouncer.log").read_text(errors="replace")
        except FileNotFoundError:
            return ""

    def stop(self):
        stop_process(self.process)
