"""Client sign-in, sign-out and "who am I", the access tokens they issue, and
the sign-in lockout shared with the web and admin sign-ins."""
import datetime
import hashlib
import json
import re
import time

import pytest
from axes.models import AccessAttempt
from django.db.models import F
from django.test import Client

from api import clientgate
from api.models import CorvelToken
from harness import servers
from tests.support.client import WRONG_PASSWORD, signed_in_reply

SECONDS = datetime.timedelta(seconds=1)


def test_module_constants():
    assert clientgate.EFFECTIVE_SECONDS == 7200
    assert clientgate.salt == "pelgud"
    # the web front's public names come along, the module's own functions win
    assert clientgate.user_login is __import__("api.webpages").webpages.user_login
    assert clientgate.Q is __import__("django.db.models").db.models.Q
    # the standard modules stay bound, whether or not the endpoints read them
    assert (clientgate.json, clientgate.time, clientgate.datetime, clientgate.hashlib) == (
        json, time, datetime, hashlib)


@pytest.mark.parametrize("name", ["login", "logout", "currentUser", "ab", "sysinfo", "heartbeat", "users", "peers"])
def test_endpoints_take_posts_without_csrf_token(db, name):
    strict = Client(enforce_csrf_checks=True)
    response = strict.post(f"/api/{name}", "{}", content_type="application/json")
    assert response.status_code in (200, 400) and response["Content-Type"] == "application/json"
    assert strict.post(f"/api/{name}/", "{}", content_type="application/json").status_code == 404


@pytest.mark.parametrize("value", ["1700000000.25pelgud", 1.5, 12, "密码"])
def test_get_str_md5(value):
    assert clientgate.getStrMd5(value) == hashlib.md5(str(value).encode("utf-8")).hexdigest()


@pytest.mark.parametrize(
    "name, reply",
    [
        ("login", b'{"error": "\\u8bf7\\u6c42\\u65b9\\u5f0f\\u9519\\u8bef\\uff01\\u8bf7\\u4f7f\\u7528POST'
                  b'\\u65b9\\u5f0f\\u3002"}'),
        ("logout", b'{"error": "\\u8bf7\\u6c42\\u65b9\\u5f0f\\u9519\\u8bef\\uff01"}'),
        ("currentUser", b'{"error": "\\u9519\\u8bef\\u7684\\u63d0\\u4ea4\\u65b9\\u5f0f\\uff01"}'),
    ],
)
def test_get_is_refused_without_reading(client_api, account, name, reply):
    body = {"username": "alice", "password": "secret-pass-1", "id": "", "uuid": ""}
    response = client_api.call(name, body, method="GET")
    assert (response.status_code, response["Content-Type"], response.content) == (200, "application/json", reply)
    assert CorvelToken.objects.count() == 0


@pytest.mark.parametrize("method", ["POST", "PUT", "PATCH"])
def test_login_issues_token_and_stores_device(client_api, account, method):
    body = {"username": "alice", "password": "secret-pass-1", "id": "123456789", "uuid": "dev-uuid",
            "autoLogin": True, "type": "account",
            "deviceInfo": {"os": "windows", "type": "client", "名字": "张三", "n": [1, 2]}}
    response = client_api.call("login", body, method=method)
    token = response.json()["access_token"]
    assert re.fullmatch(r"[0-9a-f]{32}", token)
    assert response.content == signed_in_reply(token)

    record = CorvelToken.objects.get()
    assert (record.username, record.uid, record.uuid, record.rid, record.access_token) == (
        "alice", str(account.id), "dev-uuid", "123456789", token)
    account.refresh_from_db()
    assert (account.rid, account.uuid, account.autoLogin, account.rtype) == ("123456789", "dev-uuid", True, "account")
    assert account.deviceInfo == '{"os": "windows", "type": "client", "\\u540d\\u5b57": "\\u5f20\\u4e09", "n": [1, 2]}'
    assert account.check_password("secret-pass-1")


def test_login_without_device_info_stores_empty_json_text(client_api, account):
    client_api.login()
    account.refresh_from_db()
    assert account.deviceInfo == '""'


