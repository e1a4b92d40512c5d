"""App passwords: made, shown once, listed and revoked on the account page
(and listed and revoked by the admin); the client's sign-in with one (the
reply of a password sign-in, a token tied to it, the lockout and the sign-in
log); the web and admin sign-ins refuse them."""
import logging

import pytest
from axes.models import AccessAttempt
from django.contrib.auth.hashers import check_password
from django.db import connection
from django.test import Client
from django.test.utils import CaptureQueriesContext

from api.models import AppPassword, CorvelToken, SignInEvent, UserProfile
from tests.support.app_passwords import SECRET, make, secret_of
from tests.support.client import WRONG_PASSWORD, signed_in_reply
from tests.support.pages import admin_login, admin_url, shown_table, signed_in, web_login


@pytest.fixture
def alice(client, account):
    client.force_login(account)
    return client


@pytest.fixture
def app_password(alice):
    """Alice's app password "办公室电脑", as its secret."""
    return secret_of(make(alice, "办公室电脑"))


def sign_in(client_api, password, username="alice", rid="dev-1"):
    return client_api.call("login", {"username": username, "password": password, "id": rid, "uuid": "u"})


def test_made_shown_once_listed_and_revoked(alice, account, caplog):
    caplog.set_level(logging.DEBUG)
    response = make(alice, "  办公室电脑 ")
    secret = secret_of(response)
    assert response.status_code == 200 and secret and "no-store" in response["Cache-Control"]
    record = AppPassword.objects.get()
    assert (record.account, record.name, record.last_used) == (account, "办公室电脑", None)
    assert secret == f"cvl-{record.pk}-" + secret[-32:]
    assert secret[-32:] not in record.secret_hash and check_password(secret[-32:], record.secret_hash)

    page = alice.get("/api/account")
    assert secret_of(page) is None and "从未使用" in page.content.decode()
    assert "<td>办公室电脑</td>" in page.content.decode()
    assert secret not in caplog.text

    response = alice.post("/api/account", {"action": "revoke_app_password", "app_password": str(record.pk)})
    assert (response.status_code, response["Location"]) == (302, "/api/account")
    assert not AppPassword.objects.exists()


@pytest.mark.parametrize("action", ["make_app_password", "revoke_app_password"])
def test_forms_need_the_csrf_token(account, app_password, action):
    strict = Client(enforce_csrf_checks=True)
    strict.force_login(account)
    body = {"action": action, "name": "家里", "app_password": str(AppPassword.objects.get().pk)}
    assert strict.post("/api/account", body).status_code == 403
    assert list(AppPassword.objects.values_list("name", flat=True)) == ["办公室电脑"]


@pytest.mark.parametrize("name, message", [
    ("", "此字段不能为空。"),
    ("   ", "此字段不能为空。"),
    ("x" * 51, "不超过 50 字符"),
    ("a\x07b", "名称含有控制字符。"),
    ("a\x00b", "名称含有控制字符。"),
    ("办公室电脑", "已有同名的应用密码。"),
])
def test_names_refused(alice, app_password, name, message):
    response = make(alice, name)
    assert (response.status_code, response["Location"]) == (302, "/api/account")
    assert message in alice.get("/api/account").content.decode()
    assert AppPassword.objects.count() == 1


def test_the_same_name_on_another_account(alice, app_password, django_user_model, client):
    client.force_login(django_user_model.objects.create_user("bob", password="secret-pass-2"))
    assert secret_of(make(client, "办公室电脑"))
    assert AppPassword.objects.count() == 2


@pytest.mark.parametrize("given", ["bob's", "", "abc", "١", "99999999999999999999999"])
def test_revoking_another_accounts_or_no_id_refused(alice, django_user_model, client, given):
    bob = django_user_model.objects.create_user("bob", password="secret-pass-2")
    bobs = AppPassword.objects.create(account=bob, name="家里", secret_hash="!")
    given = str(bobs.pk) if given == "bob's" else given
    response = alice.post("/api/account", {"action": "revoke_app_password", "app_password": given})
    assert response.status_code == 404
    assert AppPassword.objects.get() == bobs


def test_client_signs_in_with_an_app_password_as_with_the_password(client_api, account, app_password):
    by_password = sign_in(client_api, "secret-pass-1", rid="dev-1")
    by_app_password = sign_in(client_api, app_password, rid="dev-2")
    token = by_app_password.json()["access_token"]
    assert by_app_password.content == signed_in_reply(token)
    assert by_password.content == signed_in_reply(by_password.json()["access_token"])
    assert by_password["Content-Type"] == by_app_password["Content-Type"]
    assert token != by_password.json()["access_token"]

    record = AppPassword.objects.get()
    assert record.last_used is not None
    assert CorvelToken.objects.get(access_token=token).app_password == record
    assert list(SignInEvent.objects.filter(kind="client").order_by("id").values_list("result", "source")) == [
        ("success", "local"), ("success", "app_password")]
    page = client_api.client.get("/api/account").content.decode()
    assert "从未使用" not in page
    assert "<td>帐号密码</td>" in page and "<td>应用密码“办公室电脑”</td>" in page


