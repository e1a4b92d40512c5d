"""The project's SQLite backend: WAL, busy timeout, immediate transactions."""
import datetime
import threading

import pytest
from hypothesis import given
from hypothesis import strategies as st
from django.db import OperationalError, connection, connections, transaction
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
