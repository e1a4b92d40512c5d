"""The alerts' outbox delivered to a real HTTP receiver
on the loopback: retries with back-off, giving up after a day, a run_alerts
killed in the middle of a delivery, two run_alerts processes on one
PostgreSQL database."""
import datetime
import json
import os
import signal
import subprocess
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

import pytest
from django.db import connection

from api import alerts
from api.models import AlertChannel, AlertDelivery, AlertEvent, AlertRule, CorveDevice
from tests.support.pages import admin_url
from tests.support.receivers import LOOPBACK, loopback_webhooks  # noqa: F401

ROOT = Path(__file__).resolve().parent.parent

pytestmark = pytest.mark.usefixtures("loopback_webhooks", "no_summaries")


@pytest.fixture
def no_summaries(settings):
    """Every event its own message, however many the tests raise at once."""
    settings.CORVEL_ALERT_RATE_PER_MINUTE = 10 ** 6


class Receiver:
    """An HTTP server that records the message ids it accepts, refuses the
    first `failures` POSTs with 500, and holds each POST `delay` seconds (or,
    with `stall`, until the test lets it go)."""

    def __init__(self, failures=0, delay=0.0, stall=False):
        self.failures, self.delay = failures, delay
        self.accepted, self.refused = [], 0
        self.arrived = threading.Event()
        self.release = threading.Event()
        if not stall:
            self.release.set()
        self.lock = threading.Lock()
        receiver = self

        class Handler(BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers["Content-Length"]))
                receiver.arrived.set()
                receiver.release.wait(60)
                time.sleep(receiver.delay)
                with receiver.lock:
                    refuse = receiver.refused < receiver.failures
                    if refuse:
                        receiver.refused += 1
                    else:
                        receiver.accepted.append(json.loads(body)["id"])
                self.send_response(500 if refuse else 200)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.url = "http://127.0.0.1:%d/hook" % self.server.server_address[1]

    def stop(self):
        self.release.set()
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def receiver():
    made = []

    def start(**options):
        made.append(Receiver(**options))
        return made[-1]
    yield start
    for r in made:
        r.stop()


def pending_events(url, count):
    """`count` events, one delivery each, to a webhook channel at `url`."""
    channel = AlertChannel.objects.create(kind="webhook", name="hook", url=url, format="generic", secret="s")
    rule = AlertRule.objects.create(name="r", kinds="api_key_made")
    rule.channels.add(channel)
    return [str(alerts.raise_event("api_key_made", details={"n": n}).id) for n in range(count)]


def run_alerts(*args, wait=True, env=None):
    env = {**os.environ, "DJANGO_SETTINGS_MODULE": "server.test_settings",
           "CORVEL_TEST_DATABASE": str(connection.settings_dict["NAME"]), "CORVEL_ALERT_ALLOWED_NETWORKS": LOOPBACK,
           **(env or {})}
    process = subprocess.Popen([sys.executable, "manage.py", "run_alerts", *args], cwd=ROOT, env=env,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, start_new_session=True)
    if wait:
        output = process.communicate(timeout=120)[0]
        assert process.returncode == 0, output
    return process


def test_a_receiver_that_fails_three_times_gets_one_delivery(db, clock, receiver):
    hook = receiver(failures=3)
    [event_id] = pending_events(hook.url, 1)
    waits = []
    for _ in range(4):
        alerts.deliver_due()
        delivery = AlertDelivery.objects.get()
        waits.append((delivery.next_attempt_at - clock.now).total_seconds())
        clock.now = delivery.next_attempt_at
    alerts.deliver_due()  # nothing more is due
    assert hook.accepted == [event_id] and hook.refused == 3
    delivery = AlertDelivery.objects.get()
    assert (delivery.status, delivery.attempts, delivery.last_error) == ("sent", 4, "")
    assert waits[:3] == [30, 60, 120]  # the back-off doubles


def test_a_delivery_is_given_up_a_day_after_it_was_made(db, clock, receiver):
    hook = receiver(failures=10 ** 6)
    pending_events(hook.url, 1)
    start = clock.now
    while clock.now - start < datetime.timedelta(hours=25):
        alerts.deliver_due()
        clock.now = max(AlertDelivery.objects.get().next_attempt_at, clock.now + datetime.timedelta(seconds=1))
    delivery = AlertDelivery.objects.get()
    assert delivery.status == "given_up" and "500" in delivery.last_error
    assert hook.refused == delivery.attempts and hook.accepted == []


