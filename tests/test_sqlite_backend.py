"""The project's SQLite backend: WAL, busy timeout, immediate transactions."""
import threading

import pytest
from django.db import OperationalError, connection, connections, transaction
from django.db.backends.sqlite3 import base as stock

from api.models import CorvelTag
from server.sqlite_backend import base

pytestmark = pytest.mark.skipif(connection.vendor != "sqlite", reason="SQLite only")


def test_connection_settings(db):
    with connection.cursor() as cursor:
        cursor.execute("PRAGMA journal_mode")
        assert cursor.fetchone()[0] == "wal"
        cursor.execute("PRAGMA busy_timeout")
        assert cursor.fetchone()[0] == base.DEFAULT_TIMEOUT_SECONDS * 1000


def read_then_write(name, steps, first_has_read, second_done):
    """In one transaction: count the tags, then add one named by the count.
    The first caller waits after its read until the second is done (or a
    second has passed)."""
    try:
        with transaction.atomic():
            count = CorvelTag.objects.filter(uid="1").count()
            if name == "first":
                first_has_read.set()
                second_done.wait(1)
            CorvelTag.objects.create(uid="1", tag_name=str(count), tag_color="")
        steps.append((name, "committed"))
    except OperationalError as e:
        steps.append((name, str(e)))
    finally:
        if name == "second":
            second_done.set()
        connections.close_all()


def race():
    steps, first_has_read, second_done = [], threading.Event(), threading.Event()
    first = threading.Thread(target=read_then_write, args=("first", steps, first_has_read, second_done))
    second = threading.Thread(target=read_then_write, args=("second", steps, first_has_read, second_done))
    first.start()
    assert first_has_read.wait(10)
    second.start()
    first.join(30)
    second.join(30)
    return sorted(steps), sorted(CorvelTag.objects.values_list("tag_name", flat=True))


def test_read_then_write_transactions_wait_for_each_other(transactional_db):
    """Two transactions that read and then write, overlapping: the second
    waits for the first, sees its write and commits too."""
    steps, names = race()
    assert steps == [("first", "committed"), ("second", "committed")]
    assert names == ["0", "1"]


def test_deferred_transactions_would_fail(transactional_db, monkeypatch):
    """The same race with Django's deferred BEGIN: the first transaction's
    write finds its snapshot outdated and fails at once, busy timeout or not."""
    monkeypatch.setattr(base.DatabaseWrapper, "_start_transaction_under_autocommit",
                        stock.DatabaseWrapper._start_transaction_under_autocommit)
    steps, names = race()
    assert steps == [("first", "database is locked"), ("second", "committed")]
    assert names == ["0"]
