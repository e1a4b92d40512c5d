"""The sign-in lockout as the locked person and the administrators see it:
the web and admin sign-ins say that the pair is locked and until when, the
admin lists the locked pairs and unlocks them, recorded in the change
history; the client's reply stays as it was."""
import datetime

import pytest
from django.contrib.admin.models import CHANGE, LogEntry
from django.test import Client

from api.models import Lockout
from tests.pages import admin_url, shown_table

LOGIN = "/api/user_action?action=login"
ADDRESS = "10.0.0.7"
WRONG = "帐号或密码错误！"


def locked_message():
    """What a locked alice is told: the end of the lock, CORVEL_LOGIN_LOCKOUT_MINUTES
    (15) after the failure that locked her."""
    until = Lockout.objects.get(username="alice", ip_address=ADDRESS).attempt_time + datetime.timedelta(minutes=15)
    return f"登录失败次数过多，已暂时锁定，请在 {until:%Y-%m-%d %H:%M:%S} 之后再试。"


def web_sign_in(client, password):
    return client.post(LOGIN, {"account": "alice", "password": password}).json()["msg"]


def admin_sign_in(client, password):
    page = client.post("/admin/login/", {"username": "alice", "password": password}).content.decode()
    assert 'name="username"' in page
    return locked_message() if locked_message() in page else WRONG if "请输入一个正确的" in page else page


@pytest.fixture
def locked(account, settings):
    """alice, locked at ADDRESS by three wrong passwords on the web sign-in."""
    settings.AXES_FAILURE_LIMIT = 3
    client = Client(REMOTE_ADDR=ADDRESS)
    assert [web_sign_in(client, "wrong-pass") for _ in range(3)] == [WRONG, WRONG, locked_message()]
    return client


@pytest.mark.parametrize("sign_in", [web_sign_in, admin_sign_in], ids=["web", "admin"])
def test_a_locked_pair_is_told_when_to_try_again(locked, sign_in):
    # The right password changes nothing, and neither does trying again: the
    # lock ends at its set time.
    for _ in range(2):
        assert sign_in(locked, "secret-pass-1") == locked_message()
    assert sign_in(Client(REMOTE_ADDR="10.0.0.8"), "wrong-pass") == WRONG  # another address


def test_the_clients_reply_stays_as_it_was(locked, api):
    reply = api.call("login", {"username": "alice", "password": "secret-pass-1", "id": "d", "uuid": "u"},
                     REMOTE_ADDR=ADDRESS)
    assert reply.content == b'{"error": "\\u5e10\\u53f7\\u6216\\u5bc6\\u7801\\u9519\\u8bef\\uff01\\u8bf7\\u91cd\\u8bd5\\uff0c\\u591a\\u6b21\\u91cd\\u8bd5\\u540e\\u5c06\\u88ab\\u9501\\u5b9aIP\\uff01"}'


def test_the_admin_lists_locked_pairs_and_unlocks_them(locked, staff, django_user_model):
    django_user_model.objects.create_user("bob", password="bob-pass-11")
    Client(REMOTE_ADDR=ADDRESS).post(LOGIN, {"account": "bob", "password": "wrong-pass"})  # counted, not locked
    table = shown_table(staff.get(admin_url(Lockout)))
    assert table.headings == ["地址", "用户名", "失败次数", "最后一次尝试", "锁定至"]
    assert [row[:3] for row in table.rows] == [[ADDRESS, "alice", "3"]]
    pk = Lockout.objects.get(username="alice").pk
    done = staff.post(admin_url(Lockout), {"action": "unlock", "_selected_action": [pk]}, follow=True)
    assert "已解除 1 个锁定。" in done.content.decode() and shown_table(done).rows == []
    entry = LogEntry.objects.get()
    assert (entry.user, entry.action_flag, entry.object_repr, entry.change_message) == (
        staff.user, CHANGE, f"alice @ {ADDRESS}", "已解除锁定。")
    assert locked.post(LOGIN, {"account": "alice", "password": "secret-pass-1"}).json()["code"] == 1
