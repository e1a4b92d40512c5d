"""Faults: the gunicorn worker that is storing a large address-book upload
is killed (SIGKILL) at a random moment of the request, again and again.
Each time the stored book must be the complete old one or the complete new
one, and an SQLite database file must stay sound."""
import json
import random
import threading
import time

import pytest
from django.db import connection

from harness import scenarios

KILLS = 20  # kills in the middle of an upload
MAX_ATTEMPTS = 60
PEERS = 3000  # an upload of some 600 kB


def upload(server, token, body, outcome):
    """Sends the upload; `outcome` gets the reply's status, or the error."""
    try:
        reply = server.request("POST", "/api/ab", body=body, headers={"Authorization": "Bearer " + token},
                               timeout=60)
        outcome.append(reply.status)
    except OSError as error:
        outcome.append(error)


def integrity():
    """SQLite's own check of the database file, from a new connection."""
    connection.close()
    if connection.vendor != "sqlite":
        return "ok"
    with connection.cursor() as cursor:
        cursor.execute("PRAGMA integrity_check")
        return cursor.fetchone()[0]


@pytest.mark.slow
def test_worker_killed_during_large_uploads(gunicorn):
    from api.models import UserProfile

    scenarios.make_api_accounts(1)
    account = UserProfile.objects.get(username=scenarios.api_account(0))
    server = gunicorn(workers=1)
    reply = server.request("POST", "/api/login", body=(
        b'{"username": "%s", "password": "%s", "id": "dev", "uuid": "u"}'
        % (scenarios.api_account(0).encode(), scenarios.API_PASSWORD.encode())))
    token = reply.json()["access_token"]

    # The first book, stored whole; its upload time sets the kill window.
    body, current = scenarios.address_book("first", PEERS)
    started = time.monotonic()
    assert server.request("POST", "/api/ab", body=body, headers={"Authorization": "Bearer " + token}).status == 200
    window = time.monotonic() - started
    connection.close()
    assert scenarios.stored_book(str(account.pk)) == current

    rng = random.Random(20240506)
    kills, outcomes = 0, {"old": 0, "new": 0}
    for attempt in range(MAX_ATTEMPTS):
        if kills == KILLS:
            break
        (worker,) = server.wait_for_workers()
        server.request("GET", "/healthz")  # the new worker has booted
        body, new = scenarios.address_book(f"k{attempt}", PEERS)
        outcome = []
        sender = threading.Thread(target=upload, args=(server, token, body, outcome))
        sender.start()
        time.sleep(rng.uniform(0.05, 0.95) * window)
        server.kill_worker(worker)
        sender.join(60)
        assert outcome, "the upload neither answered nor failed"
        if outcome[0] == 200:
            current = new  # answered before the kill: not a kill in the middle
            continue
        assert isinstance(outcome[0], OSError), outcome
        kills += 1
        stored = scenarios.stored_book(str(account.pk))
        assert stored in (current, new), f"kill {kills}: the stored book is neither the old nor the new one"
        outcomes["old" if stored == current else "new"] += 1
        current = stored
        assert integrity() == "ok"

    assert kills == KILLS, f"only {kills} of {MAX_ATTEMPTS} kills landed in the middle of an upload"
    # The server still serves the book it keeps, whole.
    server.wait_for_workers()
    reply = server.request("GET", "/api/ab", headers={"Authorization": "Bearer " + token})
    assert scenarios.downloaded(json.loads(reply.json()["data"])) == current
    assert "database is locked" not in server.log()
    print(f"{kills} kills in the middle of {PEERS}-peer uploads ({window * 1000:.0f} ms each) "
          f"in {attempt} attempts: "
          f"{outcomes['old']} left the old book, {outcomes['new']} the new one")
