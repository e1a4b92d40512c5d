"""The administrators' API under /api/v1/ (api.restapi), through Django's test
client on the real database: keys and their refusals, each resource, paging,
the change history. tests/test_rest_api_http.py runs it on a real gunicorn."""
import datetime
import json
import re
import time
import uuid

import pytest
from django.contrib.admin.models import ADDITION, CHANGE, DELETION, LogEntry
from django.core.cache import caches
from django.core.management import call_command
from django.db import connection
from django.test import Client
from django.test.utils import CaptureQueriesContext
from django.urls import get_resolver
from django_otp.plugins.otp_totp.models import TOTPDevice

from api.models import CorveDevice, CorvelApiKey, CorvelPeer, CorvelToken, SignInEvent, UserProfile
from harness import factories
from tests.support.pages import admin_url, shown_table, signed_in

JSON = "application/json"


@pytest.fixture
def admin_user(db):
    return UserProfile.objects.create_superuser("root", "root-pass-1")


@pytest.fixture
def rest_api_key(admin_user):
    """rest_api_key(scope="write", **fields) -> a new key's text, made by root."""

    def make(scope="write", **fields):
        return CorvelApiKey.objects.create_key(name=f"{scope}-key", scope=scope, created_by=admin_user, **fields)[1]

    return make


class RestApi:
    """Requests of /api/v1/ with a key (or none)."""

    def __init__(self, client, key):
        self.client, self.key = client, key

    def __call__(self, method, path, body=None, key=None, **extra):
        key = self.key if key is None else key
        if key:
            extra["HTTP_AUTHORIZATION"] = "Api-Key " + key
        data = json.dumps(body) if body is not None and not isinstance(body, (str, bytes)) else body
        return self.client.generic(method, "/api/v1/" + path, data or "", content_type=JSON, **extra)


@pytest.fixture
def rest_api(client, rest_api_key):
    return RestApi(client, rest_api_key())


def device(index, **fields):
    """Device `index` of the API's listings."""
    return factories.device(f"dev-{index}", f"uuid-{index}", **{
        "hostname": f"host-{index}", "os": "Linux", "version": "1.2.3", "cpu": "x86", "memory": "8GB", "username": "u",
        **fields})


def token(account, index, **fields):
    """`account`'s token on device `index`."""
    return factories.token(account, f"dev-{index}", f"uuid-{index}", f"token-{account.pk}-{index}", **fields)


# --- keys ------------------------------------------------------------------------


def test_key_lives_ninety_days_and_at_most_a_year(rest_api_key, clock):
    key = CorvelApiKey.objects.get_from_key(rest_api_key())
    assert key.expiry_date == clock.now + datetime.timedelta(days=90)
    assert key.hashed_key.startswith("sha256$")
    key.expiry_date = clock.now + datetime.timedelta(days=366)
    with pytest.raises(Exception) as refused:
        key.full_clean()
    assert "expiry_date" in refused.value.message_dict


@pytest.mark.parametrize("fields, result, sent", [
    ({}, "wrong_credentials", "{key}x"),
    ({}, "wrong_credentials", "nokey.atall"),
    ({"revoked": True}, "revoked", "{key}"),
    ({"expiry_date": datetime.datetime(2000, 1, 1)}, "expired", "{key}"),
])
def test_refused_key_is_401_and_logged(rest_api, rest_api_key, fields, result, sent):
    key = rest_api_key(**fields)
    response = rest_api("GET", "devices", key=sent.format(key=key))
    assert response.status_code == 401 and set(response.json()) == {"error"}
    assert response["WWW-Authenticate"] == "Api-Key"
    entry = SignInEvent.objects.get()
    assert (entry.kind, entry.source, entry.result) == ("api", "api_key", result)


def test_refused_keys_of_an_address_are_logged_within_its_sign_in_rate(rest_api, rest_api_key, settings):
    """Past CORVEL_SIGNIN_RATE_PER_MINUTE attempts of an address in a minute,
    its wrong keys are answered 429 and written nowhere; a good key of the
    same address, and wrong keys of another, still go on."""
    settings.CORVEL_SIGNIN_RATE_PER_MINUTE = 5
    revoked = rest_api_key(revoked=True)
    replies = [rest_api("GET", "overview", key=key).status_code for key in ["nokey.atall", revoked] * 10]
    assert replies == [401] * 5 + [429] * 15
    refused = rest_api("GET", "overview", key="nokey.atall")
    assert refused["Retry-After"] == "60" and refused.json() == {"error": "登录尝试过于频繁，请一分钟后再试。"}
    assert SignInEvent.objects.filter(kind="api").count() == 5
    assert rest_api("GET", "overview").status_code == 200
    assert rest_api("GET", "overview", key="nokey.atall", REMOTE_ADDR="10.9.9.9").status_code == 401
    assert SignInEvent.objects.filter(kind="api").count() == 6


