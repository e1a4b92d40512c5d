"""The administrators' tools on the fleet: the CSV export of the admin's device
and peer lists, the removal of devices with their tokens (admin action and
manage.py purge_devices), and manage.py export_devices."""
import csv
import datetime
import io
import json
import re

import pytest
from django.core.management import CommandError, call_command
from django.utils.text import capfirst

from api.models import CorveDevice, CorvelPeer, CorvelTag, CorvelToken, UserProfile
from harness import factories, servers
from tests.support.pages import admin_url, shown_table


def device(rid, uuid, hostname="host", ago=datetime.timedelta(0), **fields):
    """A device of the lists and exports below, seen `ago` before now."""
    return factories.device(rid, uuid, hostname=hostname, cpu="c", memory="8G", os="linux", version="1.2",
                            seen_ago=ago, **fields)


def export(staff, model, pks, **form):
    """The rows of the admin's CSV export of the records `pks` (and `form`'s
    other fields, such as select_across)."""
    response = staff.post(admin_url(model), {"action": "export_csv", "_selected_action": [str(pk) for pk in pks],
                                             **form})
    assert response.status_code == 200, response.content[:300]
    assert response["Content-Type"] == "text/csv; charset=utf-8"
    assert re.fullmatch(rf'attachment; filename="{model._meta.model_name}-\d{{4}}-\d\d-\d\d\.csv"',
                        response["Content-Disposition"])
    body = response.content.decode("utf-8")
    assert body.startswith("\ufeff")
    return list(csv.reader(io.StringIO(body[1:])))


# --- the admin's CSV export -----------------------------------------------------


@pytest.fixture
def listed_records(db):
    devices = [device("900001", "u1", "alpha", username="甲"), device("900002", "u2", "beta"),
               device("900003", "u3", "gamma")]
    peers = [CorvelPeer.objects.create(uid="1", rid=f"55500{i}", alias=f"别名{i}", username="a",
                                       hostname="h", platform="Windows", tags="t") for i in range(3)]
    return {CorveDevice: devices, CorvelPeer: peers}


@pytest.mark.parametrize("model", [CorveDevice, CorvelPeer], ids=lambda m: m.__name__)
def test_export_is_the_selection_with_every_field(staff, listed_records, model):
    chosen = listed_records[model][:2]
    rows = export(staff, model, [r.pk for r in chosen])
    # every field but a peer's stored connection password, then the list's
    # columns that are no field
    fields = [f for f in model._meta.concrete_fields if f.name != "rhash"]
    assert rows[0] == [capfirst(f.verbose_name) for f in fields] + (["在线", "所属帐号"] if model is CorveDevice else [])
    # the chosen records, in the list's order
    listed = [row[0] for row in shown_table(staff.get(admin_url(model))).rows]
    at = rows[0].index(capfirst(model._meta.get_field("rid").verbose_name))
    assert [row[at] for row in rows[1:]] == [rid for rid in listed if rid in {r.rid for r in chosen}]
    assert len(rows) == 3 and "设备链接密码" not in rows[0]


def test_export_writes_iso_times_and_is_named_after_the_day(staff, clock):
    clock.now = datetime.datetime(2026, 12, 25, 9, 30, 15, 250000)
    record = CorveDevice.objects.create(rid="900001", uuid="u1", hostname="=pc", cpu="c", memory="8G", os="linux",
                                        version="1.2", username="甲")
    response = staff.post(admin_url(CorveDevice), {"action": "export_csv", "_selected_action": [str(record.pk)]})
    assert response["Content-Disposition"] == 'attachment; filename="corvedevice-2026-12-25.csv"'
    assert list(csv.reader(io.StringIO(response.content.decode()[1:]))) == [
        ["ID", "客户端ID", "CPU", "主机名", "内存", "操作系统", "Uuid", "系统用户名", "客户端版本", "设备注册时间",
         "设备更新时间", "在线", "所属帐号"],
        [str(record.pk), "900001", "c", "'=pc", "8G", "linux", "u1", "甲", "1.2", "2026-12-25T09:30:15+08:00",
         "2026-12-25T09:30:15+08:00", "是", "-"]]


