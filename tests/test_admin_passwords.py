"""Passwords that people and administrators set (the password change page,
the admin site, createsuperuser, changepassword) go through the password
validators: at least 8 characters, none of the commonly used ones; each
form shows these rules. Web registration keeps its own rule of 8 to 20
characters (tests/test_web_auth.py)."""
import builtins
import getpass
import io

import pytest
from django.core.management import CommandError, call_command

from api.models import UserProfile
from tests.support.pages import admin_url

TOO_SHORT = "密码长度太短。密码必须包含至少 8 个字符。"
TOO_COMMON = "这个密码太常见了。"
# The validators' rules as the forms show them.
RULES = ["你的密码必须包含至少 8 个字符。", "你的密码不能是一个常见密码。"]


def own_password_form(path):
    """The signed-in person's own password change: on the web front or in
    the admin's pages."""
    def change(staff, account, password):
        response = staff.post(path, {"old_password": "root-pass-1", "new_password1": password,
                                     "new_password2": password})
        staff.user.refresh_from_db()
        return response, staff.user.check_password(password)
    return path, change


def account_password_form(staff, account, password):
    response = staff.post(admin_url(UserProfile, "password", account.pk),
                          {"password1": password, "password2": password})
    account.refresh_from_db()
    return response, account.check_password(password)


def account_add_form(staff, account, password):
    response = staff.post(admin_url(UserProfile, "add"), {"username": "added", "is_active": "on",
                                                     "password1": password, "password2": password})
    return response, UserProfile.objects.filter(username="added").exists()


# Each form: where it is shown (a path, or a function of the account) and
# how a password is set through it (the reply, and whether it was set).
PASSWORD_FORMS = {
    "password change page": own_password_form("/accounts/password_change/"),
    "admin's own password change": own_password_form("/admin/password_change/"),
    "admin's password of an account": (lambda account: admin_url(UserProfile, "password", account.pk),
                                       account_password_form),
    "admin's new account": (admin_url(UserProfile, "add"), account_add_form),
}


@pytest.mark.parametrize("form", PASSWORD_FORMS)
@pytest.mark.parametrize("password, refusal", [
    ("password", TOO_COMMON),
    ("12345678", TOO_COMMON),
    ("seven-7", TOO_SHORT),
    ("eight-88", None),
    ("correct horse battery staple", None),  # longer than registration's 20
], ids=["common", "common digits", "short", "eight", "long"])
def test_password_forms_apply_the_validators(staff, account, form, password, refusal):
    _, change = PASSWORD_FORMS[form]
    response, accepted = change(staff, account, password)
    assert accepted is (refusal is None)
    if refusal:
        assert refusal in response.content.decode()
    else:
        assert response.status_code == 302


@pytest.mark.parametrize("form", PASSWORD_FORMS)
def test_password_forms_show_the_rules(staff, account, form):
    where, _ = PASSWORD_FORMS[form]
    page = staff.get(where(account) if callable(where) else where).content.decode()
    for rule in RULES:
        assert rule in page


@pytest.mark.parametrize("password, accepted", [("", False), ("a", False), ("seven-7", False), ("eight-88", True)])
def test_the_add_form_refuses_short_passwords(staff, password, accepted):
    response = staff.post(admin_url(UserProfile, "add"), {"username": "added", "is_active": "on",
                                                     "password1": password, "password2": password})
    assert UserProfile.objects.filter(username="added").exists() is accepted
    if password and not accepted:
        errors = response.context["adminform"].form.errors
        assert list(errors) == ["password2"] and TOO_SHORT in errors["password2"]


@pytest.mark.parametrize("password, accepted", [("seven-7", False), ("eight-88", True)])
def test_the_password_form_refuses_short_passwords(staff, account, password, accepted):
    response = staff.post(admin_url(UserProfile, "password", account.pk),
                          {"password1": password, "password2": password})
    account.refresh_from_db()
    assert account.check_password(password) is accepted
    assert (response.status_code == 302) is accepted


class Prompts:
    """Answers the command's prompts from lists, as a person at a terminal would."""

    def __init__(self, monkeypatch, passwords, answers=()):
        self.passwords, self.answers = list(passwords), list(answers)
        monkeypatch.setattr(getpass, "getpass", lambda prompt="": self.passwords.pop(0))
        monkeypatch.setattr(builtins, "input", lambda prompt="": self.answers.pop(0))


def test_changepassword_refuses_short_passwords(account, monkeypatch):
    Prompts(monkeypatch, ["seven-7"] * 6)
    with pytest.raises(CommandError):
        call_command("changepassword", "alice", stdout=io.StringIO(), stderr=io.StringIO())
    account.refresh_from_db()
    assert account.check_password("secret-pass-1")


def test_createsuperuser_asks_again_for_a_short_password(db, monkeypatch):
    terminal = io.StringIO()
    terminal.isatty = lambda: True
    errors = io.StringIO()
    # user name, then "bypass the validation?" refused
    Prompts(monkeypatch, ["seven-7", "seven-7", "eight-88", "eight-88"], ["boss", "n"])
    call_command("createsuperuser", stdin=terminal, stdout=io.StringIO(), stderr=errors)
    assert TOO_SHORT in errors.getvalue()
    assert UserProfile.objects.get(username="boss").check_password("eight-88")