@pytest.mark.parametrize("method, path, body", [
    ("DELETE", "devices/1", None),
    ("POST", "accounts", {"name": "bob", "password": "long-enough-1"}),
    ("PATCH", "accounts/root", {"active": False}),
    ("POST", "accounts/root/reset-password", {"password": "long-enough-1"}),
    ("POST", "accounts/root/sign-out", None),
    ("DELETE", "accounts/root/second-factor", None),
    ("DELETE", "tokens/1", None),
    ("PUT", "books/root", {"data": ""}),
])
def test_read_key_reads_but_does_not_write(rest_api, rest_api_key, method, path, body):
    read = rest_api_key("read")
    assert rest_api("GET", "devices", key=read).status_code == 200
    response = rest_api(method, path, body, key=read)
    assert response.status_code == 403 and set(response.json()) == {"error"}
    assert UserProfile.objects.get(username="root").is_active and not LogEntry.objects.exists()


def test_no_key_401(rest_api):
    response = rest_api("GET", "overview", key="")
    assert response.status_code == 401 and set(response.json()) == {"error"}


def test_last_use_written_at_most_once_a_minute(rest_api, clock):
    used = lambda: CorvelApiKey.objects.get().last_used  # noqa: E731
    rest_api("GET", "overview")
    assert used() == clock.now
    first = clock.now
    clock.now += datetime.timedelta(seconds=59)
    rest_api("GET", "overview")
    assert used() == first
    clock.now += datetime.timedelta(seconds=2)
    rest_api("GET", "overview")
    assert used() == clock.now


def test_rate_counts_end_with_their_window():
    """A count's incr keeps the entry's expiry: one that took the cache's
    default timeout again would outlive an hour's or a day's window, or end
    before it."""
    counts, name = caches["api_rate"], f"window-{uuid.uuid4()}"  # the cache's files outlive a run
    assert counts.add(name, 0, 1) and not counts.add(name, 5, 1)
    assert (counts.incr(name), counts.incr(name, 2)) == (1, 3)
    time.sleep(1.2)
    with pytest.raises(ValueError):
        counts.incr(name)
    assert counts.get(name) is None


def test_administrator_session_with_csrf(admin_user, account):
    browser = Client(enforce_csrf_checks=True)
    browser.force_login(admin_user)
    assert browser.get("/api/v1/accounts").status_code == 200
    body = json.dumps({"active": False})
    assert browser.patch("/api/v1/accounts/alice", body, content_type=JSON).status_code == 403
    browser.get("/admin/password_change/")  # a form: the CSRF cookie
    csrf = browser.cookies["csrftoken"].value
    changed = browser.patch("/api/v1/accounts/alice", body, content_type=JSON, HTTP_X_CSRFTOKEN=csrf)
    assert changed.status_code == 200 and changed.json()["active"] is False
    entry = LogEntry.objects.get()
    assert entry.user == admin_user and "网页会话" in entry.change_message
    ordinary = Client()
    ordinary.force_login(UserProfile.objects.create_user("carol", "carol-pass-1"))
    assert ordinary.get("/api/v1/accounts").status_code == 403


# --- a key works only while its creator could do what it does ----------------------


def deactivated_in_the_admin(creator, other, client):
    form = {"username": creator.username, "password": creator.password, "is_admin": "on", "rid": "", "uuid": "",
            "deviceInfo": "", "_save": "1"}
    assert signed_in(other).post(admin_url(UserProfile, "change", creator.pk), form).status_code == 302


def changed_through_the_api(**change):
    def change_creator(creator, other, client):
        key = CorvelApiKey.objects.create_key(name="boss", scope="write", created_by=other)[1]
        assert RestApi(client, key)("PATCH", f"accounts/{creator.username}", change).status_code == 200

    return change_creator


def deleted(creator, other, client):
    creator.delete()


