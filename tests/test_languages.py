"""The language of the pages: the language cookie (the switch), then the
browser's Accept-Language, then CORVEL_LANGUAGE; the client's JSON replies
the same in all of them; the error pages in the site's look and language."""
import re

import pytest
from django.test import Client
from django.urls import path

from api.models import AppPassword
from server.urls import handler400, handler404, handler500, urlpatterns as server_patterns  # noqa: F401
from tests.support.pages import admin_url, signed_in

SIGN_IN = "/api/user_action?action=login"
LANGUAGE_COOKIE = "django_language"
# What the sign-in page's heading says in each language.
HEADING = {"en": "<h1>Sign in</h1>", "zh-hans": "<h1>登录</h1>"}


def failing_view(request):
    raise RuntimeError("a fault of the page")


# The project's URLs and error handlers, and a page that fails (for the 500 page).
urlpatterns = [path("failing/", failing_view), path("api/failing", failing_view)] + server_patterns


def heading_language(html):
    return next(language for language, heading in HEADING.items() if heading in html)


def english(client):
    client.cookies[LANGUAGE_COOKIE] = "en"
    return client


CLIENT_CALLS = {
    "wrong password": ("login", {"username": "alice", "password": "wrong", "id": "1", "uuid": "u"}, "POST"),
    "sign-in": ("login", {"username": "alice", "password": "secret-pass-1", "id": "1", "uuid": "u"}, "POST"),
    "sign-in by GET": ("login", b"", "GET"),
    "current user": ("currentUser", {"id": "1", "uuid": "u"}, "POST"),
    "heartbeat": ("heartbeat", {"id": "1", "uuid": "u", "ver": 1}, "POST"),
    "report without fields": ("sysinfo", {"id": "1"}, "POST"),
    "address book": ("ab", b"", "GET"),
    "address book not JSON": ("ab", {"data": "{"}, "POST"),
    "unknown path": ("nothing", b"", "POST"),
}


@pytest.mark.parametrize("call", CLIENT_CALLS.values(), ids=CLIENT_CALLS.keys())
def test_client_replies_are_the_same_in_every_language(client_api, account, clock, call):
    name, body, method = call
    token = client_api.login(rid="1", uuid="u")
    replies = []
    for headers, cookie in (({}, None), ({"HTTP_ACCEPT_LANGUAGE": "en"}, None), ({}, "en")):
        client_api.client.cookies.clear()
        if cookie:
            client_api.client.cookies[LANGUAGE_COOKIE] = cookie
        response = client_api.call(name, body, method=method, token=token, **headers)
        # Each sign-in issues a token of its own.
        replies.append((response.status_code, re.sub(rb'"access_token": "[^"]+"', b"", response.content)))
    assert replies[1:] == replies[:1] * 2


def test_setting_gives_the_default_language(gunicorn):
    server = gunicorn(workers=1, env={"CORVEL_LANGUAGE": "en"})
    assert heading_language(server.request("GET", SIGN_IN).body.decode()) == "en"
    chinese = server.request("GET", SIGN_IN, headers={"Accept-Language": "zh-CN,zh;q=0.9"})
    assert heading_language(chinese.body.decode()) == "zh-hans"


@pytest.mark.parametrize("accept, chosen", [("zh-CN", "en"), ("en-US", "zh-hans"), ("", "en")])
def test_switch_keeps_the_choice_over_the_browsers_language(client, db, accept, chosen):
    headers = {"HTTP_ACCEPT_LANGUAGE": accept} if accept else {}
    switched = client.post("/i18n/setlang/", {"language": chosen, "next": SIGN_IN}, **headers)
    assert (switched.status_code, switched["Location"]) == (302, SIGN_IN)
    assert switched.cookies[LANGUAGE_COOKIE].value == chosen
    assert heading_language(client.get(SIGN_IN, **headers).content.decode()) == chosen


@pytest.mark.parametrize("accept, language", [("", "zh-hans"), ("en-GB,en;q=0.9", "en"), ("fr-FR,fr;q=0.9", "zh-hans"),
                                              ("de, en;q=0.5", "en"), ("zh-TW", "zh-hans")])
def test_browsers_language_when_no_choice_was_made(client, db, accept, language):
    headers = {"HTTP_ACCEPT_LANGUAGE": accept} if accept else {}
    assert heading_language(client.get(SIGN_IN, **headers).content.decode()) == language


@pytest.fixture
def root(django_user_model):
    return django_user_model.objects.create_superuser("root", "root-pass-1")


ERROR_PAGES = {
    "not found": (None, "GET", "/nowhere", 404, {"en": "Page not found", "zh-hans": "页面不存在"}),
    "no permission": ("root", "GET", admin_url(AppPassword, "add"), 403,
                      {"en": "Permission denied", "zh-hans": "没有权限"}),
    "cross-site form": ("strict", "POST", "/i18n/setlang/", 403,
                        {"en": "Request not verified", "zh-hans": "请求未通过验证"}),
    "sign-out opened as a link": ("root", "GET", "/accounts/logout/", 405,
                                  {"en": "To sign out, use the", "zh-hans": "退出登录须使用页面上的"}),
    "server error": (None, "GET", "/failing/", 500, {"en": "Server error", "zh-hans": "服务器错误"}),
    "body too large": (None, "POST", "/nowhere", 413, {"en": "The request is too large.", "zh-hans": "请求内容过大！"}),
}


@pytest.mark.urls(__name__)
@pytest.mark.parametrize("language", ["en", "zh-hans"])
@pytest.mark.parametrize("case", ERROR_PAGES.values(), ids=ERROR_PAGES.keys())
def test_error_pages_in_the_sites_look_and_language(root, case, language):
    who, method, path_, status, texts = case
    client = signed_in(root) if who == "root" else Client(enforce_csrf_checks=who == "strict")
    client.raise_request_exception = False
    client.cookies[LANGUAGE_COOKIE] = language
    response = client.generic(method, path_, CONTENT_LENGTH=str(10 ** 9) if status == 413 else "0")
    html = response.content.decode()
    assert response.status_code == status
    assert f'<html lang="{language}">' in html and "/static/corvel/site.css" in html
    assert texts[language] in html and '<a href="/" id="home-link">' in html


def test_sign_out_page_offers_the_form(root):
    client = signed_in(root)
    page = client.get("/accounts/logout/")
    assert page.status_code == 405 and page["Allow"] == "POST"
    assert re.search(r'<form method="post" action="/accounts/logout/" id="logout-form">', page.content.decode())
    assert client.get("/api/work").status_code == 200


@pytest.mark.urls(__name__)
@pytest.mark.parametrize("path_, status, body", [
    ("/api/nothing", 404, {"error": "请求的地址不存在！"}),
    ("/api/failing", 500, {"error": "服务器错误！"}),
])
def test_client_api_errors_stay_json(client, db, path_, status, body):
    client.raise_request_exception = False
    response = english(client).post(path_, HTTP_ACCEPT_LANGUAGE="en")
    assert (response.status_code, response.json()) == (status, body)