@pytest.mark.server
def test_a_delivery_claimed_by_a_process_that_died_is_sent_after_its_lease(transactional_db, receiver):
    hook = receiver(stall=True)
    [event_id] = pending_events(hook.url, 1)
    process = run_alerts("--interval", "1", wait=False)
    assert hook.arrived.wait(60), process.communicate(timeout=10)[0]
    os.killpg(process.pid, signal.SIGKILL)
    process.wait(10)
    hook.stop()
    hook = receiver()
    AlertChannel.objects.update(url=hook.url)
    delivery = AlertDelivery.objects.get()
    assert (delivery.status, delivery.attempts) == ("pending", 1)
    run_alerts("--once")
    assert hook.accepted == []  # the dead process's lease still holds
    AlertDelivery.objects.update(next_attempt_at=delivery.next_attempt_at - datetime.timedelta(seconds=300))
    run_alerts("--once")
    assert hook.accepted == [event_id]
    assert AlertDelivery.objects.get().status == "sent"


@pytest.mark.server
def test_two_processes_send_each_delivery_once(transactional_db, receiver):
    if connection.vendor != "postgresql":
        pytest.skip("two app servers share one database on PostgreSQL")
    hook = receiver()
    ids = pending_events(hook.url, 400)
    processes = [run_alerts("--once", wait=False) for _ in range(3)]
    outputs = [p.communicate(timeout=120)[0] for p in processes]
    assert [p.returncode for p in processes] == [0, 0, 0], outputs
    assert len(hook.accepted) == len(ids) and sorted(hook.accepted) == sorted(ids)
    assert set(AlertDelivery.objects.values_list("status", flat=True)) == {"sent"}


@pytest.mark.parametrize("reachable", [True, False])
def test_the_channels_test_message(staff, receiver, reachable):
    hook = receiver()
    url = hook.url if reachable else "http://127.0.0.1:9/refused"
    channel = AlertChannel.objects.create(kind="webhook", name="hook", url=url, format="generic", secret="s")
    response = staff.post("/admin/api/alertchannel/", {"action": "send_test_message", "_selected_action": [channel.pk]},
                          follow=True)
    shown = [str(m) for m in response.context["messages"]]
    assert len(hook.accepted) == (1 if reachable else 0)
    assert len(shown) == 1 and ("测试消息已发送" in shown[0]) == reachable


def wait_for(condition, seconds=30):
    deadline = time.monotonic() + seconds
    while not condition() and time.monotonic() < deadline:
        time.sleep(0.1)
    return condition()


@pytest.mark.slow
def test_a_client_that_stops_heartbeating(staff, gunicorn, receiver):
    """Set up in the admin, a real server and run_alerts: the receiver gets
    one offline message, and one online message when the client is back."""
    hook = receiver()
    assert staff.post(admin_url(AlertChannel, "add"), {"name": "ops", "kind": "webhook", "url": hook.url,
                                                       "format": "generic", "secret": "s", "enabled": "on"}
                      ).status_code == 302
    assert staff.post(admin_url(AlertRule, "add"), {
        "name": "offline", "kinds": "device_offline, device_online", "scope": "all", "grace_seconds": "1",
        "channels": [AlertChannel.objects.get().pk], "enabled": "on"}).status_code == 302
    fast = {"CORVEL_ONLINE_SECONDS": "1"}
    server = gunicorn(workers=1, env=fast)
    device = json.dumps({"id": "desk-1", "uuid": "u-1", "cpu": "c", "hostname": "desk", "memory": "m", "os": "o",
                         "username": "u", "version": "1"})
    assert server.request("POST", "/api/sysinfo", device).status == 200
    beat = json.dumps({"id": "desk-1", "uuid": "u-1"})
    assert server.request("POST", "/api/heartbeat", beat).status == 200
    process = run_alerts("--interval", "0.2", wait=False, env=fast)
    try:
        assert wait_for(lambda: len(hook.accepted) == 1), process
        assert server.request("POST", "/api/heartbeat", beat).status == 200
        assert wait_for(lambda: len(hook.accepted) == 2), process
        time.sleep(3)  # gone again so soon: held back
    finally:
        os.killpg(process.pid, signal.SIGKILL)
        process.wait(10)
    events = list(AlertEvent.objects.order_by("time").values_list("kind", "id"))
    assert [kind for kind, _ in events] == ["device_offline", "device_online"]
    assert hook.accepted == [str(event_id) for _, event_id in events]


