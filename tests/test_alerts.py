"""Alerts: the events raised where things happen, the detector of devices
going offline and coming back, and the planning of deliveries (one per
event and channel, held back for flapping devices, summarised in a large
cycle). These read the AlertEvent and AlertDelivery rows; the sending is in
tests/test_alerts_delivery.py."""
import datetime
import ipaddress
import json

import pytest
from django.core.exceptions import ValidationError
from django.core.management import call_command

from api import alerts
from api.models import (AlertChannel, AlertDelivery, AlertEvent, AlertRule, CorveDevice, CorvelApiKey, CorvelToken)
from tests.support.pages import admin_url

ONLINE = 180


@pytest.fixture
def channel(db):
    return AlertChannel.objects.create(kind="webhook", name="hook", url="http://127.0.0.1:9/hook", secret="s")


@pytest.fixture
def make_rule(channel, settings):
    settings.CORVEL_ONLINE_SECONDS = ONLINE

    def make(kinds, scope="all", grace=0, accounts=(), device_ids=""):
        rule = AlertRule.objects.create(name="r", kinds=kinds, scope=scope, grace_seconds=grace,
                                        device_ids=device_ids)
        rule.channels.add(channel)
        rule.accounts.add(*accounts)
        return rule
    return make


def kinds_of_events():
    return sorted(AlertEvent.objects.values_list("kind", flat=True))


@pytest.mark.parametrize("kinds, valid", [
    ("device_offline", True),
    ("device_offline, device_online,device_new", True),
    ("account_locked,", True),
    ("", False),
    ("device_gone", False),
    ("device_offline;device_online", False),
])
def test_rule_kinds_are_checked(db, kinds, valid):
    rule = AlertRule(name="r", kinds=kinds)
    if valid:
        rule.full_clean(exclude=["channels"])
    else:
        with pytest.raises(ValidationError):
            rule.full_clean(exclude=["channels"])


# --- events raised where they happen ------------------------------------------


@pytest.mark.parametrize("scope, device_ids, own_account, raised", [
    ("all", "", False, True),
    ("devices", "other, dev-9", False, True),
    ("devices", "other", False, False),
    ("accounts", "", True, True),
    ("accounts", "", False, False),
])
def test_a_new_device_matches_the_rules_scope(client_api, account, django_user_model, make_rule, scope, device_ids,
                                              own_account, raised):
    chosen = account if own_account else django_user_model.objects.create_user("bob", password="secret-pass-2")
    make_rule("device_new", scope=scope, accounts=[chosen], device_ids=device_ids)
    client_api.login(rid="dev-9", uuid="u-9")
    report = {"id": "dev-9", "uuid": "u-9", "cpu": "c", "hostname": "desk-9", "memory": "m", "os": "o",
              "username": "u", "version": "1"}
    assert client_api.call("sysinfo", report).json() == {"data": "ok"}
    assert client_api.call("sysinfo", report).json() == {"data": "ok"}  # a known device is no news
    events = list(AlertEvent.objects.values_list("kind", "device_id", "hostname"))
    assert events == ([("device_new", "dev-9", "desk-9")] if raised else [])
    assert AlertDelivery.objects.count() == (1 if raised else 0)


def test_no_rule_no_event(client_api, account, db):
    client_api.call("sysinfo", {"id": "dev-1", "uuid": "u", "cpu": "c", "hostname": "h", "memory": "m", "os": "o",
                         "username": "u", "version": "1"})
    assert CorveDevice.objects.count() == 1
    assert AlertEvent.objects.count() == 0


def lock_out(client, account, settings):
    for _ in range(settings.AXES_FAILURE_LIMIT + 2):  # the further tries while locked are no news
        client.post("/admin/login/", {"username": account.username, "password": "wrong"})


def second_factor_removed(client, account, settings):
    from django_otp.plugins.otp_totp.models import TOTPDevice
    TOTPDevice.objects.create(user=account, name="phone", confirmed=True)
    call_command("remove_2fa", account.username)
    call_command("remove_2fa", account.username)  # nothing left to remove


