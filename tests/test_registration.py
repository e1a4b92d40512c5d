"""Web registration: exactly one first administrator, also when the first
registrations arrive at once, and registration turned off by configuration."""
import threading

import pytest
from django.db import connection, transaction

from api.models import UserProfile
from harness import servers, web

REGISTER = "/api/user_action?action=register"
CLOSED = "本服务器已关闭注册，请联系管理员开通帐号。"
# The key api.webpages takes (any key would do here).
FIRST_ACCOUNT_KEY = 0x436f7276656c0001


def register_at_once(server, count):
    """`count` people fetch the registration form, then post it at the same
    moment (web.at_once). The replies, in order."""
    posts = []
    for index in range(count):
        token = server.request("GET", REGISTER).cookies["csrftoken"]
        posts.append((REGISTER, f"user=person{index}&pwd=password-{index:03d}".encode(),
                      {"Content-Type": "application/x-www-form-urlencoded", "Cookie": f"csrftoken={token}",
                       "X-CSRFToken": token}))
    return [(reply.status, reply.json()) for reply in web.at_once(server.address, posts)]


def test_concurrent_first_registrations_make_one_administrator(gunicorn):
    server = gunicorn(workers=8)
    # The race is one of timing: a few rounds, each on an empty table.
    for _ in range(3):
        UserProfile.objects.all().delete()
        replies = register_at_once(server, 8)
        assert replies == [(200, {"code": 1, "msg": ""})] * 8
        assert UserProfile.objects.count() == 8
        assert UserProfile.objects.filter(is_admin=True).count() == 1
        assert list(UserProfile.objects.filter(is_superuser=True)) == list(UserProfile.objects.filter(is_admin=True))


def test_transactions_taking_one_transaction_lock_run_one_after_another(transactional_db):
    """The database wrapper's lock that the first registration counts under."""
    order = []

    def other():
        try:
            with transaction.atomic():
                connection.hold_transaction_lock(FIRST_ACCOUNT_KEY)
                order.append("other")
        finally:
            connection.close()

    with transaction.atomic():
        connection.hold_transaction_lock(FIRST_ACCOUNT_KEY)
        waiting = threading.Thread(target=other)
        waiting.start()
        waiting.join(0.5)  # long enough for the other to overtake if it could
        order.append("holder")
    waiting.join()
    assert order == ["holder", "other"]


def test_closed_registration_shows_why_and_makes_no_account(client, db, settings):
    settings.CORVEL_REGISTRATION = "closed"
    page = client.get(REGISTER)
    html = page.content.decode()
    assert page.status_code == 200 and CLOSED in html and 'name="pwd"' not in html
    reply = client.post(REGISTER, {"user": "intruder", "pwd": "password-123"})
    assert reply.json() == {"code": 0, "msg": CLOSED}
    assert not UserProfile.objects.exists()


@pytest.mark.server
@pytest.mark.parametrize("value, mode", [(None, "open"), ("", "open"), ("open", "open"), ("closed", "closed"),
                                         (" Closed ", "closed"), ("shut", None)])
def test_registration_setting_from_environment(tmp_path, value, mode):
    env = {} if value is None else {"CORVEL_REGISTRATION": value}
    result = servers.read_settings("s.CORVEL_REGISTRATION", tmp_path, **env)
    if mode is None:
        assert result.returncode != 0 and "CORVEL_REGISTRATION" in result.stderr
    else:
        assert result.stdout.strip() == mode, result.stderr