def made_without_a_creator(creator, other, client):
    CorvelApiKey.objects.filter(created_by=creator).update(created_by=None)


@pytest.mark.parametrize("lose_rights, refusal, state", [
    (deactivated_in_the_admin, "API密钥的创建者已停用。", "创建者已停用"),
    (changed_through_the_api(active=False), "API密钥的创建者已停用。", "创建者已停用"),
    (changed_through_the_api(admin=False), "API密钥的创建者已不是管理员。", "创建者已不是管理员"),
    (deleted, "API密钥的创建者已不存在。", "创建者已不存在"),
    (made_without_a_creator, "API密钥的创建者已不存在。", "创建者已不存在"),
])
def test_a_key_stops_with_its_creators_rights(client, rest_api_key, admin_user, account, lose_rights, refusal, state):
    other = UserProfile.objects.create_superuser("boss", "boss-pass-1")
    write, read = rest_api_key("write"), rest_api_key("read")
    rest_api = RestApi(client, write)
    assert rest_api("GET", "overview", key=read).status_code == 200
    assert rest_api("POST", "accounts/alice/sign-out").status_code == 200
    lose_rights(admin_user, other, client)
    for key in (read, write):
        response = rest_api("GET", "overview", key=key)
        assert response.status_code == 401 and response.json() == {"error": refusal}
    # The departed administrator's key makes no new administrator.
    response = rest_api("POST", "accounts", {"name": "mallory", "password": "long-enough-1", "admin": True})
    assert response.status_code == 401 and not UserProfile.objects.filter(username="mallory").exists()
    refused = SignInEvent.objects.filter(kind="api").values_list("username", "result")
    assert set(refused) == {("read-key", "not_allowed"), ("write-key", "not_allowed")}
    listed = shown_table(signed_in(other).get(admin_url(CorvelApiKey)))
    states = {row[listed.headings.index("名称")]: row[listed.headings.index("状态")] for row in listed.rows}
    assert (states["read-key"], states["write-key"], states.get("boss", "可用")) == (state, state, "可用")


def test_a_key_works_again_with_its_creators_rights(client, rest_api_key, admin_user):
    key = rest_api_key()
    UserProfile.objects.filter(pk=admin_user.pk).update(is_admin=False)
    assert RestApi(client, key)("GET", "overview").status_code == 401
    UserProfile.objects.filter(pk=admin_user.pk).update(is_admin=True)
    assert RestApi(client, key)("GET", "overview").status_code == 200


def test_key_requests_need_no_csrf(rest_api_key, account):
    strict = Client(enforce_csrf_checks=True)
    response = strict.patch("/api/v1/accounts/alice", json.dumps({"admin": True}), content_type=JSON,
                            HTTP_AUTHORIZATION="Api-Key " + rest_api_key())
    assert response.status_code == 200 and response.json()["admin"] is True


def test_admin_makes_a_key_shown_once(client, admin_user):
    client.force_login(admin_user)
    form = client.get("/admin/api/corvelapikey/add/")
    assert form.status_code == 200
    assert "expiry_date_0" in form.content.decode()
    too_long = client.post("/admin/api/corvelapikey/add/", {
        "name": "nightly", "scope": "read", "expiry_date_0": "2099-01-01", "expiry_date_1": "00:00:00"})
    assert too_long.status_code == 200 and "365" in too_long.content.decode() and not CorvelApiKey.objects.exists()
    response = client.post("/admin/api/corvelapikey/add/", {"name": "nightly", "scope": "read"})
    key = CorvelApiKey.objects.get()
    assert response.status_code == 200 and "no-store" in response["Cache-Control"]
    text = re.search(r'id="new-api-key"[^>]*value="([^"]+)"', response.content.decode()).group(1)
    assert key.created_by == admin_user and CorvelApiKey.objects.is_valid(text)
    # On that page alone: in no cookie (the messages framework's), nor the session.
    assert not [name for name, cookie in response.cookies.items() if text in cookie.value]
    assert not [name for name, cookie in client.cookies.items() if text in cookie.value]
    assert text not in json.dumps(dict(client.session.items()), default=str)
    for path in ("/admin/api/corvelapikey/", f"/admin/api/corvelapikey/{key.pk}/change/"):
        page = client.get(path)
        assert page.status_code == 200 and text not in page.content.decode()
    assert "nightly" in client.get("/admin/api/corvelapikey/").content.decode()