def new_addresses(client, account, settings):
    type(account).objects.filter(pk=account.pk).update(is_admin=True, is_superuser=True)
    for address in ("10.0.0.1", "10.0.0.1", "10.0.0.2"):
        client.post("/admin/login/", {"username": account.username, "password": "secret-pass-1"},
                    REMOTE_ADDR=address)
        client.logout()


def api_key_made(client, account, settings):
    type(account).objects.filter(pk=account.pk).update(is_admin=True, is_superuser=True)
    client.force_login(type(account).objects.get(pk=account.pk))
    response = client.post(admin_url(CorvelApiKey, "add"), {"name": "nightly", "scope": "read",
                                                             "expiry_date_0": "", "expiry_date_1": ""})
    assert response.status_code == 200 and CorvelApiKey.objects.filter(name="nightly").exists()


@pytest.mark.parametrize("happen, kind, count", [
    (lock_out, "account_locked", 1),
    (second_factor_removed, "second_factor_removed", 1),
    (new_addresses, "admin_new_address", 2),
    (api_key_made, "api_key_made", 1),
])
def test_account_events(client, account, make_rule, settings, happen, kind, count):
    make_rule(kind)
    happen(client, account, settings)
    assert kinds_of_events() == [kind] * count
    assert set(AlertEvent.objects.values_list("account_name", flat=True)) == {account.username}
    assert AlertDelivery.objects.count() == count


def new_device(client, account, settings):
    report = {"id": "dev-9", "uuid": "u-9", "cpu": "c", "hostname": "desk-9", "memory": "m", "os": "o",
              "version": "1"}
    for _ in range(2):  # a known device is no news
        client.post("/api/sysinfo", json.dumps(report), content_type="application/json")


@pytest.fixture
def heard():
    """What a receiver of every kind's signal of api.events hears: the kind
    and the fields it was sent with."""
    from api import events

    heard = []
    for kind, _, _ in events.kinds:
        def receiver(sender, signal, kind=kind, **fields):
            heard.append((kind, fields))
        getattr(events, kind).connect(receiver, weak=False, dispatch_uid=f"test-{kind}")
    yield heard
    for kind, _, _ in events.kinds:
        getattr(events, kind).disconnect(dispatch_uid=f"test-{kind}")


@pytest.mark.parametrize("happen, kind, count", [
    (lock_out, "account_locked", 1),
    (second_factor_removed, "second_factor_removed", 1),
    (new_addresses, "admin_new_address", 2),
    (api_key_made, "api_key_made", 1),
    (new_device, "device_new", 1),
])
def test_events_are_signals_whoever_listens(client, account, settings, heard, happen, kind, count):
    """Each event is sent as its kind's signal where it happens, whether a
    rule wants it or not: any receiver hears it, as api.alerts does."""
    happen(client, account, settings)
    assert [heard_kind for heard_kind, _ in heard] == [kind] * count
    for _, fields in heard:
        if kind == "device_new":
            assert fields == {"device_id": "dev-9", "device_uuid": "u-9", "hostname": "desk-9"}
        else:
            assert fields["account"].pk == account.pk


def test_the_kinds_of_events_are_one_table(db):
    """The rule's validator, its form's help text and the events' choices
    all name the kinds of api.events, in its order."""
    from django.utils import translation

    from api import events

    names = [kind for kind, _, _ in events.kinds]
    assert [value for value, _ in AlertEvent._meta.get_field("kind").choices] == names
    with translation.override("en"):
        assert str(AlertRule._meta.get_field("kinds").help_text) == "Separated by commas: " + ", ".join(names)
    AlertRule(name="every kind", kinds=", ".join(names)).full_clean(exclude=["channels"])


def test_account_events_of_other_accounts_are_not_the_rules(client, account, django_user_model, make_rule, settings):
    make_rule("account_locked", scope="accounts", accounts=[django_user_model.objects.create_user("bob")])
    lock_out(client, account, settings)
    assert AlertEvent.objects.count() == 0


# --- the detector ------------------------------------------------------------------


def seconds(n):
    return datetime.timedelta(seconds=n)


def heartbeat(clock, *devices):
    """The devices' heartbeat, a second on."""
    clock.now += seconds(1)
    CorveDevice.objects.filter(pk__in=[d.pk for d in devices]).update(update_time=clock.now)