def test_a_device_token_belongs_to_the_credentials_that_signed_it_in(client_api, account, app_password):
    first = sign_in(client_api, app_password).json()["access_token"]
    assert sign_in(client_api, app_password).json()["access_token"] == first
    by_password = sign_in(client_api, "secret-pass-1").json()["access_token"]
    assert list(CorvelToken.objects.values_list("access_token", "app_password")) == [(by_password, None)]


def test_revoking_deletes_exactly_the_tokens_issued_with_it(alice, client_api, account, django_user_model):
    office, home = secret_of(make(alice, "办公室电脑")), secret_of(make(alice, "家里"))
    django_user_model.objects.create_user("bob", password="secret-pass-2")
    for password, username, rid in [("secret-pass-1", "alice", "dev-1"), (office, "alice", "dev-2"),
                                    (office, "alice", "dev-3"), (home, "alice", "dev-4"),
                                    ("secret-pass-2", "bob", "dev-5")]:
        assert "access_token" in sign_in(client_api, password, username=username, rid=rid).json()
    office_id = SECRET.match(office).group(1)
    alice.post("/api/account", {"action": "revoke_app_password", "app_password": office_id})
    assert sorted(CorvelToken.objects.values_list("rid", flat=True)) == ["dev-1", "dev-4", "dev-5"]


@pytest.mark.parametrize("refusal", ["wrong secret", "another's", "revoked", "inactive", "other name"])
def test_refused_app_passwords(client_api, account, app_password, django_user_model, refusal):
    password, username, source = app_password, "alice", "app_password"
    record = AppPassword.objects.get()
    if refusal == "wrong secret":
        password = app_password[:-1] + ("0" if app_password[-1] != "0" else "1")
    elif refusal == "another's":
        django_user_model.objects.create_user("bob", password="secret-pass-2")
        username, source = "bob", "local"
    elif refusal == "revoked":
        record.delete()
        source = "local"
    elif refusal == "inactive":
        UserProfile.objects.filter(pk=account.pk).update(is_active=False)
    else:
        username, source = "Alice", "local"
    response = sign_in(client_api, password, username=username)
    assert response.content == WRONG_PASSWORD
    assert not CorvelToken.objects.exists()
    assert list(SignInEvent.objects.filter(kind="client").values_list("username", "result", "source")) == [
        (username, "wrong_credentials", source)]
    assert AccessAttempt.objects.get().failures_since_start == 1


def test_wrong_app_passwords_lock_the_pair(client_api, account, app_password):
    wrong = app_password[:-4] + "zzzz"
    for _ in range(5):
        assert sign_in(client_api, wrong).content == WRONG_PASSWORD
    assert sign_in(client_api, app_password).content == WRONG_PASSWORD
    assert SignInEvent.objects.order_by("-id").values_list("result", flat=True)[0] == "locked_out"
    assert AppPassword.objects.get().last_used is None


@pytest.mark.parametrize("sign_in_on", [web_login, admin_login])
def test_web_and_admin_sign_ins_refuse_app_passwords(alice, client, sign_in_on):
    UserProfile.objects.filter(username="alice").update(is_admin=True)
    secret = secret_of(make(alice, "办公室电脑"))
    client.logout()
    sign_in_on(client, secret)
    assert "_auth_user_id" not in client.session
    assert list(SignInEvent.objects.filter(result="wrong_credentials").values_list("kind", "source")) == [
        (sign_in_on.__name__.split("_")[0], "local")]


def test_a_password_sign_in_does_not_read_app_passwords(client_api, account, app_password):
    with CaptureQueriesContext(connection) as queries:
        assert "access_token" in sign_in(client_api, "secret-pass-1").json()
    assert not [q for q in queries.captured_queries if "apppassword" in q["sql"]]


def test_password_change_keeps_app_passwords(alice, client_api, account, app_password):
    sign_in(client_api, app_password)
    response = alice.post("/accounts/password_change/", {
        "old_password": "secret-pass-1", "new_password1": "secret-pass-9", "new_password2": "secret-pass-9"})
    assert response.status_code == 302
    assert not CorvelToken.objects.exists()
    assert "access_token" in sign_in(client_api, app_password).json()


def test_the_admin_lists_and_revokes_but_never_makes_or_shows_a_hash(staff, client_api, account):
    other = signed_in(account)
    secret = secret_of(make(other, "办公室电脑"))
    sign_in(client_api, secret)
    record = AppPassword.objects.get()
    listing = staff.get(admin_url(AppPassword))
    assert [row[:2] for row in shown_table(listing).rows] == [["办公室电脑", "alice"]]
    for path in (admin_url(AppPassword), admin_url(AppPassword, "change", record.pk)):
        page = staff.get(path)
        assert page.status_code == 200 and record.secret_hash not in page.content.decode()
    assert staff.get(admin_url(AppPassword, "add")).status_code == 403
    response = staff.post(f"/admin/api/apppassword/{record.pk}/delete/", {"post": "yes"})
    assert response.status_code == 302
    assert not AppPassword.objects.exists() and not CorvelToken.objects.exists()
