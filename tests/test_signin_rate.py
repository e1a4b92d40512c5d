"""The sign-in rate per address (CORVEL_SIGNIN_RATE_PER_MINUTE): beyond it the
client, web and admin sign-ins answer 429 before any password is checked,
counted from the sign-in log, so across workers and app servers alike."""
import json
from datetime import timedelta

import pytest
from axes.models import AccessAttempt
from django.utils import timezone

from api.accounts import SignInEvent, UserProfile

TOO_MANY = "登录尝试过于频繁，请一分钟后再试。"
ADDRESS, OTHER_ADDRESS = "203.0.113.7", "203.0.113.8"
LIMIT = 3


def client_sign_in_body(username, password):
    return json.dumps({"username": username, "password": password, "id": "dev-1", "uuid": "uuid-1"})


def sign_in(client, route, address, password="secret-pass-1"):
    """A sign-in of alice on `route` from `address`, through the test client."""
    if route == "client":
        return client.post("/api/login", client_sign_in_body("alice", password), content_type="application/json",
                           REMOTE_ADDR=address)
    if route == "web":
        return client.post("/api/user_action?action=login", {"account": "alice", "password": password},
                           REMOTE_ADDR=address)
    return client.post("/admin/login/?next=/admin/", {"username": "alice", "password": password},
                       REMOTE_ADDR=address)


@pytest.fixture
def recent_attempts(db, settings):
    """LIMIT attempts from ADDRESS in the log within the last minute."""
    settings.CORVEL_SIGNIN_RATE_PER_MINUTE = LIMIT
    SignInEvent.objects.bulk_create(
        SignInEvent(kind="client", username=f"guess-{i}", address=ADDRESS, result="wrong_credentials")
        for i in range(LIMIT))


@pytest.mark.parametrize("route", ["client", "web", "admin"])
def test_beyond_the_rate_refused_unchecked(client, account, recent_attempts, route):
    account.is_admin = True
    account.save()
    refused = sign_in(client, route, ADDRESS)
    assert refused.status_code == 429 and refused["Retry-After"] == "60"
    if route == "client":
        assert refused.json() == {"error": TOO_MANY}
    elif route == "web":
        assert refused.json() == {"code": 0, "msg": TOO_MANY}
    else:
        assert refused["Content-Type"].startswith("text/html") and TOO_MANY in refused.content.decode()
    # Not checked: no entry in the log, no failure counted, no session.
    assert SignInEvent.objects.count() == LIMIT
    assert not AccessAttempt.objects.exists() and "sessionid" not in refused.cookies

    assert sign_in(client, route, OTHER_ADDRESS).status_code in (200, 302)
    assert SignInEvent.objects.filter(address=OTHER_ADDRESS, result="success").count() == 1


@pytest.mark.parametrize("aged, result", [
    (timedelta(seconds=61), "wrong_credentials"),   # attempts of an earlier minute
    (timedelta(0), "sign_out"),                     # sign-outs are not attempts
])
def test_only_this_minutes_attempts_count(client, account, recent_attempts, aged, result):
    SignInEvent.objects.update(time=timezone.now() - aged, result=result)
    assert "access_token" in sign_in(client, "client", ADDRESS).json()


def test_rate_off(client, account, recent_attempts, settings):
    settings.CORVEL_SIGNIN_RATE_PER_MINUTE = 0
    assert "access_token" in sign_in(client, "client", ADDRESS).json()


def test_rate_shared_by_workers(gunicorn, account):
    """A real server of two workers: fresh names (which no lockout stops)
    from one address reach the limit; then that address, even with the right
    password, is refused, while another address signs in and the first one's
    heartbeats are served."""
    server = gunicorn(workers=2, env={"CORVEL_SIGNIN_RATE_PER_MINUTE": str(LIMIT)})
    attacker, other = "127.0.0.2", "127.0.0.3"

    def client_sign_in(username, password, source):
        return server.request("POST", "/api/login", client_sign_in_body(username, password),
                              {"Content-Type": "application/json"}, source_address=source)

    for i in range(LIMIT):
        assert "error" in client_sign_in(f"fresh-name-{i}", "wrong-password", attacker).json()
    refused = client_sign_in("alice", "secret-pass-1", attacker)
    assert (refused.status, refused.json()) == (429, {"error": TOO_MANY})
    assert "access_token" in client_sign_in("alice", "secret-pass-1", other).json()
    heartbeat = server.request("POST", "/api/heartbeat", json.dumps({"id": "dev-1", "uuid": "uuid-1"}),
                               {"Content-Type": "application/json"}, source_address=attacker)
    assert heartbeat.status == 200 and "error" not in heartbeat.json()


def test_sign_in_page_says_to_wait(page, transactional_db, settings):
    """The sign-in page shows the refusal's text, not a generic failure."""
    from selenium.webdriver.support.ui import WebDriverWait

    from tests.support.browsing import fill, message_text

    settings.CORVEL_SIGNIN_RATE_PER_MINUTE = 1
    UserProfile.objects.create_user("webuser", password="password1")
    browser = page("/api/user_action?action=login")
    fill(browser, account="webuser", password="wrong-password")
    assert message_text(browser) == "帐号或密码错误！"
    fill(browser, account="webuser", password="password1")
    WebDriverWait(browser, 10).until(lambda b: message_text(b) == TOO_MANY)