def cycle(clock, after):
    clock.now += after
    return alerts.detect()


def test_offline_after_the_grace_period_and_one_online_on_return(clock, make_rule):
    make_rule("device_offline,device_online", grace=60)
    device = CorveDevice.objects.create(rid="r1", uuid="u1", hostname="desk")
    assert cycle(clock, seconds(ONLINE + 59)) == 0  # within the grace period
    assert cycle(clock, seconds(2)) == 1
    assert cycle(clock, seconds(10)) == 0 and cycle(clock, seconds(600)) == 0
    heartbeat(clock, device)
    assert cycle(clock, seconds(10)) == 1
    assert cycle(clock, seconds(10)) == 0
    assert list(AlertEvent.objects.order_by("time").values_list("kind", "device_id", "hostname")) == [
        ("device_offline", "r1", "desk"), ("device_online", "r1", "desk")]
    assert AlertDelivery.objects.filter(summary=False, status="pending").count() == 2


def test_devices_offline_before_the_rule_are_no_news(clock, make_rule):
    CorveDevice.objects.create(rid="old", uuid="u")
    clock.now += datetime.timedelta(days=3)
    make_rule("device_offline")
    assert cycle(clock, seconds(10)) == 0 and cycle(clock, seconds(ONLINE * 3)) == 0


def test_a_flapping_device_is_held_back(clock, make_rule, settings):
    settings.CORVEL_ALERT_REPEAT_MINUTES = 30
    make_rule("device_offline,device_online")
    device = CorveDevice.objects.create(rid="r1", uuid="u1")
    assert cycle(clock, seconds(ONLINE + 1)) == 1  # offline
    heartbeat(clock, device)
    assert cycle(clock, seconds(60)) == 1  # back online: told at once
    for _ in range(3):  # gone and back again within minutes: held back
        assert cycle(clock, seconds(ONLINE + 1)) == 0
        heartbeat(clock, device)
        assert cycle(clock, seconds(60)) == 0
    # Gone again: told once the repeat interval since the last alert has passed.
    assert cycle(clock, seconds(ONLINE + 1)) == 0
    assert cycle(clock, datetime.timedelta(minutes=20)) == 1
    assert cycle(clock, datetime.timedelta(minutes=40)) == 0
    assert kinds_of_events() == ["device_offline", "device_offline", "device_online"]


@pytest.mark.parametrize("changes, deliveries, summary", [(20, 20, False), (21, 1, True)])
def test_a_large_cycle_sends_one_summary(clock, make_rule, settings, changes, deliveries, summary):
    settings.CORVEL_ALERT_BATCH = 20
    make_rule("device_offline")
    CorveDevice.objects.bulk_create([CorveDevice(rid=f"r{i}", uuid=f"u{i}") for i in range(changes)])
    CorveDevice.objects.create(rid="stays", uuid="u")
    clock.now += seconds(ONLINE + 1)
    heartbeat(clock, CorveDevice.objects.get(rid="stays"))
    assert alerts.detect() == changes
    assert AlertDelivery.objects.count() == deliveries
    assert set(AlertDelivery.objects.values_list("summary", flat=True)) == {summary}
    delivery = AlertDelivery.objects.first()
    message = alerts.message_of(delivery)
    assert len(message["events"]) == (changes if summary else 1)
    assert message["kind"] == ("summary" if summary else "device_offline")
    assert "stays" not in {e["device_id"] for e in message["events"]}


@pytest.mark.parametrize("language, title", [("zh-hans", "Corvel告警：设备离线"), ("en", "Corvel alert: Device offline")])
def test_messages_are_in_the_servers_language(clock, make_rule, settings, language, title):
    settings.LANGUAGE_CODE = language
    make_rule("device_offline")
    CorveDevice.objects.create(rid="r1", uuid="u1", hostname="desk")
    cycle(clock, seconds(ONLINE + 1))
    message = alerts.message_of(AlertDelivery.objects.get())
    event = AlertEvent.objects.get()
    assert message["title"] == title and "r1" in message["text"] and "desk" in message["text"]
    assert message["id"] == str(event.id) and message["time"].utcoffset() is not None
    assert message["events"] == [{"id": str(event.id), "kind": "device_offline", "time": message["time"],
                                  "device_id": "r1", "hostname": "desk", "account": ""}]


