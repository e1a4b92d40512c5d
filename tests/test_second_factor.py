"""Two-factor sign-in (TOTP) of the web front and the admin site, its set-up
on the person's own page, the administrators' obligation and remove_2fa."""
import base64
import hmac
import struct
import time

import pytest
from django.core.management import CommandError, call_command
from django.test import Client

from api.models import CorvelToken, SignInEvent

LOGIN = "/api/user_action?action=login"


def totp(secret, at=None):
    """The six-digit code of a base32 secret at time `at` (30-second steps)."""
    key = base64.b32decode(secret)
    digest = hmac.new(key, struct.pack(">Q", int(time.time() if at is None else at) // 30), "sha1").digest()
    offset = digest[-1] & 15
    return "%06d" % ((struct.unpack(">I", digest[offset:offset + 4])[0] & 0x7FFFFFFF) % 1_000_000)


def next_code(secret):
    """A code the server takes after one already used in this step."""
    return totp(secret, time.time() + 30)


def enrol(client, user):
    client.force_login(user)
    page = client.get("/api/account")
    secret = page.context["enrolment"]["secret"]
    assert b"<svg" in page.content and secret.encode() in page.content
    client.post("/api/account", {"action": "enrol", "otp_token": totp(secret)})
    client.logout()
    return secret


@pytest.fixture(autouse=True)
def no_code_throttle(settings):
    # The library's own back-off between wrong codes would hide the lockout's counting.
    settings.OTP_TOTP_THROTTLE_FACTOR = 0


@pytest.fixture
def secret(client, account):
    secret = enrol(client, account)
    SignInEvent.objects.all().delete()  # the set-up's own sign-in
    return secret


def test_enrolment_needs_a_right_first_code(client, account):
    client.force_login(account)
    secret = client.get("/api/account").context["enrolment"]["secret"]
    assert client.get("/api/account").context["enrolment"]["secret"] == secret  # kept until confirmed
    client.post("/api/account", {"action": "enrol", "otp_token": "12345"})
    wrong = "%06d" % ((int(totp(secret)) + 1) % 1_000_000)
    page = client.post("/api/account", {"action": "enrol", "otp_token": wrong}, follow=True)
    assert "动态验证码错误，请重试。" in page.content.decode() and page.context["second_factor"] is None
    page = client.post("/api/account", {"action": "enrol", "otp_token": totp(secret)}, follow=True)
    assert "两步验证已开启。" in page.content.decode() and page.context["second_factor"].confirmed


def test_web_sign_in_asks_for_the_code(client, account, secret):
    first = client.post(LOGIN, {"account": "alice", "password": "secret-pass-1"})
    assert first.json() == {"code": 2, "msg": "请输入六位动态验证码。"}
    assert "_auth_user_id" not in client.session
    assert client.post(LOGIN, {"otp_token": "000000x"}).json() == {"code": 0, "msg": "动态验证码错误！"}
    assert client.get("/api/work").status_code == 302
    done = client.post(LOGIN, {"account": "alice", "password": "secret-pass-1", "otp_token": next_code(secret)})
    assert done.content == b'{"code": 1, "url": "/api/work"}'
    assert client.get("/api/work").status_code == 200
    assert list(SignInEvent.objects.order_by("id").values_list("kind", "result")) == [
        ("web", "wrong_code"), ("web", "success")]


def test_code_without_a_password_step_is_refused(client, account, secret):
    reply = client.post(LOGIN, {"otp_token": totp(secret)}).json()
    assert reply == {"code": 0, "msg": "验证已超时，请重新登录。"}
    assert "_auth_user_id" not in client.session


def test_wrong_codes_count_towards_the_lockout(client, account, secret, settings):
    settings.AXES_FAILURE_LIMIT = 2
    for _ in range(2):
        client.post(LOGIN, {"account": "alice", "password": "secret-pass-1"})
        client.post(LOGIN, {"otp_token": "000000"})
    # locked: the right password is refused, and so is a right code
    assert client.post(LOGIN, {"account": "alice", "password": "secret-pass-1"}).json()["code"] == 0
    assert client.post(LOGIN, {"otp_token": next_code(secret)}).json()["code"] == 0
    assert "_auth_user_id" not in client.session
    assert [r for (r,) in SignInEvent.objects.order_by("id").values_list("result")] == [
        "wrong_code", "locked_out", "locked_out", "locked_out"]


def test_client_sign_in_stays_password_only(api, account, secret):
    assert api.login()


@pytest.fixture
def admin_user(django_user_model):
    return django_user_model.objects.create_superuser("root", password="root-pass-1")


def test_admin_sign_in_in_two_steps(client, admin_user):
    secret = enrol(client, admin_user)
    step = client.post("/admin/login/", {"username": "root", "password": "root-pass-1"})
    assert step.status_code == 200 and step.context["form"].second_step
    assert "请输入六位动态验证码。" in step.content.decode() and 'name="otp_token"' in step.content.decode()
    wrong = client.post("/admin/login/", {"otp_token": "123456"})
    assert "动态验证码错误！" in wrong.content.decode()
    assert client.post("/admin/login/", {"otp_token": next_code(secret)}).status_code == 302
    assert client.get("/admin/").status_code == 200
    # a session signed in without the code (force_login) is not enough
    other = Client()
    other.force_login(admin_user)
    assert other.get("/admin/").status_code == 302


def test_administrators_can_be_required_to_enrol(client, admin_user, settings):
    settings.CORVEL_REQUIRE_2FA_ADMIN = True
    refused = client.post("/admin/login/", {"username": "root", "password": "root-pass-1"})
    assert "管理员须先开启两步验证" in refused.content.decode()
    reply = client.post(LOGIN, {"account": "root", "password": "root-pass-1"})
    assert reply.content == b'{"code": 1, "url": "/api/account"}'
    assert client.get("/api/work")["Location"] == "/api/account"
    assert client.get("/admin/").status_code == 302
    page = client.get("/api/account")
    assert page.context["must_enrol"]
    client.post("/api/account", {"action": "enrol", "otp_token": totp(page.context["enrolment"]["secret"])})
    assert client.get("/admin/").status_code == 200 and client.get("/api/work").status_code == 200


def test_remove_2fa(client, account, secret, capsys):
    call_command("remove_2fa", "alice")
    assert "1" in capsys.readouterr().out
    assert client.post(LOGIN, {"account": "alice", "password": "secret-pass-1"}).json()["code"] == 1
    with pytest.raises(CommandError):
        call_command("remove_2fa", "nobody")
    with pytest.raises(SystemExit):
        call_command("remove_2fa", "--help")
    assert "lost their phone" in " ".join(capsys.readouterr().out.split())


@pytest.fixture
def devices(api, account, django_user_model):
    api.login(rid="dev-1", uuid="u-1")
    api.login(rid="dev-2", uuid="u-2")
    django_user_model.objects.create_user("bob", password="bob-pass-11")
    api.login("bob", "bob-pass-11", rid="dev-3", uuid="u-3")
    api.call("sysinfo", {"id": "dev-1", "uuid": "u-1", "cpu": "c", "hostname": "h", "memory": "m",
                         "os": "o", "version": "v"})
    return {t.rid: t for t in CorvelToken.objects.all()}


def test_account_page_lists_own_devices(client, account, devices):
    client.force_login(account)
    page = client.get("/api/account")
    assert "no-store" in page["Cache-Control"]
    listed = {d["rid"]: d for d in page.context["devices"]}
    assert set(listed) == {"dev-1", "dev-2"}
    assert listed["dev-1"]["last_seen"] is not None and listed["dev-2"]["last_seen"] is None


def test_sign_out_one_then_all_devices(client, account, devices, api):
    client.force_login(account)
    client.post("/api/account", {"action": "sign_out_device", "token": devices["dev-3"].pk})  # bob's
    client.post("/api/account", {"action": "sign_out_device", "token": devices["dev-1"].pk})
    assert set(CorvelToken.objects.values_list("rid", flat=True)) == {"dev-2", "dev-3"}
    assert api.call("ab", method="GET", token=devices["dev-1"].access_token).json() == {"error": "拉取列表错误！"}
    client.post("/api/account", {"action": "sign_out_all"})
    assert list(CorvelToken.objects.values_list("rid", flat=True)) == ["dev-3"]


def test_account_changes_need_the_csrf_token(account, devices):
    strict = Client(enforce_csrf_checks=True)
    strict.force_login(account)
    assert strict.post("/api/account", {"action": "sign_out_all"}).status_code == 403
    assert CorvelToken.objects.count() == 3
    assert Client().get("/api/account")["Location"].startswith(LOGIN)


def test_password_change_signs_the_clients_out(client, account, devices):
    client.force_login(account)
    page = client.get("/accounts/password_change/")
    assert page.status_code == 200 and "no-store" in page["Cache-Control"]
    done = client.post("/accounts/password_change/", {
        "old_password": "secret-pass-1", "new_password1": "another-pass-2", "new_password2": "another-pass-2"})
    assert done["Location"] == "/accounts/password_change/done/"
    account.refresh_from_db()
    assert account.check_password("another-pass-2")
    assert client.get("/api/account").status_code == 200  # this browser stays signed in
    assert list(CorvelToken.objects.values_list("rid", flat=True)) == ["dev-3"]  # bob's
