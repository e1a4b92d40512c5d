"""An empty or missing device id, uuid or bearer token names nothing: not the
accounts that never signed in from a client, nor devices or tokens stored
with empty fields."""
import datetime

import pytest

from api.models import CorveDevice, CorvelToken, UserProfile

NO_ACCOUNT = b'{"error": "\\u5f02\\u5e38\\u8bf7\\u6c42\\uff01"}'
ONLINE = b'{"data": "\\u5728\\u7ebf"}'
LONG_AGO = datetime.datetime(2020, 1, 1, 12, 0, 0)
EMPTY_PAIRS = [{}, {"id": "", "uuid": ""}, {"id": "", "uuid": "u-1"}, {"id": "dev-1", "uuid": ""},
               {"uuid": "u-1"}, {"id": "dev-1"}]


@pytest.fixture
def blank_records(db):
    """What a web registration leaves (an account with empty rid and uuid)
    and records with each half of the pair empty, each with a token."""
    pairs = [("", ""), ("", "u-1"), ("dev-1", "")]
    for number, (rid, uuid) in enumerate(pairs):
        account = UserProfile.objects.create_user(f"user{number}", password="secret-pass-1")
        UserProfile.objects.filter(pk=account.pk).update(rid=rid, uuid=uuid)
        CorvelToken.objects.create(username=account.username, uid=str(account.pk), rid=rid, uuid=uuid,
                                   access_token=f"token-{number}")
        CorveDevice.objects.create(rid=rid, uuid=uuid, cpu="c", hostname="h", memory="m", os="o", version="1")
    CorvelToken.objects.update(create_time=LONG_AGO)
    CorveDevice.objects.update(update_time=LONG_AGO)
    return pairs


@pytest.mark.parametrize("body", EMPTY_PAIRS)
def test_sign_out_and_who_am_i_match_no_account(client_api, blank_records, body):
    assert client_api.call("currentUser", body, token="token-0").content == b"{}"
    assert client_api.call("logout", body).content == NO_ACCOUNT
    assert CorvelToken.objects.count() == len(blank_records)


@pytest.mark.parametrize("body", [{"id": "", "uuid": ""}, {"id": "", "uuid": "u-1"}, {"id": "dev-1", "uuid": ""}])
def test_heartbeat_moves_nothing(client_api, blank_records, body):
    assert client_api.call("heartbeat", body).content == ONLINE
    assert set(CorvelToken.objects.values_list("create_time", flat=True)) == {LONG_AGO}
    assert set(CorveDevice.objects.values_list("update_time", flat=True)) == {LONG_AGO}


@pytest.mark.parametrize("key", ["id", "uuid"])
def test_a_report_without_identity_is_refused(client_api, blank_records, key):
    report = {"id": "dev-1", "uuid": "u-1", "cpu": "new", "hostname": "h", "memory": "m", "os": "o", "version": "2"}
    report[key] = ""
    response = client_api.call("sysinfo", report)
    assert response.status_code == 400 and response.json() == {"error": f"字段“{key}”不能为空。"}
    assert not CorveDevice.objects.filter(cpu="new").exists()
    assert CorveDevice.objects.count() == len(blank_records)


def test_the_admin_refuses_an_empty_access_token(staff):
    response = staff.post("/admin/api/corveltoken/add/", {
        "username": "x", "rid": "r", "uid": "1", "uuid": "u", "access_token": ""})
    assert response.status_code == 200
    assert list(response.context["adminform"].form.errors) == ["access_token"]
    assert not CorvelToken.objects.exists()
