"""The work page's tables as an administrator works in them: the owners of
each device, searching by owner, the state filter, sorting, the links that
lead back to the table and clear a search, the overview's figures as links;
and what a new person is told: the first account that it administers, an
empty work page what to enter in the client, a closed registration no link."""
import datetime
import re
from urllib.parse import parse_qs, urlsplit

import pytest

from api.models import CorveDevice, CorvelPeer, CorvelToken, SignInEvent, UserProfile
from harness.factories import seen
from tests.support.pages import signed_in

WORK = "/api/work"
SIGN_IN = "/api/user_action?action=login"
REGISTER = "/api/user_action?action=register"


@pytest.fixture
def fleet(db):
    """Four devices, two online; alice's and bob's clients signed in on some."""
    boss = UserProfile.objects.create_superuser("boss", "boss-pass-1")
    alice = UserProfile.objects.create_user("alice", "secret-pass-1")
    bob = UserProfile.objects.create_user("bob", "secret-pass-2")
    for rid, host, user, ago in [("r1", "zeta", "w1", 0), ("r2", "alpha", "w2", 3600), ("r3", "mid", "w3", 0),
                                 ("r4", "beta", "w4", 7200)]:
        seen(CorveDevice.objects.create(rid=rid, uuid="u" + rid, hostname=host, username=user),
             datetime.timedelta(seconds=ago))
    for account, rid, uuid in [(alice, "r1", "ur1"), (bob, "r1", "ur1"), (bob, "r2", "ur2"),
                               # another device of the same rid, and a token naming no device
                               (alice, "r3", "other"), (alice, "r4", "")]:
        CorvelToken.objects.create(username=account.username, uid=str(account.pk), rid=rid, uuid=uuid,
                                   access_token="t" + rid + uuid)
    return signed_in(boss)


def device_rows(response):
    return [(entry["rid"], entry["owners"]) for entry in response.context["all_info"]]


def test_owner_column_names_the_accounts_signed_in(fleet):
    response = fleet.get(WORK)
    assert device_rows(response) == [("r4", []), ("r3", []), ("r2", ["bob"]), ("r1", ["alice", "bob"])]
    html = response.content.decode()
    assert "<td>alice, bob</td>" in html and "<td>bob</td>" in html


@pytest.mark.parametrize("query, rids", [
    ({"dq": "alice"}, ["r1"]),
    ({"dq": "BOB"}, ["r2", "r1"]),
    ({"dq": "bob zeta"}, ["r1"]),
    ({"dq": "nobody"}, []),
    ({"dstate": "online"}, ["r3", "r1"]),
    ({"dstate": "offline"}, ["r4", "r2"]),
    ({"dstate": "offline", "dq": "bob"}, ["r2"]),
    ({"dstate": "sideways"}, ["r4", "r3", "r2", "r1"]),
    ({"dsort": "hostname"}, ["r2", "r4", "r3", "r1"]),
    ({"dsort": "-hostname"}, ["r1", "r3", "r4", "r2"]),
    ({"dsort": "username"}, ["r1", "r2", "r3", "r4"]),
    ({"dsort": "update_time"}, ["r4", "r2", "r1", "r3"]),
    ({"dsort": "rid", "dstate": "online"}, ["r1", "r3"]),
    # only the listed columns order the table; anything else keeps its order
    ({"dsort": "cpu"}, ["r4", "r3", "r2", "r1"]),
    ({"dsort": "hostname__len"}, ["r4", "r3", "r2", "r1"]),
    ({"dsort": "--hostname"}, ["r4", "r3", "r2", "r1"]),
    ({"dsort": "-"}, ["r4", "r3", "r2", "r1"]),
])
def test_search_by_owner_state_filter_and_sorting(fleet, query, rids):
    response = fleet.get(WORK, query)
    assert response.status_code == 200
    assert [rid for rid, _ in device_rows(response)] == rids


def link_of(html, text):
    [href] = re.findall(rf'<a href="([^"]*)"[^>]*>{text}</a>', html)
    return href.replace("&amp;", "&")


def parameters(href):
    return {name: values[0] for name, values in parse_qs(urlsplit(href).query).items()}


def test_sort_links_turn_the_order_and_start_at_the_first_page(fleet):
    html = fleet.get(WORK, {"dsort": "hostname", "dpage": "2", "dq": "a", "size": "1"}).content.decode()
    table = html.split('id="all-devices"')[1]
    host = link_of(table, "主机名")
    assert host.endswith("#all-devices")
    assert parameters(host) == {"dsort": "-hostname", "dq": "a", "size": "1"}
    assert parameters(link_of(table, "操作系统"))["dsort"] == "os"
    assert re.search(r'<th aria-sort="ascending"><a [^>]*>主机名</a>', table)
    assert table.count("aria-sort=") == 1


