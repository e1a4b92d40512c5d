"""Values that people and devices send, with control characters in them: they
reach the log and the operator's listings escaped, one line per entry, and
account names refuse them."""
import io
import re
from urllib.parse import urlencode

import pytest
from django.core.management import CommandError, call_command

from api.models import UserProfile
from tests.support.pages import admin_url

# C0, DEL and C1: what a terminal or a log reader takes for line breaks,
# cursor moves or screen clears.
RAW_CONTROL = re.compile("[\x00-\x09\x0b-\x1f\x7f-\x9f]")
FORGING_NAME = "eve\n2026-01-01 00:00:00,000 [1] WARNING forged\x1b[2J\r\t"


def test_log_lines_escape_what_clients_sent(gunicorn):
    """A failed admin sign-in logs the name it was given, and the User-Agent
    reaches gunicorn's access log: each stays on its own line."""
    server = gunicorn(workers=1, access_log="-")
    page = server.request("GET", "/admin/login/")
    csrf = page.cookies["csrftoken"]
    form = urlencode({"username": FORGING_NAME, "password": "wrong-pass", "csrfmiddlewaretoken": csrf})
    reply = server.request("POST", "/admin/login/", form, {
        "Content-Type": "application/x-www-form-urlencoded", "Cookie": f"csrftoken={csrf}",
        "User-Agent": "agent\x1b[31m\x9b"})
    assert reply.status == 200
    server.stop()
    log = server.log()
    assert not RAW_CONTROL.search(log)
    assert not any(line.startswith("2026-01-01") for line in log.splitlines())
    failures = [line for line in log.splitlines() if "login failure" in line]
    assert len(failures) == 1
    assert 'username: "eve\\n2026-01-01 00:00:00,000 [1] WARNING forged\\x1b[2J"' in failures[0]
    assert "agent\\x1b[31m\\x9b" in log


CONTROL_NAMES = ["alice\nenv;", "al\x1b[2Jice", "alice\x9b"]
CONTROL_REFUSAL = "用户名含有控制字符。"


@pytest.mark.parametrize("name", CONTROL_NAMES)
def test_admin_account_forms_refuse_control_characters(staff, name):
    member = UserProfile.objects.create_user("member", "member-pass")
    added = staff.post(admin_url(UserProfile, "add"), {
        "username": name, "is_active": "on", "password1": "typed-twice", "password2": "typed-twice"})
    changed = staff.post(admin_url(UserProfile, "change", member.pk), {
        "username": name, "is_active": "on", "deviceInfo": ""})
    for response in (added, changed):
        assert response.status_code == 200
        assert response.context["adminform"].form.errors["username"] == [CONTROL_REFUSAL]
    assert set(UserProfile.objects.values_list("username", flat=True)) == {"root", "member"}


@pytest.mark.parametrize("name", CONTROL_NAMES)
def test_createsuperuser_refuses_control_characters(db, monkeypatch, name):
    monkeypatch.setenv("DJANGO_SUPERUSER_PASSWORD", "boss-pass-1")
    with pytest.raises(CommandError, match=CONTROL_REFUSAL):
        call_command("createsuperuser", "--noinput", "--username", name, stdout=io.StringIO())
    assert not UserProfile.objects.exists()