# --- devices ----------------------------------------------------------------------


@pytest.fixture
def fleet(account, admin_user):
    """Four devices: 1 online Linux 1.2.3 of alice, 2 offline Windows 1.2.2 of
    alice and root, 3 offline, 4 never seen (old)."""
    devices = [device(1), device(2, os="Windows", version="1.2.2", hostname="desk", seen_ago=datetime.timedelta(hours=1)),
               device(3, seen_ago=datetime.timedelta(days=2)), device(4, seen_ago=datetime.timedelta(days=40))]
    token(account, 1), token(account, 2), token(admin_user, 2)
    return [d.pk for d in devices]


@pytest.mark.parametrize("query, chosen", [
    ("", [0, 1, 2, 3]),
    ("online=true", [0]),
    ("online=false", [1, 2, 3]),
    ("seen_after={day_ago}", [0, 1]),
    ("seen_before={day_ago}", [2, 3]),
    ("os=Windows", [1]),
    ("version=1.2.3", [0, 2, 3]),
    ("owner=alice", [0, 1]),
    ("owner=root", [1]),
    ("owner=nobody", []),
    ("q=desk", [1]),
    ("q=dev-3", [2]),
    # searched as the work page and the admin search: the uuid, an owner's
    # name, a quoted phrase
    ("q=UUID-4", [3]),
    ("q=root", [1]),
    ("q=alice dev-1", [0]),
    ('q="desk"', [1]),
    ("online=false&owner=alice", [1]),
])
def test_device_filters(rest_api, fleet, query, chosen):
    day_ago = (datetime.datetime.now() - datetime.timedelta(days=1)).astimezone().isoformat()
    response = rest_api("GET", "devices?" + query.format(day_ago=day_ago.replace("+", "%2B")))
    assert response.status_code == 200
    assert [d["id"] for d in response.json()["results"]] == [fleet[i] for i in chosen]


def test_device_object(rest_api, fleet):
    first = rest_api("GET", f"devices/{fleet[1]}").json()
    assert first == {"id": fleet[1], "device_id": "dev-2", "uuid": "uuid-2", "hostname": "desk", "os": "Windows",
                     "version": "1.2.2", "cpu": "x86", "memory": "8GB", "username": "u", "online": False,
                     "last_seen": first["last_seen"], "owners": ["alice", "root"]}
    stored = CorveDevice.objects.get(pk=fleet[1]).update_time
    assert datetime.datetime.fromisoformat(first["last_seen"]) == stored.astimezone()


@pytest.mark.parametrize("query, field", [
    ("limit=0", "limit"), ("limit=1001", "limit"), ("limit=ten", "limit"), ("cursor=%%%", "cursor"),
    ("cursor=bm9wZQ", "cursor"), ("online=yes", "online"), ("seen_after=yesterday", "seen_after"),
    ("seen_before=2026-13-01T00:00:00", "seen_before"),
])
def test_bad_parameters_400_naming_the_field(rest_api, fleet, query, field):
    response = rest_api("GET", "devices?" + query)
    assert response.status_code == 400 and field in response.json()["error"]


@pytest.mark.parametrize("path, field", [
    ("devices?seen_after=", "seen_after"), ("devices?seen_before=", "seen_before"), ("signins?since=", "since")])
@pytest.mark.parametrize("moment", [
    "9999-12-31T23:59:59-14:00", "0001-01-01T00:00:00%2B14:00", "0001-01-01T00:00:00%2B23:59",
    "2026-01-01T00:00:00%2B99:00", "10000-01-01T00:00:00"])
def test_times_beyond_the_calendar_400(rest_api, path, field, moment):
    response = rest_api("GET", path + moment)
    assert response.status_code == 400 and field in response.json()["error"]


def test_pages_walk_by_cursor(rest_api, fleet):
    seen, cursor = [], None
    for _ in range(3):
        page = rest_api("GET", "devices?limit=3" + (f"&cursor={cursor}" if cursor else "")).json()
        seen += [d["id"] for d in page["results"]]
        cursor = page["next"]
        if cursor is None:
            break
    assert seen == fleet and cursor is None


