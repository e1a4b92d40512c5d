"""Two-factor sign-in (TOTP) of the web front and the admin site, its set-up
on the person's own page, the administrators' obligation and remove_2fa."""
import base64

import pytest
from django.core.management import CommandError, call_command
from django.test import Client

from api.models import CorvelToken, SignInEvent, UserProfile
from tests.support.second_factor import confirm, enrol, next_code, offered, totp, wrong

LOGIN = "/api/user_action?action=login"


@pytest.fixture
def secret(client, account):
    secret = enrol(client, account)
    SignInEvent.objects.all().delete()  # the set-up's own sign-in
    return secret


def test_enrolment_needs_a_right_first_code(client, account):
    client.force_login(account)
    enrolment, secret = offered(client)
    assert offered(client)[1] != secret  # a fresh secret each time the page offers one
    confirm(client, enrolment, "12345")
    page = confirm(client, enrolment, wrong(totp(secret)))
    assert "动态验证码错误，请重试。" in page.content.decode() and page.context["second_factor"] is None
    page = confirm(client, enrolment, totp(secret))
    assert "两步验证已开启。" in page.content.decode() and page.context["second_factor"].confirmed
    assert page.context["second_factor"].key == base64.b32decode(secret).hex()


def test_enrolment_secret_belongs_to_the_session_that_shows_it(account):
    from django_otp.plugins.otp_totp.models import TOTPDevice

    owner, other = Client(), Client()
    owner.force_login(account)
    other.force_login(account)
    enrolment, secret = offered(owner)
    others_enrolment, others_secret = offered(other)
    assert others_secret != secret and not TOTPDevice.objects.exists()  # nothing stored before the first code
    page = confirm(other, enrolment, totp(secret))  # the owner's offer, from another session
    assert "动态验证码错误，请重试。" in page.content.decode() and page.context["second_factor"] is None
    # an offer is kept for ten minutes
    session = owner.session
    session["corvel_enrolments"][enrolment]["at"] -= 601
    session.save()
    assert confirm(owner, enrolment, totp(secret)).context["second_factor"] is None
    TOTPDevice.objects.create(user=account, name="default", confirmed=False)  # an offer stored by an older server
    enrolment, secret = offered(owner)
    assert confirm(owner, enrolment, totp(secret)).context["second_factor"]
    assert list(TOTPDevice.objects.values_list("key", "confirmed")) == [(base64.b32decode(secret).hex(), True)]


@pytest.mark.parametrize("change", ["enrol", "remove_2fa"])
def test_turning_the_factor_on_or_off_ends_the_other_sessions(account, change):
    other = Client()
    if change == "enrol":
        reply = other.post(LOGIN, {"account": "alice", "password": "secret-pass-1"})
    else:
        secret = enrol(Client(), account)
        other.post(LOGIN, {"account": "alice", "password": "secret-pass-1"})
        reply = other.post(LOGIN, {"otp_token": next_code(secret)})
    assert reply.json()["code"] == 1 and other.get("/api/work").status_code == 200
    if change == "enrol":
        owner = Client()
        enrol(owner, account, sign_out=False)
        for page in ("/api/work", "/api/account", "/accounts/password_change/"):
            assert owner.get(page).status_code == 200  # the enrolling session stays, verified
    else:
        call_command("remove_2fa", "alice")
    assert other.get("/api/work")["Location"].startswith(LOGIN)
    assert "_auth_user_id" not in other.session


@pytest.fixture
def admin_user(django_user_model):
    return django_user_model.objects.create_superuser("root", password="root-pass-1")


@pytest.mark.parametrize("page", ["/api/work", "/api/account", "/accounts/password_change/",
                                  "/accounts/password_change/done/", "/admin/"])
def test_signed_in_pages_need_a_verified_session(client, admin_user, page):
    secret = enrol(client, admin_user)
    unverified = Client()
    unverified.force_login(admin_user)  # signed in without the code
    assert unverified.get(page).status_code == 302
    client.post(LOGIN, {"account": "root", "password": "root-pass-1"})
    assert client.post(LOGIN, {"otp_token": next_code(secret)}).json()["code"] == 1
    assert client.get(page).status_code == 200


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