def test_links_and_forms_lead_back_to_their_table(fleet):
    CorvelPeer.objects.bulk_create(CorvelPeer(uid=str(UserProfile.objects.get(username="boss").pk), rid=f"r{n}",
                                              username=f"p{n}") for n in range(4))
    html = fleet.get(WORK, {"size": "1", "page": "2", "dpage": "2"}).content.decode()
    peers, devices = html.split('id="all-devices"')
    for part, anchor in ((peers, "#my-peers"), (devices, "#all-devices")):
        assert f'class="table-search" action="{anchor}"' in part
        for rel in ("prev", "next"):
            [href] = re.findall(rf'<a href="([^"]+)" rel="{rel}">', part)
            assert href.endswith(anchor)


@pytest.mark.parametrize("query, shown, clear", [
    ({}, True, None),
    ({"dq": "bob", "size": "7", "q": "x", "dsort": "os"}, True, {"size": "7", "q": "x", "dsort": "os"}),
    ({"dstate": "online", "dpage": "2"}, True, {}),
    ({"dq": "nobody"}, False, {}),
])
def test_clear_search(fleet, query, shown, clear):
    html = fleet.get(WORK, query).content.decode().split('id="all-devices"')[1]
    links = [href.replace("&amp;", "&") for href in re.findall(r'<a href="([^"]*)" class="clear-search">清除搜索</a>', html)]
    if clear is None:
        assert links == []
        return
    # beside the search box, and in the message of an empty result
    assert len(links) == (1 if shown else 2) and len(set(links)) == 1
    assert links[0].endswith("#all-devices") and parameters(links[0]) == clear
    assert ("没有符合条件的设备。" in html) is not shown


def test_overview_figures_open_their_lists(fleet):
    today = datetime.datetime.now().replace(hour=0, minute=0, second=0, microsecond=0)
    for result, when in [("wrong_credentials", today), ("locked_out", today), ("not_allowed", today),
                         ("success", today), ("sign_out", today),
                         ("wrong_credentials", today - datetime.timedelta(seconds=1))]:
        event = SignInEvent.objects.create(kind="web", username="x", result=result)
        SignInEvent.objects.filter(pk=event.pk).update(time=when)
    response = fleet.get(WORK)
    overview = response.context["overview"]
    html = response.content.decode()

    online = re.search(r'<a class="figure" id="figure-online" href="([^"]+)">', html).group(1)
    assert online == "?dstate=online#all-devices"
    assert fleet.get(WORK + online.split("#")[0]).context["device_table"]["count"] == overview["online"] == 2

    failures = re.search(r'<a class="figure" id="figure-failures" href="([^"]+)">', html).group(1)
    log = fleet.get(failures.replace("&amp;", "&"))
    assert log.status_code == 200 and "/admin/api/signinevent/" in failures
    assert sorted(e.result for e in log.context["cl"].result_list) == ["locked_out", "not_allowed",
                                                                      "wrong_credentials"]
    assert overview["sign_in_failures_today"] == 3


@pytest.mark.parametrize("mode, linked", [("open", True), ("closed", False)])
def test_sign_in_page_links_to_registration_only_when_open(db, client, settings, mode, linked):
    settings.CORVEL_REGISTRATION = mode
    assert (f'href="{REGISTER}"' in client.get(SIGN_IN).content.decode()) is linked


def test_first_account_is_told_it_administers(db, client):
    told = "你是本服务器的第一个帐号，已成为管理员：登录后可进入管理后台。"
    for name, first in [("first", True), ("second", False)]:
        reply = client.post(REGISTER, {"user": name, "pwd": "password1"})
        assert reply.json() == {"code": 1, "msg": ""}
        page = client.get(SIGN_IN).content.decode()
        assert (told in page) is first
        # said once, on the page the registration leads to
        assert told not in client.get(SIGN_IN).content.decode()


@pytest.mark.parametrize("host, secure, address", [
    ("testserver", False, "http://testserver"),
    ("corvel.example.org:8443", True, "https://corvel.example.org:8443"),
])
def test_empty_work_page_says_what_to_enter_in_the_client(db, settings, host, secure, address):
    settings.ALLOWED_HOSTS = ["testserver", "corvel.example.org"]
    person = UserProfile.objects.create_user("newcomer", "secret-pass-1")
    html = signed_in(person).get(WORK, HTTP_HOST=host, secure=secure).content.decode()
    [hint] = re.findall(r'<p class="hint setup" id="client-setup">(.*?)</p>', html, re.S)
    assert "网络设置" in hint and "API 服务器" in hint and f"<code>{address}</code>" in hint
    # once there are peers, the hint is gone
    CorvelPeer.objects.create(uid=str(person.pk), rid="r1", username="p")
    assert 'id="client-setup"' not in signed_in(person).get(WORK, HTTP_HOST=host, secure=secure).content.decode()
