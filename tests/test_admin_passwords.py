"""Passwords that administrators set (admin site, createsuperuser,
changepassword) go through the password validators: at least 8 characters."""
import builtins
import getpass
import io

import pytest
from django.core.management import CommandError, call_command

from api.models import UserProfile
from tests.pages import admin_url

TOO_SHORT = "密码长度太短。密码必须包含至少 8 个字符。"


@pytest.mark.parametrize("password, accepted", [("", False), ("a", False), ("seven-7", False), ("eight-88", True)])
def test_the_add_form_refuses_short_passwords(staff, password, accepted):
    response = staff.post(admin_url(UserProfile, "add"), {"username": "added", "is_active": "on",
                                                     "password1": password, "password2": password})
    assert UserProfile.objects.filter(username="added").exists() is accepted
    if password and not accepted:
        assert response.context["adminform"].form.errors == {"password2": [TOO_SHORT]}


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
