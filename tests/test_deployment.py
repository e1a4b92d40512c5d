"""Production settings: deployment checks, HTTPS, body limit, error replies,
the health check, and the private PostgreSQL server of the test command."""
import http.client
import json
import logging
import os
import shutil
import signal
import socket
import subprocess
from pathlib import Path

import pytest
from django.conf import settings
from django.db import connection
from django.test import Client

from harness import servers
from tests.support.client import API_BAD_REQUEST, API_TOO_LARGE, API_UNAVAILABLE, assert_no_internals

ROOT = Path(__file__).resolve().parent.parent


@pytest.mark.server
@pytest.mark.parametrize("https", ["0", "1"])
def test_deploy_check_passes(tmp_path, https):
    result = servers.manage(servers.production_env(tmp_path / "data", CORVEL_HTTPS=https), "check", "--deploy",
                            "--fail-level", "WARNING")
    assert result.returncode == 0, result.stdout + result.stderr
    assert "no issues" in result.stdout
    key = (tmp_path / "data" / "secret_key")
    assert len(key.read_text().strip()) >= 50 and key.stat().st_mode & 0o077 == 0


@pytest.mark.server
@pytest.mark.parametrize("extra, check", [
    ({"DJANGO_DEBUG": "1"}, "security.W018"),
    ({"DJANGO_SECRET_KEY": "short"}, "security.W009"),
    ({"CORVEL_HTTPS": "1", "CORVEL_HSTS_SECONDS": "0"}, "security.W004"),
])
def test_deploy_check_still_catches(tmp_path, extra, check):
    """The silenced checks are only those the manual names (docs/security.md)."""
    result = servers.manage(servers.production_env(tmp_path / "data", **extra), "check", "--deploy",
                            "--fail-level", "WARNING")
    assert result.returncode != 0
    assert check in result.stderr + result.stdout


def test_https_deployment(gunicorn):
    """CORVEL_HTTPS=1: plain HTTP is redirected (the health probe and the
    metrics excepted),
    and a request that the local TLS proxy marks as HTTPS gets HSTS and
    secure-only cookies."""
    server = gunicorn(workers=1, env={"CORVEL_HTTPS": "1"})
    plain = server.request("GET", "/api/user_action?action=login")
    assert plain.status == 301
    assert plain.headers["Location"] == "https://127.0.0.1:%d/api/user_action?action=login" % server.address[1]
    assert server.request("GET", "/healthz").status == 200
    assert server.request("GET", "/metrics").status == 200

    proxied = server.request("GET", "/api/user_action?action=login",
                             headers={"X-Forwarded-Proto": "https"})
    assert proxied.status == 200
    assert proxied.headers["Strict-Transport-Security"] == "max-age=31536000"
    assert "; Secure" in proxied.headers["Set-Cookie"]


def test_healthz_answers_when_database_answers(client, db):
    response = client.get("/healthz")
    assert response.status_code == 200
    assert response.json() == {"status": "ok"}


def broken_database():
    """Settings for a server whose database cannot be reached."""
    if connection.vendor == "sqlite":
        return {"database": "/nonexistent-corvel-dir/db.sqlite3"}
    return {"env": {"DATABASE_URL": f"postgres://corvel:x@127.0.0.1:{servers.free_port()}/corvel"}}


def test_database_gone(gunicorn):
    """The health check answers 503, API requests a JSON 503 without
    internals, pages a plain 503 page, each with Retry-After; every failure
    is logged in one line, without a traceback."""
    server = gunicorn(workers=1, expect_status=503, **broken_database())
    health = server.request("GET", "/healthz")
    assert health.status == 503
    assert health.json() == {"status": "database unavailable"}

    api = server.request("GET", "/api/user_action?action=login")
    assert (api.status, api.headers["Retry-After"]) == (503, "5")
    assert api.json() == API_UNAVAILABLE
    assert_no_internals(api.body)
    page = server.request("GET", "/")
    assert (page.status, page.headers["Retry-After"]) == (503, "5")
    assert page.headers["Content-Type"].startswith("text/html")
    assert_no_internals(page.body)

    log = server.log()
    assert "WARNING server.views: Health check: the database does not answer: " in log
    assert "ERROR server.middleware: Database unavailable, answered 503 to /api/user_action: " in log
    assert "ERROR server.middleware: Database unavailable, answered 503 to /: " in log
    assert "Traceback" not in log


