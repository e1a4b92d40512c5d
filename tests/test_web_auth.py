"""Registration and sign-in on the web front, through the HTTP stack."""
import pytest
from django.test import Client

from api.models import UserProfile

ACTION = "/api/user_action"


def post(client, action, data):
    return client.post(f"{ACTION}?action={action}", data)


def test_index_redirects_every_method(client, db):
    for method in ("get", "post", "put", "delete"):
        response = getattr(client, method)("/")
        assert response.status_code == 302
        assert response["Location"] == "/api/user_action?action=login"


@pytest.mark.parametrize("action, template", [("login", "login.html"), ("register", "reg.html")])
def test_pages_render(client, db, action, template):
    response = client.get(f"{ACTION}?action={action}")
    assert response.status_code == 200
    assert template in [t.name for t in response.templates]
    assert b"csrfmiddlewaretoken" in response.content


@pytest.mark.parametrize("query", ["", "?action=", "?action=Login", "?action=delete"])
def test_unknown_action_is_404(client, db, query):
    assert client.get(ACTION + query).status_code == 404
    assert client.post(ACTION + query).status_code == 404


REGISTER_CASES = [
    ({"user": "ab", "pwd": "12345678"}, "用户名不得小于3位"),
    ({"pwd": "12345678"}, "用户名不得小于3位"),
    ({"account": "abc", "password": "12345678"}, "用户名不得小于3位"),
    ({"user": "ab", "pwd": "1"}, "用户名不得小于3位"),
    ({"user": "abc", "pwd": "1234567"}, "密码长度不符合要求, 应在8~20位。"),
    ({"user": "abc", "pwd": "1" * 21}, "密码长度不符合要求, 应在8~20位。"),
    ({"user": "abc"}, "密码长度不符合要求, 应在8~20位。"),
    ({"user": "taken", "pwd": "1"}, "密码长度不符合要求, 应在8~20位。"),
    ({"user": "taken", "pwd": "12345678"}, "用户名已存在。"),
    # names no account column holds: refused alike on SQLite and PostgreSQL
    ({"user": "长" * 51, "pwd": "12345678"}, "用户名不得超过50位"),
    ({"user": "ab\0c", "pwd": "12345678"}, "用户名含有无效字符。"),
    # control characters (C0, DEL, C1) would forge lines where the name is shown
    *[({"user": name, "pwd": "12345678"}, "用户名含有控制字符。")
      for name in ("alice\nenv;", "alice\r", "al\tice", "al\x1b[2Jice", "alice\x7f", "alice\x85", "alice\x9b")],
]


@pytest.mark.parametrize("data, message", REGISTER_CASES)
def test_register_refusals(client, db, data, message):
    UserProfile.objects.create_user("taken", "whatever1")
    response = post(client, "register", data)
    assert response.status_code == 200
    assert response.json() == {"code": 0, "msg": message}
    assert UserProfile.objects.count() == 1


@pytest.mark.parametrize("username, password", [("abc", "1" * 8), ("用户名", "密" * 20), (" x ", "a b c d e"),
                                                ("长" * 50, "12345678")])
def test_register_boundaries_accepted(client, db, username, password):
    response = post(client, "register", {"user": username, "pwd": password})
    assert response.content == b'{"code": 1, "msg": ""}'
    account = UserProfile.objects.get(username=username)
    assert account.check_password(password) and account.password != password


def test_first_account_administers(client, db):
    post(client, "register", {"user": "first", "pwd": "password1"})
    post(client, "register", {"user": "second", "pwd": "password2"})
    first, second = UserProfile.objects.get(username="first"), UserProfile.objects.get(username="second")
    assert (first.is_admin, first.is_superuser, first.is_active) == (True, True, True)
    assert (second.is_admin, second.is_superuser, second.is_active) == (False, False, True)
    # registration does not sign in
    assert "_auth_user_id" not in client.session


def test_register_reply_bytes(client, db):
    response = post(client, "register", {"user": "ab", "pwd": "x"})
    assert response["Content-Type"] == "application/json"
    assert response.content == b'{"code": 0, "msg": "\\u7528\\u6237\\u540d\\u4e0d\\u5f97\\u5c0f\\u4e8e3\\u4f4d"}'


def test_register_losing_a_race_answers_taken(client, db, monkeypatch):
    """The existence check passes, then another registration takes the name
    before this one is saved."""
    manager = UserProfile.objects
    real_count = manager.count

    def count_after_rival():
        if not manager.filter(username="racer").exists():
            UserProfile.objects.create_user("racer", "other-pass")
        return real_count()

    monkeypatch.setattr(manager, "count", count_after_rival)
    response = post(client, "register", {"user": "racer", "pwd": "password1"})
    assert response.json() == {"code": 0, "msg": "用户名已存在。"}
    assert UserProfile.objects.filter(username="racer").count() == 1
    assert UserProfile.objects.get(username="racer").check_password("other-pass")


@pytest.mark.parametrize(
    "data, message",
    [
        ({"account": "", "password": "x"}, "出了点问题。"),
        ({"account": "alice"}, "出了点问题。"),
        ({}, "出了点问题。"),
        ({"account": "alice", "password": "wrong"}, "帐号或密码错误！"),
        ({"account": "nobody", "password": "secret-pass-1"}, "帐号或密码错误！"),
        ({"user": "alice", "pwd": "secret-pass-1"}, "出了点问题。"),
        ({"account": "x" * 300, "password": "secret-pass-1"}, "帐号或密码错误！"),
        ({"account": "alice\0", "password": "secret-pass-1"}, "帐号或密码错误！"),
    ],
)
def test_login_refusals(client, account, data, message):
    response = post(client, "login", data)
    assert response.json() == {"code": 0, "msg": message}
    assert "_auth_user_id" not in client.session


def test_login_inactive_account_refused(client, account):
    account.is_active = False
    account.save()
    response = post(client, "login", {"account": "alice", "password": "secret-pass-1"})
    assert response.json() == {"code": 0, "msg": "帐号或密码错误！"}


def test_register_then_login(client, db):
    post(client, "register", {"user": "newbie", "pwd": "good-password"})
    response = post(client, "login", {"account": "newbie", "password": "good-password"})
    assert response.content == b'{"code": 1, "url": "/api/work"}'
    assert client.session["_auth_user_id"] == str(UserProfile.objects.get(username="newbie").pk)


def test_forms_keep_csrf_protection(db):
    strict = Client(enforce_csrf_checks=True)
    assert strict.post(f"{ACTION}?action=register", {"user": "abc", "pwd": "12345678"}).status_code == 403
    page = strict.get(f"{ACTION}?action=register")
    token = page.cookies["csrftoken"].value
    response = strict.post(f"{ACTION}?action=register",
                           {"user": "abc", "pwd": "12345678", "csrfmiddlewaretoken": token})
    assert response.json() == {"code": 1, "msg": ""}
