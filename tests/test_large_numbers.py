"""Whole numbers beyond any column's range, wherever a request carries one:
refused as bad requests (or as records that do not exist), never a server
error, on every database."""
import json

import pytest

from api.models import CorvelToken
from tests.pages import signed_in

HUGE = "99999999999999999999999"


@pytest.fixture
def boss(django_user_model):
    account = django_user_model.objects.create_superuser("boss", "boss-pass-1")
    account.is_admin = True
    account.save()
    return account


@pytest.mark.parametrize("path, statuses", [
    (f"/api/work?page={HUGE}", {200}),
    (f"/api/work?dpage={HUGE}", {200}),
    (f"/api/work?size={HUGE}", {200}),
    (f"/api/work?page=-{HUGE}&dpage=-{HUGE}", {200}),
    (f"/admin/api/corvedevice/{HUGE}/change/", {302}),
    (f"/admin/api/userprofile/{HUGE}/change/", {302}),
    (f"/admin/api/userprofile/{HUGE}/password/", {404}),
    (f"/admin/api/corvelpeer/{HUGE}/delete/", {302}),
    (f"/admin/api/corveltoken/{HUGE}/history/", {302}),
    (f"/admin/api/corvedevice/?id__exact={HUGE}", {400}),
    (f"/admin/api/corvedevice/?id__gt={HUGE}", {400}),
    (f"/admin/api/corvedevice/?id__in=1,{HUGE}", {400}),
    (f"/admin/api/corveltag/?uid__exact={HUGE}", {200}),
    (f"/admin/api/corvedevice/?p={HUGE}", {200, 302}),
    (f"/admin/api/signinevent/?account__id__exact={HUGE}", {400}),
    (f"/admin/admin/logentry/?content_type__id__exact={HUGE}", {400}),
])
def test_huge_numbers_in_pages(db, boss, path, statuses):
    response = signed_in(boss).get(path)
    assert response.status_code in statuses, (path, response.status_code)


def test_huge_token_in_the_sign_out_form(db, boss):
    CorvelToken.objects.create(username="boss", uid=str(boss.pk), rid="r", uuid="u", access_token="t")
    response = signed_in(boss).post("/api/account", {"action": "sign_out_device", "token": HUGE})
    assert response.status_code == 400
    assert CorvelToken.objects.count() == 1


@pytest.mark.parametrize("name, body", [
    ("ab", {"data": json.dumps({"tags": ["t"], "peers": [], "tag_colors": json.dumps({"t": int(HUGE)})})}),
    # more digits than the interpreter converts to a number at all
    ("ab", {"data": json.dumps({"tags": ["t"], "peers": [], "tag_colors": '{"t": ' + "9" * 5000 + "}"})}),
    ("heartbeat", '{"id": "dev-1", "uuid": "uuid-1", "n": ' + "9" * 5000 + "}"),
    ("heartbeat", {"id": int(HUGE), "uuid": "uuid-1"}),
    ("sysinfo", {"id": "dev-1", "uuid": "uuid-1", "cpu": int(HUGE)}),
    ("logout", {"id": "dev-1", "uuid": int(HUGE)}),
])
def test_huge_numbers_in_client_calls(api, account, name, body):
    token = api.login(username=account.username, password="secret-pass-1")
    response = api.call(name, body, token=token)
    assert response.status_code in (200, 400), response.content
