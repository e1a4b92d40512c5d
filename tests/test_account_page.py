"""The account page's list of signed-in clients (what each device last
reported, when its token was issued and until when a sign-in reuses it,
pages and search), and the one way the pages show a moment."""
import datetime
import html
import re

import pytest
from django.template import Context, Template

from api.clientgate import EFFECTIVE_SECONDS
from api.models import CorveDevice, CorvelToken, UserProfile
from tests.support.pages import signed_in

ACCOUNT = "/api/account"
PER_PAGE = 20


def rendered(value):
    return Template("{% load corvel %}{{ value|moment }}").render(Context({"value": value}))


@pytest.mark.parametrize("seconds, words", [
    (0, "刚刚"), (59, "刚刚"), (60, "1 分钟前"), (3 * 60 + 59, "3 分钟前"), (7200, "2 小时前"),
    (86400 * 3, "3 天前"), (86400 * 45, "1 个月前"), (86400 * 800, "2 年前"),
    (-30, "即将"), (-7200, "2 小时后"), (-86400 * 2, "2 天后"),
])
def test_a_moment_is_its_age_with_the_exact_time_on_hover(clock, seconds, words):
    moment = clock.now - datetime.timedelta(seconds=seconds)
    exact = moment.strftime("%Y-%m-%d %H:%M:%S")
    assert rendered(moment) == (
        f'<time datetime="{moment.strftime("%Y-%m-%dT%H:%M:%S")}+08:00" title="{exact} CST">{words}</time>')


@pytest.mark.parametrize("zone, offset, name", [
    ("Asia/Shanghai", "+08:00", "CST"), ("UTC", "+00:00", "UTC"), ("Europe/Berlin", "+02:00", "CEST"),
    ("Asia/Dubai", "+04:00", "UTC+04"),  # a zone without a lettered abbreviation
])
def test_a_moment_names_the_zone_of_the_stored_times(clock, settings, zone, offset, name):
    settings.TIME_ZONE = zone
    moment = datetime.datetime(2024, 5, 6, 7, 0, 0)
    assert rendered(moment) == (
        f'<time datetime="2024-05-06T07:00:00{offset}" title="2024-05-06 07:00:00 {name}">8 分钟前</time>')


@pytest.mark.parametrize("value, shown", [(None, "—"), ("<b>", "&lt;b&gt;")])
def test_no_moment(value, shown):
    assert rendered(value) == shown


def client_rows(response):
    """The client table's rows as the page shows them: each cell's text, a
    moment as its exact time."""
    table = response.content.decode().split('id="devices"')[1].split("</table>")[0]
    rows = re.findall(r"<tr>(.*?)</tr>", table, re.S)
    heads = re.findall(r"<th>(.*?)</th>", rows[0])
    cells = []
    for row in rows[1:]:
        cells.append([html.unescape(re.sub(r"<time [^>]*title=\"([^\"]*)\".*?</time>", r"\1", cell).strip())
                      for cell in re.findall(r"<td[^>]*>(.*?)</td>", row, re.S)])
    return heads, cells


def exact(moment):
    return moment.strftime("%Y-%m-%d %H:%M:%S CST")


def test_clients_with_what_their_devices_reported(client_api, account, clock):
    issued = clock.now
    client_api.call("login", {"username": "alice", "password": "secret-pass-1", "id": "dev-1", "uuid": "u-1"},
             REMOTE_ADDR="192.0.2.7")
    client_api.login(rid="dev-2", uuid="u-2")
    client_api.call("sysinfo", {"id": "dev-1", "uuid": "u-1", "cpu": "c", "hostname": "Johns-MacBook", "memory": "m",
                         "os": "macOS 14", "version": "v"})
    clock.now = beat = issued + datetime.timedelta(minutes=10)
    client_api.call("heartbeat", {"id": "dev-1", "uuid": "u-1"})
    # signing in again reuses the token: its issue time stays, the address is the new one
    clock.now = issued + datetime.timedelta(minutes=20)
    client_api.call("login", {"username": "alice", "password": "secret-pass-1", "id": "dev-1", "uuid": "u-1"},
             REMOTE_ADDR="2001:db8::5")
    assert CorvelToken.objects.filter(rid="dev-1").count() == 1
    heads, rows = client_rows(signed_in(account).get(ACCOUNT))
    assert heads == ["客户端ID", "主机名", "操作系统", "uuid", "登录方式", "签发时间", "有效期至", "最后心跳",
                     "最后登录地址", ""]
    # the newest token (the one a heartbeat moved on) first
    assert [row[:-1] for row in rows] == [
        ["dev-1", "Johns-MacBook", "macOS 14", "u-1", "帐号密码", exact(issued),
         exact(beat + datetime.timedelta(seconds=2 * EFFECTIVE_SECONDS)), exact(beat), "2001:db8::5"],
        ["dev-2", "—", "—", "u-2", "帐号密码", exact(issued), exact(issued + datetime.timedelta(seconds=EFFECTIVE_SECONDS)),
         "—", "127.0.0.1"],
    ]
    # a token from before issue times were kept shows none
    CorvelToken.objects.filter(rid="dev-2").update(issue_time=None)
    assert client_rows(signed_in(account).get(ACCOUNT))[1][1][5] == "—"