def test_second_factor_steps_expire_by_the_framework_clock(client, account, secret, monkeypatch):
    """The password step waits five minutes for its code, an enrolment offer
    ten, both as django.utils.timezone.now counts them."""
    import datetime

    from django.utils import timezone

    real_now = timezone.now
    assert client.post(LOGIN, {"account": "alice", "password": "secret-pass-1"}).json()["code"] == 2
    monkeypatch.setattr(timezone, "now", lambda: real_now() + datetime.timedelta(seconds=301))
    assert client.post(LOGIN, {"otp_token": next_code(secret)}).json() == {"code": 0, "msg": "验证已超时，请重新登录。"}

    other = Client()
    other.force_login(UserProfile.objects.create_user("bob", "bob-pass-1"))
    enrolment, bobs_secret = offered(other)
    monkeypatch.setattr(timezone, "now", lambda: real_now() + datetime.timedelta(seconds=301 + 601))
    assert confirm(other, enrolment, totp(bobs_secret)).context["second_factor"] is None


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


def test_client_sign_in_stays_password_only(client_api, account, secret):
    assert client_api.login()


OWNER, STRANGER = "10.0.0.1", "10.0.0.2"


def failures_of(address):
    from axes.models import AccessAttempt

    return sum(AccessAttempt.objects.filter(ip_address=address).values_list("failures_since_start", flat=True))


def test_a_stranger_cannot_keep_the_owner_out(client, account, secret):
    stranger = Client(REMOTE_ADDR=STRANGER)
    stranger.post(LOGIN, {"account": "alice", "password": "secret-pass-1"})
    for _ in range(4):
        assert stranger.post(LOGIN, {"otp_token": wrong(totp(secret))}).json()["msg"] == "动态验证码错误！"
    client.post(LOGIN, {"account": "alice", "password": "secret-pass-1"}, REMOTE_ADDR=OWNER)
    assert client.post(LOGIN, {"otp_token": next_code(secret)}, REMOTE_ADDR=OWNER).json()["code"] == 1
    assert list(SignInEvent.objects.order_by("id").values_list("address", "result")) == [
        *[(STRANGER, "wrong_code")] * 4, (OWNER, "success")]
    assert failures_of(OWNER) == 0


def test_a_throttled_code_is_said_to_be_throttled(client, account, secret, admin_user, settings):
    # An operator who turns django-otp's own throttle on: a wrong code holds
    # the factor back for a long while.
    settings.OTP_TOTP_THROTTLE_FACTOR = 10_000
    stranger = Client(REMOTE_ADDR=STRANGER)
    stranger.post(LOGIN, {"account": "alice", "password": "secret-pass-1"})
    stranger.post(LOGIN, {"otp_token": wrong(totp(secret))})
    client.post(LOGIN, {"account": "alice", "password": "secret-pass-1"}, REMOTE_ADDR=OWNER)
    reply = client.post(LOGIN, {"otp_token": next_code(secret)}, REMOTE_ADDR=OWNER)
    assert reply.json() == {"code": 0, "msg": "动态验证码尝试过于频繁，请稍后再试。"}
    admin_secret = enrol(Client(), admin_user)
    admin = Client(REMOTE_ADDR=STRANGER)
    admin.post("/admin/login/", {"username": "root", "password": "root-pass-1"})
    admin.post("/admin/login/", {"otp_token": wrong(totp(admin_secret))})
    refused = admin.post("/admin/login/", {"otp_token": next_code(admin_secret)})
    assert "动态验证码尝试过于频繁，请稍后再试。" in refused.content.decode()
    assert list(SignInEvent.objects.filter(result__in=["wrong_code", "throttled"]).order_by("id").values_list(
        "kind", "address", "result")) == [
        ("web", STRANGER, "wrong_code"), ("web", OWNER, "throttled"),
        ("admin", STRANGER, "wrong_code"), ("admin", STRANGER, "throttled")]
    assert failures_of(OWNER) == 0 and failures_of(STRANGER) == 2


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


ENROLMENT = "/api/account#second-factor"


