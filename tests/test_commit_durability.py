"""Which commits wait for the disk: every one but a heartbeat's."""
import contextlib
import json

import pytest
from django.db import connection, transaction

from tests.support.client import REPORT

HEARTBEAT = {"id": "dev-1", "uuid": "uuid-1"}


def commit_waits_for_disk():
    """Whether a commit on the default connection, now, would return only
    once on the disk, as the database itself says."""
    if connection.vendor == "sqlite":
        # 2 is FULL, 3 EXTRA; NORMAL (1) does not flush a WAL commit.
        return connection.connection.execute("PRAGMA synchronous").fetchone()[0] >= 2
    with connection.connection.cursor() as cursor:
        cursor.execute("SHOW synchronous_commit")
        return cursor.fetchone()[0] != "off"


@pytest.fixture
def durable(transactional_db):
    """The default connection configured to wait for the disk, as a server
    is (the suite's own PostgreSQL does not)."""
    if connection.vendor == "postgresql":
        with connection.cursor() as cursor:
            cursor.execute("SET synchronous_commit = on")


@pytest.fixture
def commits(durable, monkeypatch):
    """The list that each commit of the default connection appends to:
    whether it waited for the disk."""
    seen = []
    commit = connection._commit

    def recording_commit():
        if connection.connection is not None:
            seen.append(commit_waits_for_disk())
        return commit()

    monkeypatch.setattr(connection, "_commit", recording_commit)
    return seen


@pytest.mark.parametrize("name, body", [
    ("heartbeat", HEARTBEAT),
    ("sysinfo", REPORT),
    ("login", {"username": "alice", "password": "secret-pass-1", **HEARTBEAT}),
    ("ab", {"data": json.dumps({"tags": ["x"], "peers": [{"id": "p1", "hash": "", "username": "",
                                                          "hostname": "", "platform": "", "alias": "",
                                                          "tags": []}]})}),
])
def test_only_a_heartbeat_commits_without_waiting_for_the_disk(client_api, account, commits, name, body):
    token = client_api.login()
    client_api.call("sysinfo", REPORT)
    commits.clear()
    response = client_api.call(name, body, token=token)
    assert response.status_code == 200
    # The request after it waits again: the connection's setting is restored.
    client_api.call("sysinfo", REPORT)
    assert commits == [name != "heartbeat", True]


@pytest.mark.parametrize("fails", [False, True])
def test_the_configured_durability_returns_after_the_transaction(durable, fails):
    with pytest.raises(ZeroDivisionError) if fails else contextlib.nullcontext():
        with transaction.atomic():
            connection.commit_without_waiting_for_disk()
            assert not commit_waits_for_disk()
            if fails:
                1 / 0
    assert commit_waits_for_disk()


def test_a_heartbeat_writes_in_one_statement_per_table(client_api, account, commits, django_assert_num_queries):
    token = client_api.login()
    client_api.call("sysinfo", REPORT)
    # The device's and its tokens' update, no read; PostgreSQL's setting is
    # one statement more, SQLite's is the connection's own. PostgreSQL gets
    # both updates in one call (one round trip).
    if connection.vendor == "postgresql":
        expected = [["SET"], ["UPDATE", "UPDATE"]]
    else:
        expected = [["UPDATE"], ["UPDATE"]]
    with django_assert_num_queries(len(expected)) as statements:
        assert client_api.call("heartbeat", HEARTBEAT, token=token).status_code == 200
    assert [[part.split()[0] for part in statement["sql"].split("; ")]
            for statement in statements.captured_queries] == expected
