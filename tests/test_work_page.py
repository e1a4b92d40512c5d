"""The work overview page: its peer and device lists, what each person sees,
and signing out."""
import datetime
import re

import pytest
from django.forms.models import model_to_dict
from django.test import Client

from api import webpages
from api.models import CorveDevice, CorvelPeer, CorvelToken, UserProfile
from harness import factories
from tests.support.pages import signed_in

WORK = "/api/work"
SIGN_IN = "/api/user_action?action=login"
# Reported texts fit their columns (PostgreSQL enforces the widths).
HOSTILE_HOST = "<script>alert(1)</s>"
HOSTILE_ALIAS = "<script>alert('peer')</script>"
SECRET_HASH = "RHASH-NEVER-SHOWN"
LATE = datetime.datetime(2024, 3, 9, 23, 59, 59)
EARLY = datetime.datetime(2024, 3, 10, 0, 0, 1)


def device(rid, **fields):
    return factories.device(rid, created_at=LATE, seen_at=EARLY, **fields)


def peer(owner, rid, username, **fields):
    """A peer of `owner`'s book; peers are listed by `username` descending,
    which fixes their order here."""
    return factories.peer(owner, rid, username, **fields)


@pytest.fixture
def world(db):
    alice = UserProfile.objects.create_user("alice", "secret-pass-1")
    bob = UserProfile.objects.create_user("bob", "secret-pass-2")
    boss = UserProfile.objects.create_user("boss", "secret-pass-3")
    boss.is_admin = True
    boss.save()

    device("100200300", cpu="i7", hostname="office-pc", memory="32G", os="linux", uuid="u1", version="1.2.0")
    device("laptop", cpu="m2", hostname="lap", memory="16G", os="mac", uuid="u2", version="1.1.9")
    device("bobsbox", cpu="arm", hostname=HOSTILE_HOST, memory="8G", os="win", uuid="u3", version="1.0")
    device("unlisted", cpu="x", hostname="nobody-lists-me", memory="1G", os="bsd", uuid="u4", version="0.9")

    peers = {
        "office": peer(alice, "100200300", "p5", alias="office", hostname="OFFICE", platform="Linux",
                       tags="work,main", rhash="ab"),
        "laptop1": peer(alice, "laptop", "p4", alias="first-laptop", rhash=SECRET_HASH),
        "nodevice": peer(alice, "nodevice", "p3", alias=HOSTILE_ALIAS, rhash=""),
        "laptop2": peer(alice, "laptop", "p2", alias="second-laptop", rhash="x"),
        "bobsbox": peer(bob, "bobsbox", "p1", alias="bob-secret", rhash="zz"),
        # bob's peer comes after alice's: it decides who the laptop is marked with
        "bob-laptop": peer(bob, "laptop", "p0", alias="bobs-view"),
        # peers that name no account, or no device, mark nothing
        "ghost": peer(bob, "ghost", "o3"),
        "no-account": peer("999", "100200300", "o2"),
        "not-an-id": peer("abc", "bobsbox", "o1"),
        "empty-uid": peer("", "unlisted", "o0"),
    }
    # alice's client is signed in on the office device; her token on "laptop"
    # is of another device with that rid
    for rid, uuid in (("100200300", "u1"), ("laptop", "u-other")):
        CorvelToken.objects.create(username="alice", uid=str(alice.pk), rid=rid, uuid=uuid, access_token="t")
    return {"alice": alice, "bob": bob, "boss": boss, "peers": peers}


def device_keys(rid):
    record = CorveDevice.objects.get(rid=rid)
    return {"create_time": "2024-03-09", "update_time": "2024-03-10", "version": record.version,
            "memory": record.memory, "cpu": record.cpu, "os": record.os,
            "online": False, "last_seen": "2024-03-10 00:00:01"}


def test_single_info_joins_peers_with_devices(world):
    peers = world["peers"]
    single = webpages.get_single_info(world["alice"].pk)
    assert [entry["rid"] for entry in single] == ["100200300", "laptop", "nodevice"]
    office, laptop, nodevice = single
    assert office == {**model_to_dict(peers["office"]), **device_keys("100200300"), "has_rhash": "是"}
    assert list(office) == list(model_to_dict(peers["office"])) + [
        "create_time", "update_time", "version", "memory", "cpu", "os", "online", "last_seen", "has_rhash"]
    # two peers with one rid: the first one's place, the last one's values
    assert laptop == {**model_to_dict(peers["laptop2"]), **device_keys("laptop"), "has_rhash": "否"}
    # no device: no device keys, but has_rhash all the same
    assert nodevice == {**model_to_dict(peers["nodevice"]), "has_rhash": "否"}


