"""The server behind pgbouncer in transaction mode (docs/scaling.md, "Scaling out"),
with CORVEL_DB_TRANSACTION_POOLING=1: migrate, the client protocol, the web
front, the admin site and the commands that read in chunks, each through a
pooler that hands consecutive transactions to different server connections."""
import datetime
import json
import re
from urllib.parse import urlencode

import psycopg2
import pytest
from django.db import connection

from harness import factories, scenarios, servers, web

pytestmark = pytest.mark.skipif(connection.vendor != "postgresql", reason="PostgreSQL only")

POOLING = {"CORVEL_DB_TRANSACTION_POOLING": "1"}
# More peers than .iterator() takes in one chunk (2000): with server-side
# cursors the download would fetch its book in several statements.
BOOK_PEERS = 2500
ADMIN, PASSWORD = "boss", "boss-pass-1"
FORM = {"Content-Type": "application/x-www-form-urlencoded"}


def spread_over_server_connections(url, count=4):
    """Makes pgbouncer open `count` server connections to the database of
    `url` (transactions held open at once, then ended: a client that leaves
    in a transaction takes its server connection with it): with round
    robin, a client's consecutive transactions then run on different ones."""
    held = [psycopg2.connect(url) for _ in range(count)]
    for held_connection in held:
        held_connection.cursor().execute("SELECT 1")
    for held_connection in held:
        held_connection.rollback()
        held_connection.close()


def csrf_form(server, path):
    """The page's CSRF cookie: (headers that send it, the form's token)."""
    page = server.request("GET", path)
    assert page.status == 200, page
    csrf = page.cookies["csrftoken"]
    return {**FORM, "Cookie": f"csrftoken={csrf}"}, csrf


def web_front(server):
    """Registers the first account (the administrator), signs in, and opens
    the work page with its overview; the session cookie."""
    headers, csrf = csrf_form(server, "/api/user_action?action=register")
    reply = server.request("POST", "/api/user_action?action=register",
                           urlencode({"user": ADMIN, "pwd": PASSWORD}), {**headers, "X-CSRFToken": csrf})
    assert reply.json() == {"code": 1, "msg": ""}
    session = web.web_sign_in(server, ADMIN, PASSWORD).cookies["sessionid"]
    page = server.request("GET", "/api/work", headers={"Cookie": f"sessionid={session}"})
    assert page.status == 200 and b'id="overview"' in page.body, page
    return session


def client_protocol(server, rid="dev-1", uuid="uuid-1"):
    """Sign-in, currentUser, device report, heartbeat, an address book
    uploaded and downloaded whole, sign-out."""
    device = {"id": rid, "uuid": uuid}
    reply = server.request("POST", "/api/login", json.dumps({"username": ADMIN, "password": PASSWORD, **device}))
    auth = {"Authorization": "Bearer " + reply.json()["access_token"]}
    assert server.request("POST", "/api/currentUser", json.dumps(device), auth).json()["user"] == {"name": ADMIN}
    report = {**device, "cpu": "x86", "hostname": "box", "memory": "8G", "os": "linux", "version": "1.0",
              "username": "u"}
    assert server.request("POST", "/api/sysinfo", json.dumps(report)).json() == {"data": "ok"}
    assert server.request("POST", "/api/heartbeat", json.dumps(device)).json() == {"data": "在线"}
    body, book = scenarios.address_book("big", BOOK_PEERS)
    assert server.request("POST", "/api/ab", body, auth).status == 200
    reply = server.request("GET", "/api/ab", headers=auth)
    assert scenarios.downloaded(json.loads(reply.json()["data"])) == book
    assert server.request("POST", "/api/logout", json.dumps(device), auth).json() == {"code": 1}
    assert "error" in server.request("GET", "/api/ab", headers=auth).json()


def admin_site(server):
    """Signs in on the admin site and opens the device list."""
    headers, csrf = csrf_form(server, "/admin/login/")
    reply = server.request("POST", "/admin/login/?next=/admin/", urlencode(
        {"username": ADMIN, "password": PASSWORD, "csrfmiddlewaretoken": csrf, "next": "/admin/"}), headers)
    assert reply.status == 302 and reply.headers["Location"] == "/admin/", reply
    session = {"Cookie": f"sessionid={reply.cookies['sessionid']}"}
    page = server.request("GET", "/admin/api/corvedevice/", headers=session)
    assert page.status == 200 and b"dev-1" in page.body, page


def test_served_through_pgbouncer(pgbouncer, empty_postgres_database, tmp_path):
    url = pgbouncer.url(empty_postgres_database.rsplit("/", 1)[1])
    env = servers.production_env(tmp_path / "data", DATABASE_URL=url, **POOLING)
    migrated = servers.manage(env, "migrate", "--noinput")
    assert migrated.returncode == 0, migrated.stderr
    spread_over_server_connections(url)
    server = servers.Server(tmp_path / "gunicorn.log", workers=2, env={"DATABASE_URL": url, **POOLING}).start()
    try:
        web_front(server)
        client_protocol(server)
        admin_site(server)
    finally:
        server.stop()
    assert "Traceback" not in server.log()
    exported = servers.manage(env, "export_devices", "--format", "csv")
    assert exported.returncode == 0 and ",dev-1," in exported.stdout, exported.stderr


@pytest.mark.parametrize("pooling, works", [("1", True), ("0", False)])
@pytest.mark.parametrize("command", [("export_devices", "--format", "json"), ("purge_devices", "--offline-days", "1")])
def test_chunked_reads_need_the_pooling_setting(pgbouncer, transactional_db, tmp_path, command, pooling, works):
    """A command reads the devices in chunks outside a transaction: with
    server-side cursors (the setting off) each chunk's fetch meets a server
    connection that holds no such cursor."""
    from api.models import CorveDevice

    CorveDevice.objects.bulk_create(CorveDevice(rid=f"rid-{n}", uuid=f"uuid-{n}") for n in range(3))
    factories.seen_all(CorveDevice.objects.all(), datetime.timedelta(days=2))
    url = pgbouncer.url(connection.settings_dict["NAME"])
    spread_over_server_connections(url)
    ran = servers.manage(servers.production_env(tmp_path / "data", DATABASE_URL=url,
                                                CORVEL_DB_TRANSACTION_POOLING=pooling), *command)
    assert (ran.returncode == 0 and "rid-2" in ran.stdout) == works, ran.stderr
    if not works:
        assert re.search(r'cursor "_django_curs_\w+" does not exist', ran.stderr), ran.stderr