def test_refusals_are_logged_without_traceback(gunicorn):
    """A malformed client request is the client's fault: one log line, no
    traceback (server errors keep theirs, above)."""
    server = gunicorn(workers=1)
    reply = server.request("POST", "/api/heartbeat", body=b"{not json",
                           headers={"Content-Type": "application/json"})
    assert reply.status == 400
    log = server.log()
    assert "WARNING api.clientgate: Refused POST /api/heartbeat from 127.0.0.1: " in log
    assert "Traceback" not in log


# A device id that would start a forged line of its own, and how the log writes it.
FORGING_ID = "dev\n2026-01-01 00:00:00,000 [1] WARNING forged\x1b[2J"
FORGING_ID_LOGGED = "dev\\n2026-01-01 00:00:00,000 [1] WARNING forged\\x1b[2J"
PROXIED = "203.0.113.7"
REFUSALS_LOGGED = [
    ("/api/sysinfo", {"id": "123456789", "uuid": "uuid-1", "cpu": "c", "hostname": "h" * 300, "memory": "m",
                      "os": "o", "version": "v"},
     "/api/sysinfo from 203.0.113.7, device 123456789 (uuid uuid-1): 字段“hostname”不能超过255个字符。"),
    ("/api/heartbeat", b"{not json", "/api/heartbeat from 203.0.113.7: 请求内容不是有效的JSON。"),
    # the device of the token the upload came with
    ("/api/ab", {"data": 5}, "/api/ab from 203.0.113.7, device dev-ab (uuid uuid-ab): 字段“data”必须是文本。"),
    ("/api/login", {"username": "alice", "password": "x", "id": FORGING_ID, "uuid": "u" * 100},
     f"/api/login from 203.0.113.7, device {FORGING_ID_LOGGED} (uuid {'u' * 64}…): 字段“id”不能超过16个字符。"),
]


@pytest.mark.parametrize("path, body, logged", REFUSALS_LOGGED, ids=[case[0] for case in REFUSALS_LOGGED])
def test_refusals_are_logged_readably_with_device_and_address(gunicorn, account, path, body, logged):
    """A refusal is one line of the server's log in readable text, with the
    client's address (here the one the trusted proxy forwards) and the
    device, and what the device sent cannot start a line of its own."""
    server = gunicorn(workers=1, env={"CORVEL_TRUSTED_PROXY": "127.0.0.1"})

    def send(path, body, **headers):
        return server.request("POST", path, body if isinstance(body, bytes) else json.dumps(body).encode(),
                              {"Content-Type": "application/json", "X-Forwarded-For": PROXIED, **headers})

    sign_in = {"username": "alice", "password": "secret-pass-1", "id": "dev-ab", "uuid": "uuid-ab"}
    token = send("/api/login", sign_in).json()["access_token"]
    assert send(path, body, Authorization=f"Bearer {token}").status == 400
    server.stop()
    lines = server.log().splitlines()
    assert [line.split(" WARNING ", 1)[1] for line in lines if " WARNING " in line] == [
        f"api.clientgate: Refused POST {logged}"]
    assert not any(line.startswith("2026-01-01") for line in lines)


@pytest.mark.parametrize("path, expected", [
    ("/api/login", API_BAD_REQUEST),
    ("/api/user_action?action=login", API_BAD_REQUEST),
    ("/", None),
])
def test_bad_request_replies(db, path, expected):
    """A request Django refuses as suspicious (here an unknown Host)."""
    response = Client(HTTP_HOST="evil.example").get(path)
    assert response.status_code == 400
    if expected is None:
        assert response["Content-Type"].startswith("text/html")
    else:
        assert response.json() == expected
    assert_no_internals(response.content)


def test_refusal_of_a_signed_in_page_says_what_was_wrong(client, account):
    """A BadRequest raised by a view under /api/ is answered with its own text."""
    client.force_login(account)
    response = client.post("/api/account", {"action": "no-such-action"})
    assert (response.status_code, response.json()) == (400, {"error": "未知的操作。"})


