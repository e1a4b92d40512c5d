"""How long a client's access token serves: it ends with its account's
access (a new password, deactivation, the admin's sign-out action)."""
import getpass

import pytest
from django.core.management import call_command

from api.models import CorvelToken, UserProfile
from tests.support.pages import admin_url

NO_TOKEN = b'{"error": "\\u62c9\\u53d6\\u5217\\u8868\\u9519\\u8bef\\uff01"}'


@pytest.fixture
def sessions(client_api, account):
    """alice signed in from two devices, bob from one; the tokens by name."""
    UserProfile.objects.create_user("bob", password="bob-pass-123")
    return {"alice-1": client_api.login(rid="dev-1", uuid="u-1"),
            "alice-2": client_api.login(rid="dev-2", uuid="u-2"),
            "bob": client_api.login("bob", "bob-pass-123", rid="dev-3", uuid="u-3")}


def serves(client_api, token):
    return client_api.call("ab", method="GET", token=token).content != NO_TOKEN


def change_form(account, **changes):
    data = {"username": account.username, "is_active": "on", "_save": "1"}
    data.update(changes)
    return {key: value for key, value in data.items() if value is not None}


def deactivate_in_admin(staff, alice, monkeypatch):
    response = staff.post(admin_url(UserProfile, "change", alice.pk), change_form(alice, is_active=None))
    assert response.status_code == 302


def new_password_in_admin(staff, alice, monkeypatch):
    response = staff.post(admin_url(UserProfile, "password", alice.pk),
                          {"password1": "changed-pass-2", "password2": "changed-pass-2"})
    assert response.status_code == 302


def changepassword_command(staff, alice, monkeypatch):
    monkeypatch.setattr(getpass, "getpass", lambda prompt="": "changed-pass-2")
    call_command("changepassword", "alice", stdout=open("/dev/null", "w"))


def set_password_and_save(staff, alice, monkeypatch):
    alice.set_password("changed-pass-2")
    alice.save()


def deactivate_and_save(staff, alice, monkeypatch):
    alice.is_active = False
    alice.save()


def sign_out_action(staff, alice, monkeypatch):
    response = staff.post(admin_url(UserProfile), {"action": "sign_out_clients", "_selected_action": [alice.pk],
                                                   "post": "yes"}, follow=True)
    assert "已注销2个客户端。" in response.content.decode()


@pytest.mark.parametrize("end_access", [deactivate_in_admin, new_password_in_admin, changepassword_command,
                                        set_password_and_save, deactivate_and_save, sign_out_action])
def test_ending_access_deletes_every_token_of_the_account(client_api, staff, sessions, monkeypatch, end_access):
    alice = UserProfile.objects.get(username="alice")
    end_access(staff, alice, monkeypatch)
    assert not serves(client_api, sessions["alice-1"]) and not serves(client_api, sessions["alice-2"])
    assert list(CorvelToken.objects.values_list("access_token", flat=True)) == [sessions["bob"]]
    assert serves(client_api, sessions["bob"])


@pytest.mark.parametrize("keep_access", [
    lambda staff, alice: staff.post(admin_url(UserProfile, "change", alice.pk), change_form(alice, is_admin="on")),
    lambda staff, alice: alice.check_password("secret-pass-1") and alice.save(),
    lambda staff, alice: staff.post("/api/user_action?action=login",
                                    {"account": "alice", "password": "secret-pass-1"}),
])
def test_other_saves_keep_the_tokens(client_api, staff, sessions, keep_access):
    keep_access(staff, UserProfile.objects.get(username="alice"))
    assert serves(client_api, sessions["alice-1"]) and serves(client_api, sessions["alice-2"])


def test_the_action_is_offered_by_its_label(staff, account):
    html = staff.get(admin_url(UserProfile)).content.decode()
    assert '<option value="sign_out_clients">注销所有客户端</option>' in html


def test_a_token_of_an_inactive_or_deleted_account_is_no_token(client_api, account):
    """Tokens left behind by writes that bypass the account's save (a bulk
    update, a deletion) serve nothing either."""
    token = client_api.login()
    UserProfile.objects.filter(pk=account.pk).update(is_active=False)
    assert not serves(client_api, token)
    reply = client_api.call("currentUser", {"id": "dev-1", "uuid": "uuid-1"}, token=token).json()
    assert reply == {"type": "access_token", "user": {"name": "alice"}}

    UserProfile.objects.filter(pk=account.pk).update(is_active=True)
    assert serves(client_api, token)
    UserProfile.objects.filter(pk=account.pk).delete()
    assert CorvelToken.objects.filter(access_token=token).exists() and not serves(client_api, token)
