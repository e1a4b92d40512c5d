"""The sign-in lockout as the locked person and the administrators see it:
the web and admin sign-ins say that the pair is locked and until when, the
admin lists the locked pairs and unlocks them, recorded in the change
history; the client's reply stays as it was. A pair's name counts as the
directory compares names, for every kind of failure, against a real slapd
and for local accounts."""
import datetime
import re
import unicodedata

import pytest
from django.contrib.admin.models import CHANGE, LogEntry
from django.test import Client

from api.models import Lockout, SignInEvent, UserProfile
from tests.support.pages import admin_url, shown_table
# The directory's fixture and its sign-in of each kind.
from tests.support.directory import configure, sign_in  # noqa: F401 (a fixture)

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


def test_the_clients_reply_stays_as_it_was(locked, client_api):
    reply = client_api.call("login", {"username": "alice", "password": "secret-pass-1", "id": "d", "uuid": "u"},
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


# Spellings that the directory takes for one person (its uid matches without
# case, blanks around it or Unicode's compatibility forms).
SPELLINGS = ["root", "Root", "ROOT", " root", "root ", "ｒｏｏｔ"]
ELSEWHERE = "10.0.0.8"


class Person:
    def __init__(self, password, from_directory):
        self.password = password
        self.from_directory = from_directory
        # A spelling not tried before that signs this person in: any, with
        # the directory; a local account's own name otherwise.
        self.new_spelling = SPELLINGS[-1] if from_directory else "root"


@pytest.fixture(params=["local", pytest.param("directory", marks=pytest.mark.server)])
def person(request, django_user_model):
    """root, an administrator: a local account, or the test directory's
    person (real slapd, tests/support/directory.py), whose account its first
    sign-in makes."""
    if request.param == "directory":
        request.getfixturevalue("configure")
        return Person("root-secret-1", True)
    django_user_model.objects.create_superuser("root", password="root-pass-1")
    return Person("root-pass-1", False)


def given(kind, name):
    """A name as the sign-in of `kind` gives it to the lockout and the log:
    Django's admin form normalises names (NFKC) and strips them itself."""
    return unicodedata.normalize("NFKC", name).strip() if kind == "admin" else name


@pytest.mark.parametrize("kind", ["client", "web", "admin"])
def test_every_spelling_of_a_name_counts_towards_one_lock(person, settings, kind):
    settings.AXES_FAILURE_LIMIT = 5
    here = Client(REMOTE_ADDR=ADDRESS)
    assert not any(sign_in(kind, name, "wrong-pass", here) for name in SPELLINGS[:5])
    # Locked: the right password under a new spelling is refused unchecked.
    assert not sign_in(kind, person.new_spelling, person.password, here)
    assert list(Lockout.objects.values_list("username", "ip_address", "failures_since_start")) == [
        ("root", ADDRESS, 5)]
    # The log keeps each name as it was given.
    assert list(SignInEvent.objects.order_by("id").values_list("username", "result")) == [
        (given(kind, name), result) for name, result in
        zip(SPELLINGS[:5] + [person.new_spelling], ["wrong_credentials"] * 4 + ["locked_out"] * 2)]
    assert sign_in(kind, person.new_spelling, person.password, Client(REMOTE_ADDR=ELSEWHERE))


def test_every_kind_of_failure_counts_towards_one_lock(person, settings, client):
    """Wrong passwords of the client, the web and the admin sign-ins under
    other spellings, a wrong app password, (a local account's) wrong old
    password on the password change and a wrong code: one pair, locked."""
    from tests.support.second_factor import enrol, totp, wrong

    if person.from_directory:
        assert sign_in("web", "root", person.password, Client(REMOTE_ADDR=ELSEWHERE))
    root = UserProfile.objects.get(username="root")
    client.force_login(root)
    made = client.post("/api/account", {"action": "make_app_password", "name": "pc"})
    app_password = re.search(r"cvl-\d+-[0-9a-f]{32}", made.content.decode())[0]
    wrong_app_password = app_password[:-1] + ("1" if app_password.endswith("0") else "0")
    here = Client(REMOTE_ADDR=ADDRESS)
    attempts = [("client", "Root", "wrong-pass"), ("web", "ROOT", "wrong-pass"), ("admin", " Root", "wrong-pass"),
                ("client", "root", wrong_app_password)]
    settings.AXES_FAILURE_LIMIT = len(attempts) + (0 if person.from_directory else 1) + 1
    for kind, name, password in attempts:
        assert not sign_in(kind, name, password, here)
    if not person.from_directory:
        refused = client.post("/accounts/password_change/", {
            "old_password": "wrong-pass", "new_password1": "new-pass-123", "new_password2": "new-pass-123"},
            REMOTE_ADDR=ADDRESS)
        assert refused.status_code == 200 and "你的旧密码不正确" in refused.content.decode()
    secret = enrol(Client(), root)
    assert here.post(LOGIN, {"account": "root", "password": person.password}).json()["code"] == 2
    assert here.post(LOGIN, {"otp_token": wrong(totp(secret))}).json()["msg"] == "动态验证码错误！"
    assert list(Lockout.objects.values_list("username", "ip_address", "failures_since_start")) == [
        ("root", ADDRESS, settings.AXES_FAILURE_LIMIT)]
    refused = here.post(LOGIN, {"account": person.new_spelling, "password": person.password}).json()
    assert refused["msg"].startswith("登录失败次数过多")
