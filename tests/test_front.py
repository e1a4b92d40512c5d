"""The front for exposed servers: the shipped nginx site (deploy/nginx) in a
real nginx, before a real gunicorn started by socket activation on a unix
socket, as the shipped systemd units run it; the units themselves; and the
sign-in lockout's view of the client's address behind the proxy."""
import http.client
import json
import shutil
import socket
import ssl
import subprocess
from pathlib import Path

import pytest
from django.conf import settings

from harness import servers, web

ROOT = Path(__file__).resolve().parent.parent
UNITS = ROOT / "deploy" / "systemd"
TOO_LARGE = {"error": "请求内容过大！"}
TOO_MANY = "登录尝试过于频繁，请一分钟后再试。"
# The shipped site's limit_req burst for the sign-ins.
SIGN_IN_BURST = 20
WORKERS = 2
# The shipped environment file's settings that the proxy depends on.
FRONT_ENV = {"CORVEL_HTTPS": "1", "CORVEL_TRUSTED_PROXY": "unix"}
# Two client machines: loopback addresses other than the proxy's 127.0.0.1.
CLIENT_A, CLIENT_B = "127.0.0.2", "127.0.0.3"


def start_front(gunicorn, short_dir, debian_main=False):
    if servers.NGINX is None or not shutil.which("systemd-socket-activate") or not shutil.which("openssl"):
        pytest.skip("nginx, systemd-socket-activate or openssl is missing (./corvel test installs them)")
    server = gunicorn(workers=WORKERS, env=FRONT_ENV, unix_socket=short_dir / "gunicorn.sock")
    return servers.Nginx(short_dir / "nginx", server.address, debian_main=debian_main).start()


@pytest.fixture
def front(gunicorn, short_dir):
    """nginx with the shipped site before gunicorn on a unix socket."""
    proxy = start_front(gunicorn, short_dir)
    yield proxy
    proxy.stop()


@pytest.fixture
def debian_front(gunicorn, short_dir):
    """The same under Debian's own /etc/nginx/nginx.conf."""
    if not servers.DEBIAN_NGINX_CONF.exists():
        pytest.skip("Debian's nginx.conf is missing")
    proxy = start_front(gunicorn, short_dir, debian_main=True)
    yield proxy
    proxy.stop()


def login_body(username, password):
    return json.dumps({"username": username, "password": password, "id": "dev-1", "uuid": "uuid-1"})


def sign_in(front, username, password, source=None, headers=None):
    reply = front.request("POST", "/api/login", login_body(username, password),
                          {"Content-Type": "application/json", **(headers or {})},
                          source_address=source)
    assert reply.status == 200, reply
    return reply.json()


def api(front, name, body, token=None, method="POST"):
    headers = {"Content-Type": "application/json"}
    if token:
        headers["Authorization"] = "Bearer " + token
    return front.request(method, "/api/" + name, json.dumps(body), headers)