def test_administrators_can_be_required_to_enrol(client, admin_user, settings):
    settings.CORVEL_REQUIRE_2FA_ADMIN = True
    # Signed in on the admin site, the administrator is led to the enrolment.
    led = client.post("/admin/login/", {"username": "root", "password": "root-pass-1"}, follow=True)
    assert led.redirect_chain[-1][0] == ENROLMENT
    assert "本服务器要求管理员开启两步验证：开启后即可使用管理后台。" in led.content.decode()
    client.logout()
    reply = client.post(LOGIN, {"account": "root", "password": "root-pass-1"})
    assert reply.content == b'{"code": 1, "url": "/api/account"}'
    assert client.get("/api/work")["Location"] == "/api/account"
    assert client.get("/admin/", follow=True).redirect_chain[-1][0] == ENROLMENT
    page = client.get("/api/account")
    assert page.context["must_enrol"]
    confirm(client, page.context["enrolment"]["id"], totp(page.context["enrolment"]["secret"]))
    assert client.get("/admin/").status_code == 200 and client.get("/api/work").status_code == 200


SIGNED_IN, USED = "signed in", "此验证码已使用过。"


def web_code(client, code):
    """The web sign-in of root with `code` as the second step: SIGNED_IN or the refusal."""
    client.post(LOGIN, {"account": "root", "password": "root-pass-1"})
    reply = client.post(LOGIN, {"otp_token": code}).json()
    return SIGNED_IN if reply["code"] == 1 else reply["msg"]


def admin_code(client, code):
    """The admin sign-in of root with `code` as the second step."""
    client.post("/admin/login/", {"username": "root", "password": "root-pass-1"})
    page = client.post("/admin/login/", {"otp_token": code})
    return SIGNED_IN if page.status_code == 302 else page.context["form"].non_field_errors()[0]


@pytest.fixture
def enrolled(client, admin_user):
    """root with a second factor: (its secret, the ten recovery codes shown at enrolment)."""
    client.force_login(admin_user)
    enrolment, secret = offered(client)
    page = confirm(client, enrolment, totp(secret))
    codes = page.context["new_recovery_codes"]
    assert len(set(codes)) == 10 and all(code in page.content.decode() for code in codes)
    again = client.get("/api/account").content.decode()
    assert codes[0] not in again and "还剩 10 个未使用的恢复码。" in again  # shown once
    client.logout()
    return secret, codes


@pytest.mark.parametrize("sign_in", [web_code, admin_code], ids=["web", "admin"])
def test_each_code_signs_in_once(enrolled, sign_in):
    secret, codes = enrolled
    assert sign_in(Client(), f" {codes[0].upper()[:4]}-{codes[0][4:]} ") == SIGNED_IN  # as a person may type it
    assert sign_in(Client(), codes[0]) == USED
    code = next_code(secret)
    assert sign_in(Client(), code) == SIGNED_IN
    assert sign_in(Client(), code) == USED
    assert sign_in(Client(), wrong(code)) == "动态验证码错误！"
    assert sign_in(Client(), codes[0][::-1]) == "动态验证码错误！"
    assert sign_in(Client(), codes[1]) == SIGNED_IN


def test_new_recovery_codes_replace_the_old(client, account, enrolled):
    secret, codes = enrolled
    assert web_code(client, codes[0]) == SIGNED_IN
    assert "还剩 9 个未使用的恢复码。" in client.get("/api/account").content.decode()
    page = client.post("/api/account", {"action": "new_recovery_codes"})
    new = page.context["new_recovery_codes"]
    assert len(set(new) - set(codes)) == 10 and "已生成新的恢复码，原有的恢复码已失效。" in page.content.decode()
    for refused in (codes[1], "ab\x00cdefg"):
        assert web_code(Client(), refused) == "动态验证码错误！"
    assert web_code(Client(), new[0]) == SIGNED_IN
    without = Client()
    without.force_login(account)
    assert without.post("/api/account", {"action": "new_recovery_codes"}).status_code == 400