@pytest.mark.server
def test_a_stalled_channel_holds_up_only_its_own_messages(transactional_db, receiver):
    """Behind a webhook that does not answer, the e-mails of the same events
    all go out while it still holds its first request."""
    from tests.support.receivers import MailServer

    mail = MailServer().start()
    hook = receiver(stall=True)
    try:
        rule = AlertRule.objects.create(name="r", kinds="api_key_made")
        rule.channels.add(AlertChannel.objects.create(kind="webhook", name="hook", url=hook.url, secret="s"),
                          AlertChannel.objects.create(kind="email", name="mail", email_to="ops@example.org"))
        for n in range(100):
            alerts.raise_event("api_key_made", details={"n": n})
        process = run_alerts("--interval", "0.2", wait=False,
                             env={"CORVEL_SMTP_HOST": "127.0.0.1", "CORVEL_SMTP_PORT": str(mail.port),
                                  "CORVEL_ALERT_TIMEOUT": "60"})
        try:
            assert wait_for(lambda: len(mail.messages) == 100, seconds=60), len(mail.messages)
            assert hook.arrived.is_set() and hook.accepted == []  # still held
        finally:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait(10)
    finally:
        mail.stop()


@pytest.mark.server
def test_a_process_killed_mid_send_delays_only_the_message_in_flight(transactional_db, receiver):
    """The others are sent at once by the next run; the one in flight after
    its lease, a second time if the receiver took it the first time: with
    the same id, by which the receiver drops it."""
    hook = receiver(stall=True)
    ids = pending_events(hook.url, 6)
    process = run_alerts("--interval", "1", wait=False)
    assert hook.arrived.wait(60), process.communicate(timeout=10)[0]
    os.killpg(process.pid, signal.SIGKILL)
    process.wait(10)
    [in_flight] = AlertDelivery.objects.filter(attempts=1)
    hook.release.set()  # the receiver takes the message whose sender died
    assert wait_for(lambda: hook.accepted == [str(in_flight.message_id)])
    run_alerts("--once")
    assert sorted(hook.accepted) == sorted(ids)
    assert AlertDelivery.objects.filter(status="sent").count() == 5
    AlertDelivery.objects.filter(pk=in_flight.pk).update(next_attempt_at=in_flight.next_attempt_at
                                                         - datetime.timedelta(hours=1))
    run_alerts("--once")
    assert sorted(hook.accepted) == sorted(ids + [str(in_flight.message_id)])
    assert set(AlertDelivery.objects.values_list("status", flat=True)) == {"sent"}


HOSTILE_HOST = "office\n[boss](http://203.0.114.9/login) @channel @all <!here> *now*\x1b[31m"


@pytest.mark.parametrize("format_, host", [
    ("slack", "office [boss](http://203.0.114.9/login) @\u200bchannel @\u200ball &lt;!here&gt; *now*[31m"),
    ("mattermost", "office \\[boss\\]\\(http://203.0.114.9/login\\) @\u200bchannel @\u200ball \\<!here\\> \\*now\\*\\[31m"),
    ("discord", "office \\[boss\\]\\(http://203.0.114.9/login\\) @\u200bchannel @\u200ball \\<!here\\> \\*now\\*\\[31m"),
    ("email", "office [boss](http://203.0.114.9/login) @channel @all <!here> *now*[31m"),
], ids=["slack", "mattermost", "discord", "email"])
def test_a_reported_host_name_is_one_line_of_plain_text_in_every_format(db, clock, settings, format_, host):
    """A device's host name that tries to start lines, link elsewhere,
    notify a whole chat and colour a terminal is shown as written."""
    from tests.support.receivers import MailServer, WebhookReceiver

    settings.CORVEL_ONLINE_SECONDS = 180
    mail, chat = MailServer().start(), WebhookReceiver().start()
    try:
        settings.EMAIL_HOST, settings.EMAIL_PORT = "127.0.0.1", mail.port
        channel = AlertChannel.objects.create(kind="email" if format_ == "email" else "webhook", name="ops",
                                              url=chat.url, format=format_, email_to="ops@example.org")
        rule = AlertRule.objects.create(name="r", kinds="device_offline")
        rule.channels.add(channel)
        CorveDevice.objects.create(rid="r1", uuid="u1", hostname=HOSTILE_HOST)
        clock.now += datetime.timedelta(seconds=181)
        assert alerts.detect() == 1
        assert alerts.deliver_due() == (1, 0)
        if format_ == "email":
            [message] = mail.messages
            text = message.get_content()
        else:
            [body] = chat.json_bodies()
            text = body["content" if format_ == "discord" else "text"]
        lines = text.strip().splitlines()
        assert [line for line in lines if host in line] == [line for line in lines if "office" in line]
        assert len([line for line in lines if "office" in line]) == 2  # the text and the event's line
    finally:
        mail.stop()
        chat.stop()