def test_refusal_of_a_page_is_logged_readably(client, account, caplog):
    """Django's own line for a refusal of the web front, its text as written."""
    client.force_login(account)
    request_log = logging.getLogger("django.request")  # it does not reach the root's handlers
    request_log.addHandler(caplog.handler)
    try:
        assert client.post("/api/account", {"action": "no-such-action"}).status_code == 400
    finally:
        request_log.removeHandler(caplog.handler)
    assert [record.getMessage() for record in caplog.records] == ["未知的操作。: /api/account"]


def test_refusal_outside_the_api_is_django_page(rf):
    """Off the API the text of a refusal is not shown: Django's own 400 page."""
    from django.core.exceptions import BadRequest

    from server import views

    response = views.bad_request(rf.get("/"), BadRequest("内部的说明"))
    assert response.status_code == 400
    assert response["Content-Type"].startswith("text/html")
    assert "内部的说明" not in response.content.decode()


@pytest.mark.parametrize("path", ["/api/login", "/api/ab", "/api/user_action?action=register"])
def test_body_over_limit_is_refused_unread(client, db, path):
    limit = settings.CORVEL_MAX_BODY_BYTES
    response = client.post(path, data=b"{" + b" " * limit + b"}", content_type="application/json")
    assert response.status_code == 413
    assert response.json() == API_TOO_LARGE


def test_body_at_limit_is_read(client, db):
    limit = settings.CORVEL_MAX_BODY_BYTES
    body = b"user=abc&pwd=12345678&pad=" + b"x" * (limit - 26)
    assert len(body) == limit
    response = client.post("/api/user_action?action=register", data=body,
                           content_type="application/x-www-form-urlencoded")
    assert response.json() == {"code": 1, "msg": ""}


@pytest.mark.parametrize("length", ["abc", "-1", "1e3"])
def test_unreadable_content_length(db, length):
    response = Client().generic("POST", "/api/login", b"{}", CONTENT_LENGTH=length)
    assert response.status_code == 400
    assert response.json() == API_BAD_REQUEST