def test_the_admin_shows_and_removes_a_second_factor(account, secret, staff):
    from django.contrib.admin.models import CHANGE, LogEntry
    from django_otp.plugins.otp_static.models import StaticDevice
    from django_otp.plugins.otp_totp.models import TOTPDevice

    from tests.support.pages import admin_url

    change_page = admin_url(UserProfile, "change", account.pk)
    assert '<div class="readonly">已开启（动态验证码），剩余 10 个恢复码</div>' in staff.get(change_page).content.decode()
    other = Client()
    other.post(LOGIN, {"account": "alice", "password": "secret-pass-1"})
    assert other.post(LOGIN, {"otp_token": next_code(secret)}).json()["code"] == 1
    done = staff.post(admin_url(UserProfile), {"action": "remove_second_factors",
                                               "_selected_action": [account.pk, staff.user.pk]}, follow=True)
    assert "已移除 1 个帐号的两步验证。" in done.content.decode()
    assert '<div class="readonly">未开启</div>' in staff.get(change_page).content.decode()
    assert not TOTPDevice.objects.exists() and not StaticDevice.objects.exists()
    entry = LogEntry.objects.get()
    assert (entry.user, entry.action_flag, entry.object_repr, entry.change_message) == (
        staff.user, CHANGE, "alice", "已移除两步验证。")
    assert other.get("/api/work").status_code == 302  # its session ended with the factor
    assert Client().post(LOGIN, {"account": "alice", "password": "secret-pass-1"}).json()["code"] == 1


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
def devices(client_api, account, django_user_model):
    client_api.login(rid="dev-1", uuid="u-1")
    client_api.login(rid="dev-2", uuid="u-2")
    django_user_model.objects.create_user("bob", password="bob-pass-11")
    client_api.login("bob", "bob-pass-11", rid="dev-3", uuid="u-3")
    client_api.call("sysinfo", {"id": "dev-1", "uuid": "u-1", "cpu": "c", "hostname": "h", "memory": "m",
                         "os": "o", "version": "v"})
    return {t.rid: t for t in CorvelToken.objects.all()}


def test_account_page_lists_own_devices(client, account, devices):
    client.force_login(account)
    page = client.get("/api/account")
    assert "no-store" in page["Cache-Control"]
    listed = {d["rid"]: d for d in page.context["devices"]}
    assert set(listed) == {"dev-1", "dev-2"}
    assert listed["dev-1"]["last_seen"] is not None and listed["dev-2"]["last_seen"] is None


def test_sign_out_one_then_all_devices(client, account, devices, client_api):
    client.force_login(account)
    client.post("/api/account", {"action": "sign_out_device", "token": devices["dev-3"].pk})  # bob's
    client.post("/api/account", {"action": "sign_out_device", "token": devices["dev-1"].pk})
    assert set(CorvelToken.objects.values_list("rid", flat=True)) == {"dev-2", "dev-3"}
    assert client_api.call("ab", method="GET", token=devices["dev-1"].access_token).json() == {"error": "拉取列表错误！"}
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


def password_step(server, username, password):
    """The password step of a browser's web sign-in on the gunicorn `server`,
    for an account with a second factor: the headers its code step sends
    (its session, its CSRF cookie and token)."""
    from urllib.parse import urlencode

    csrf = server.request("GET", LOGIN).cookies["csrftoken"]
    headers = {"Content-Type": "application/x-www-form-urlencoded", "Cookie": f"csrftoken={csrf}",
               "X-CSRFToken": csrf}
    reply = server.request("POST", LOGIN, urlencode({"account": username, "password": password}), headers)
    assert reply.json()["code"] == 2, reply
    return {**headers, "Cookie": f"csrftoken={csrf}; sessionid={reply.cookies['sessionid']}"}


def codes_at_once(server, code, browsers=4):
    """`code` sent at the same moment as the code step of `browsers`
    browsers that each gave alice's password: the replies' messages
    (SIGNED_IN for a sign-in), sorted."""
    from harness import web

    steps = [password_step(server, "alice", "secret-pass-1") for _ in range(browsers)]
    body = f"otp_token={code}".encode()
    replies = web.at_once(server.address, [(LOGIN, body, headers) for headers in steps])
    assert [reply.status for reply in replies] == [200] * browsers, replies
    return sorted(SIGNED_IN if reply.json()["code"] == 1 else reply.json()["msg"] for reply in replies)