@pytest.mark.parametrize("path", ["devices", "accounts", "tokens", "signins"])
def test_queries_per_page_fixed_whatever_the_fleet(rest_api, account, path):
    def queries():
        with CaptureQueriesContext(connection) as captured:
            assert rest_api("GET", path + "?limit=1000").status_code == 200
        return len(captured)

    rest_api("GET", path)  # the key's last use is written once a minute
    device(0), token(account, 0)
    few = queries()
    for i in range(1, 60):
        owner = UserProfile.objects.create_user(f"owner-{i}", "owner-pass-1")
        device(i), token(owner, i), token(account, i)
        SignInEvent.objects.create(kind="web", username=owner.username, result="success")
    assert queries() == few


def test_device_deleted_with_its_tokens(rest_api, fleet, account):
    assert rest_api("DELETE", f"devices/{fleet[1]}").status_code == 204
    assert not CorveDevice.objects.filter(pk=fleet[1]).exists()
    assert not CorvelToken.objects.filter(rid="dev-2").exists() and CorvelToken.objects.filter(rid="dev-1").exists()
    entry = LogEntry.objects.get()
    assert (entry.action_flag, entry.user.username, entry.object_id) == (DELETION, "root", str(fleet[1]))
    assert "“write-key”" in entry.change_message and "2 个令牌" in entry.change_message


@pytest.mark.parametrize("method, path, says", [
    ("GET", "devices/999", "没有这条记录。"), ("DELETE", "devices/999", "没有这条记录。"),
    ("GET", "devices/99999999999999999999999", "没有这条记录。"), ("GET", "accounts/nobody", "没有这条记录。"),
    ("PATCH", "accounts/nobody", "没有这条记录。"), ("POST", "accounts/nobody/sign-out", "没有这条记录。"),
    ("DELETE", "tokens/999", "没有这条记录。"), ("GET", "books/nobody", "没有这条记录。"),
    ("GET", "nothing-here", "请求的地址不存在！"),
])
def test_unknown_records_404(rest_api, method, path, says):
    response = rest_api(method, path, {})
    assert response.status_code == 404 and response.json() == {"error": says}


@pytest.mark.parametrize("path, allowed", [
    ("devices", "GET, HEAD, OPTIONS"),
    ("devices/{device}", "GET, DELETE, HEAD, OPTIONS"),
    ("accounts", "GET, POST, HEAD, OPTIONS"),
    ("accounts/alice", "GET, PATCH, HEAD, OPTIONS"),
    ("accounts/alice/reset-password", "POST, OPTIONS"),
    ("accounts/alice/sign-out", "POST, OPTIONS"),
    ("accounts/alice/second-factor", "DELETE, OPTIONS"),
    ("tokens", "GET, HEAD, OPTIONS"),
    ("tokens/{token}", "DELETE, OPTIONS"),
    ("books/alice", "GET, PUT, HEAD, OPTIONS"),
    ("signins", "GET, HEAD, OPTIONS"),
    ("overview", "GET, HEAD, OPTIONS"),
])
def test_methods_of_each_path(rest_api, fleet, account, path, allowed):
    path = path.format(device=fleet[0], token=CorvelToken.objects.first().pk)
    response = rest_api("OPTIONS", path)
    assert response.status_code == 200 and response["Allow"] == allowed
    # The bodies are the schema's to describe.
    assert "actions" not in response.json()
    for method in {"POST", "PUT", "PATCH", "DELETE"} - set(allowed.split(", ")):
        refused = rest_api(method, path, {})
        assert refused.status_code == 405 and "error" in refused.json(), method
    assert CorvelToken.objects.count() == 3 and CorveDevice.objects.count() == 4


# --- accounts ------------------------------------------------------------------------


def test_account_list(rest_api, account, admin_user):
    token(account, 1), token(account, 2)
    TOTPDevice.objects.create(user=admin_user, name="phone", confirmed=True)
    assert rest_api("GET", "accounts").json() == {"next": None, "results": [
        {"id": admin_user.pk, "name": "root", "active": True, "admin": True, "last_login": None,
         "second_factor": True, "clients": 0},
        {"id": account.pk, "name": "alice", "active": True, "admin": False, "last_login": None,
         "second_factor": False, "clients": 2}]}