def test_server_refuses_huge_body_without_waiting_for_it(gunicorn):
    """Through gunicorn: a request announcing 1 GB gets 413 at once, before
    a byte of the body is sent."""
    server = gunicorn(workers=1)
    with socket.create_connection(server.address, timeout=10) as s:
        s.sendall(b"POST /api/ab HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                  b"Content-Length: 1000000000\r\n\r\n")
        reply = http.client.HTTPResponse(s)
        reply.begin()
        assert reply.status == 413
        assert json.loads(reply.read()) == API_TOO_LARGE
    assert "Refused a body of 1000000000 bytes on /api/ab" in server.log()


@pytest.mark.parametrize("request_line, headers", [
    (b"GET /" + b"a" * 5000 + b" HTTP/1.1", b""),
    (b"GET / HTTP/1.1", b"".join(b"X-%d: 1\r\n" % i for i in range(101))),
    (b"GET / HTTP/1.1", b"X-Big: " + b"a" * 9000 + b"\r\n"),
])
def test_gunicorn_limits_request_head(gunicorn, request_line, headers):
    server = gunicorn(workers=1)
    with socket.create_connection(server.address, timeout=10) as s:
        s.sendall(request_line + b"\r\nHost: 127.0.0.1\r\n" + headers + b"\r\n")
        reply = s.recv(65536)
    assert reply.startswith(b"HTTP/1.1 400 ")


# The private PostgreSQL server of the test command (./corvel with-postgres).

needs_postgres = pytest.mark.skipif(shutil.which("pg_virtualenv") is None, reason="PostgreSQL is not installed")
CORVEL = str(ROOT / "corvel")
# What the command under the server prints: its URL, and the server's role
# and settings as the application's role sees them.
SHOW_SERVER = """
import os, psycopg2
print(os.environ["DATABASE_URL"])
with psycopg2.connect(os.environ["DATABASE_URL"]) as db, db.cursor() as cursor:
    cursor.execute("SELECT rolsuper, rolcreatedb FROM pg_roles WHERE rolname = current_user")
    print(*cursor.fetchone())
    for name in ("fsync", "synchronous_commit", "full_page_writes", "max_connections"):
        cursor.execute("SHOW " + name)
        print(name, cursor.fetchone()[0])
"""


@pytest.fixture
def scratch(short_dir):
    """A temporary directory that every user may enter (the server's user
    must reach its files under it)."""
    short_dir.chmod(0o777)
    return short_dir


def leftovers(scratch):
    return list(scratch.iterdir())


def servers_under(scratch):
    """Command lines of the processes that run from a directory under
    `scratch` (from /proc: a minimal machine has no ps)."""
    found = []
    for cmdline in Path("/proc").glob("[0-9]*/cmdline"):
        try:
            args = cmdline.read_bytes().split(b"\0")
        except OSError:
            continue
        if args[0].endswith(b"/postgres") and any(str(scratch).encode() in arg for arg in args):
            found.append(b" ".join(args))
    return found


def server_facts(stdout):
    """The URL and the settings SHOW_SERVER printed, among pg_virtualenv's
    own lines."""
    lines = stdout.splitlines()
    first = next(i for i, line in enumerate(lines) if line.startswith("postgres://"))
    url, role, *settings_ = lines[first:first + 6]
    return url, role, dict(line.split() for line in settings_)


@pytest.mark.server
@needs_postgres
@pytest.mark.parametrize("durable, flushing", [
    ("", {"fsync": "off", "synchronous_commit": "off", "full_page_writes": "off"}),
    ("1", {"fsync": "on", "synchronous_commit": "on", "full_page_writes": "on"}),
])
def test_with_postgres_serves_the_command_and_cleans_up(scratch, durable, flushing):
    command = [CORVEL, "with-postgres", "sh", "-c", '/usr/bin/python3 -c "$1" && exit 7', "sh", SHOW_SERVER]
    result = subprocess.run(command, env=dict(os.environ, TMPDIR=str(scratch), CORVEL_PG_DURABLE=durable),
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 7, result.stdout + result.stderr
    url, role, found = server_facts(result.stdout)
    assert url.startswith("postgres://corvel:") and "@127.0.0.1:" in url
    # The application's role may make the test database, and no more.
    assert role == "False True"
    assert found == {**flushing, "max_connections": "200"}
    assert not servers_under(scratch)
    assert not leftovers(scratch)


@pytest.mark.server
@needs_postgres
def test_with_postgres_cleans_up_when_interrupted(scratch):
    """Ctrl-C (SIGINT to the foreground process group) stops the command
    and then the server."""
    # Ctrl-C's own handling, also when the suite runs as a background job
    # (`cmd &`), whose processes start with SIGINT ignored.
    runner = subprocess.Popen([CORVEL, "with-postgres", "sh", "-c", 'echo "$DATABASE_URL"; exec sleep 60'],
                              env=dict(os.environ, TMPDIR=str(scratch)), stdout=subprocess.PIPE, text=True,
                              start_new_session=True,
                              preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    try:
        while not runner.stdout.readline().startswith("postgres://"):
            pass
        assert servers_under(scratch)
        os.killpg(runner.pid, signal.SIGINT)
        assert runner.wait(timeout=60) != 0
    finally:
        if runner.poll() is None:
            os.killpg(runner.pid, signal.SIGKILL)
    assert not servers_under(scratch)
    assert not leftovers(scratch)


@pytest.mark.system
@pytest.mark.server
@pytest.mark.skipif(shutil.which("setpriv") is None or os.geteuid() != 0, reason="needs root")
@needs_postgres
def test_with_postgres_as_unprivileged_user(scratch):
    """Not as root, the server runs as the calling user."""
    result = subprocess.run(
        ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--", CORVEL, "with-postgres",
         "/usr/bin/python3", "-c", SHOW_SERVER],
        env={"PATH": os.environ["PATH"], "TMPDIR": str(scratch)}, cwd="/", capture_output=True, text=True,
        timeout=120)
    assert result.returncode == 0, result.stdout + result.stderr
    assert server_facts(result.stdout)[1] == "False True"
    assert not leftovers(scratch)