@pytest.mark.parametrize("kind", ["app", "recovery"])
def test_a_code_sent_at_once_by_several_browsers_signs_in_once(gunicorn, account, kind):
    from django_otp.plugins.otp_static.models import StaticDevice
    from django_otp.plugins.otp_totp.models import TOTPDevice

    from api import accounts

    # The refused copies count as wrong codes: more than the lockout's five.
    server = gunicorn(workers=4, env={"CORVEL_LOGIN_FAILURE_LIMIT": "100"})
    codes = accounts.make_recovery_codes(account)
    # The race is one of timing: a few rounds, each with a code not used yet.
    for round in range(3):
        TOTPDevice.objects.filter(user=account).delete()
        factor = TOTPDevice.objects.create(user=account, name="default", confirmed=True)
        code = totp(base64.b32encode(bytes.fromhex(factor.key)).decode()) if kind == "app" else codes[round]
        assert codes_at_once(server, code) == [SIGNED_IN, USED, USED, USED], f"round {round}"
    # The codes left still sign in, each once.
    assert codes_at_once(server, codes[3], browsers=1) == [SIGNED_IN]
    assert StaticDevice.objects.filter(user=account).count() == 2


@pytest.fixture
def before_the_repair(transactional_db):
    """The database with api's migrations up to the one before the repair of
    recovery devices (the migration named one_use_codes): a function that
    upgrades it, applying every migration (as `manage.py migrate` does)."""
    from django.db import connection
    from django.db.migrations.executor import MigrationExecutor

    graph = MigrationExecutor(connection).loader.graph
    repair = next(key for key in graph.nodes if key[0] == "api" and key[1].endswith("_one_use_codes"))
    (before,) = [key for key in graph.node_map[repair].parents if key[0] == "api"]
    MigrationExecutor(connection).migrate([before])

    def upgrade():
        executor = MigrationExecutor(connection)
        executor.migrate(executor.loader.graph.leaf_nodes())

    yield upgrade
    upgrade()


def test_upgrade_merges_the_recovery_devices_that_spent_codes_at_once_made(before_the_repair, admin_user,
                                                                            django_user_model):
    """As an older server left an account whose codes were spent at the same
    moment: several devices of spent codes, on which the next recovery code
    failed. The upgrade leaves one device of each name per account and
    every code as it was: unused ones sign in, spent ones are refused as
    spent."""
    from django_otp.plugins.otp_static.models import StaticDevice, StaticToken
    from django_otp.plugins.otp_totp.models import TOTPDevice

    def device(user, name, *tokens):
        made = StaticDevice.objects.create(user=user, name=name, confirmed=name == "recovery")
        StaticToken.objects.bulk_create(StaticToken(device=made, token=token) for token in tokens)

    TOTPDevice.objects.create(user=admin_user, name="default", confirmed=True)
    device(admin_user, "recovery", "unusedcodex", "unusedcodey")
    for spent in ("spentcodea", "spentcodeb", "spentcodec"):
        device(admin_user, "recovery-used", spent)
    # Two new sets of codes made at once, and an account whose codes no sign-in spent.
    bob, carol = (django_user_model.objects.create_user(name, password="pass-word-1") for name in ("bob", "carol"))
    device(bob, "recovery", "bobscodeone")
    device(bob, "recovery", "bobscodetwo")
    device(carol, "recovery", "carolscode")
    before_the_repair()
    devices = StaticDevice.objects.order_by("user__username", "name")
    assert list(devices.values_list("user__username", "name", "confirmed")) == [
        ("bob", "recovery", True), ("bob", "recovery-used", False), ("carol", "recovery", True),
        ("carol", "recovery-used", False), ("root", "recovery", True), ("root", "recovery-used", False)]
    assert {(t.device.user.username, t.device.name, t.token) for t in StaticToken.objects.all()} == {
        ("root", "recovery", "unusedcodex"), ("root", "recovery", "unusedcodey"),
        *{("root", "recovery-used", spent) for spent in ("spentcodea", "spentcodeb", "spentcodec")},
        ("bob", "recovery", "bobscodeone"), ("bob", "recovery", "bobscodetwo"), ("carol", "recovery", "carolscode")}
    assert web_code(Client(), "spentcodeb") == USED
    assert web_code(Client(), "unusedcodex") == SIGNED_IN
    assert web_code(Client(), "unusedcodex") == USED
    assert StaticDevice.objects.filter(user=admin_user).count() == 2


