"""Load: several gunicorn workers and many concurrent clients on the test
database, for a bounded time. No reply may be a server error, no connection
may break, no transaction may fail with "database is locked", and what a
request was told is stored must be stored, whole.

scripts/loadtest.py plays the same clients and prints the figures."""
from django.db import connection

import loadgen
import scenarios

CLIENTS = 50
SECONDS = 8
MAX_REQUESTS = 400
WORKERS = 4


def assert_clean(tally, server):
    assert not tally.client_failures
    assert not tally.server_errors
    assert not tally.broken
    log = server.log()
    assert "database is locked" not in log
    assert "Traceback" not in log


def test_web_front_under_load(gunicorn):
    server = gunicorn(workers=WORKERS)
    registered = []
    tally = loadgen.run(server.address, CLIENTS, SECONDS, MAX_REQUESTS, scenarios.web_client(registered))
    assert_clean(tally, server)
    assert tally.statuses["signin", 200] > CLIENTS
    assert len(registered) == CLIENTS
    connection.close()
    assert scenarios.check_web_accounts(registered) == []
