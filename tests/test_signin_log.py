"""The sign-in log: what the client, web and admin sign-ins and sign-outs
record, the lockout's and the refusals' entries, the read-only admin pages and
purge_audit."""
import datetime
import json

import pytest
from django.contrib.admin.models import LogEntry
from django.core.management import call_command
from django.db import transaction
from django.test import Client

from api.models import SignInEvent, UserProfile
from harness import factories
from tests.support.pages import CLIENT_ADDRESS, admin_login, web_login


def entries():
    return list(SignInEvent.objects.order_by("id").values_list(
        "kind", "username", "account__username", "address", "device_id", "device_uuid", "result"))


def client_login(client, password, username="alice", address=CLIENT_ADDRESS):
    body = {"username": username, "password": password, "id": "dev-9", "uuid": "uu-9"}
    return client.post("/api/login", body, content_type="application/json", REMOTE_ADDR=address)


@pytest.fixture
def admin_account(django_user_model):
    return django_user_model.objects.create_superuser("alice", password="secret-pass-1")


@pytest.mark.parametrize("sign_in, kind, device", [
    (client_login, "client", ("dev-9", "uu-9")),
    (web_login, "web", ("", "")),
    (admin_login, "admin", ("", "")),
])
def test_each_kind_records_failure_then_success(client, admin_account, sign_in, kind, device):
    sign_in(client, "wrong")
    sign_in(client, "wrong", username="nobody")
    sign_in(client, "secret-pass-1")
    assert entries() == [
        (kind, "alice", "alice", CLIENT_ADDRESS, *device, "wrong_credentials"),
        (kind, "nobody", None, CLIENT_ADDRESS, *device, "wrong_credentials"),
        (kind, "alice", "alice", CLIENT_ADDRESS, *device, "success"),
    ]
    assert set(SignInEvent.objects.values_list("source", flat=True)) == {"local"}


def test_sign_outs_are_recorded(client, client_api, admin_account):
    client_api.login(rid="dev-9", uuid="uu-9")
    client_api.call("logout", {"id": "dev-9", "uuid": "uu-9"})
    client_api.call("logout", {"id": "unknown", "uuid": "uu-9"})  # no such device: nobody signed out
    client.force_login(admin_account)
    SignInEvent.objects.filter(result="success").delete()
    client.post("/accounts/logout/")
    client.force_login(admin_account)
    SignInEvent.objects.filter(result="success").delete()
    client.post("/admin/logout/")
    assert [(kind, device, result) for kind, _, _, _, device, _, result in entries()] == [
        ("client", "dev-9", "sign_out"), ("web", "", "sign_out"), ("admin", "", "sign_out")]


def test_lockout_is_recorded_once_per_attempt(client, account, settings):
    settings.AXES_FAILURE_LIMIT = 2
    for _ in range(3):
        client_login(client, "wrong")
    client_login(client, "secret-pass-1")  # refused while locked, password unchecked
    results = [entry[-1] for entry in entries()]
    assert results == ["wrong_credentials", "locked_out", "locked_out", "locked_out"]


def change_password_at(client, page, old, new="another-pass-2"):
    return client.post(page, {"old_password": old, "new_password1": new, "new_password2": new},
                       REMOTE_ADDR=CLIENT_ADDRESS)


def change_password(client, old):
    return change_password_at(client, "/accounts/password_change/", old)


def test_wrong_old_passwords_count_in_the_lockout(client, account, settings):
    settings.AXES_FAILURE_LIMIT = 2
    client.force_login(account)
    SignInEvent.objects.all().delete()
    for _ in range(2):
        assert "你的旧密码不正确" in change_password(client, "wrong").content.decode()
    # locked: the right old password is refused unchecked, and so is the sign-in
    assert "你的旧密码不正确" in change_password(client, "secret-pass-1").content.decode()
    web_login(Client(), "secret-pass-1")
    account.refresh_from_db()
    assert account.check_password("secret-pass-1")
    assert entries() == [("web", "alice", "alice", CLIENT_ADDRESS, "", "", result) for result in [
        "wrong_credentials", "locked_out", "locked_out", "locked_out"]]
    settings.AXES_FAILURE_LIMIT = 5
    assert change_password(client, "secret-pass-1").status_code == 302


def test_the_admin_password_change_counts_wrong_old_passwords(client, admin_account):
    client.force_login(admin_account)
    SignInEvent.objects.all().delete()
    assert "你的旧密码不正确" in change_password_at(client, "/admin/password_change/", "wrong").content.decode()
    assert change_password_at(client, "/admin/password_change/", "secret-pass-1")["Location"] == (
        "/admin/password_change/done/")
    assert [entry[0::6] for entry in entries()] == [("admin", "wrong_credentials")]


