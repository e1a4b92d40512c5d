"""The fleet console: online state and last heartbeat on the work page and the
admin's device list, the work page's searchable pages, the overview's
figures, and fixed query counts whatever the fleet's size."""
import datetime
import re

import pytest
from django.db import connection
from django.test.utils import CaptureQueriesContext

from api import webpages
from api.models import CorveDevice, CorvelPeer, CorvelTag, CorvelToken, SignInEvent, UserProfile
from harness.factories import seen
from tests.support.pages import signed_in

WORK = "/api/work"
DEVICES = "/admin/api/corvedevice/"
# Seconds since the last heartbeat, by host name; online means at most 60.
AGES = {"now": 5, "just-on": 55, "just-off": 65, "hours": 5 * 3600, "days": 3 * 86400,
        "weeks": 10 * 86400, "months": 40 * 86400}


@pytest.fixture
def fleet(db, settings):
    settings.CORVEL_ONLINE_SECONDS = 60
    boss = UserProfile.objects.create_superuser("boss", "boss-pass-1")
    for n, (host, age) in enumerate(AGES.items()):
        seen(CorveDevice.objects.create(rid=f"{n + 1:03d}", hostname=host, os="linux" if n % 2 else "windows",
                                        version=f"1.{n % 3}"), datetime.timedelta(seconds=age))
        CorvelPeer.objects.create(uid=boss.pk, rid=f"{n + 1:03d}", username=f"p{n}", alias=f"alias-{host}")
    return boss


def hosts(rows):
    return {row.hostname if hasattr(row, "hostname") else row["hostname"] for row in rows}


@pytest.mark.parametrize("query, expected", [
    ({"online": "yes"}, {"now", "just-on"}),
    ({"online": "no"}, {"just-off", "hours", "days", "weeks", "months"}),
    ({"seen": "day"}, {"now", "just-on", "just-off", "hours"}),
    ({"seen": "week"}, {"now", "just-on", "just-off", "hours", "days"}),
    ({"seen": "month"}, {"now", "just-on", "just-off", "hours", "days", "weeks"}),
    ({"seen": "older"}, {"months"}),
    ({"online": "yes", "seen": "older"}, set()),
    ({"online": "maybe"}, set(AGES)),  # an unknown choice filters nothing
])
def test_admin_online_and_last_seen_filters(fleet, query, expected):
    response = signed_in(fleet).get(DEVICES, query)
    assert response.status_code == 200
    assert hosts(response.context["cl"].result_list) == expected


def test_admin_online_column_and_order_by_last_seen(fleet):
    client = signed_in(fleet)
    response = client.get(DEVICES, {"o": "2"})  # the online column sorts by the last heartbeat
    assert [d.hostname for d in response.context["cl"].result_list] == list(reversed(AGES))
    assert [d.hostname for d in client.get(DEVICES, {"o": "-2"}).context["cl"].result_list] == list(AGES)
    html = response.content.decode()
    cells = re.findall(r'<td class="field-online"><img src="[^"]*icon-(yes|no)\.svg"', html)
    assert cells == ["no"] * 5 + ["yes"] * 2
    choices = [c["display"] for spec in response.context["cl"].filter_specs[:2] for c in spec.choices(response.context["cl"])]
    assert choices == ["全部", "在线", "离线", "全部", "一天内", "一周内", "一个月内", "一个月以前"]


def test_filters_read_the_framework_clock(fleet, monkeypatch):
    """Two days on by django.utils.timezone.now, every device is two days older."""
    from django.utils import timezone

    client = signed_in(fleet)
    later = timezone.now() + datetime.timedelta(days=2)
    monkeypatch.setattr(timezone, "now", lambda: later)
    shown = {name: hosts(client.get(DEVICES, {key: name}).context["cl"].result_list)
             for key, name in [("online", "yes"), ("seen", "day"), ("seen", "week")]}
    assert shown == {"yes": set(), "day": set(), "week": {"now", "just-on", "just-off", "hours", "days"}}