def test_export_of_every_record_across_pages(staff, db):
    CorveDevice.objects.bulk_create([CorveDevice(rid=f"{i:05}", uuid=str(i), cpu="c", hostname="h", memory="m",
                                                 os="o", version="v") for i in range(150)])
    rows = export(staff, CorveDevice, [CorveDevice.objects.first().pk], select_across="1")
    assert len(rows) == 151 and rows[1][1] == "00149" and rows[-1][1] == "00000"


@pytest.mark.parametrize("hostname, cell", [
    ("=HYPERLINK(\"//x\")", "'=HYPERLINK(\"//x\")"),
    ("+1+2", "'+1+2"),
    ("-2+3", "'-2+3"),
    ("@SUM(A1)", "'@SUM(A1)"),
    # control characters escaped, after the apostrophe of a cell they begin
    ("\tcmd", "'\\tcmd"),
    ("\r=1", "'\\r=1"),
    ("a\nb\x1b[2J\x9b", "a\\nb\\x1b[2J\\x9b"),
    ("-", "-"),
    ("a=b", "a=b"),
    ("'quoted", "'quoted"),
])
def test_export_defuses_formulas(staff, db, hostname, cell):
    record = device("1", "u", hostname)
    [headings, row] = export(staff, CorveDevice, [record.pk])
    assert row[headings.index("主机名")] == cell


def test_actions_offered(staff, listed_records):
    def actions(model):
        return dict(staff.get(admin_url(model)).context["action_form"].fields["action"].choices)

    labels, peer_actions = actions(CorveDevice), actions(CorvelPeer)
    assert {"export_csv", "delete_with_tokens", "delete_selected"} <= set(labels)
    assert "export_csv" in peer_actions and "delete_with_tokens" not in peer_actions
    assert (labels["export_csv"], labels["delete_with_tokens"]) == ("导出为CSV", "删除设备及其令牌")


# --- removal of devices with their tokens -----------------------------------------


@pytest.fixture
def fleet(db):
    """Two long-dead devices with tokens, a live one, a dead duplicate record
    of a live device, and the records that must outlive any removal."""
    days = datetime.timedelta(days=1)
    records = {
        "dead": device("100", "u-dead", "dead", ago=40 * days),
        "dead2": device("101", "u-dead2", "dead2", ago=31 * days),
        "recent": device("102", "u-recent", "recent", ago=29 * days),
        "live": device("103", "u-live", "live"),
        # two first reports of one device made two records; one went stale
        "twin_stale": device("104", "u-twin", "twin", ago=60 * days),
        "twin_live": device("104", "u-twin", "twin"),
        # reported before empty IDs were refused
        "nameless": device("", "", "nameless", ago=50 * days),
    }
    for rid, uuid in [("100", "u-dead"), ("100", "u-dead"), ("101", "u-dead2"), ("102", "u-recent"),
                      ("103", "u-live"), ("104", "u-twin"),
                      ("100", "u-other"),  # same ID, another device identifier
                      ("999", "u-dead"), ("", "")]:
        CorvelToken.objects.create(username="alice", uid="1", rid=rid, uuid=uuid, access_token=rid + uuid)
    UserProfile.objects.create_user("alice", password="p")
    CorvelPeer.objects.create(uid="1", rid="100", alias="dead peer")
    CorvelTag.objects.create(uid="1", tag_name="t")
    return records


def survivors():
    return {
        "devices": sorted(CorveDevice.objects.values_list("hostname", "uuid")),
        "tokens": sorted(CorvelToken.objects.values_list("rid", "uuid")),
        "peers": CorvelPeer.objects.count(), "tags": CorvelTag.objects.count(),
        "accounts": UserProfile.objects.count(),
    }


ALL_TOKENS = [("", ""), ("100", "u-dead"), ("100", "u-dead"), ("100", "u-other"), ("101", "u-dead2"),
              ("102", "u-recent"), ("103", "u-live"), ("104", "u-twin"), ("999", "u-dead")]


