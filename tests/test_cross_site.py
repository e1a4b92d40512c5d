"""The client endpoints refuse what a browser marks as sent by another site's
page, so that no page can sign in (and lock out) with a visitor's browser."""
import json

import pytest
from axes.models import AccessAttempt

from api.models import CorveDevice

REFUSED = b'{"error": "\\u62d2\\u7edd\\u8de8\\u7ad9\\u8bf7\\u6c42\\uff01"}'
ENDPOINTS = ["login", "logout", "currentUser", "ab", "sysinfo", "heartbeat", "users", "peers"]
REPORT = {"id": "dev-1", "uuid": "u-1", "cpu": "c", "hostname": "h", "memory": "m", "os": "o", "version": "1"}

FROM_ELSEWHERE = [
    {"HTTP_ORIGIN": "http://attacker.example"},
    {"HTTP_ORIGIN": "null"},
    {"HTTP_ORIGIN": "http://testserver:8080"},
    {"HTTP_ORIGIN": "https://testserver"},
    {"HTTP_SEC_FETCH_SITE": "cross-site"},
    {"HTTP_SEC_FETCH_SITE": "same-site"},
    {"HTTP_ORIGIN": "http://testserver", "HTTP_SEC_FETCH_SITE": "cross-site"},
]
FROM_HERE = [
    {},
    {"HTTP_ORIGIN": "http://testserver"},
    {"HTTP_ORIGIN": "HTTP://TestServer:80"},
    {"HTTP_SEC_FETCH_SITE": "same-origin"},
    {"HTTP_SEC_FETCH_SITE": "none"},
]


def post(client, name, body, content_type="text/plain", **headers):
    return client.post(f"/api/{name}", json.dumps(body), content_type=content_type, **headers)


@pytest.mark.parametrize("name", ENDPOINTS)
def test_every_endpoint_refuses_another_sites_page(client, db, name):
    response = post(client, name, REPORT, HTTP_ORIGIN="http://attacker.example")
    assert (response.status_code, response.content) == (403, REFUSED)
    assert response["Content-Type"] == "application/json"
    assert not CorveDevice.objects.exists()


@pytest.mark.parametrize("headers", FROM_ELSEWHERE)
def test_cross_site_sign_ins_count_no_failure(client, account, settings, headers):
    for _ in range(settings.AXES_FAILURE_LIMIT + 1):
        response = post(client, "login", {"username": "alice", "password": "x"}, **headers)
        assert (response.status_code, response.content) == (403, REFUSED)
    assert not AccessAttempt.objects.exists()
    reply = post(client, "login", {"username": "alice", "password": "secret-pass-1"}).json()
    assert "access_token" in reply


@pytest.mark.parametrize("content_type", ["text/plain", "application/json", "application/x-www-form-urlencoded", ""])
@pytest.mark.parametrize("headers", FROM_HERE)
def test_the_clients_own_requests_are_served(client, account, headers, content_type):
    reply = post(client, "login", {"username": "alice", "password": "secret-pass-1"}, content_type, **headers)
    assert "access_token" in reply.json()
    assert post(client, "sysinfo", REPORT, content_type, **headers).json() == {"data": "ok"}


@pytest.mark.parametrize("origin, refused", [("https://testserver", False), ("http://testserver", True),
                                             ("https://testserver:443", False)])
def test_behind_tls_the_own_origin_is_https(client, account, settings, origin, refused):
    settings.CORVEL_HTTPS = True
    response = post(client, "login", {"username": "alice", "password": "secret-pass-1"}, HTTP_ORIGIN=origin)
    assert (response.content == REFUSED) is refused