@pytest.mark.parametrize(
    "body, stored",
    [({}, False), ({"autoLogin": ""}, False), ({"autoLogin": True}, True), ({"autoLogin": False}, False),
     ({"autoLogin": 1}, True), ({"autoLogin": 0}, False), ({"autoLogin": "1"}, True), ({"autoLogin": "False"}, False)],
)
def test_auto_login_stored_as_boolean(client_api, account, body, stored):
    account.autoLogin = not stored
    account.save()
    client_api.login(**body)
    account.refresh_from_db()
    assert account.autoLogin is stored


@pytest.mark.parametrize("username, password", [("alice", "wrong"), ("nobody", "secret-pass-1"), ("", "")])
def test_wrong_credentials(client_api, account, username, password):
    response = client_api.call("login", {"username": username, "password": password, "id": "d", "uuid": "u"})
    assert (response.status_code, response.content) == (200, WRONG_PASSWORD)
    account.refresh_from_db()
    assert (account.rid, account.uuid) == ("", "")
    assert CorvelToken.objects.count() == 0


def test_inactive_account_is_refused(client_api, account):
    account.is_active = False
    account.save()
    assert client_api.call("login", {"username": "alice", "password": "secret-pass-1"}).content == WRONG_PASSWORD


def test_web_registered_account_signs_in(client_api, client, db):
    client.post("/api/user_action?action=register", {"user": "webby", "pwd": "password1"})
    assert client_api.login("webby", "password1")


def set_token_age(token, clock, age):
    CorvelToken.objects.filter(access_token=token).update(create_time=clock.now - age)


@pytest.mark.parametrize(
    "age, reused",
    [
        (datetime.timedelta(seconds=7199, microseconds=999999), True),
        (datetime.timedelta(seconds=7200), False),
        (datetime.timedelta(days=3), False),
        (-datetime.timedelta(seconds=7200), True),  # moved forward by a heartbeat
    ],
)
def test_token_reuse_and_expiry(client_api, account, clock, age, reused):
    first = client_api.login()
    set_token_age(first, clock, age)
    second = client_api.login()
    assert (second == first) is reused
    assert list(CorvelToken.objects.values_list("access_token", flat=True)) == [second]


def test_reuse_after_heartbeat_until_twice_the_lifetime(client_api, account, clock):
    token = client_api.login()
    client_api.call("heartbeat", {"id": "dev-1", "uuid": "uuid-1"})
    heartbeat_time = clock.now
    clock.now = heartbeat_time + datetime.timedelta(seconds=2 * 7200) - SECONDS
    assert client_api.login() == token
    clock.now = heartbeat_time + datetime.timedelta(seconds=2 * 7200)
    assert client_api.login() != token


def test_tokens_are_unpredictable_under_a_fixed_clock(client_api, account, monkeypatch):
    monkeypatch.setattr(time, "time", lambda: 1700000000.0)
    tokens = {client_api.login(rid=f"dev-{n}") for n in range(3)}
    assert len(tokens) == 3
    assert clientgate.getStrMd5("1700000000.0pelgud") not in tokens
    assert all(re.fullmatch(r"[0-9a-f]{32}", t) for t in tokens)


def test_second_device_gets_its_own_token(client_api, account):
    first = client_api.login(rid="dev-1", uuid="uuid-1")
    second = client_api.login(rid="dev-2", uuid="uuid-2")
    assert first != second
    assert CorvelToken.objects.filter(uid=str(account.id)).count() == 2
    # the first device's token still serves its address book
    assert "data" in client_api.call("ab", method="GET", token=first).json()


def test_same_device_new_uuid_reuses_token(client_api, account):
    token = client_api.login(rid="dev-1", uuid="uuid-1")
    assert client_api.login(rid="dev-1", uuid="uuid-2") == token
    account.refresh_from_db()
    assert account.uuid == "uuid-2"
    assert CorvelToken.objects.get().uuid == "uuid-1"