@pytest.mark.parametrize("body, status, says", [
    ({"name": "bob", "password": "long-enough-1", "admin": True}, 201, None),
    ({"name": "alice", "password": "long-enough-1"}, 409, None),
    ({"name": "bob", "password": "short"}, 400, "password"),
    ({"name": "bob"}, 400, "password"),
    ({"password": "long-enough-1"}, 400, "name"),
    ({"name": "b\x1bob", "password": "long-enough-1"}, 400, "name"),
    ({"name": "b" * 51, "password": "long-enough-1"}, 400, "name"),
    ({"name": "bob", "password": "long-enough-1", "admin": "perhaps"}, 400, "admin"),
])
def test_account_creation(rest_api, account, body, status, says):
    response = rest_api("POST", "accounts", body)
    assert response.status_code == status
    if status == 201:
        made = UserProfile.objects.get(username="bob")
        assert made.check_password("long-enough-1") and made.is_admin
        assert response.json()["name"] == "bob" and response.json()["admin"] is True
        assert LogEntry.objects.get().action_flag == ADDITION
    else:
        assert not UserProfile.objects.filter(username="bob").exists() and not LogEntry.objects.exists()
        assert says is None or says in response.json()["error"]


@pytest.mark.parametrize("path, body, tokens_left", [
    ("accounts/alice", {"active": False}, 0),
    ("accounts/alice", {"admin": True}, 2),
    ("accounts/alice/reset-password", {"password": "brand-new-pass"}, 0),
])
def test_account_changes(rest_api, account, path, body, tokens_left):
    token(account, 1), token(account, 2)
    response = rest_api("PATCH" if "reset" not in path else "POST", path, body)
    assert response.status_code == 200
    changed = UserProfile.objects.get(pk=account.pk)
    assert (changed.is_active, changed.is_admin) == (body.get("active", True), body.get("admin", False))
    assert changed.check_password(body.get("password", "secret-pass-1"))
    assert CorvelToken.objects.filter(uid=str(account.pk)).count() == tokens_left
    entry = LogEntry.objects.get()
    assert entry.action_flag == CHANGE and entry.object_id == str(account.pk)


@pytest.mark.parametrize("value", ["yes", "true", "on", "1", 1, 0, [True]])
@pytest.mark.parametrize("method, path, field", [
    ("PATCH", "accounts/alice", "admin"), ("PATCH", "accounts/alice", "active"), ("POST", "accounts", "admin")])
def test_booleans_are_json_true_or_false(rest_api, account, method, path, field, value):
    body = {field: value} if method == "PATCH" else {"name": "bob", "password": "long-enough-1", field: value}
    response = rest_api(method, path, body)
    assert response.status_code == 400 and response.json()["error"].startswith(field + ": ")
    alice = UserProfile.objects.get(username="alice")
    assert (alice.is_active, alice.is_admin) == (True, False) and not UserProfile.objects.filter(username="bob")


LAST_ADMINISTRATOR = "不能停用最后一位启用的管理员，也不能取消其管理员身份。"


@pytest.mark.parametrize("others, change, status", [
    ({}, {"active": False}, 409),
    ({}, {"admin": False}, 409),
    ({}, {"active": False, "admin": False}, 409),
    ({"boss": {"is_active": False}}, {"admin": False}, 409),
    ({"boss": {"is_admin": False}}, {"active": False}, 409),
    ({"boss": {}}, {"active": False}, 200),
    ({"boss": {}}, {"admin": False}, 200),
    ({}, {"active": True, "admin": True}, 200),
])
def test_the_last_active_administrator_stays_one(client, admin_user, account, others, change, status):
    for name, fields in others.items():
        UserProfile.objects.create(username=name, **{"is_admin": True, **fields})
    # root's own key, as the last administrator would use it on itself.
    key = CorvelApiKey.objects.create_key(name="own", scope="write", created_by=admin_user)[1]
    response = RestApi(client, key)("PATCH", "accounts/root", change)
    assert response.status_code == status
    root = UserProfile.objects.get(username="root")
    if status == 409:
        assert response.json() == {"error": LAST_ADMINISTRATOR}
        assert (root.is_active, root.is_admin) == (True, True) and not LogEntry.objects.exists()
    else:
        assert (root.is_active, root.is_admin) == (change.get("active", True), change.get("admin", True))


def test_reset_password_checked(rest_api, account):
    response = rest_api("POST", "accounts/alice/reset-password", {"password": "short"})
    assert response.status_code == 400 and "password" in response.json()["error"]
    assert UserProfile.objects.get(pk=account.pk).check_password("secret-pass-1")


