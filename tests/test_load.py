"""Load: several gunicorn workers and many concurrent clients on the test
database, for a bounded time. No reply may be a server error, no connection
may break, no transaction may fail with "database is locked", and what a
request was told is stored must be stored, whole.

bench/client_load.py plays the same clients and prints the figures."""
import pytest
from django.db import connection

from harness import load, scenarios

API_CLIENTS = 50
WEB_CLIENTS = 10
SECONDS = 10
MAX_REQUESTS = 1000
WORKERS = 4


@pytest.mark.slow
def test_under_load(gunicorn):
    scenarios.make_api_accounts(API_CLIENTS)
    server = gunicorn(workers=WORKERS)
    uploads, problems, registered = {}, [], []
    tally = load.run(server.address, API_CLIENTS + WEB_CLIENTS, SECONDS, MAX_REQUESTS,
                        scenarios.mixed(API_CLIENTS, uploads, problems, registered))

    assert not tally.client_failures
    assert not tally.server_errors
    assert not tally.broken
    log = server.log()
    assert "database is locked" not in log
    assert "Traceback" not in log
    assert problems == []
    # Every client signed in, reported, beat and uploaded, under load.
    for action in ("login", "sysinfo", "heartbeat", "upload", "download", "signin"):
        assert tally.statuses[action, 200] >= (API_CLIENTS if action != "signin" else WEB_CLIENTS)
    assert len(uploads) == API_CLIENTS and len(registered) == WEB_CLIENTS
    connection.close()
    assert scenarios.check_api_books(uploads) == []
    assert scenarios.check_web_accounts(registered) == []