def test_logout_deletes_only_the_device_token(client_api, account):
    first = client_api.login(rid="dev-1", uuid="uuid-1")
    second = client_api.login(rid="dev-2", uuid="uuid-2")
    # the account remembers only its latest device
    assert client_api.call("logout", {"id": "dev-1", "uuid": "uuid-1"}).content == b'{"error": "\\u5f02\\u5e38\\u8bf7\\u6c42\\uff01"}'
    response = client_api.call("logout", {"id": "dev-2", "uuid": "uuid-2"})
    assert (response.status_code, response.content) == (200, b'{"code": 1}')
    assert list(CorvelToken.objects.values_list("access_token", flat=True)) == [first]
    assert client_api.call("logout", {"id": "dev-2", "uuid": "uuid-2"}, method="DELETE").content == b'{"code": 1}'
    assert second not in CorvelToken.objects.values_list("access_token", flat=True)


def test_logout_and_current_user_without_keys_match_no_unused_account(client_api, account):
    assert client_api.call("currentUser", {}).content == b'{}'
    assert client_api.call("logout", {}).content == b'{"error": "\\u5f02\\u5e38\\u8bf7\\u6c42\\uff01"}'


def test_current_user(client_api, account, django_user_model):
    django_user_model.objects.create_user("bob", password="bob-password")
    mine = client_api.login(rid="dev-1", uuid="uuid-1")
    other = client_api.login("bob", "bob-password", rid="dev-9", uuid="uuid-9")
    device = {"id": "dev-1", "uuid": "uuid-1"}
    assert client_api.call("currentUser", device, token=mine).content == signed_in_reply(mine)
    # without the device's own token the reply names the account only
    no_token = b'{"type": "access_token", "user": {"name": "alice"}}'
    assert client_api.call("currentUser", device).content == no_token
    assert client_api.call("currentUser", device, token=other).content == no_token
    assert client_api.call("currentUser", device, HTTP_AUTHORIZATION=mine).content == signed_in_reply(mine)
    assert client_api.call("currentUser", {"id": "dev-1", "uuid": "other"}, token=mine).content == b"{}"
    # the body is read from its bytes: UTF-16 is accepted too
    utf16 = json.dumps(device).encode("utf-16")
    assert client_api.call("currentUser", utf16, token=mine).content == signed_in_reply(mine)


def test_current_user_of_device_without_token(client_api, account):
    client_api.login()
    client_api.call("logout", {"id": "dev-1", "uuid": "uuid-1"})
    assert client_api.call("currentUser", {"id": "dev-1", "uuid": "uuid-1"}).content == (
        b'{"type": "access_token", "user": {"name": "alice"}}')


# Sign-in lockout -----------------------------------------------------------

def client_sign_in(client_api, password, address, username="alice", rid="d"):
    return client_api.call("login", {"username": username, "password": password, "id": rid, "uuid": "u"},
                    REMOTE_ADDR=address)


def web_sign_in(client, password, address, username="alice"):
    return client.post("/api/user_action?action=login", {"account": username, "password": password},
                       REMOTE_ADDR=address)


def fail(client_api, times, address="10.0.0.1", username="alice"):
    for _ in range(times):
        assert client_sign_in(client_api, "wrong", address, username).content == WRONG_PASSWORD


def age_attempts(minutes):
    AccessAttempt.objects.update(attempt_time=F("attempt_time") - datetime.timedelta(minutes=minutes))


def test_five_failures_lock_the_pair_only(client_api, account, django_user_model, monkeypatch):
    django_user_model.objects.create_user("bob", password="bob-password")
    fail(client_api, 4)
    assert client_sign_in(client_api, "secret-pass-1", "10.0.0.2").json()["access_token"]
    fail(client_api, 1)  # the fifth failure of (10.0.0.1, alice)

    checked = []
    real_check = django_user_model.check_password
    monkeypatch.setattr(django_user_model, "check_password",
                        lambda self, raw: checked.append(raw) or real_check(self, raw))
    response = client_sign_in(client_api, "secret-pass-1", "10.0.0.1", rid="locked")
    assert (response.status_code, response.content) == (200, WRONG_PASSWORD)
    assert checked == []  # refused before the password is looked at
    account.refresh_from_db()
    assert account.rid == "d" and not CorvelToken.objects.filter(rid="locked").exists()

    # other addresses and other accounts sign in as usual
    assert client_sign_in(client_api, "secret-pass-1", "10.0.0.3").json()["access_token"]
    assert client_sign_in(client_api, "bob-password", "10.0.0.1", "bob").json()["access_token"]
    assert checked