def test_sign_out_and_second_factor(rest_api, account):
    token(account, 1), token(account, 2)
    TOTPDevice.objects.create(user=account, name="phone", confirmed=True)
    assert rest_api("POST", "accounts/alice/sign-out").json() == {"signed_out": 2}
    assert not CorvelToken.objects.exists()
    assert rest_api("DELETE", "accounts/alice/second-factor").status_code == 204
    assert not TOTPDevice.objects.exists() and LogEntry.objects.count() == 2


# --- tokens ------------------------------------------------------------------------------


def test_tokens_listed_and_deleted(rest_api, account, admin_user):
    first, _, other = token(account, 1), token(account, 2), token(admin_user, 1)
    listed = rest_api("GET", "tokens?account=alice&device=dev-1").json()["results"]
    assert listed == [{"id": first.pk, "account": "alice", "device_id": "dev-1", "uuid": "uuid-1",
                       "issued": listed[0]["issued"], "valid_until": listed[0]["valid_until"]}]
    issued = datetime.datetime.fromisoformat(listed[0]["issued"])
    assert datetime.datetime.fromisoformat(listed[0]["valid_until"]) - issued == datetime.timedelta(hours=2)
    assert [t["id"] for t in rest_api("GET", "tokens?device=dev-1").json()["results"]] == [first.pk, other.pk]
    assert rest_api("DELETE", f"tokens/{first.pk}").status_code == 204
    assert not CorvelToken.objects.filter(pk=first.pk).exists() and LogEntry.objects.count() == 1


# --- address books -------------------------------------------------------------------------

BOOK = {"tags": ["work"], "peers": [
    {"id": "123456789", "username": "u", "hostname": "h", "alias": "a", "platform": "Linux", "tags": ["work"],
     "hash": ""}], "tag_colors": json.dumps({"work": 42})}


def test_book_as_the_client_exchanges_it(rest_api, account, client):
    from tests.support.client import ClientApi

    put = rest_api("PUT", "books/alice", {"data": json.dumps(BOOK)})
    assert put.status_code == 200 and put.json() == {"peers": 1, "tags": 1}
    client_token = ClientApi(client).login()
    own = ClientApi(client).call("ab", method="GET", token=client_token).json()
    through_api = rest_api("GET", "books/alice").json()
    assert through_api["data"] == own["data"] and json.loads(own["data"])["peers"][0]["id"] == "123456789"
    assert "替换地址簿" in LogEntry.objects.get().change_message


@pytest.mark.parametrize("body", [{"data": "not json"}, {"data": json.dumps({**BOOK, "peers": [{"id": "1"}]})},
                                  "[]"])
def test_bad_book_refused_whole(rest_api, account, body):
    rest_api("PUT", "books/alice", {"data": json.dumps(BOOK)})
    response = rest_api("PUT", "books/alice", body)
    assert response.status_code == 400 and set(response.json()) == {"error"}
    assert CorvelPeer.objects.get().rid == "123456789"


def times_in(value):
    """Every text of a reply that reads as an ISO 8601 time."""
    if isinstance(value, dict):
        return [t for item in value.values() for t in times_in(item)]
    if isinstance(value, list):
        return [t for item in value for t in times_in(item)]
    return [value] if isinstance(value, str) and re.match(r"\d{4}-\d\d-\d\dT\d\d:\d\d", value) else []


@pytest.mark.parametrize("path", [
    "devices", "devices/{device}", "accounts", "accounts/alice", "tokens", "books/alice", "signins"])
def test_every_time_of_a_reply_carries_its_offset(rest_api, fleet, account, path):
    UserProfile.objects.filter(pk=account.pk).update(last_login=datetime.datetime.now())
    SignInEvent.objects.create(username="alice", kind="web", result="success")
    reply = rest_api("GET", path.format(device=fleet[0])).json()
    times = times_in(reply)
    assert times and all(datetime.datetime.fromisoformat(t).utcoffset() is not None for t in times), times


# --- the sign-in log, the overview, the schema ----------------------------------------------


@pytest.mark.parametrize("query, names", [
    ("", ["a", "b", "c"]), ("result=success", ["a", "c"]), ("kind=client", ["b"]), ("name=c", ["c"]),
    ("address=10.0.0.2", ["b"]), ("since=2099-01-01T00:00:00%2B08:00", []),
])
def test_sign_in_log(rest_api, query, names):
    for name, kind, result, address in [("a", "web", "success", "10.0.0.1"),
                                        ("b", "client", "wrong_credentials", "10.0.0.2"),
                                        ("c", "admin", "success", None)]:
        SignInEvent.objects.create(username=name, kind=kind, result=result, address=address)
    results = rest_api("GET", "signins?" + query).json()["results"]
    assert [entry["name"] for entry in results] == names
    if not query:
        assert set(results[0]) == {"id", "time", "name", "address", "kind", "result", "source"}


