"""Device reports and heartbeats, and the two fixed acknowledgements."""
import datetime

import pytest

from api.models import CorveDevice, CorvelToken
from tests.support.client import REPORT

OK = b'{"data": "ok"}'
ONLINE = b'{"data": "\\u5728\\u7ebf"}'
# The record that REPORT makes.
STORED = {"rid": "dev-1", "uuid": "uuid-1", "cpu": "i7", "hostname": "pc-1", "memory": "16GB", "os": "Linux",
          "username": "alice", "version": "1.2.3"}
LONG_AGO = datetime.datetime(2020, 1, 1, 12, 0, 0)


def fields(device):
    return {name: getattr(device, name) for name in
            ("rid", "uuid", "cpu", "hostname", "memory", "os", "username", "version")}


def test_sysinfo_get_is_refused(client_api, db):
    response = client_api.call("sysinfo", REPORT, method="GET")
    assert (response.status_code, response.content) == (200, b'{"error": "\\u9519\\u8bef\\u7684\\u63d0\\u4ea4'
                                                             b'\\u65b9\\u5f0f\\uff01"}')
    assert not CorveDevice.objects.exists()


@pytest.mark.parametrize("method", ["POST", "PUT"])
def test_first_report_creates_the_device(client_api, db, method):
    before = datetime.datetime.now()
    response = client_api.call("sysinfo", {**REPORT, "extra": [1]}, method=method)
    assert (response.status_code, response.content) == (200, OK)
    device = CorveDevice.objects.get()
    assert fields(device) == STORED
    assert before <= device.create_time <= device.update_time <= datetime.datetime.now()


def test_first_report_without_username_stores_a_dash(client_api, db):
    report = {k: v for k, v in REPORT.items() if k != "username"}
    assert client_api.call("sysinfo", report).content == OK
    assert CorveDevice.objects.get().username == "-"


def test_later_report_updates_in_place(client_api, db):
    client_api.call("sysinfo", REPORT)
    CorveDevice.objects.update(update_time=LONG_AGO)
    later = {"id": "dev-1", "uuid": "uuid-1", "cpu": "i9", "os": "Windows", "create_time": "2000-01-01",
             "update_time": "2000-01-01", "rid": "forged"}
    assert client_api.call("sysinfo", later).content == OK
    device = CorveDevice.objects.get()
    # only the known fields the report carries change; update_time stays
    assert fields(device) == {**STORED, "cpu": "i9", "os": "Windows"}
    assert device.update_time == LONG_AGO
    assert device.create_time != datetime.datetime(2000, 1, 1)


def test_later_report_updates_every_matching_record(client_api, db):
    for hostname in ("a", "b"):
        CorveDevice.objects.create(**{**STORED, "hostname": hostname})
    client_api.call("sysinfo", {"id": "dev-1", "uuid": "uuid-1", "hostname": "c"})
    assert sorted(CorveDevice.objects.values_list("hostname", flat=True)) == ["c", "c"]


def test_new_uuid_is_a_new_device(client_api, db):
    client_api.call("sysinfo", REPORT)
    client_api.call("sysinfo", {**REPORT, "uuid": "uuid-2", "hostname": "pc-2"})
    assert sorted(CorveDevice.objects.values_list("uuid", "hostname")) == [("uuid-1", "pc-1"), ("uuid-2", "pc-2")]


@pytest.mark.parametrize("method", ["POST", "GET"])
def test_heartbeat_marks_device_seen_and_moves_its_tokens(client_api, account, clock, method):
    token = client_api.login(rid="dev-1", uuid="uuid-1")
    other = client_api.login(rid="dev-2", uuid="uuid-2")
    client_api.call("sysinfo", REPORT)
    client_api.call("sysinfo", {**REPORT, "id": "dev-2", "uuid": "uuid-2"})
    CorveDevice.objects.update(update_time=LONG_AGO)
    CorvelToken.objects.update(create_time=LONG_AGO)
    created = CorveDevice.objects.get(rid="dev-1").create_time

    response = client_api.call("heartbeat", {"id": "dev-1", "uuid": "uuid-1", "other": True}, method=method)
    assert (response.status_code, response.content) == (200, ONLINE)
    device = CorveDevice.objects.get(rid="dev-1")
    # The last-seen time and the tokens' new time are read from one clock.
    assert device.update_time == clock.now
    assert (device.create_time, fields(device)) == (created, STORED)
    assert CorveDevice.objects.get(rid="dev-2").update_time == LONG_AGO
    assert CorvelToken.objects.get(access_token=token).create_time == clock.now + datetime.timedelta(seconds=7200)
    assert CorvelToken.objects.get(access_token=other).create_time == LONG_AGO


def test_heartbeat_marks_every_matching_record_seen(client_api, clock, db):
    for hostname in ("a", "b"):
        CorveDevice.objects.create(**{**STORED, "hostname": hostname})
    CorveDevice.objects.update(update_time=LONG_AGO)
    assert client_api.call("heartbeat", {"id": "dev-1", "uuid": "uuid-1"}).content == ONLINE
    assert list(CorveDevice.objects.values_list("update_time", flat=True)) == [clock.now, clock.now]


def test_heartbeat_for_an_unknown_pair_writes_nothing(client_api, account):
    client_api.login(rid="dev-1", uuid="uuid-1")
    token_times = list(CorvelToken.objects.values_list("create_time", flat=True))
    assert client_api.call("heartbeat", {"id": "dev-1", "uuid": "nope"}).content == ONLINE
    assert client_api.call("heartbeat", {"id": "nope", "uuid": "uuid-1"}).content == ONLINE
    assert not CorveDevice.objects.exists()
    assert list(CorvelToken.objects.values_list("create_time", flat=True)) == token_times


def test_heartbeat_with_a_new_uuid_leaves_the_old_token(client_api, account):
    token = client_api.login(rid="dev-1", uuid="uuid-1")
    assert client_api.login(rid="dev-1", uuid="uuid-2") == token
    CorvelToken.objects.update(create_time=LONG_AGO)
    client_api.call("heartbeat", {"id": "dev-1", "uuid": "uuid-2"})
    assert CorvelToken.objects.get().create_time == LONG_AGO


@pytest.mark.parametrize("name, reply", [("users", b'{"code": 1, "data": "\\u597d\\u7684"}'),
                                         ("peers", b'{"code": 1, "data": "ok"}')])
@pytest.mark.parametrize("method, body, extra", [
    ("GET", b"", {}),
    ("POST", b"not json at all", {}),
    ("PUT", b"\xff\xfe", {"HTTP_AUTHORIZATION": "Bearer nothing"}),
    ("DELETE", b'{"id": 1}', {}),
])
def test_fixed_acknowledgements(client_api, db, name, reply, method, body, extra):
    response = client_api.call(name, body, method=method, **extra)
    assert (response.status_code, response["Content-Type"], response.content) == (200, "application/json", reply)