def test_the_devices_of_chosen_accounts(clock, make_rule, account, django_user_model):
    make_rule("device_offline", scope="accounts", accounts=[account])
    CorveDevice.objects.bulk_create([CorveDevice(rid=rid, uuid="u") for rid in ("mine", "theirs")])
    CorvelToken.objects.create(username="alice", uid=str(account.pk), rid="mine", uuid="u", access_token="t1")
    CorvelToken.objects.create(username="bob", uid="999", rid="theirs", uuid="u", access_token="t2")
    assert cycle(clock, seconds(ONLINE + 1)) == 1
    assert AlertEvent.objects.get().device_id == "mine"


def test_the_admin_pages(staff, channel, make_rule):
    rule = make_rule("device_offline")
    for path in (admin_url(AlertRule), admin_url(AlertRule, "change", rule.pk), admin_url(AlertChannel),
                 admin_url(AlertDelivery), admin_url(AlertDelivery) + "?status__exact=pending"):
        assert staff.get(path).status_code == 200, path
    assert staff.get(admin_url(AlertDelivery, "add")).status_code == 403
    response = staff.post(admin_url(AlertRule, "add"), {"name": "new", "kinds": "device_gone", "scope": "all",
                                                        "grace_seconds": "0", "channels": [channel.pk]})
    assert response.status_code == 200 and AlertRule.objects.count() == 1


@pytest.mark.parametrize("call", [
    lambda: alerts.raise_event("device_new", device_id="r1", device_uuid="u1", hostname="h"),
    lambda: alerts.detect(),
], ids=["event", "detector"])
def test_without_a_wanting_rule_one_query(db, channel, django_assert_num_queries, call):
    AlertRule.objects.create(name="other", kinds="api_key_made").channels.add(channel)
    with django_assert_num_queries(1):
        call()
    assert AlertEvent.objects.count() == 0


# --- what anyone can make, and the admin pages ---------------------------------------


def test_lockouts_of_names_that_are_no_account_are_no_news(client, account, make_rule, settings):
    make_rule("account_locked")
    for name in ("nobody", "admin", "root"):
        for _ in range(settings.AXES_FAILURE_LIMIT + 1):
            client.post("/admin/login/", {"username": name, "password": "wrong"})
    assert AlertEvent.objects.count() == 0
    lock_out(client, account, settings)
    assert list(AlertEvent.objects.values_list("kind", "account_name")) == [("account_locked", "alice")]


def test_a_flood_of_new_devices_makes_one_summary_a_minute_per_channel(client_api, clock, make_rule, channel, settings):
    """Sixty anonymous first reports in a moment: each of three channels
    gets its rate of messages and one summary of the rest, sent when the
    minute is over."""
    settings.CORVEL_ALERT_RATE_PER_MINUTE = 10
    rule = make_rule("device_new")
    rule.channels.add(*(AlertChannel.objects.create(kind="email", name=f"mail-{n}", email_to="ops@example.org")
                        for n in range(2)))
    for n in range(60):
        report = {"id": f"dev-{n}", "uuid": f"u-{n}", "cpu": "c", "hostname": f"desk-{n}", "memory": "m",
                  "os": "o", "username": "u", "version": "1"}
        assert client_api.call("sysinfo", report).json() == {"data": "ok"}
    assert AlertEvent.objects.count() == 60
    for each in AlertChannel.objects.all():
        deliveries = AlertDelivery.objects.filter(channel=each)
        assert deliveries.filter(summary=False).count() == 10
        [summary] = deliveries.filter(summary=True)
        assert summary.events.count() == 50 and summary.next_attempt_at == clock.now + datetime.timedelta(minutes=1)
    settings.LANGUAGE_CODE = "en"
    message = alerts.message_of(summary)
    assert (message["kind"], message["title"], message["text"]) == (
        "summary", "Corvel alert: 50 events", "50 “New device” events within one minute:")
    assert {e["device_id"] for e in message["events"]} == {f"dev-{n}" for n in range(10, 60)}
    # A minute on, when the summary has gone: the flood goes on, another summary.
    clock.now = summary.next_attempt_at
    AlertDelivery.objects.filter(pk=summary.pk).update(status="sent")
    clock.now += datetime.timedelta(seconds=1)
    client_api.call("sysinfo", {**report, "id": "dev-late", "uuid": "u-late"})
    assert AlertDelivery.objects.filter(channel=channel, summary=True, status="pending").count() == 1