def test_online_follows_the_setting(fleet, settings):
    settings.CORVEL_ONLINE_SECONDS = 3600
    assert hosts(signed_in(fleet).get(DEVICES, {"online": "yes"}).context["cl"].result_list) == {
        "now", "just-on", "just-off"}


def test_work_page_shows_online_and_last_seen(fleet):
    response = signed_in(fleet).get(WORK)
    expected = {host: AGES[host] <= 60 for host in AGES}
    peers = {entry["alias"]: entry for entry in response.context["single_info"]}
    assert {alias[len("alias-"):]: entry["online"] for alias, entry in peers.items()} == expected
    assert {entry["hostname"]: entry["online"] for entry in response.context["all_info"]} == expected
    device = CorveDevice.objects.get(hostname="just-off")
    last_seen = device.update_time.strftime("%Y-%m-%d %H:%M:%S")
    assert peers["alias-just-off"]["last_seen"] == last_seen
    # one column shows the last heartbeat, to the second, the state follows it
    html = response.content.decode()
    for table in ("my-peers", "all-devices"):
        rows = re.findall(r"<tr>(.*?)</tr>", html.split(f'id="{table}"')[1].split("</table>")[0], re.S)
        heads = [re.sub(r"<[^>]*>", "", head) for head in re.findall(r"<th[^>]*>(.*?)</th>", rows[0])]
        assert "最后心跳" not in heads
        assert heads[heads.index("最后在线"):][:2] == ["最后在线", "状态"]
        cells = [re.findall(r"<td[^>]*>(.*?)</td>", row) for row in rows[1:]]
        at = heads.index("最后在线")
        row = next(c for c in cells if f'title="{last_seen} CST"' in c[at])
        assert row[at + 1] == "离线" and row[at].endswith(">1 分钟前</time>")
        assert sorted(c[at + 1] for c in cells) == sorted("在线" if v else "离线" for v in expected.values())


# --- pages and search ------------------------------------------------------------


@pytest.fixture
def many(db):
    """60 devices, each in one peer of the account and named by one other account's peer."""
    owner = UserProfile.objects.create_user("owner", "pw")
    other = UserProfile.objects.create_user("other", "pw")
    owner.is_admin = True
    owner.save()
    for n in range(60):
        CorveDevice.objects.create(rid=f"r{n:03d}", hostname=f"host{n:03d}", os="win" if n % 3 else "mac",
                                   version="2.0", uuid=f"u{n}")
        CorvelPeer.objects.create(uid=owner.pk, rid=f"r{n:03d}", username=f"p{n:03d}", alias=f"peer{n:03d}",
                                  tags="even" if n % 2 == 0 else "odd")
        CorvelPeer.objects.create(uid=other.pk, rid=f"r{n:03d}", username="a")
    return owner


@pytest.mark.parametrize("size, shown", [
    ("", 50), ("10", 10), ("1", 1), ("0", 50), ("-5", 50), ("abc", 50), ("7.5", 50), ("100000", 60),
])
def test_page_size(many, size, shown):
    context = signed_in(many).get(WORK, {"size": size}).context
    assert len(context["single_info"]) == len(context["all_info"]) == shown
    assert context["page_size"] == (int(size) if size in ("10", "1") else 500 if size == "100000" else 50)


@pytest.mark.parametrize("page, first, number", [("1", 0, 1), ("2", 25, 2), ("3", 50, 3), ("99", 50, 3),
                                                 ("x", 0, 1), ("", 0, 1)])
def test_pages_of_both_tables(many, page, first, number):
    context = signed_in(many).get(WORK, {"size": "25", "page": page, "dpage": page}).context
    # peers by their user name descending, devices by rid descending
    assert [e["alias"] for e in context["single_info"]] == [f"peer{n:03d}" for n in range(59, -1, -1)][first:first + 25]
    assert [e["rid"] for e in context["all_info"]] == [f"r{n:03d}" for n in range(59, -1, -1)][first:first + 25]
    assert all(e["corv_user"] == "other" for e in context["all_info"])
    for table in ("peer_table", "device_table"):
        assert (context[table]["number"], context[table]["num_pages"], context[table]["count"]) == (number, 3, 60)


