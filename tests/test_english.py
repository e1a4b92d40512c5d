"""Every page of the web front and of the admin site in English: no Chinese
left outside the data, which the tests write in ASCII only, so any Chinese
found is a text that has no English.

Run it alone after adding texts: `./corvel test tests/test_english.py`."""
import re

import pytest
from django.contrib import admin
from django.contrib.admin.models import ADDITION, LogEntry
from django.contrib.contenttypes.models import ContentType

from api.models import CorveDevice, CorvelPeer, CorvelTag, SignInEvent, UserProfile
from tests.support.pages import admin_url, signed_in

ENGLISH = {"HTTP_ACCEPT_LANGUAGE": "en-GB,en;q=0.9"}
# Chinese characters, their punctuation and full-width forms.
CJK = re.compile(r"[\u3000-\u9fff\uff00-\uffef]")
# The language switch names each language in its own name.
LANGUAGE_SWITCH = re.compile(r'<form[^>]*class="language-switch".*?</form>', re.S)


def untranslated(html):
    """The bits of `html` with Chinese in them, with some context each."""
    html = LANGUAGE_SWITCH.sub("", html)
    return [html[max(0, m.start() - 40):m.end() + 40] for m in CJK.finditer(html)]


@pytest.fixture
def fleet(client_api, django_user_model):
    """An administrator and an account with what their pages list: devices,
    address-book entries and tags, tokens, an app password, sign-in log and
    change history entries."""
    from api.apppasswords import make_app_password

    root = django_user_model.objects.create_superuser("root", "root-pass-1")
    alice = django_user_model.objects.create_user("alice", password="secret-pass-1")
    token = client_api.login(rid="1001", uuid="uuid-alice")
    client_api.login(password="wrong-password")
    for rid, version in (("1001", "1.2.3"), ("1002", "1.2.4"), ("1003", "")):
        CorveDevice.objects.create(rid=rid, hostname=f"host-{rid}", os="Linux", cpu="x86_64", memory="8GB",
                                   uuid=f"uuid-{rid}", username="user", version=version)
    CorvelTag.objects.create(uid=str(alice.pk), tag_name="office", tag_color="16711680")
    for rid in ("1001", "1009"):
        CorvelPeer.objects.create(uid=str(alice.pk), rid=rid, username="user", hostname=f"host-{rid}",
                                  alias=f"alias-{rid}", platform="Linux", tags="office", rhash="")
    make_app_password(alice, "laptop")
    LogEntry.objects.log_action(root.pk, ContentType.objects.get_for_model(UserProfile).pk, alice.pk, "alice",
                                ADDITION, "")
    assert token and SignInEvent.objects.count() == 2
    return root, alice


def web_pages(root, alice):
    return [
        (None, "/api/user_action?action=login"),
        (None, "/api/user_action?action=register"),
        (root, "/api/work"),
        (alice, "/api/work"),
        (alice, "/api/account"),
        (root, "/accounts/password_change/"),
        (root, "/accounts/password_change/done/"),
        (root, "/accounts/logout/"),
        (None, "/nowhere"),
        (None, "/admin/login/"),
    ]


def admin_pages(root):
    """The admin's index and its own pages, and every registered list with
    its add form and a record's change, history and deletion pages."""
    paths = ["/admin/", "/admin/api/", "/admin/password_change/",
             admin_url(UserProfile, "password", root.pk)]
    for model in admin.site._registry:
        base = f"/admin/{model._meta.app_label}/{model._meta.model_name}/"
        paths += [base, base + "add/"]
        record = model.objects.order_by("pk").first()
        if record is not None:
            paths += [f"{base}{record.pk}/change/", f"{base}{record.pk}/history/", f"{base}{record.pk}/delete/"]
    # A list filtered and searched, and a search too long to run (its warning).
    paths += [admin_url(CorveDevice) + "?online=yes&seen=day&q=host", admin_url(CorveDevice) + "?q=" + "x" * 200]
    return paths


def test_every_page_in_english(fleet):
    root, alice = fleet
    clients = {None: None, root: signed_in(root), alice: signed_in(alice)}
    from django.test import Client

    clients[None] = Client()
    found = {}
    pages = [(user, path) for user, path in web_pages(root, alice)] + [(root, path) for path in admin_pages(root)]
    for user, path in pages:
        response = clients[user].get(path, follow=True, **ENGLISH)
        assert response.status_code in (200, 403, 404, 405), (path, response.status_code)
        assert response["Content-Language"] == "en", path
        bits = untranslated(response.content.decode())
        if bits:
            found[path] = bits
    assert not found


def message_after(client, path, data):
    """The page a form post leads to (its messages on it), in English."""
    response = client.post(path, data, follow=True, **ENGLISH)
    assert response.status_code == 200, (path, data)
    return response.content.decode()


def test_replies_to_forms_in_english(fleet, client):
    root, alice = fleet
    staff = signed_in(root)
    person = signed_in(alice)
    device = CorveDevice.objects.get(rid="1001")
    replies = [
        client.post("/api/user_action?action=login", {"account": "alice", "password": "wrong"}, **ENGLISH)
        .json()["msg"],
        client.post("/api/user_action?action=register", {"user": "ab", "pwd": "12345678"}, **ENGLISH).json()["msg"],
        client.post("/api/user_action?action=register", {"user": "alice", "pwd": "12345678"}, **ENGLISH)
        .json()["msg"],
        message_after(person, "/api/account", {"action": "make_app_password", "name": "desk"}),
        message_after(person, "/api/account", {"action": "make_app_password", "name": "desk"}),
        message_after(person, "/api/account", {"action": "enrol", "enrolment": "0", "otp_token": "000000"}),
        message_after(person, "/api/account", {"action": "sign_out_all"}),
        message_after(staff, admin_url(UserProfile), {"action": "sign_out_clients", "_selected_action": [alice.pk]}),
        message_after(staff, admin_url(CorveDevice),
                      {"action": "delete_with_tokens", "_selected_action": [device.pk], "post": "yes"}),
        staff.post(admin_url(CorveDevice), {"action": "export_csv", "_selected_action": [
            CorveDevice.objects.first().pk]}, **ENGLISH).content.decode(),
        message_after(staff, admin_url(UserProfile, "add"),
                      {"username": "bob", "password1": "pass-word-1", "password2": "pass-word-2"}),
    ]
    assert [untranslated(reply) for reply in replies] == [[]] * len(replies)


def test_admin_second_step_in_english(client, fleet):
    from django_otp.plugins.otp_totp.models import TOTPDevice

    root, _ = fleet
    TOTPDevice.objects.create(user=root, name="phone", confirmed=True)
    html = client.post("/admin/login/?next=/admin/", {"username": "root", "password": "root-pass-1"},
                       **ENGLISH).content.decode()
    assert 'name="otp_token"' in html and untranslated(html) == []


@pytest.mark.parametrize("path", ["/api/user_action?action=login", "/admin/login/", "/sso/login/", "/sso/complete/",
                                  "/sso/code/"])
def test_single_sign_on_pages_in_english(client, db, settings, path):
    """With a provider that cannot be reached: the sign-in pages' button, and
    the refusals of single sign-on's own pages."""
    settings.CORVEL_OIDC_ISSUER = "http://127.0.0.1:9"
    response = client.get(path, **ENGLISH)
    html = response.content.decode()
    assert response.status_code in (200, 403, 502) and response["Content-Language"] == "en"
    assert untranslated(html) == [] and ("single sign-on" in html or "Single sign-on" in html), html