def test_failure_is_kept_when_the_request_is_rolled_back(transactional_db, account, monkeypatch):
    """A refused sign-in whose request then fails: the request's writes are
    rolled back, the log entry stays. A successful sign-in rolled back did
    not happen and leaves no entry."""
    from api import clientgate

    def failing_reply(*args, **kwargs):
        raise RuntimeError("fault while answering")

    monkeypatch.setattr(clientgate, "JsonResponse", failing_reply)
    client = Client(raise_request_exception=False)
    assert client_login(client, "wrong").status_code == 500
    assert client_login(client, "secret-pass-1").status_code == 500
    assert UserProfile.objects.get(username="alice").rid == ""
    assert [entry[-1] for entry in entries()] == ["wrong_credentials"]


def test_failure_is_written_outside_an_open_transaction(transactional_db, account):
    """Without the middleware's list (a sign-in outside a request), the entry
    is written at once."""
    from django.contrib.auth import authenticate
    from django.test import RequestFactory

    request = RequestFactory().post("/api/login", REMOTE_ADDR="10.9.9.9")
    with transaction.atomic():
        assert authenticate(request=request, username="alice", password="bad") is None
    assert entries() == [("web", "alice", "alice", "10.9.9.9", "", "", "wrong_credentials")]


@pytest.fixture
def logged(db, admin_account):
    SignInEvent.objects.bulk_create([
        SignInEvent(kind="client", username="alice", address="10.0.0.1", result="success"),
        SignInEvent(kind="web", username="bob", address="192.168.7.7", result="wrong_credentials",
                    source="directory"),
        SignInEvent(kind="admin", username="carol", address="10.0.0.2", result="locked_out"),
    ])
    SignInEvent.objects.filter(username="carol").update(time=datetime.datetime(2020, 1, 2, 3, 4))


@pytest.mark.parametrize("query, shown", [
    ("", {"alice", "bob", "carol"}),
    ("?q=bob", {"bob"}),
    ("?q=192.168", {"bob"}),
    ("?kind__exact=client", {"alice"}),
    ("?result__exact=locked_out", {"carol"}),
    ("?source__exact=directory", {"bob"}),
    ("?time__gte=2020-01-01&time__lt=2020-01-03", {"carol"}),
])
def test_admin_lists_search_and_filters(client, logged, admin_account, query, shown):
    client.force_login(admin_account)
    response = client.get("/admin/api/signinevent/" + query)
    assert response.status_code == 200
    assert {event.username for event in response.context["cl"].result_list} == shown


@pytest.mark.parametrize("model", ["api/signinevent", "admin/logentry"])
def test_admin_logs_are_read_only(client, logged, admin_account, model):
    client.force_login(admin_account)
    LogEntry.objects.log_action(admin_account.pk, None, "1", "record", 1, "added")
    shown = SignInEvent.objects.first() if model == "api/signinevent" else LogEntry.objects.first()
    assert client.get(f"/admin/{model}/").status_code == 200
    assert client.get(f"/admin/{model}/add/").status_code == 403
    page = client.get(f"/admin/{model}/{shown.pk}/change/")
    assert page.status_code == 200 and b'type="submit"' not in page.content.split(b"<form")[-1]
    assert client.post(f"/admin/{model}/{shown.pk}/delete/", {"post": "yes"}).status_code == 403
    assert client.post(f"/admin/{model}/", {"action": "delete_selected", "_selected_action": [shown.pk],
                                            "post": "yes"}).status_code in (200, 302)
    assert type(shown).objects.filter(pk=shown.pk).exists()


def test_purge_removes_older_entries(logged, settings, capsys):
    settings.CORVEL_AUDIT_DAYS = 30
    call_command("purge_audit")
    assert set(SignInEvent.objects.values_list("username", flat=True)) == {"alice", "bob"}
    assert "1" in capsys.readouterr().out
    SignInEvent.objects.filter(username="bob").update(time=factories.before_now(datetime.timedelta(days=3)))
    call_command("purge_audit", "--days", "2")
    assert list(SignInEvent.objects.values_list("username", flat=True)) == ["alice"]


def test_purge_help(capsys):
    with pytest.raises(SystemExit):
        call_command("purge_audit", "--help")
    assert "CORVEL_AUDIT_DAYS" in capsys.readouterr().out


def test_cross_site_sign_in_is_refused_and_recorded(client, account):
    body = {"username": "alice", "password": "secret-pass-1", "id": "dev-9", "uuid": "uu-9"}
    response = client.post("/api/login", json.dumps(body), content_type="text/plain", HTTP_SEC_FETCH_SITE="cross-site",
                           REMOTE_ADDR=CLIENT_ADDRESS)
    assert response.status_code == 403
    assert entries() == [("client", "alice", "alice", CLIENT_ADDRESS, "dev-9", "uu-9", "cross_site")]