def test_page_links_keep_the_other_table(many):
    client = signed_in(many)
    html = client.get(WORK, {"size": "25", "dq": "host", "dpage": "2"}).content.decode()
    peers, devices = html.split('id="all-devices"')
    [next_peers] = re.findall(r'<a href="([^"]+)" rel="next">', peers)
    response = client.get(WORK + next_peers.replace("&amp;", "&"))
    assert (response.context["peer_table"]["number"], response.context["device_table"]["number"]) == (2, 2)
    assert response.context["device_table"]["search"] == "host"
    # the peers' search form carries the devices' state, and not its own page
    form = re.search(r'<form method="get" class="table-search"[^>]*>(.*?)</form>', peers, re.S).group(1)
    hidden = dict(re.findall(r'<input type="hidden" name="(\w+)" value="([^"]*)">', form))
    assert hidden == {"size": "25", "dq": "host", "dpage": "2"}


@pytest.mark.parametrize("q, dq, peers, devices", [
    ("peer00", "", 10, 60),
    ("PEER01 even", "", 5, 60),  # every word, any letter case
    ("r059", "r059", 1, 1),
    ("", "mac 2.0", 60, 20),
    ("", "host01 win", 60, 7),
    ("nothing-like-it", "nothing-like-it", 0, 0),
])
def test_search(many, q, dq, peers, devices):
    response = signed_in(many).get(WORK, {"q": q, "dq": dq, "size": "500"})
    assert (len(response.context["single_info"]), len(response.context["all_info"])) == (peers, devices)
    if not peers:
        assert "没有符合条件的设备。" in response.content.decode()


@pytest.mark.parametrize("q, found", [
    ("R-777", True), ("the-user", True), ("the-host", True), ("the-alias", True), ("the-os", True),
    ("the-tag", True), ("secret-hash", False),
])
def test_peers_are_searched_by_their_book_columns_but_the_hash(db, q, found):
    owner = UserProfile.objects.create_user("owner", "pw")
    CorvelPeer.objects.create(uid=owner.pk, rid="r-777", username="the-user", hostname="the-host", alias="the-alias",
                              platform="the-os", tags="other,the-tag", rhash="secret-hash")
    context = signed_in(owner).get(WORK, {"q": q}).context
    assert [entry["rid"] for entry in context["single_info"]] == (["r-777"] if found else [])


def test_search_text_is_escaped(many):
    html = signed_in(many).get(WORK, {"q": '"><script>x</script>', "dq": "<b>"}).content.decode()
    assert "<script>x" not in html and "<b>" not in html
    assert 'value="&quot;&gt;&lt;script&gt;x&lt;/script&gt;"' in html


def test_stdout_gets_the_devices_shown(many, capsys):
    capsys.readouterr()
    response = signed_in(many).get(WORK, {"size": "5", "dpage": "2"})
    assert capsys.readouterr().out == f"{response.context['all_info']}\n"
    assert len(response.context["all_info"]) == 5


# --- searches beyond the limits ----------------------------------------------------

# A thousand words: a condition on every searched column for each.
WORDS = " ".join(f"w{n}" for n in range(1000))
REFUSED = "搜索条件过长：最多10个词，每个词最多100个字符。"


@pytest.fixture
def crowd(db):
    """An administrator whose address book names 2,000 reported devices."""
    boss = UserProfile.objects.create_superuser("boss", "boss-pass-1")
    CorveDevice.objects.bulk_create(CorveDevice(rid=f"r{n:05d}", hostname=f"host{n}", uuid=f"u{n}", version="1")
                                    for n in range(2000))
    CorvelPeer.objects.bulk_create(CorvelPeer(uid=boss.pk, rid=f"r{n:05d}", username=f"p{n}") for n in range(2000))
    return boss