def test_lock_lasts_fifteen_minutes_from_the_locking_failure(client_api, account):
    fail(client_api, 5)
    age_attempts(10)
    assert client_sign_in(client_api, "secret-pass-1", "10.0.0.1").content == WRONG_PASSWORD  # not counted
    age_attempts(4)
    assert client_sign_in(client_api, "secret-pass-1", "10.0.0.1").content == WRONG_PASSWORD
    age_attempts(1)
    assert client_sign_in(client_api, "secret-pass-1", "10.0.0.1").json()["access_token"]


def test_success_resets_the_count(client_api, account):
    fail(client_api, 4)
    assert client_sign_in(client_api, "secret-pass-1", "10.0.0.1").json()["access_token"]
    fail(client_api, 4)
    assert client_sign_in(client_api, "secret-pass-1", "10.0.0.1").json()["access_token"]
    assert not AccessAttempt.objects.exists()


def test_web_sign_in_is_locked_with_its_own_refusal(client_api, client, account):
    for _ in range(3):
        assert web_sign_in(client, "wrong", "10.0.0.1").json() == {"code": 0, "msg": "帐号或密码错误！"}
    fail(client_api, 2)  # failures of the client and the web sign-in count together
    response = web_sign_in(client, "secret-pass-1", "10.0.0.1")
    # the web sign-in says it is locked (tests/test_lockouts.py has the text)
    assert response.status_code == 200 and response.json()["msg"].startswith("登录失败次数过多，已暂时锁定")
    assert "_auth_user_id" not in client.session
    assert web_sign_in(client, "secret-pass-1", "10.0.0.2").json() == {"code": 1, "url": "/api/work"}


def test_admin_sign_in_is_locked(client, django_user_model):
    django_user_model.objects.create_superuser("root", "root-password")

    def admin_sign_in(password, address):
        return client.post("/admin/login/?next=/admin/", {"username": "root", "password": password},
                           REMOTE_ADDR=address)

    for _ in range(5):
        assert admin_sign_in("wrong", "10.0.0.1").status_code == 200
    refused = admin_sign_in("root-password", "10.0.0.1")
    assert refused.status_code == 200 and refused.context["form"].errors
    assert "_auth_user_id" not in client.session
    assert admin_sign_in("root-password", "10.0.0.2").status_code == 302


def test_lockout_limit_is_configuration(client_api, account, settings):
    settings.AXES_FAILURE_LIMIT = 2
    fail(client_api, 2)
    assert client_sign_in(client_api, "secret-pass-1", "10.0.0.1").content == WRONG_PASSWORD


def read_settings(data_dir, **env):
    """The lockout settings as a fresh process reads them from `env`."""
    return servers.read_settings("s.AXES_FAILURE_LIMIT, s.AXES_COOLOFF_TIME.total_seconds()", data_dir, **env)


@pytest.mark.server
@pytest.mark.parametrize(
    "env, printed",
    [({}, "5 900.0"), ({"CORVEL_LOGIN_FAILURE_LIMIT": "3", "CORVEL_LOGIN_LOCKOUT_MINUTES": "60"}, "3 3600.0")],
)
def test_lockout_settings_from_environment(tmp_path, env, printed):
    result = read_settings(tmp_path, **env)
    assert result.stdout.strip() == printed, result.stderr


@pytest.mark.server
@pytest.mark.parametrize("value", ["0", "-1", "five"])
def test_lockout_settings_refuse_nonsense(tmp_path, value):
    result = read_settings(tmp_path, CORVEL_LOGIN_FAILURE_LIMIT=value)
    assert result.returncode != 0 and "CORVEL_LOGIN_FAILURE_LIMIT" in result.stderr