@pytest.mark.parametrize("rhash, shown", [("", "否"), ("x", "否"), ("密", "否"), ("xy", "是"), ("密码", "是"),
                                          ("h" * 60, "是")])
def test_has_rhash(db, account, rhash, shown):
    peer(account, "r1", "p", rhash=rhash)
    assert [entry["has_rhash"] for entry in webpages.get_single_info(account.pk)] == [shown]


def test_account_without_peers(world):
    carol = UserProfile.objects.create_user("carol", "pw")
    assert webpages.get_single_info(carol.pk) == []
    assert webpages.get_single_info(str(world["alice"].pk)) == webpages.get_single_info(world["alice"].pk)


def test_all_info_marks_devices_with_accounts(world):
    all_info = webpages.get_all_info()
    by_rid = {entry["rid"]: entry for entry in all_info}
    # devices by rid descending, as text; a digit-only rid is shown decoded
    assert list(by_rid) == ["unlisted", "laptop", "bobsbox", 100200300]
    assert {rid: entry.get("corv_user") for rid, entry in by_rid.items()} == {
        "unlisted": None, "laptop": "bob", "bobsbox": "bob", 100200300: "alice"}
    office = by_rid[100200300]
    assert office == {**webpages.model_to_dict2(CorveDevice.objects.get(rid="100200300")),
                      "online": False, "last_seen": "2024-03-10 00:00:01", "owners": ["alice"], "corv_user": "alice"}
    assert list(office)[-1] == "corv_user"
    assert (office["create_time"], office["update_time"]) == ("2024-03-09", "2024-03-10")
    assert "corv_user" not in by_rid["unlisted"]


@pytest.mark.parametrize("peers", [1, 6, 30])
def test_all_info_query_count_is_fixed(db, django_assert_num_queries, peers):
    """Devices, the owners, peers and the accounts: four queries however many peers."""
    for n in range(peers):
        owner = UserProfile.objects.create_user(f"user{n}", "pw")
        device(f"rid{n}")
        peer(owner, f"rid{n}", "p")
        peer(owner, "no-such-device", "q")
    with django_assert_num_queries(4):
        all_info = webpages.get_all_info()
    assert sorted(entry["corv_user"] for entry in all_info) == sorted(f"user{n}" for n in range(peers))
    with django_assert_num_queries(2):
        webpages.get_single_info(owner.pk)
    # the page of an ordinary account: its session, user and the user's
    # second factors, the account, the account's peers, their devices and the
    # account's tokens among them, inside the request's transaction (a
    # savepoint and its release in a test); the table of all devices is not
    # read
    client = signed_in(owner)
    with django_assert_num_queries(9):
        response = client.get(WORK)
    # its peers are named "q" (no device) and "p" (a device of no token of it)
    assert [set(entry) - set(model_to_dict(CorvelPeer.objects.first())) for entry in response.context["single_info"]] == [
        {"has_rhash"}, {"online", "has_rhash"}]
    assert response.context["all_info"] == []


def test_work_context(world, capsys):
    capsys.readouterr()
    response = signed_in(world["boss"]).get(WORK)
    assert response.status_code == 200
    assert "show_work.html" in [t.name for t in response.templates]
    context = response.context
    assert context["single_info"] == webpages.get_single_info(world["boss"].pk)
    assert context["all_info"] == webpages.get_all_info()
    assert context["u"] == world["boss"] and type(context["u"]) is UserProfile
    # the device list shown goes to standard output, uuids and all
    assert capsys.readouterr().out == f"{webpages.get_all_info()}\n"


@pytest.mark.parametrize("who", ["alice", "bob"])
def test_ordinary_account_reads_no_device_table(world, capsys, who):
    capsys.readouterr()
    context = signed_in(world[who]).get(WORK).context
    assert (context["all_info"], context["device_table"]) == ([], None)
    # nothing of the fleet, its uuids least of all, reaches the server's output
    assert capsys.readouterr().out == "[]\n"


