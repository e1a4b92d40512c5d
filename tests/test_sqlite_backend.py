"""The project's SQLite backend: WAL, the writers' lock from the first write, the date-time converter."""
import datetime
import fcntl
import sqlite3
import threading
import time

import pytest
from hypothesis import given
from hypothesis import strategies as st
from django.db import connection, connections, transaction
from django.db.backends.sqlite3 import base as stock

from api.models import CorveDevice, CorvelTag
from server.sqlite_backend import base

pytestmark = pytest.mark.skipif(connection.vendor != "sqlite", reason="SQLite only")


def test_connection_settings(db):
    with connection.cursor() as cursor:
        cursor.execute("PRAGMA journal_mode")
        assert cursor.fetchone()[0] == "wal"
        cursor.execute("PRAGMA busy_timeout")
        assert cursor.fetchone()[0] == base.DEFAULT_TIMEOUT_SECONDS * 1000
        cursor.execute("PRAGMA synchronous")
        assert cursor.fetchone()[0] == 2  # FULL


def writers_lock_taken():
    """Whether a connection holds the writers' flock, tried from a new file handle."""
    with open(f"{connection.settings_dict['NAME']}-lock", "ab") as lock:
        try:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            return True
        fcntl.flock(lock, fcntl.LOCK_UN)
        return False


def another_writer_gets_in():
    """Whether a bare connection, not waiting at all, can write now."""
    other = sqlite3.connect(connection.settings_dict["NAME"], timeout=0, isolation_level=None)
    try:
        other.execute("BEGIN IMMEDIATE")
        other.execute("ROLLBACK")
        return True
    except sqlite3.OperationalError:
        return False
    finally:
        other.close()


def add_tag(name="t"):
    CorvelTag.objects.create(uid="1", tag_name=name, tag_color="")


class Rollback(Exception):
    pass


@pytest.mark.parametrize("steps, locked", [
    ([], False),
    (["read"], False),
    (["read", "write"], True),
    (["write", "read"], True),
    (["read", "hold"], True),
])
def test_a_transaction_holds_the_write_lock_from_its_first_write(transactional_db, steps, locked):
    with transaction.atomic():
        for step in steps:
            if step == "read":
                CorvelTag.objects.count()
            elif step == "write":
                add_tag()
            elif step == "hold":
                connection.hold_write_lock()
        assert writers_lock_taken() is locked
        assert another_writer_gets_in() is not locked


@pytest.mark.parametrize("end", ["commit", "rollback", "autocommit"])
def test_the_write_lock_is_given_back(transactional_db, end):
    if end == "autocommit":
        add_tag()
    else:
        try:
            with transaction.atomic():
                add_tag()
                if end == "rollback":
                    raise Rollback
        except Rollback:
            pass
    assert not writers_lock_taken() and another_writer_gets_in()
    assert CorvelTag.objects.count() == (0 if end == "rollback" else 1)


def test_write_lock_at_next_begin(transactional_db):
    connection.take_write_lock_at_next_begin()
    with transaction.atomic():
        assert writers_lock_taken() and not another_writer_gets_in()
    assert not writers_lock_taken()
    # Only the next transaction.
    with transaction.atomic():
        assert not writers_lock_taken()


def in_thread(target, *args):
    def run():
        try:
            target(*args)
        finally:
            connections.close_all()

    thread = threading.Thread(target=run)
    thread.start()
    return thread


def test_writers_queue_on_the_lock_not_on_the_busy_timeout(transactional_db, monkeypatch):
    """With SQLite's busy timeout at 0 a writer that found the lock taken
    would fail at once; the second writer waits on the flock instead, reads
    without waiting while the first holds it, and commits after it."""
    monkeypatch.setitem(connection.settings_dict["OPTIONS"], "timeout", 0)
    connection.close()
    steps, first_wrote = [], threading.Event()

    def first():
        with transaction.atomic():
            add_tag("first")
            first_wrote.set()
            time.sleep(0.3)
            steps.append("first commits")

    def second():
        first_wrote.wait(10)
        with transaction.atomic():
            steps.append(f"second reads {CorvelTag.objects.count()}")
            add_tag("second")
            steps.append(f"second writes after {CorvelTag.objects.count() - 1}")

    threads = [in_thread(first), in_thread(second)]
    for thread in threads:
        thread.join(30)
    assert steps == ["second reads 0", "first commits", "second writes after 1"]
    assert sorted(CorvelTag.objects.values_list("tag_name", flat=True)) == ["first", "second"]


def test_reads_before_the_first_write_see_the_latest_commit(transactional_db):
    """Two transactions that read and then write, overlapping: the first
    writes after the second committed, and its write neither fails nor
    waits (Django's deferred BEGIN would fail it with "database is
    locked"); its read saw what was committed then, as READ COMMITTED on
    PostgreSQL does."""
    steps, first_has_read, second_done = [], threading.Event(), threading.Event()

    def first():
        with transaction.atomic():
            count = CorvelTag.objects.count()
            first_has_read.set()
            second_done.wait(10)
            add_tag(f"first read {count}")
        steps.append("first committed")

    def second():
        first_has_read.wait(10)
        with transaction.atomic():
            add_tag(f"second read {CorvelTag.objects.count()}")
        steps.append("second committed")
        second_done.set()

    threads = [in_thread(first), in_thread(second)]
    for thread in threads:
        thread.join(30)
    assert steps == ["second committed", "first committed"]
    assert sorted(CorvelTag.objects.values_list("tag_name", flat=True)) == ["first read 0", "second read 0"]


def stock_datetime(value):
    """Django's own converter of stored date-times."""
    return stock.decoder(stock.parse_datetime)(value)


def same_conversion(text):
    value = text.encode()
    try:
        expected = stock_datetime(value)
    except ValueError:
        with pytest.raises(ValueError):
            base.convert_datetime(value)
        return
    converted = base.convert_datetime(value)
    assert (type(converted), converted) == (type(expected), expected)


@pytest.mark.parametrize("text", [
    "2024-05-06 07:08:09", "2024-05-06 07:08:09.123456", "2024-05-06 07:08:09.1", "2024-05-06 07:08:09.000100",
    "0001-01-01 00:00:00", "9999-12-31 23:59:59.999999", "2024-02-29 12:00:00", "2023-02-29 12:00:00",
    "2024-13-01 00:00:00", "2024-05-06 24:00:00", "2024-05-06 07:60:00", "0000-01-01 00:00:00",
    # not the form Django writes: left to Django's parser
    "2024-05-06T07:08:09", "2024-5-6 7:08:09", "2024-05-06 07:08", "2024-05-06 07:08:09.1234567",
    "2024-05-06 07:08:09,5", "2024-05-06 07:08:09+08:00", "2024-05-06 07:08:09Z", "2024-05-06", "", "junk",
    "２０２４-05-06 07:08:09",
])
def test_stored_datetimes_read_as_django_reads_them(text):
    same_conversion(text)


@given(st.datetimes(min_value=datetime.datetime(1, 1, 1)))
def test_every_stored_datetime_reads_back(moment):
    assert base.convert_datetime(str(moment).encode()) == moment
    same_conversion(str(moment))


def test_the_orm_reads_dates_with_this_converter(db):
    assert stock.Database.converters["DATETIME"] is base.convert_datetime
    moment = datetime.datetime(2024, 5, 6, 7, 8, 9, 120000)
    device = CorveDevice.objects.create(rid="r", uuid="u")
    CorveDevice.objects.filter(pk=device.pk).update(create_time=moment)
    assert CorveDevice.objects.values_list("create_time", flat=True).get() == moment