@pytest.fixture
def many_clients(account):
    """45 tokens of alice's, dev-00 oldest, and one of another account."""
    for n in range(45):
        token = CorvelToken.objects.create(username="alice", uid=str(account.pk), rid=f"dev-{n:02d}", uuid=f"u-{n}")
        CorvelToken.objects.filter(pk=token.pk).update(
            create_time=datetime.datetime(2024, 1, 1) + datetime.timedelta(minutes=n))
    bob = UserProfile.objects.create_user("bob", "bob-pass-11")
    CorvelToken.objects.create(username="bob", uid=str(bob.pk), rid="dev-bob", uuid="u-b")
    CorveDevice.objects.create(rid="dev-07", uuid="u-7", hostname="Office-PC")
    CorveDevice.objects.create(rid="dev-08", uuid="other-uuid", hostname="Office-PC")  # another device
    return account


@pytest.mark.parametrize("query, rids, count, pages", [
    ({}, [f"dev-{n:02d}" for n in range(44, 24, -1)], 45, 3),
    ({"page": "3"}, [f"dev-{n:02d}" for n in range(4, -1, -1)], 45, 3),
    ({"page": "99"}, [f"dev-{n:02d}" for n in range(4, -1, -1)], 45, 3),
    ({"q": "dev-1"}, [f"dev-{n:02d}" for n in range(19, 9, -1)], 10, 1),
    ({"q": "OFFICE"}, ["dev-07"], 1, 1),  # by host name, of the token's own device only
    ({"q": "DEV-1 5"}, ["dev-15"], 1, 1),  # every word, in any case
    ({"q": "bob"}, [], 0, 1),  # another account's clients are never listed
])
def test_pages_and_search(many_clients, query, rids, count, pages):
    response = signed_in(many_clients).get(ACCOUNT, query)
    table = response.context["device_table"]
    assert [row["rid"] for row in response.context["devices"]] == rids
    assert (table["count"], table["num_pages"]) == (count, pages)
    assert len(rids) <= PER_PAGE


def test_page_links_keep_the_search(many_clients):
    response = signed_in(many_clients).get(ACCOUNT, {"q": "dev", "page": "2"})
    table = response.context["device_table"]
    assert (table["previous"], table["next"]) == ("?q=dev&page=1#devices", "?q=dev&page=3#devices")
    assert 'name="q" value="dev"' in response.content.decode()
    # signing a client out from there comes back to the same page of the search
    page = f"{ACCOUNT}?q=dev&page=2"
    assert f'<form method="post" action="{html.escape(page)}" class="inline">' in response.content.decode()
    token = response.context["devices"][0]["id"]
    answer = signed_in(many_clients).post(page, {"action": "sign_out_device", "token": token})
    assert (answer.status_code, answer["Location"]) == (302, page)
    assert not CorvelToken.objects.filter(pk=token).exists()
    empty = signed_in(many_clients).get(ACCOUNT, {"q": "nothing-like-it"}).content.decode()
    assert "没有符合条件的客户端。" in empty and 'name="q" value="nothing-like-it"' in empty
    refused = signed_in(many_clients).get(ACCOUNT, {"q": " ".join(["dev"] * 11)})
    assert refused.context["device_table"]["refused"].startswith("搜索条件过长")
    assert refused.context["devices"] == [] and "搜索条件过长" in refused.content.decode()


@pytest.mark.parametrize("clients", [3, 60])
def test_query_count_is_fixed(account, django_assert_num_queries, clients):
    """The session, the account and its second factors, the recovery codes
    left, the clients' count and page (their devices and sign-ins read with
    them), the app passwords,
    the second factor on offer, in the test's transaction a savepoint and its
    release; whatever the number of clients."""
    for n in range(clients):
        CorvelToken.objects.create(username="alice", uid=str(account.pk), rid=f"dev-{n}", uuid=f"u-{n}")
        CorveDevice.objects.create(rid=f"dev-{n}", uuid=f"u-{n}", hostname=f"host-{n}")
    client = signed_in(account)
    with django_assert_num_queries(12):
        response = client.get(ACCOUNT)
    assert len(response.context["devices"]) == min(clients, PER_PAGE)