@pytest.mark.parametrize("q, dq, refused, counts", [
    (WORDS, "", {"peer_table"}, (0, 2000)),
    ("", WORDS, {"device_table"}, (2000, 0)),
    ("x" * 101, " ".join(["r0"] * 11), {"peer_table", "device_table"}, (0, 0)),
    (" ".join(["r01"] * 10), "y" * 100, set(), (1000, 0)),  # at the limits
], ids=["words", "device-words", "long-word", "at-limits"])
def test_work_page_refuses_searches_beyond_the_limits(crowd, q, dq, refused, counts):
    response = signed_in(crowd).get(WORK, {"q": q, "dq": dq})
    assert response.status_code == 200
    context = response.context
    assert {table for table in ("peer_table", "device_table") if context[table]["refused"]} == refused
    html = response.content.decode()
    assert html.count(REFUSED) == len(refused)
    # nor is the empty table explained as an empty book or a search that found nothing
    assert "你的地址簿里还没有设备" not in html and "还没有设备向服务器上报信息" not in html
    assert (context["peer_table"]["count"], context["device_table"]["count"]) == counts


def test_device_search_is_not_run_for_an_ordinary_account(crowd):
    client = signed_in(UserProfile.objects.create_user("plain", "pw"))
    with CaptureQueriesContext(connection) as unsearched:
        client.get(WORK)
    with CaptureQueriesContext(connection) as searched:
        response = client.get(WORK, {"dq": WORDS})
    assert response.status_code == 200
    assert (response.context["all_info"], response.context["device_table"]) == ([], None)
    assert len(searched) == len(unsearched)


@pytest.mark.parametrize("path", [
    "/admin/api/userprofile/", "/admin/api/corveltoken/", "/admin/api/corveltag/", "/admin/api/corvelpeer/",
    DEVICES, "/admin/api/signinevent/", "/admin/admin/logentry/", "/admin/api/corvelapikey/",
])
def test_admin_refuses_searches_beyond_the_limits(crowd, path):
    response = signed_in(crowd).get(path, {"q": WORDS})
    assert response.status_code == 200
    assert REFUSED in response.content.decode()
    assert response.context["cl"].result_count == 0
    # within the limits the search is the admin's own
    assert signed_in(crowd).get(DEVICES, {"q": "host1999 r01999"}).context["cl"].result_count == 1


# --- the overview ------------------------------------------------------------------


def test_fleet_figures(fleet):
    UserProfile.objects.create_user("plain", "pw")
    today = datetime.datetime.now()
    midnight = today.replace(hour=0, minute=0, second=0, microsecond=0)
    # refused attempts of today count, whatever refused them; successes,
    # sign-outs and yesterday's refusals do not
    for when, result in [(today, "wrong_credentials"), (today, "locked_out"), (today, "cross_site"),
                         (midnight + datetime.timedelta(seconds=1), "wrong_code"),
                         (midnight + datetime.timedelta(seconds=1), "wrong_credentials"),
                         (today, "success"), (today, "sign_out"),
                         (midnight - datetime.timedelta(seconds=1), "wrong_credentials")]:
        event = SignInEvent.objects.create(kind="client", username="u", result=result)
        SignInEvent.objects.filter(pk=event.pk).update(time=when)
    assert webpages.fleet_figures() == {
        "devices": 7, "online": 2, "accounts": 2, "peers": 7, "sign_in_failures_today": 5,
        "versions": [("1.0", 3), ("1.1", 2), ("1.2", 2)],
        "systems": [("windows", 4), ("linux", 3)],
    }


def test_fleet_figures_read_the_clock(fleet, clock):
    # "online" and "today" are those of the one clock, however far from the
    # machine's own it stands
    clock.now = datetime.datetime(2024, 5, 6, 0, 0, 30)
    CorveDevice.objects.update(update_time=clock.now - datetime.timedelta(seconds=50))
    for when in (clock.now - datetime.timedelta(seconds=20), clock.now - datetime.timedelta(seconds=40)):
        event = SignInEvent.objects.create(kind="client", username="u", result="wrong_credentials")
        SignInEvent.objects.filter(pk=event.pk).update(time=when)
    figures = webpages.fleet_figures()
    assert (figures["online"], figures["sign_in_failures_today"]) == (7, 1)


def test_fleet_figures_of_an_empty_fleet(db):
    assert webpages.fleet_figures() == {"devices": 0, "online": 0, "accounts": 0, "peers": 0,
                                        "sign_in_failures_today": 0, "versions": [], "systems": []}


