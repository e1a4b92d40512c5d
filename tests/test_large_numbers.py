"""Whole numbers beyond any column's range, wherever a request carries one:
refused as bad requests (or as records that do not exist), never a server
error, on every database."""
import json

import pytest

from api.models import CorvelToken

HUGE = "99999999999999999999999"


# The admin answers an id of no record by leading to its index (302), or 404
# where the framework does; a filter it may not run is a bad request.
@pytest.mark.parametrize("path, status", [
    (f"/api/work?page={HUGE}", 200),
    (f"/api/work?dpage={HUGE}", 200),
    (f"/api/work?size={HUGE}", 200),
    (f"/api/work?page=-{HUGE}&dpage=-{HUGE}", 200),
    (f"/admin/api/corvedevice/{HUGE}/change/", 302),
    (f"/admin/api/corvedevice/{'9' * 5000}/change/", 302),
    (f"/admin/api/corvedevice/?id__exact={'9' * 5000}", 400),
    (f"/admin/api/userprofile/{HUGE}/change/", 302),
    (f"/admin/api/userprofile/{HUGE}/password/", 404),
    (f"/admin/api/corvelpeer/{HUGE}/delete/", 302),
    (f"/admin/api/corveltoken/{HUGE}/history/", 302),
    (f"/admin/api/corvedevice/?id__exact={HUGE}", 400),
    (f"/admin/api/corvedevice/?id__gt={HUGE}", 400),
    (f"/admin/api/corvedevice/?id__in=1,{HUGE}", 400),
    (f"/admin/api/corveltag/?uid__exact={HUGE}", 200),
    (f"/admin/api/corvedevice/?p={HUGE}", 200),
    (f"/admin/api/signinevent/?account__id__exact={HUGE}", 400),
    (f"/admin/admin/logentry/?content_type__id__exact={HUGE}", 400),
    # the other modules' lists, guarded alike
    (f"/admin/api/alertdelivery/?channel__id__exact={HUGE}", 400),
    (f"/admin/api/alertevent/?account__id__exact={HUGE}", 400),
    (f"/admin/api/alertrule/{HUGE}/change/", 302),
    (f"/admin/api/alertchannel/{HUGE}/delete/", 302),
    (f"/admin/api/corvelapikey/?created_by__id__exact={HUGE}", 400),
    (f"/admin/api/apppassword/{HUGE}/change/", 302),
    (f"/admin/api/apppassword/?account__id__exact={HUGE}", 400),
])
def test_huge_numbers_in_pages(staff, path, status):
    assert staff.get(path).status_code == status


@pytest.mark.parametrize("token", [HUGE, "9" * 5000])
def test_huge_token_in_the_sign_out_form(staff, token):
    CorvelToken.objects.create(username="root", uid=str(staff.user.pk), rid="r", uuid="u", access_token="t")
    response = staff.post("/api/account", {"action": "sign_out_device", "token": token})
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
def test_huge_numbers_in_client_calls(client_api, account, name, body):
    token = client_api.login(username=account.username, password="secret-pass-1")
    response = client_api.call(name, body, token=token)
    assert response.status_code in (200, 400), response.content