def test_ordinary_account_sees_details_of_its_own_devices_only(world):
    entries = {entry["rid"]: entry for entry in signed_in(world["alice"]).get(WORK).context["single_info"]}
    peers = world["peers"]
    # the device alice's client is signed in on: all it reported
    assert entries["100200300"] == {**model_to_dict(peers["office"]), **device_keys("100200300"), "has_rhash": "是"}
    # a device of the same rid as one of her tokens but another uuid, and a
    # peer without a device: the online state at most
    assert entries["laptop"] == {**model_to_dict(peers["laptop2"]), "online": False, "has_rhash": "否"}
    assert entries["nodevice"] == {**model_to_dict(peers["nodevice"]), "has_rhash": "否"}


def test_ordinary_account_sees_only_its_own_peers(world):
    html = signed_in(world["alice"]).get(WORK).content.decode()
    for shown in ("office", "second-laptop", "OFFICE", "work,main", "1.2.0", "2024-03-09", "alice",
                  "该设备未登录此帐号，仅显示在线状态"):
        assert shown in html
    # nor what the laptop (signed in to no account of hers) reported
    for hidden in ("bobsbox", "bob-secret", "bobs-view", "nobody-lists-me", "unlisted", "first-laptop",
                   'id="all-devices"', 'href="/admin/"', "alert(1)"):
        assert hidden not in html
    # short values are looked for as cells: the page's random CSRF token may
    # hold "m2" or "mac"
    cells = {cell.strip() for cell in re.findall(r"<td[^>]*>(.*?)</td>", html, re.S)}
    for hidden in ("1.1.9", "m2", "16G", "mac"):
        assert hidden not in cells


def test_administrator_sees_every_device(world):
    html = signed_in(world["boss"]).get(WORK).content.decode()
    assert 'id="all-devices"' in html and 'href="/admin/"' in html
    rows = re.findall(r"<tr>(.*?)</tr>", html.split('id="all-devices"')[1], re.S)[1:]
    cells = [re.findall(r"<td[^>]*>(.*?)</td>", row) for row in rows]
    assert [(c[0], c[-1]) for c in cells] == [
        ("unlisted", "无"), ("laptop", "bob"), ("bobsbox", "bob"), ("100200300", "alice")]
    assert "&lt;script&gt;alert(1)&lt;/s&gt;" in html


@pytest.mark.parametrize("who", ["alice", "boss"])
def test_reported_text_is_escaped_and_hashes_hidden(world, who):
    CorvelPeer.objects.filter(uid=world[who].pk).delete()
    peer(world[who], "bobsbox", "p", alias=HOSTILE_ALIAS, tags="<b>t</b>", rhash=SECRET_HASH)
    html = signed_in(world[who]).get(WORK).content.decode()
    assert "<script" not in html and "<b>" not in html
    assert "&lt;script&gt;alert(&#x27;peer&#x27;)&lt;/script&gt;" in html
    assert "&lt;b&gt;t&lt;/b&gt;" in html
    assert SECRET_HASH not in html


def test_empty_states(db, account):
    boss = UserProfile.objects.create_user("boss", "pw")
    boss.is_admin = True
    boss.save()
    assert "你的地址簿里还没有设备" in signed_in(account).get(WORK).content.decode()
    html = signed_in(boss).get(WORK).content.decode()
    assert "你的地址簿里还没有设备" in html and "还没有设备向服务器上报信息" in html


def test_not_signed_in_goes_to_sign_in(db, capsys):
    response = Client().get(WORK)
    assert response.status_code == 302
    assert response["Location"] == SIGN_IN + "&next=/api/work"
    assert capsys.readouterr().out == ""


def test_sign_out(db, account):
    client = Client(enforce_csrf_checks=True)
    client.force_login(account)
    html = client.get(WORK).content.decode()
    form = re.search(r'<form method="post" action="([^"]+)" id="logout-form">.*?'
                     r'name="csrfmiddlewaretoken" value="([^"]+)"', html, re.S)
    assert form.group(1) == "/accounts/logout/"
    response = client.post(form.group(1), {"csrfmiddlewaretoken": form.group(2)})
    assert response.status_code == 302 and response["Location"] == SIGN_IN
    assert "_auth_user_id" not in client.session
    assert client.get(WORK)["Location"].startswith(SIGN_IN)