WRONG, HELD = "动态验证码错误！", "动态验证码尝试过于频繁，请稍后再试。"


def test_wrong_codes_from_many_addresses_at_once_are_limited_per_account(gunicorn, account):
    """A stranger holding the password sends 50 wrong codes from 10
    addresses at the same moment, all in the session of one password step:
    the account's ten tries for strangers are checked, the rest held back.
    The owner, at an address they signed in from before, is not held, and
    their sign-in ends the count."""
    from urllib.parse import urlencode

    from django_otp.plugins.otp_totp.models import TOTPDevice

    from harness import web

    # Only the account's limit is looked at: not the lockout per address.
    server = gunicorn(workers=4, env={"CORVEL_LOGIN_FAILURE_LIMIT": "100"})
    factor = TOTPDevice.objects.create(user=account, name="default", confirmed=True)
    secret = base64.b32encode(bytes.fromhex(factor.key)).decode()

    def code_step(headers, code, address):
        reply = server.request("POST", LOGIN, urlencode({"otp_token": code}), headers, source_address=address)
        return SIGNED_IN if reply.json()["code"] == 1 else reply.json()["msg"]

    owner = password_step(server, "alice", "secret-pass-1")
    assert code_step(owner, totp(secret), "127.0.0.1") == SIGNED_IN
    stranger = password_step(server, "alice", "secret-pass-1")
    body = f"otp_token={wrong(totp(secret))}".encode()
    addresses = [f"127.0.0.{2 + i % 10}" for i in range(50)]
    replies = web.at_once(server.address, [(LOGIN, body, stranger, address) for address in addresses])
    assert sorted(reply.json()["msg"] for reply in replies) == sorted([WRONG] * 10 + [HELD] * 40)
    assert code_step(stranger, next_code(secret), "127.0.0.2") == HELD  # a right code as well
    owner = password_step(server, "alice", "secret-pass-1")
    assert code_step(owner, wrong(next_code(secret)), "127.0.0.1") == WRONG
    assert code_step(owner, next_code(secret), "127.0.0.1") == SIGNED_IN
    assert code_step(stranger, wrong(next_code(secret)), "127.0.0.2") == WRONG
    assert SignInEvent.objects.filter(result="throttled").count() == 41


def code_from(client, code, address):
    """The code step of `client`'s pending sign-in, sent from `address`."""
    reply = client.post(LOGIN, {"otp_token": code}, REMOTE_ADDR=address).json()
    return SIGNED_IN if reply["code"] == 1 else reply["msg"]


def strangers_codes(code, count):
    """`count` codes of a stranger holding alice's password, each from an
    address of its own: the replies."""
    stranger = Client()
    assert stranger.post(LOGIN, {"account": "alice", "password": "secret-pass-1"}).json()["code"] == 2
    return [code_from(stranger, code, f"10.0.1.{i}") for i in range(count)]


@pytest.fixture
def known_owner(client, account, secret, settings, clock, client_api):
    """alice, who signed in with her code from OWNER, and only with the
    client's password-only sign-in from 10.0.1.0; two tries for strangers a
    round, the lockout per address out of the way."""
    settings.CORVEL_2FA_FAILURE_LIMIT = 2
    settings.AXES_FAILURE_LIMIT = 100
    client.post(LOGIN, {"account": "alice", "password": "secret-pass-1"}, REMOTE_ADDR=OWNER)
    assert code_from(client, next_code(secret), OWNER) == SIGNED_IN
    client_api.login(REMOTE_ADDR="10.0.1.0")
    return secret