def test_bad_address_400(rest_api):
    assert rest_api("GET", "signins?address=nowhere").status_code == 400


def test_overview(rest_api, fleet):
    SignInEvent.objects.create(username="x", kind="web", result="wrong_credentials")
    figures = rest_api("GET", "overview").json()
    assert {k: figures[k] for k in ("devices", "online", "offline", "accounts", "signins_failed_today")} == {
        "devices": 4, "online": 1, "offline": 3, "accounts": 2, "signins_failed_today": 1}
    assert {"value": "1.2.3", "count": 3} in figures["versions"]


@pytest.mark.parametrize("path", ["devices", "accounts", "tokens", "signins"])
def test_pages_render_as_their_serializers_fields_do(rest_api, fleet, account, admin_user, path):
    """The pages' fast rendering gives what the declared fields themselves
    give (the framework's own to_representation, field by field)."""
    from rest_framework.serializers import Serializer

    from api import restapi

    TOTPDevice.objects.create(user=account, name="phone", confirmed=True)
    SignInEvent.objects.create(username="alice", kind="web", result="success", address="10.0.0.1")
    SignInEvent.objects.create(username="bob", kind="client", result="wrong_credentials")
    UserProfile.objects.filter(pk=account.pk).update(last_login=datetime.datetime(2026, 3, 29, 1, 30))
    records = {
        "devices": (restapi.DeviceSerializer, CorveDevice.objects.with_owners().order_by("pk")),
        "tokens": (restapi.TokenSerializer, CorvelToken.objects.order_by("pk")),
        "signins": (restapi.SignInSerializer, SignInEvent.objects.order_by("pk")),
        "accounts": (restapi.AccountSerializer, [
            {"id": a.pk, "username": a.username, "is_active": a.is_active, "is_admin": a.is_admin,
             "last_login": a.last_login, "second_factor": TOTPDevice.objects.filter(user=a, confirmed=True).exists(),
             "clients": CorvelToken.objects.filter(uid=str(a.pk)).count()}
            for a in UserProfile.objects.order_by("pk")]),
    }
    serializer, rows = records[path]
    own = [Serializer.to_representation(serializer(), row) for row in rows]
    assert rest_api("GET", path).json()["results"] == json.loads(json.dumps(own))


def test_schema_describes_every_endpoint_and_its_fields(rest_api, fleet, account, tmp_path):
    # Valid OpenAPI, and nothing that the generator had to guess.
    call_command("spectacular", validate=True, fail_on_warn=True, file=str(tmp_path / "schema.yaml"))
    schema = rest_api("GET", "schema").json()
    assert schema["openapi"].startswith("3.")
    routes = {"/" + str(p.pattern).replace("<int:pk>", "{id}").replace("<str:name>", "{name}")
              for p in get_resolver().url_patterns if str(p.pattern).startswith("api/v1/")}
    assert set(schema["paths"]) == routes - {"/api/v1/schema"}
    components = schema["components"]["schemas"]
    replies = {"Device": rest_api("GET", f"devices/{fleet[0]}").json(), "Account": rest_api("GET", "accounts/alice").json(),
               "Overview": rest_api("GET", "overview").json()}
    for name, reply in replies.items():
        assert set(components[name]["properties"]) == set(reply)
    assert "ApiKey" in schema["components"]["securitySchemes"]


def test_schema_describes_each_operation_and_the_key_header(rest_api):
    schema = rest_api("GET", "schema").json()
    descriptions = [operation.get("description", "") for path in schema["paths"].values()
                    for operation in path.values()]
    # Each its own words, not a compiled handler's signature.
    assert all(text and "self" not in text and "->" not in text for text in descriptions), descriptions
    assert len(set(descriptions)) == len(descriptions)
    scheme = schema["components"]["securitySchemes"]["ApiKey"]
    assert (scheme["type"], scheme["in"], scheme["name"]) == ("apiKey", "header", "Authorization")
    assert "`Api-Key <key>`" in scheme["description"]
