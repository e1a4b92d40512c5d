"""The server as served by real gunicorn processes: a stalled request body
holds up no one, kept PostgreSQL connections survive a restart of the
database server, and two app servers on one database serve one fleet."""
import json
import os
import socket
import subprocess
import time
from pathlib import Path

import pytest
from django.db import connection, connections

from harness import scenarios, servers, web
from tests.support.client import report_body, sign_in_body

# Far above a request's usual latency and well below the 30 s after which a
# request stuck behind a held lock would fail: a reply within it is not one
# that waited for the stalled body.
PROMPT_SECONDS = 10


def client_round(server, rid, version):
    """Sign-in, device report, heartbeat, address-book upload and download:
    every reply 200 and what each says."""
    reply = server.request("POST", "/api/login", sign_in_body(rid), timeout=PROMPT_SECONDS)
    assert reply.status == 200 and "access_token" in reply.json(), reply
    auth = {"Authorization": "Bearer " + reply.json()["access_token"]}
    assert server.request("POST", "/api/sysinfo", report_body(rid, version=version),
                          timeout=PROMPT_SECONDS).json() == {"data": "ok"}
    beat = json.dumps({"id": rid, "uuid": "uuid-1"}).encode()
    assert server.request("POST", "/api/heartbeat", beat, timeout=PROMPT_SECONDS).json() == {"data": "在线"}
    body, book = scenarios.address_book(f"{rid}v{version}", 5)
    assert server.request("POST", "/api/ab", body, auth, timeout=PROMPT_SECONDS).status == 200
    reply = server.request("GET", "/api/ab", headers=auth, timeout=PROMPT_SECONDS)
    assert scenarios.downloaded(json.loads(reply.json()["data"])) == book
    return book


@pytest.mark.parametrize("path", ["/api/heartbeat", "/api/ab", "/api/user_action?action=register"])
def test_a_stalled_body_holds_up_no_other_request(gunicorn, path):
    from api.models import CorveDevice

    scenarios.make_api_accounts(1)
    server = gunicorn(workers=4)
    stalled = socket.create_connection(server.address)
    try:
        stalled.sendall(b"POST " + path.encode() + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                        b"Content-Type: application/json\r\nContent-Length: 100\r\n\r\n{")
        for round_ in range(3):
            client_round(server, f"dev-{round_}", f"1.{round_}")
        assert server.request("GET", "/api/user_action?action=login", timeout=PROMPT_SECONDS).status == 200
        # The stalled request is still waiting for its body, unanswered.
        stalled.settimeout(0.1)
        with pytest.raises(socket.timeout):
            stalled.recv(1)
    finally:
        stalled.close()
    connection.close()
    assert sorted(CorveDevice.objects.values_list("rid", "version")) == [
        ("dev-0", "1.0"), ("dev-1", "1.1"), ("dev-2", "1.2")]
    assert "database is locked" not in server.log()


def restart_database():
    """Restarts the throwaway cluster: stop, wait until its postmaster is
    gone, start. (`pg_ctlcluster restart` skips the stop when its probe of
    the port finds the server down, as on a loaded machine, and then fails
    with "Cluster is already running".)"""
    cluster = [os.environ["PGVERSION"], "regress"]
    data = subprocess.run(["pg_conftool", "-s", *cluster, "show", "data_directory"], check=True,
                          capture_output=True, text=True, timeout=60).stdout.strip()
    postmaster = int(Path(data, "postmaster.pid").read_text().split()[0])
    subprocess.run(["pg_ctlcluster", "--mode", "fast", *cluster, "stop"], check=True, timeout=120)
    deadline = time.monotonic() + 120
    while servers.process_running(postmaster):
        assert time.monotonic() < deadline, f"the postmaster {postmaster} outlived its stop"
        time.sleep(0.05)
    subprocess.run(["pg_ctlcluster", *cluster, "start"], check=True, timeout=120)


@pytest.mark.skipif(connection.vendor != "postgresql", reason="PostgreSQL only")
def test_kept_connections_survive_a_restarted_database(gunicorn):
    # pg_virtualenv's variables name the throwaway cluster of ./corvel with-postgres.
    if "PG_CLUSTER_CONF_ROOT" not in os.environ:
        pytest.skip("the database server is not the throwaway one of ./corvel with-postgres")
    if int(os.environ.get("PYTEST_XDIST_WORKER_COUNT", "1")) > 1:
        pytest.skip("restarting the server would break the other test processes' connections")
    scenarios.make_api_accounts(1)
    workers = 3
    server = gunicorn(workers=workers)
    # Enough requests that every worker has kept a connection.
    for round_ in range(4 * workers):
        client_round(server, f"dev-{round_ % 2}", f"1.{round_}")
    restart_database()
    connections.close_all()  # this process's own connection died as well
    # Each worker's first request after the restart meets its dead connection.
    for round_ in range(4 * workers):
        reply = server.request("POST", "/api/heartbeat", b'{"id": "dev-0", "uuid": "uuid-1"}')
        assert reply.status == 200, reply
        client_round(server, f"dev-{round_ % 2}", f"2.{round_}")
    assert "Traceback" not in server.log()


def test_two_app_servers_serve_one_fleet(gunicorn, settings):
    from api.models import CorveDevice, UserProfile

    scenarios.make_api_accounts(1)
    env = {"DJANGO_SECRET_KEY": "one key for both servers of this fleet " * 2}
    first, second = gunicorn(workers=2, env=env), gunicorn(workers=2, env=env)

    # A client signs in on one server and carries on with the other.
    reply = first.request("POST", "/api/login", sign_in_body())
    auth = {"Authorization": "Bearer " + reply.json()["access_token"]}
    assert second.request("POST", "/api/sysinfo", report_body()).json() == {"data": "ok"}
    assert second.request("POST", "/api/heartbeat", b'{"id": "dev-1", "uuid": "uuid-1"}').json() == {"data": "在线"}
    body, book = scenarios.address_book("both", 7)
    assert second.request("POST", "/api/ab", body, auth).status == 200
    reply = first.request("GET", "/api/ab", headers=auth)
    assert scenarios.downloaded(json.loads(reply.json()["data"])) == book
    assert first.request("POST", "/api/currentUser", b'{"id": "dev-1", "uuid": "uuid-1"}',
                         auth).json()["user"] == {"name": scenarios.api_account(0)}

    # A web session made on one server is good on the other (shared key).
    session = web.web_sign_in(first, scenarios.api_account(0), scenarios.API_PASSWORD).cookies["sessionid"]
    page = second.request("GET", "/api/work", headers={"Cookie": f"sessionid={session}"})
    assert page.status == 200 and b"bothp0" in page.body

    # Failed sign-ins count across both servers: the limit's worth, spread
    # over the two, locks the pair on both.
    wrong = sign_in_body(password="wrong-password")
    for attempt in range(settings.AXES_FAILURE_LIMIT):
        server = (first, second)[attempt % 2]
        assert "access_token" not in server.request("POST", "/api/login", wrong).json()
    for server in (first, second):
        assert "access_token" not in server.request("POST", "/api/login", sign_in_body()).json()
    connection.close()
    assert UserProfile.objects.count() == 1 and CorveDevice.objects.count() == 1
    for server in (first, second):
        assert "Traceback" not in server.log()