def test_strangers_tries_come_in_rounds_held_ever_longer(known_owner, clock):
    import datetime

    from api.models import CodeFailures

    secret = known_owner
    assert strangers_codes(wrong(totp(secret)), 3) == [WRONG, WRONG, HELD]
    assert strangers_codes(next_code(secret), 1) == [HELD]
    owner = Client(REMOTE_ADDR=OWNER)
    owner.post(LOGIN, {"account": "alice", "password": "secret-pass-1"})
    assert [code_from(owner, wrong(totp(secret)), OWNER) for _ in range(3)] == [WRONG] * 3
    # The first round holds for the lockout's 15 minutes, the second for 30.
    clock.now += datetime.timedelta(minutes=15)
    assert strangers_codes(wrong(totp(secret)), 3) == [WRONG, WRONG, HELD]
    clock.now += datetime.timedelta(minutes=29)
    assert strangers_codes(wrong(totp(secret)), 1) == [HELD]
    clock.now += datetime.timedelta(minutes=1)
    assert strangers_codes(wrong(totp(secret)), 1) == [WRONG]
    # A code that signs in, from anywhere, ends the count.
    from api.accounts import make_recovery_codes

    recovery_code = make_recovery_codes(UserProfile.objects.get(username="alice"))[0]
    elsewhere = Client()
    elsewhere.post(LOGIN, {"account": "alice", "password": "secret-pass-1"})
    assert code_from(elsewhere, recovery_code, "10.0.2.1") == SIGNED_IN
    assert strangers_codes(wrong(totp(secret)), 3) == [WRONG, WRONG, HELD]
    # And so does the removal of the factor (a new one starts afresh).
    call_command("remove_2fa", "alice")
    assert not CodeFailures.objects.exists()


@pytest.mark.parametrize("rounds, held_minutes", [(1, 15), (2, 30), (4, 120), (7, 960), (8, 24 * 60), (40, 24 * 60)])
def test_a_round_holds_the_lockout_time_doubled_each_round_up_to_a_day(known_owner, clock, rounds, held_minutes):
    import datetime

    from api.models import CodeFailures

    account = UserProfile.objects.get(username="alice")
    CodeFailures.objects.update_or_create(account=account, defaults={"failures": 2 * rounds, "rounds": rounds,
                                                                      "last_try": clock.now})
    clock.now += datetime.timedelta(minutes=held_minutes) - datetime.timedelta(seconds=1)
    assert strangers_codes(wrong(totp(known_owner)), 1) == [HELD]
    clock.now += datetime.timedelta(seconds=1)
    assert strangers_codes(wrong(totp(known_owner)), 3) == [WRONG, WRONG, HELD]


def test_an_enrolment_sent_at_once_from_several_tabs_turns_one_factor_on(gunicorn, account):
    """A confirmation sent several times at once (the form sent again, a
    page open in tabs): one factor and one set of ten recovery codes."""
    import re

    from django_otp.plugins.otp_static.models import StaticDevice, StaticToken
    from django_otp.plugins.otp_totp.models import TOTPDevice

    from api import accounts
    from harness import web

    server = gunicorn(workers=4)
    # The race is one of timing: a few rounds, each from a fresh sign-in.
    for round in range(3):
        accounts.remove_factors_of(account)
        cookies = web.web_sign_in(server, "alice", "secret-pass-1").cookies
        headers = {"Cookie": f"csrftoken={cookies['csrftoken']}; sessionid={cookies['sessionid']}",
                   "Content-Type": "application/x-www-form-urlencoded"}
        page = server.request("GET", "/api/account", headers=headers).body.decode()
        enrolment = re.search(r'name="enrolment" value="(\w+)"', page)[1]
        secret = re.search(r'id="enrol-secret">([A-Z2-7]+)<', page)[1]
        body = (f"action=enrol&enrolment={enrolment}&otp_token={totp(secret)}"
                f"&csrfmiddlewaretoken={cookies['csrftoken']}").encode()
        replies = web.at_once(server.address, [("/api/account", body, headers)] * 4)
        assert all(reply.status in (200, 302) for reply in replies), replies
        assert TOTPDevice.objects.filter(user=account).count() == 1, f"round {round}"
        assert list(StaticDevice.objects.filter(user=account).order_by("name").values_list("name", flat=True)) == [
            "recovery", "recovery-used"], f"round {round}"
        assert StaticToken.objects.filter(device__user=account).count() == 10