# Beside the receivers on this machine, the network's own services and a
# cloud's metadata service: none is reached (a URL is only looked at here).
@pytest.mark.parametrize("url, allowed, refusal", [
    ("http://127.0.0.1:19/hook", [], "127.0.0.1 is a loopback address"),
    ("http://localhost/hook", [], "is a loopback address"),
    ("http://[::1]/hook", [], "::1 is a loopback address"),
    ("http://169.254.169.254/latest/meta-data/", [], "169.254.169.254 is a link-local address"),
    ("http://[fe80::1]/hook", [], "fe80::1 is a link-local address"),
    ("http://0.0.0.0:8000/", [], "0.0.0.0 is an unspecified address"),
    ("http://10.1.2.3/hook", [], "10.1.2.3 is a private or reserved address"),
    ("https://192.168.1.20/hook", ["10.0.0.0/8"], "192.168.1.20 is a private or reserved address"),
    ("http://[fd00::5]/hook", [], "fd00::5 is a private or reserved address"),
    ("http://10.1.2.3/hook", ["10.0.0.0/8"], None),
    ("http://127.0.0.1:19/hook", ["127.0.0.0/8"], None),
    ("https://203.0.114.9/hooks/corvel", [], None),
])
def test_a_channel_whose_url_reaches_inside_is_refused_when_saved(staff, settings, url, allowed, refusal):
    settings.CORVEL_ALERT_ALLOWED_NETWORKS = [ipaddress.ip_network(network) for network in allowed]
    settings.LANGUAGE_CODE = "en"
    response = staff.post(admin_url(AlertChannel, "add"), {"name": "ops", "kind": "webhook", "url": url,
                                                           "format": "mattermost", "enabled": "on"},
                          HTTP_ACCEPT_LANGUAGE="en")
    if refusal:
        assert response.status_code == 200 and refusal in response.context["adminform"].form.errors["url"][0]
        assert AlertChannel.objects.count() == 0
    else:
        assert response.status_code == 302 and AlertChannel.objects.get().url == url


def test_the_channels_secret_is_never_shown_and_kept_when_left_empty(staff, channel):
    change = admin_url(AlertChannel, "change", channel.pk)
    AlertChannel.objects.filter(pk=channel.pk).update(url="http://203.0.114.9/hook", secret="stored-secret-7")
    page = staff.get(change)
    assert page.status_code == 200 and b"stored-secret-7" not in page.content
    form = {"name": "hook", "kind": "webhook", "url": "http://203.0.114.9/hook", "format": "generic",
            "enabled": "on", "email_to": ""}
    for typed, kept in (("", "stored-secret-7"), ("new-secret-8", "new-secret-8"), ("", "new-secret-8")):
        assert staff.post(change, {**form, "secret": typed}).status_code == 302
        channel.refresh_from_db()
        assert channel.secret == kept
    assert b"new-secret-8" not in staff.get(change).content


# A thousand words: one more condition on every searched column for each.
WORDS = " ".join(f"w{n}" for n in range(1000))


@pytest.mark.parametrize("model", [AlertEvent, AlertRule, AlertChannel])
def test_alert_lists_refuse_searches_beyond_the_limits(staff, channel, make_rule, model):
    make_rule("device_new").accounts.add(staff.user)
    alerts.raise_event("device_new", device_id="w1", hostname="w2")
    shown = staff.get(admin_url(model), {"q": "w1" if model is AlertEvent else ""})
    assert shown.status_code == 200 and shown.context["cl"].result_count == 1
    response = staff.get(admin_url(model), {"q": WORDS})
    assert response.status_code == 200
    assert [str(m) for m in response.context["messages"]] == ["搜索条件过长：最多10个词，每个词最多100个字符。"]
    assert response.context["cl"].result_count == 0