def test_purge_lists_without_deleting(fleet):
    before = survivors()
    out = io.StringIO()
    call_command("purge_devices", "--offline-days", "30", stdout=out)
    lines = out.getvalue().splitlines()
    assert lines[0] == "rid\tuuid\thostname\tlast seen"
    # oldest first
    assert [line.split("\t")[2] for line in lines[1:-1]] == ["twin", "nameless", "dead", "dead2"]
    assert lines[-1] == "4 device(s) not seen for 30 day(s); nothing deleted (--yes deletes them and their tokens)."
    assert survivors() == before


def test_purge_deletes_the_dead_devices_and_only_their_tokens(fleet):
    out = io.StringIO()
    call_command("purge_devices", "--offline-days", "30", "--yes", stdout=out)
    assert out.getvalue().splitlines()[-1] == "Deleted 4 device(s) and 3 token(s)."
    kept = [t for t in ALL_TOKENS if t not in {("100", "u-dead"), ("101", "u-dead2")}]
    assert survivors() == {
        "devices": [("live", "u-live"), ("recent", "u-recent"), ("twin", "u-twin")],
        # the twin's token stays with its live record
        "tokens": kept, "peers": 1, "tags": 1, "accounts": 1,
    }


def test_purge_reckons_from_the_framework_clock(fleet, monkeypatch):
    from django.utils import timezone

    two_days_on = datetime.datetime.now() + datetime.timedelta(days=2)
    monkeypatch.setattr(timezone, "now", lambda: two_days_on)
    out = io.StringIO()
    call_command("purge_devices", "--offline-days", "30", stdout=out)
    # two days on, "recent" (seen 29 days ago) is 31 days old too
    assert out.getvalue().splitlines()[-1].startswith("5 device(s) not seen for 30 day(s)")


@pytest.mark.parametrize("args, message", [
    ([], "--offline-days"),
    (["--offline-days", "0"], "at least 1"),
    (["--offline-days", "-3"], "at least 1"),
    (["--offline-days", "soon"], "at least 1"),
])
def test_purge_refuses_bad_days(fleet, args, message):
    before = survivors()
    with pytest.raises(CommandError, match=message):
        call_command("purge_devices", *args, "--yes")
    assert survivors() == before


def test_admin_removes_the_selected_devices_with_their_tokens(staff, fleet):
    chosen = [fleet["dead"].pk, fleet["live"].pk, fleet["twin_stale"].pk]
    response = staff.post(admin_url(CorveDevice), {"action": "delete_with_tokens", "_selected_action": chosen,
                                                   "post": "yes"}, follow=True)
    assert "已删除 3 台设备及其 3 个令牌。" in [str(m) for m in response.context["messages"]]
    after = survivors()
    assert after["devices"] == [("dead2", "u-dead2"), ("nameless", ""), ("recent", "u-recent"), ("twin", "u-twin")]
    assert after["tokens"] == [t for t in ALL_TOKENS if t not in {("100", "u-dead"), ("103", "u-live")}]
    assert (after["peers"], after["tags"], after["accounts"]) == (1, 1, 2)


# --- manage.py export_devices ---------------------------------------------------------


@pytest.fixture
def seen_devices(db, settings):
    settings.CORVEL_ONLINE_SECONDS = 60
    device("3", "u3", "now")
    device("2", "u2", "edge", ago=datetime.timedelta(seconds=50))
    device("1", "u1", "gone", ago=datetime.timedelta(seconds=70), username="用户")
    device("0", "u0", "=cmd", ago=datetime.timedelta(days=3))


def run_export(*args):
    out = io.StringIO()
    call_command("export_devices", *args, stdout=out)
    return out.getvalue()


FIELDS = ["id", "rid", "cpu", "hostname", "memory", "os", "uuid", "username", "version", "create_time",
          "update_time", "online"]


@pytest.mark.parametrize("flags, hosts", [
    ([], ["now", "edge", "gone", "'=cmd"]),
    (["--online"], ["now", "edge"]),
    (["--offline"], ["gone", "'=cmd"]),
])
def test_export_devices_csv(seen_devices, flags, hosts):
    rows = list(csv.reader(io.StringIO(run_export("--format", "csv", *flags))))
    assert rows[0] == FIELDS
    assert [r[3] for r in rows[1:]] == hosts
    assert {r[3]: r[-1] for r in rows[1:]} == {h: ("true" if h in ("now", "edge") else "false") for h in hosts}
    for row in rows[1:]:
        stored = CorveDevice.objects.get(pk=row[0])
        assert row[FIELDS.index("update_time")] == stored.update_time.isoformat()