@pytest.mark.parametrize("stalled", [
    pytest.param(b"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: sl", id="half-a-header"),
    pytest.param(b"POST /api/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                 b"Content-Length: 1000\r\n\r\n{\"data\": ", id="half-a-body"),
])
def test_stalled_clients_leave_requests_served(front, account, stalled):
    """More stalled connections than workers (each would hold a worker for
    gunicorn's whole timeout) do not delay anyone else: nginx holds them."""
    held = [front.tls.wrap_socket(socket.create_connection(front.https_address, timeout=10),
                                  server_hostname="127.0.0.1") for _ in range(WORKERS + 2)]
    for s in held:
        s.sendall(stalled)
    try:
        assert front.request("GET", "/healthz", timeout=5).status == 200
        assert sign_in(front, "alice", "secret-pass-1").get("access_token")
    finally:
        for s in held:
            s.close()


def test_client_protocol_through_proxy(front, account):
    token = sign_in(front, "alice", "secret-pass-1")["access_token"]
    document = {"tags": ["office"], "peers": [{"id": "peer-1", "username": "bob", "hostname": "pc",
                                               "alias": "desk", "platform": "Linux", "tags": ["office"],
                                               "hash": "h"}]}
    assert api(front, "ab", {"data": json.dumps(document)}, token).status == 200
    book = api(front, "ab", {}, token, method="GET")
    assert book.status == 200
    downloaded = json.loads(book.json()["data"])
    assert downloaded["tags"] == ["office"] and [p["id"] for p in downloaded["peers"]] == ["peer-1"]
    report = {"id": "dev-1", "uuid": "uuid-1", "cpu": "i7", "hostname": "pc", "memory": "16GB", "os": "Linux",
              "version": "1.2.3", "username": "alice"}
    assert api(front, "sysinfo", report).json() == {"data": "ok"}
    assert api(front, "heartbeat", {"id": "dev-1", "uuid": "uuid-1"}).json() == {"data": "在线"}
    assert api(front, "currentUser", {"id": "dev-1", "uuid": "uuid-1"}, token).json()["user"]["name"] == "alice"
    assert api(front, "logout", {"id": "dev-1", "uuid": "uuid-1"}).json() == {"code": 1}
    assert "error" in api(front, "ab", {}, token, method="GET").json()


def test_web_front_through_proxy(front, account):
    """The sign-in page, the sign-in with the CSRF cookie and token (and the
    Referer a browser sends over HTTPS), and the work page."""
    origin = "https://127.0.0.1:%d" % front.https_address[1]
    reply = web.web_sign_in(front, "alice", "secret-pass-1", {"Referer": origin + web.SIGN_IN})
    assert "; Secure" in reply.headers["Set-Cookie"]
    work = front.request("GET", "/api/work", headers={"Cookie": f"sessionid={reply.cookies['sessionid']}"})
    assert work.status == 200
    assert b"alice" in work.body


def test_plain_http_is_redirected_to_https(front, db):
    reply = front.request("GET", "/api/work?x=1", tls=False)
    assert reply.status == 301
    assert reply.headers["Location"] == "https://127.0.0.1/api/work?x=1"
    assert reply.headers["Server"] == "nginx"
    assert front.request("GET", "/healthz").headers["Server"] == "nginx"


@pytest.mark.parametrize("tls", [False, True], ids=["http", "https"])
def test_unknown_host_dropped(front, db, tls):
    """A request for another name gets no reply at all: no redirect to it,
    no page."""
    with pytest.raises((http.client.RemoteDisconnected, ssl.SSLError, ConnectionError)):
        front.request("GET", "/api/work", headers={"Host": "evil.example"}, tls=tls)


def test_sign_in_rate_per_address(front, account):
    """Sign-ins from one address beyond the site's burst get 429 (the
    client's JSON, a page for the admin); another address signs in, and the
    first one's heartbeats and pages are served."""
    attempts = [front.request("POST", "/api/login", login_body(f"fresh-{i}", "wrong-password"),
                              {"Content-Type": "application/json"}, source_address=CLIENT_A)
                for i in range(SIGN_IN_BURST * 2)]
    assert [reply.status for reply in attempts[:SIGN_IN_BURST + 1]] == [200] * (SIGN_IN_BURST + 1)
    refused = attempts[-1]
    assert (refused.status, refused.json(), refused.headers["Retry-After"]) == (429, {"error": TOO_MANY}, "60")
    page = front.request("POST", web.SIGN_IN, "account=alice&password=secret-pass-1",
                         {"Content-Type": "application/x-www-form-urlencoded"}, source_address=CLIENT_A)
    assert (page.status, page.json()) == (429, {"error": TOO_MANY})
    admin = front.request("POST", "/admin/login/", "username=alice&password=secret-pass-1",
                          {"Content-Type": "application/x-www-form-urlencoded"}, source_address=CLIENT_A)
    assert admin.status == 429 and TOO_MANY in admin.body.decode()

    assert "access_token" in sign_in(front, "alice", "secret-pass-1", CLIENT_B)
    assert front.request("GET", web.SIGN_IN, source_address=CLIENT_A).status == 200
    heartbeat = front.request("POST", "/api/heartbeat", json.dumps({"id": "dev-1", "uuid": "uuid-1"}),
                              {"Content-Type": "application/json"}, source_address=CLIENT_A)
    assert heartbeat.status == 200


def tls12_handshake(front, cipher):
    """Whether a TLS 1.2 handshake offering only `cipher` succeeds."""
    result = subprocess.run(["openssl", "s_client", "-connect", "%s:%d" % front.https_address, "-tls1_2",
                             "-cipher", cipher], stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
    return result.returncode == 0


def test_site_under_debians_nginx_conf(debian_front, db):
    """Under Debian's main configuration (gzip on): pages come uncompressed
    over TLS, and TLS 1.2 offers no CBC suite."""
    page = debian_front.request("GET", web.SIGN_IN, headers={"Accept-Encoding": "gzip"})
    assert page.status == 200 and b"csrfmiddlewaretoken" in page.body
    assert "Content-Encoding" not in page.headers
    assert tls12_handshake(debian_front, "ECDHE-ECDSA-AES128-GCM-SHA256")
    for cbc in ("ECDHE-ECDSA-AES128-SHA", "ECDHE-ECDSA-AES256-SHA384", "ECDHE-ECDSA-AES128-SHA256"):
        assert not tls12_handshake(debian_front, cbc), cbc


@pytest.mark.parametrize("path", ["/api/ab", "/api/login", "/api/user_action?action=register"])
def test_body_limit_through_proxy(front, db, path):
    """nginx refuses a body over CORVEL_MAX_BODY_BYTES with the server's own
    reply; one at the limit reaches the server."""
    limit = settings.CORVEL_MAX_BODY_BYTES
    over = front.request("POST", path, b"{" + b" " * limit + b"}", {"Content-Type": "application/json"})
    assert over.status == 413
    assert over.json() == TOO_LARGE
    at_limit = front.request("POST", "/api/ab", b"{" + b" " * (limit - 2) + b"}",
                             {"Content-Type": "application/json"})
    assert at_limit.status == 200 and "error" in at_limit.json()


@pytest.fixture(params=["behind nginx", "direct", "direct, other proxy trusted"])
def lockout_server(request, transactional_db, account):
    """A server as each setting leaves it: behind the proxy it trusts; reached
    directly with the setting off; reached directly while the setting names
    another proxy."""
    if request.param == "behind nginx":
        return request.getfixturevalue("front")
    env = {} if request.param == "direct" else {"CORVEL_TRUSTED_PROXY": "10.9.9.9"}
    return request.getfixturevalue("gunicorn")(workers=1, env=env)


@pytest.mark.server
def test_lockout_counts_each_client_address(lockout_server):
    """Client A's failures lock A only, however A names itself in
    X-Forwarded-For; client B, with the same account, signs in."""
    server = lockout_server
    spoofed = {"X-Forwarded-For": CLIENT_B}
    for _ in range(settings.AXES_FAILURE_LIMIT):
        assert "error" in sign_in(server, "alice", "wrong-password", CLIENT_A, spoofed)
    assert "access_token" not in sign_in(server, "alice", "secret-pass-1", CLIENT_A, spoofed)
    assert "access_token" not in sign_in(server, "alice", "secret-pass-1", CLIENT_A)

    assert "access_token" in sign_in(server, "alice", "secret-pass-1", CLIENT_B)

    from axes.models import AccessAttempt

    assert list(AccessAttempt.objects.values_list("ip_address", flat=True)) == [CLIENT_A]


@pytest.mark.parametrize("source, headers, status", [
    ("127.0.0.1", {}, 200),                               # a scraper on this machine
    (CLIENT_A, {}, 404),                                  # anyone else
    (CLIENT_A, {"X-Forwarded-For": "127.0.0.1"}, 404),    # claiming to be this machine
])
def test_metrics_through_proxy_only_for_this_machine(front, db, source, headers, status):
    reply = front.request("GET", "/metrics", headers=headers, source_address=source)
    assert reply.status == status
    assert (b"corvel_devices " in reply.body) == (status == 200)


@pytest.mark.parametrize("trusted, server_host, proxy", [
    ("127.0.0.1", "127.0.0.1", None),         # seen on [::] as ::ffff:127.0.0.1
    ("127.0.0.1", "::1", None),               # this machine in the other family
    ("127.0.0.0/8", "127.0.0.1", "127.0.0.5"),  # one of a network of proxies
])
def test_proxy_recognised_on_a_dual_stack_bind(gunicorn, account, trusted, server_host, proxy):
    """A server bound on [::] knows the proxy it trusts however the socket
    spells its address: each client it speaks for keeps its own lockout
    pair, and /metrics answers only a scraper on this machine."""
    server = gunicorn(workers=1, env={"CORVEL_TRUSTED_PROXY": trusted}, listen="[::]")
    address = (server_host, server.address[1])

    def through_proxy(method, path, body=None, client=CLIENT_A):
        headers = {"Content-Type": "application/json", "X-Forwarded-For": client}
        return web.request(address, method, path, body, headers, source_address=proxy)

    for _ in range(settings.AXES_FAILURE_LIMIT):
        assert "error" in through_proxy("POST", "/api/login", login_body("alice", "wrong-password")).json()
    assert "access_token" not in through_proxy("POST", "/api/login", login_body("alice", "secret-pass-1")).json()
    signed_in = through_proxy("POST", "/api/login", login_body("alice", "secret-pass-1"), client=CLIENT_B)
    assert "access_token" in signed_in.json()

    from axes.models import AccessAttempt

    assert list(AccessAttempt.objects.values_list("ip_address", flat=True)) == [CLIENT_A]
    assert through_proxy("GET", "/metrics").status == 404
    assert through_proxy("GET", "/metrics", client="127.0.0.1").status == 200


@pytest.mark.parametrize("trusted", [None, "10.9.9.9"])
def test_metrics_refused_with_a_forwarded_header_from_a_stranger(gunicorn, db, trusted):
    """A peer that may read /metrics (this machine) but is not the trusted
    proxy, and sends a proxy's header, is some proxy the server does not
    know, speaking for someone else: refused."""
    server = gunicorn(workers=1, env={"CORVEL_TRUSTED_PROXY": trusted} if trusted else {})
    assert server.request("GET", "/metrics").status == 200
    for header in ("X-Forwarded-For", "X-Real-IP", "Forwarded"):
        assert server.request("GET", "/metrics", headers={header: "203.0.113.9"}).status == 404


def systemd_verify(*units):
    return subprocess.run(["systemd-analyze", "verify", "--man=no", *units], cwd=UNITS,
                          capture_output=True, text=True, timeout=60)


@pytest.mark.server
@pytest.mark.skipif(shutil.which("systemd-analyze") is None, reason="systemd-analyze is missing")
def test_systemd_units_verify(tmp_path):
    result = systemd_verify("corvel.socket", "corvel.service", "corvel-sync-directory.service",
                            "corvel-sync-directory.timer", "corvel-alerts.service", "corvel-backup.service",
                            "corvel-backup.timer")
    assert (result.returncode, result.stderr) == (0, "")
    # The check does catch a broken unit.
    broken = tmp_path / "corvel.service"
    broken.write_text((UNITS / "corvel.service").read_text().replace("ExecStart=/usr/bin/python3",
                                                                      "ExecStart=/usr/bin/no-python"))
    assert systemd_verify(str(broken)).returncode != 0


# systemd-analyze security's exposure rating of each shipped service (0 to
# 10, lower is safer), which it must not exceed. The directory's comparison
# reaches the directory over the network (AF_INET, AF_INET6), the alerts the
# mail server and the webhooks.
EXPOSURE_AT_MOST = {"corvel.service": 1.2, "corvel-sync-directory.service": 1.5, "corvel-alerts.service": 1.5,
                    "corvel-backup.service": 1.2}


@pytest.mark.server
@pytest.mark.skipif(shutil.which("systemd-analyze") is None, reason="systemd-analyze is missing")
@pytest.mark.parametrize("unit", EXPOSURE_AT_MOST)
def test_systemd_service_exposure(unit):
    threshold = str(round(EXPOSURE_AT_MOST[unit] * 10))
    result = subprocess.run(["systemd-analyze", "security", "--offline=yes", f"--threshold={threshold}",
                             unit], cwd=UNITS, capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stdout[-600:]


@pytest.mark.parametrize("unit", ["corvel-sync-directory.service", "corvel-alerts.service", "corvel-backup.service"])
def test_other_services_have_the_servers_hardening(unit):
    """The hourly comparison and the alerts run as locked in as the server
    itself, but for the network they reach the directory, the mail server
    and the webhooks over."""
    def hardening(unit):
        text = (UNITS / unit).read_text()
        return {line for line in text[text.index("NoNewPrivileges="):].splitlines()
                if "=" in line and not line.startswith(("#", "RestrictAddressFamilies="))}

    assert hardening("corvel.service") - {"WantedBy=multi-user.target"} <= hardening(unit)


@pytest.mark.server
def test_shipped_settings_agree(tmp_path):
    """The environment file passes the deployment check, and agrees with
    the units (data directory, socket) and the site (body limit, host)."""
    env = dict(line.split("=", 1) for line in (ROOT / "deploy" / "corvel.env").read_text().splitlines()
               if line and not line.startswith("#"))
    service = (UNITS / "corvel.service").read_text()
    site = servers.SITE.read_text()
    assert env["CORVEL_DATA_DIR"] == "/var/lib/corvel" and "StateDirectory=corvel\n" in service
    assert env["CORVEL_TRUSTED_PROXY"] == "unix"
    # An exposed server makes its accounts on the admin site.
    assert env["CORVEL_REGISTRATION"] == "closed"
    assert "ListenStream=/run/corvel/gunicorn.sock\n" in (UNITS / "corvel.socket").read_text()
    assert "server unix:/run/corvel/gunicorn.sock " in site
    assert f"client_max_body_size {settings.CORVEL_MAX_BODY_BYTES};" in site
    assert env["DJANGO_ALLOWED_HOSTS"] in site

    result = servers.manage(servers.production_env(tmp_path / "data", **env), "check", "--deploy",
                            "--fail-level", "WARNING")
    assert result.returncode == 0, result.stdout + result.stderr


@pytest.mark.skipif(shutil.which("systemd-socket-activate") is None, reason="systemd-socket-activate is missing")
def test_socket_activation(gunicorn, short_dir):
    """gunicorn serves the socket it is handed, not CORVEL_BIND, and tells
    the service manager when it is ready (corvel.service is Type=notify)."""
    notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    notify.bind(str(short_dir / "notify"))
    notify.settimeout(30)
    bind = "127.0.0.1:%d" % servers.free_port()
    server = gunicorn(workers=1, unix_socket=short_dir / "gunicorn.sock",
                      env={"NOTIFY_SOCKET": str(short_dir / "notify"), "CORVEL_BIND": bind})
    assert notify.recv(4096).startswith(b"READY=1")
    assert server.request("GET", "/healthz").status == 200
    assert f"Listening at: unix:{short_dir / 'gunicorn.sock'}" in server.log()
    assert bind not in server.log()
    notify.close()


@pytest.mark.parametrize("trusted, listen, scheme_believed", [
    ("10.9.9.9", "127.0.0.1", False),
    ("127.0.0.1", "127.0.0.1", True),
    ("127.0.0.1", "[::]", True),
    ("127.0.0.0/8", "[::]", True),
    ("10.0.0.0/8", "[::]", False),
])
def test_forwarded_proto_believed_from_trusted_proxy_only(gunicorn, trusted, listen, scheme_believed):
    """X-Forwarded-Proto is taken from the proxies CORVEL_TRUSTED_PROXY
    names, networks and mapped addresses included (without the setting,
    gunicorn takes it from 127.0.0.1: test_deployment.py)."""
    env = {"CORVEL_HTTPS": "1", "CORVEL_TRUSTED_PROXY": trusted}
    server = gunicorn(workers=1, env=env, listen=listen)
    reply = server.request("GET", "/api/user_action?action=login", headers={"X-Forwarded-Proto": "https"})
    assert reply.status == (200 if scheme_believed else 301)