def test_overview_bars(db):
    admin = UserProfile.objects.create_superuser("boss", "pw")
    # ten versions: the eight largest get a bar each, the rest share one
    for n in range(10):
        for _ in range(10 - n):
            CorveDevice.objects.create(rid=f"{n}", version=f"v{n}" if n else "", os="<i>os</i>")
    response = signed_in(admin).get(WORK)
    bars = response.context["overview"]["version_bars"]
    assert [(b["label"], b["count"]) for b in bars] == [("（未上报）", 10)] + [(f"v{n}", 10 - n) for n in range(1, 8)] + [
        ("其他", 3)]
    assert [b["percent"] for b in bars] == [18, 16, 15, 13, 11, 9, 7, 5, 5]
    html = response.content.decode()
    assert '<rect class="bar" width="100%" height="100%"/>' in html and "&lt;i&gt;os&lt;/i&gt;" in html
    # ordinary accounts get no overview
    plain = UserProfile.objects.create_user("plain", "pw")
    response = signed_in(plain).get(WORK)
    assert "overview" not in response.context and 'id="overview"' not in response.content.decode()


# --- fixed query counts at two sizes ----------------------------------------------


def grow(size):
    """`size` accounts, devices and tokens, ten peers and tags per account."""
    UserProfile.objects.bulk_create([UserProfile(username=f"a{n}") for n in range(size)])
    accounts = list(UserProfile.objects.filter(username__startswith="a"))
    CorveDevice.objects.bulk_create([CorveDevice(rid=f"{n}", uuid=f"u{n}", version=f"v{n % 4}", os=f"os{n % 3}")
                                     for n in range(size)])
    CorvelToken.objects.bulk_create([CorvelToken(username=a.username, uid=a.pk, rid=f"{n}", uuid=f"u{n}")
                                     for n, a in enumerate(accounts)])
    CorvelPeer.objects.bulk_create([CorvelPeer(uid=a.pk, rid=f"{(n + k) % size}", username=f"p{k}")
                                    for n, a in enumerate(accounts) for k in range(10)])
    CorvelTag.objects.bulk_create([CorvelTag(uid=a.pk, tag_name=f"t{k}") for a in accounts for k in range(10)])
    return accounts[0]


# the session, the user and its second factors (read once for the session
# check and the admin's permission test), the list's counts and rows, and for
# each filter of distinct values its query; in the test's transaction a
# savepoint and its release
PAGES = [
    ("/admin/api/userprofile/", 8), ("/admin/api/userprofile/?q=a1", 8), ("/admin/api/userprofile/?o=-8.-7", 8),
    # the tokens' list: the devices of the page's tokens
    ("/admin/api/corveltoken/", 9), ("/admin/api/corveltoken/?q=1", 9),
    ("/admin/api/corveltag/", 8), ("/admin/api/corveltag/?uid__exact=1", 8),
    ("/admin/api/corvelpeer/", 9), ("/admin/api/corvelpeer/?q=p1&rid__exact=1", 9),
    # the devices' list: the owners of the page's devices (none on an empty page)
    ("/admin/api/corvedevice/", 11), ("/admin/api/corvedevice/?online=no&seen=older&q=1&p=2", 10),
    ("/admin/api/corvedevice/?q=a1&o=-10", 11),
    # the session, the user and its second factors, the account, its peers
    # and their devices, a page of devices (count and rows), the peers naming
    # them and their accounts, the accounts signed in on them, the seven
    # figures of the overview
    ("/api/work", 20), ("/api/work?q=p&dq=1&page=2&dpage=2&size=3", 20),
    ("/api/work?dq=1&dstate=online&dsort=-hostname", 20),
]


@pytest.mark.parametrize("size", [3, 150])
@pytest.mark.parametrize("path, queries", PAGES)
def test_query_count_is_fixed(db, django_assert_num_queries, size, path, queries):
    account = grow(size)
    account.is_admin = account.is_superuser = account.is_active = True
    account.save()
    client = signed_in(account)
    with django_assert_num_queries(queries):
        response = client.get(path)
    assert response.status_code == 200