def test_export_devices_json(seen_devices):
    text = run_export("--format", "json", "--offline")
    devices = json.loads(text)
    assert [(d["hostname"], d["online"]) for d in devices] == [("gone", False), ("=cmd", False)]
    assert list(devices[0]) == FIELDS
    assert '"username": "用户"' in text
    assert json.loads(run_export("--format", "json", "--online")) != []


def test_export_devices_empty(db):
    assert json.loads(run_export("--format", "json")) == []
    assert run_export() == ",".join(FIELDS) + "\r\n"


def test_export_devices_refuses_both_filters(db):
    with pytest.raises(CommandError):
        call_command("export_devices", "--online", "--offline", stdout=io.StringIO())


def test_export_of_ten_thousand_devices_reads_in_chunks(db, django_assert_max_num_queries):
    CorveDevice.objects.bulk_create([CorveDevice(rid=f"{i:05}", uuid=str(i), cpu="c", hostname=f"h{i}",
                                                 memory="m", os="o", version="v") for i in range(10_000)],
                                    batch_size=2000)
    with django_assert_max_num_queries(6):
        devices = json.loads(run_export("--format", "json"))
    assert len(devices) == 10_000 and devices[0]["rid"] == "09999"


# Host names that would forge lines or drive the operator's terminal, and
# how the listings spell them.
FORGING_HOSTS = {"a\x1b[2Jb": "a\\x1b[2Jb", "c\nd\re": "c\\nd\\re", "f\tg": "f\\tg",
                 "h\x9b2Ji\x7f\x07": "h\\x9b2Ji\\x7f\\x07"}
RAW_CONTROL = re.compile("[\x00-\x1f\x7f-\x9f]")


@pytest.fixture
def forging_devices(db):
    for number, host in enumerate(FORGING_HOSTS):
        device(str(number), f"u{number}\x1b", host, ago=datetime.timedelta(days=40))


def listing_lines(*command):
    """The command's output, one entry a line: its lines (split at line
    breaks only) hold no other control character than the purge listing's
    column tabs."""
    out = io.StringIO()
    call_command(*command, stdout=out)
    lines = out.getvalue().splitlines()
    for line in lines:
        assert not RAW_CONTROL.search(line.replace("\t", "") if command[0] == "purge_devices" else line)
    return lines


def test_purge_listing_escapes_control_characters(forging_devices):
    lines = listing_lines("purge_devices", "--offline-days", "30")
    assert len(lines) == 2 + len(FORGING_HOSTS)
    assert sorted(tuple(line.split("\t")[1:3]) for line in lines[1:-1]) == [
        (f"u{number}\\x1b", shown) for number, shown in enumerate(FORGING_HOSTS.values())]


def test_csv_export_escapes_control_characters(forging_devices):
    lines = listing_lines("export_devices")
    assert len(lines) == 1 + len(FORGING_HOSTS)
    rows = list(csv.reader(lines))
    assert sorted(row[3] for row in rows[1:]) == sorted(FORGING_HOSTS.values())


def test_json_export_escapes_control_characters(forging_devices):
    lines = listing_lines("export_devices", "--format", "json")
    assert len(lines) == 2 + len(FORGING_HOSTS)
    # JSON's own escapes: a reader gets the reported names back
    assert sorted(device["hostname"] for device in json.loads("\n".join(lines))) == sorted(FORGING_HOSTS)


@pytest.mark.server
@pytest.mark.parametrize("command, words", [
    ("export_devices", ["--format", "--online", "--offline"]),
    ("purge_devices", ["--offline-days", "--yes", "nothing is deleted"]),
])
def test_commands_have_help(command, words):
    result = servers.manage({"DJANGO_SETTINGS_MODULE": "server.test_settings", "PATH": "/usr/bin:/bin"},
                            command, "--help")
    assert result.returncode == 0, result.stderr
    flat = " ".join(result.stdout.split())
    assert all(word in flat for word in words)
