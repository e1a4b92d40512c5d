"""Alert messages sent to real receivers: an SMTP server (aiosmtpd) and an
HTTP webhook receiver that checks the generic format's signature."""
import datetime
import hashlib
import hmac
import ipaddress
import re
import socket
import subprocess
import time
from pathlib import Path
from types import SimpleNamespace

import pytest
import requests
from django.utils import translation

from api import alerts
from harness import servers
from tests.support.receivers import (MailServer, TricklingRelay, WebhookReceiver, chat_receiver, loopback_webhooks, mail_server,  # noqa: F401
                             webhook_receiver)

SECRET = "hook-secret-1"
# 12:30:05 in the server's zone (Asia/Shanghai).
WHEN = datetime.datetime(2026, 12, 25, 4, 30, 5, tzinfo=datetime.timezone.utc)
# A naive time is the server's local time, as the stored times are.
EVENT = {"id": "ev-41", "kind": "device_offline", "time": datetime.datetime(2026, 12, 25, 12, 30, 5), "device_id": "123456789",
         "hostname": "office<!channel>\npc", "account": "alice"}
MESSAGE = {"id": "ev-41", "kind": "device_offline", "time": WHEN, "title": "设备离线：office-pc",
           "text": "设备 123456789 已离线。", "events": [EVENT]}
# The title, the text, one line per event: the host name's line break
# cannot start a line of its own.
TEXT = "设备离线：office-pc\n设备 123456789 已离线。\n\n2026-12-25 12:30:05 CST · 123456789 · office<!channel> pc · alice"


@pytest.fixture(autouse=True)
def server_zone_and_language(settings, loopback_webhooks):
    settings.TIME_ZONE = "Asia/Shanghai"
    settings.LANGUAGE_CODE = "en"
    yield
    # Sending leaves the language it found active: here the English of
    # this test's setting, which later tests must not inherit.
    translation.deactivate()


def channel(kind="webhook", **fields):
    values = {"kind": kind, "name": "ops", "email_to": "", "url": "", "format": "generic", "secret": SECRET}
    return SimpleNamespace(**{**values, **fields})


def webhook(receiver, **fields):
    return channel(**{"url": receiver.url, **fields})


def failure(channel_, message=MESSAGE):
    with pytest.raises(alerts.DeliveryFailed) as raised:
        alerts.send(channel_, message)
    return str(raised.value)


# --- webhooks -------------------------------------------------------------------

@pytest.mark.parametrize("format_, payload", [
    ("generic", {"id": "ev-41", "kind": "device_offline", "time": "2026-12-25T12:30:05+08:00",
                 "title": "设备离线：office-pc", "text": "设备 123456789 已离线。",
                 "events": [{**EVENT, "time": "2026-12-25T12:30:05+08:00"}]}),
    ("slack", {"text": TEXT.replace("<", "&lt;").replace(">", "&gt;")}),
    ("mattermost", {"text": TEXT.replace("<", "\\<").replace(">", "\\>")}),
    ("discord", {"content": TEXT.replace("<", "\\<").replace(">", "\\>"), "allowed_mentions": {"parse": []}}),
])
def test_each_format_posts_its_json(webhook_receiver, chat_receiver, format_, payload):
    receiver = webhook_receiver if format_ == "generic" else chat_receiver
    alerts.send(webhook(receiver, format=format_), MESSAGE)
    assert receiver.json_bodies() == [payload]
    headers, _ = receiver.accepted[0]
    assert headers["Content-Type"] == "application/json; charset=utf-8"
    # Only the generic format is signed (the receiver checked the signature);
    # every one names its event.
    assert ("X-Corvel-Signature" in headers, headers.get("X-Corvel-Event-Id")) == (format_ == "generic", "ev-41")


@pytest.mark.parametrize("format_, field, limit", [("discord", "content", 2000), ("mattermost", "text", 16383),
                                                   ("slack", "text", 40000)])
def test_a_long_summary_is_cut_to_the_chats_limit(chat_receiver, format_, field, limit):
    events = [{**EVENT, "id": f"ev-{n}", "hostname": f"pc-{n}"} for n in range(1000)]
    alerts.send(webhook(chat_receiver, format=format_),
                   {**MESSAGE, "kind": "summary", "title": "1000 台设备离线", "events": events})
    text = chat_receiver.json_bodies()[0][field]
    assert (len(text), text[-1], text.splitlines()[0]) == (limit, "…", "1000 台设备离线")


def resigned(headers, body, timestamp):
    signature = hmac.new(SECRET.encode(), f"{timestamp}.".encode() + body, hashlib.sha256).hexdigest()
    return {**headers, "X-Corvel-Signature": f"t={timestamp},v1={signature}"}, body


@pytest.mark.parametrize("change, status, refusal", [
    (lambda headers, body: (headers, body), 200, None),  # played again: dropped as a duplicate
    (lambda headers, body: (headers, body.replace(b"123456789", b"987654321")), 401, "bad signature"),
    (lambda headers, body: resigned(headers, body, int(time.time()) - 301), 401, "too old"),
])
def test_the_receiver_refuses_a_changed_or_old_message(webhook_receiver, change, status, refusal):
    alerts.send(webhook(webhook_receiver), MESSAGE)
    headers, body = change(*webhook_receiver.accepted[0])
    headers = {name: value for name, value in headers.items() if name in ("X-Corvel-Signature", "X-Corvel-Event-Id")}
    reply = requests.post(webhook_receiver.url, data=body, headers=headers, timeout=10)
    assert (reply.status_code, webhook_receiver.refusals, len(webhook_receiver.accepted)) == (
        status, [refusal] if refusal else [], 1)
    assert webhook_receiver.duplicates == (0 if refusal else 1)


def test_the_manuals_signature_check_accepts_a_message_once_and_refuses_a_changed_one(webhook_receiver):
    manual = (Path(__file__).resolve().parent.parent / "docs" / "alerts.md").read_text()
    recipe = re.search(r"\*\*Checking the signature\.\*\*.*?```python\n(.*?)```", manual, re.S).group(1)
    namespace = {}
    exec(recipe, namespace)
    alerts.send(webhook(webhook_receiver), MESSAGE)
    headers, body = webhook_receiver.accepted[0]
    seen = set()
    assert [namespace["accept"](SECRET, headers, body, seen), seen] == [True, {"ev-41"}]
    assert [namespace["accept"](SECRET, headers, body.replace(b"alice", b"mallory"), seen),
            namespace["accept"]("another-secret", headers, body, seen),
            namespace["accept"](SECRET, *resigned(headers, body, int(time.time()) - 301), seen)] == [False] * 3


def refused_port():
    return f"http://127.0.0.1:{servers.free_port()}/services/T0/B0/chat-url-secret"


@pytest.mark.parametrize("setup, fields, reason", [
    # The status only: what a receiver answers is not passed on.
    (lambda r: setattr(r, "fail_next", 1), {}, "127.0.0.1: HTTP 500 Internal Server Error"),
    (None, {"secret": "another-secret"}, "127.0.0.1: HTTP 401 Unauthorized"),
    (lambda r: setattr(r, "answer", (302, {"Location": r.url + "/elsewhere"})), {}, "127.0.0.1: HTTP 302 Found"),
    (None, {"url": "refused"}, "127.0.0.1: Connection refused"),
    (None, {"url": "ftp://127.0.0.1/chat-url-secret"}, "the URL is not an http:// or https:// address"),
    (None, {"secret": ""}, "the generic format needs a secret"),
    (None, {"format": "teams"}, "unknown format: teams"),
])
def test_a_webhook_that_does_not_take_the_message_fails_with_the_reason(webhook_receiver, setup, fields, reason):
    if setup:
        setup(webhook_receiver)
    if fields.get("url") == "refused":
        fields = {**fields, "url": refused_port()}
    text = failure(webhook(webhook_receiver, **fields))
    assert text == f"ops: {reason}"
    assert webhook_receiver.accepted == []


@pytest.mark.parametrize("kind", ["webhook", "email"])
def test_a_receiver_that_never_answers_fails_within_the_timeout(settings, kind):
    settings.CORVEL_ALERT_TIMEOUT = settings.EMAIL_TIMEOUT = 1
    with socket.socket() as silent:
        silent.bind(("127.0.0.1", 0))
        silent.listen()
        port = silent.getsockname()[1]
        settings.EMAIL_HOST, settings.EMAIL_PORT = "127.0.0.1", port
        started = time.monotonic()
        text = failure(channel(kind, url=f"http://127.0.0.1:{port}/hook", email_to="ops@example.org"))
        assert time.monotonic() - started < 8
    assert text.startswith("ops: ") and text.endswith(": no answer within 1 s")


# --- e-mail ---------------------------------------------------------------------

def test_a_relay_that_trickles_its_replies_is_cut_at_the_deadline(settings):
    settings.CORVEL_ALERT_TIMEOUT = settings.EMAIL_TIMEOUT = 1
    relay = TricklingRelay(trickle=0.2).start()
    try:
        settings.EMAIL_HOST, settings.EMAIL_PORT = "127.0.0.1", relay.port
        assert failure(channel("email", email_to="ops@example.org")) == (
            f"ops: SMTP 127.0.0.1:{relay.port}: no answer within 1 s")
        assert relay.finished == 0
    finally:
        relay.stop()



def test_an_email_arrives_with_its_subject_body_and_addresses(mail_server, settings):
    settings.DEFAULT_FROM_EMAIL = "corvel@example.org"
    alerts.send(channel("email", email_to="ops@example.org, boss@example.org"),
                   {**MESSAGE, "title": "设备离线：office\r\nBcc: all@example.org"})
    [message] = mail_server.messages
    assert (message["Subject"], message["From"], message["To"], message["X-Corvel-Event-Id"], message["Bcc"]) == (
        "设备离线：office Bcc: all@example.org", "corvel@example.org", "ops@example.org, boss@example.org", "ev-41",
        None)
    assert message.get_content().replace("\r\n", "\n") == TEXT.split("\n", 1)[1] + "\n"
    assert (message.mail_from, message.rcpt_tos) == ("corvel@example.org", ["ops@example.org", "boss@example.org"])


@pytest.mark.parametrize("allowed_hosts, domain", [
    (["corvel.example.org", "localhost"], "corvel.example.org"),
    (["localhost", "127.0.0.1", "[::1]", "*", ".example.org"], "example.org"),
    (["localhost", "127.0.0.1", "[::1]"], socket.getfqdn()),
])
def test_an_emails_date_has_the_zones_offset_and_its_id_the_servers_name(mail_server, settings, allowed_hosts,
                                                                         domain):
    settings.ALLOWED_HOSTS = allowed_hosts
    alerts.send(channel("email", email_to="ops@example.org"), MESSAGE)
    [message] = mail_server.messages
    sent = message["Date"].datetime
    assert sent.utcoffset() == datetime.timedelta(hours=8)  # Asia/Shanghai
    assert abs(sent - datetime.datetime.now(datetime.timezone.utc)) < datetime.timedelta(minutes=1)
    assert re.fullmatch(rf"<[^@<>]+@{re.escape(domain)}>", message["Message-ID"])


def test_an_email_sent_in_the_hour_that_summer_time_repeats_is_sent(mail_server, settings, clock):
    """The stored times are naive local times: 02:30 on the night summer time
    ends comes twice, and is taken as the second (standard) one."""
    settings.TIME_ZONE = "Europe/Berlin"
    clock.now = datetime.datetime(2026, 10, 25, 2, 30)
    alerts.send(channel("email", email_to="ops@example.org"), MESSAGE)
    [message] = mail_server.messages
    assert message["Date"].datetime.utcoffset() == datetime.timedelta(hours=1)


@pytest.mark.parametrize("setup, email_to, reason", [
    (lambda server, s: server.refused.add("nobody@example.org"), "nobody@example.org",
     "SMTP 127.0.0.1:{port}: recipients refused: nobody@example.org (550 5.1.1 no such mailbox here)"),
    (lambda server, s: setattr(s, "EMAIL_PORT", servers.free_port()), "ops@example.org",
     "SMTP 127.0.0.1:{port}: Connection refused"),
    (lambda server, s: setattr(s, "EMAIL_HOST", ""), "ops@example.org",
     "CORVEL_SMTP_HOST is not set: no e-mail can be sent"),
    (None, " , ", "no recipient address"),
])
def test_an_email_the_relay_does_not_take_fails_with_the_reason(mail_server, settings, setup, email_to, reason):
    if setup:
        setup(mail_server, settings)
    text = failure(channel("email", email_to=email_to))
    assert text == "ops: " + reason.format(port=settings.EMAIL_PORT)
    assert mail_server.messages == []


@pytest.fixture(scope="module")
def certificate(tmp_path_factory):
    return servers.make_certificate(tmp_path_factory.mktemp("smtp-tls"))


@pytest.mark.server
@pytest.mark.parametrize("trusted, password, reason", [
    (True, "relay-pass-1", None),
    (False, "relay-pass-1", "certificate verify failed: self-signed certificate"),
    (True, "wrong-pass", "535 5.7.8 Authentication credentials invalid"),
])
def test_starttls_checks_the_relays_certificate_before_the_login(settings, certificate, trusted, password, reason):
    server = MailServer(certificate=certificate, login=("corvel", "relay-pass-1")).start()
    try:
        settings.EMAIL_HOST, settings.EMAIL_PORT, settings.EMAIL_USE_TLS = "127.0.0.1", server.port, True
        settings.EMAIL_HOST_USER, settings.EMAIL_HOST_PASSWORD = "corvel", password
        settings.CORVEL_SMTP_CA_FILE = str(certificate[0]) if trusted else ""
        if reason:
            assert reason in failure(channel("email", email_to="ops@example.org"))
        else:
            alerts.send(channel("email", email_to="ops@example.org"), MESSAGE)
        # An untrusted relay never sees the password (smtplib tries each
        # mechanism the relay offers).
        assert (len(server.messages), set(server.logins)) == (
            (0 if reason else 1), {(b"corvel", password.encode())} if trusted else set())
    finally:
        server.stop()


# --- the test message and the settings ------------------------------------------

@pytest.mark.parametrize("kind", ["webhook", "email"])
def test_the_test_message_reaches_the_channel(mail_server, webhook_receiver, kind):
    alerts.send_test(webhook(webhook_receiver, kind=kind, email_to="ops@example.org"))
    if kind == "email":
        [message] = mail_server.messages
        title, text = message["Subject"], message.get_content().strip()
    else:
        [body] = webhook_receiver.json_bodies()
        assert (body["kind"], body["events"], body["id"].startswith("test-")) == ("test", [], True)
        title, text = body["title"], body["text"]
    assert (title, text) == ("Corvel test message", "This is a test message of the channel “ops”: it arrived.")


@pytest.mark.server
@pytest.mark.parametrize("env, expected", [
    ({"CORVEL_SMTP_HOST": "relay.example.org", "CORVEL_SMTP_PORT": "587", "CORVEL_SMTP_USER": "corvel",
      "CORVEL_SMTP_PASSWORD_FILE": "{password}", "CORVEL_SMTP_STARTTLS": "yes",
      "CORVEL_MAIL_FROM": "alerts@example.org"},
     "('relay.example.org', 587, 'corvel', 'relay-pass-1', True, 'alerts@example.org', 10)"),
    ({"CORVEL_SMTP_USER": "corvel", "CORVEL_SMTP_PASSWORD_FILE": "/nonexistent/smtp-password"},
     "CORVEL_SMTP_PASSWORD_FILE: /nonexistent/smtp-password cannot be read (No such file or directory)"),
    ({"CORVEL_SMTP_USER": "corvel"}, "CORVEL_SMTP_USER needs CORVEL_SMTP_PASSWORD_FILE (or CORVEL_SMTP_PASSWORD)"),
    ({"CORVEL_SMTP_PORT": "smtp"}, "CORVEL_SMTP_PORT must be a whole number, not 'smtp'"),
    ({"CORVEL_SMTP_STARTTLS": "ture"}, "CORVEL_SMTP_STARTTLS must be 1 or 0"),
])
def test_smtp_settings_from_the_environment(tmp_path, env, expected):
    password = tmp_path / "smtp-password"
    password.write_text("relay-pass-1\n")
    env = {name: value.format(password=password) for name, value in env.items()}
    result = servers.read_settings("(s.EMAIL_HOST, s.EMAIL_PORT, s.EMAIL_HOST_USER, s.EMAIL_HOST_PASSWORD, "
                                   "s.EMAIL_USE_TLS, s.DEFAULT_FROM_EMAIL, s.EMAIL_TIMEOUT)", tmp_path / "data", **env)
    assert expected in (result.stdout if result.returncode == 0 else result.stderr.strip().splitlines()[-1])


# --- what a webhook may reach, and for how long -----------------------------------

@pytest.mark.parametrize("host, address, kind", [
    ("127.0.0.1", "127.0.0.1", "a loopback address"),
    ("127.9.9.9", "127.9.9.9", "a loopback address"),
    ("localhost", None, "a loopback address"),
    ("[::1]", "::1", "a loopback address"),
    ("[::ffff:127.0.0.1]", "127.0.0.1", "a loopback address"),
    ("0.0.0.0", "0.0.0.0", "an unspecified address"),
])
@pytest.mark.parametrize("allowed", [[], ["127.0.0.2/32", "::2/128"], ["10.0.0.0/8"]])
def test_a_webhook_to_this_machine_is_refused_unless_its_network_is_named(webhook_receiver, settings, host, address,
                                                                          kind, allowed):
    settings.CORVEL_ALERT_ALLOWED_NETWORKS = [ipaddress.ip_network(network) for network in allowed]
    text = failure(webhook(webhook_receiver, url=webhook_receiver.url.replace("127.0.0.1", host)))
    shown = host.strip("[]")
    assert re.fullmatch(rf"ops: {re.escape(shown)}: {re.escape(address or '')}\S* is {kind}, "
                        r"not within CORVEL_ALERT_ALLOWED_NETWORKS: refused", text), text
    assert webhook_receiver.accepted == []


@pytest.mark.parametrize("allowed", ["127.0.0.0/8", "127.0.0.1/32"])
def test_a_named_network_is_reached(webhook_receiver, settings, allowed):
    settings.CORVEL_ALERT_ALLOWED_NETWORKS = [ipaddress.ip_network(allowed)]
    alerts.send(webhook(webhook_receiver), MESSAGE)
    assert len(webhook_receiver.accepted) == 1


def receivers_on_one_port(*addresses):
    """Webhook receivers on `addresses`, all on the same port."""
    for _ in range(20):
        first = WebhookReceiver(address=addresses[0])
        try:
            return [first] + [WebhookReceiver(address=address, port=first.port) for address in addresses[1:]]
        except OSError:
            first.server.server_close()
    raise RuntimeError("no port free on every address")


def test_the_address_checked_is_the_one_connected(settings, monkeypatch):
    """A name server that answers an allowed address when first asked and
    this machine's own address after (DNS rebinding): the message goes to
    the address that was checked, with the URL's name as its Host."""
    outside, inside = (receiver.start() for receiver in receivers_on_one_port("127.0.0.2", "127.0.0.1"))
    try:
        settings.CORVEL_ALERT_ALLOWED_NETWORKS = [ipaddress.ip_network("127.0.0.2/32")]
        answers = iter(["127.0.0.2"])
        resolve = socket.getaddrinfo

        def rebinding(host, *args, **kwargs):
            return resolve(next(answers, "127.0.0.1") if host == "hooks.rebinding.test" else host, *args, **kwargs)
        monkeypatch.setattr(socket, "getaddrinfo", rebinding)
        alerts.send(channel(url=f"http://hooks.rebinding.test:{outside.port}/hook?to=ops", format="mattermost"),
                       MESSAGE)
        assert (len(outside.accepted), len(inside.accepted)) == (1, 0)
        assert outside.accepted[0][0]["Host"] == f"hooks.rebinding.test:{outside.port}"
    finally:
        outside.stop()
        inside.stop()


@pytest.fixture(scope="module")
def localhost_certificate(tmp_path_factory):
    """A self-signed certificate for the name localhost only: (certificate, key)."""
    directory = tmp_path_factory.mktemp("webhook-tls")
    certificate, key = directory / "localhost.pem", directory / "localhost.key"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-days", "2", "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost",
                    "-keyout", str(key), "-out", str(certificate)], check=True, capture_output=True)
    return certificate, key


@pytest.mark.server
@pytest.mark.parametrize("host, trusted, refusal", [
    ("localhost", True, None),
    ("127.0.0.1", True, "certificate verify failed: IP address mismatch"),
    ("localhost", False, "certificate verify failed: self-signed certificate"),
])
def test_https_checks_the_certificate_against_the_urls_name(monkeypatch, localhost_certificate, host, trusted,
                                                             refusal):
    """Connected to the checked address, TLS still asks for the URL's name
    and checks the certificate against it (the system's CAs: OpenSSL's
    SSL_CERT_FILE names them here)."""
    receiver = WebhookReceiver(certificate=localhost_certificate).start()
    try:
        if trusted:
            monkeypatch.setenv("SSL_CERT_FILE", str(localhost_certificate[0]))
        hook = channel(url=f"https://{host}:{receiver.port}/hooks/corvel", format="mattermost")
        if refusal:
            assert refusal in failure(hook)
        else:
            alerts.send(hook, MESSAGE)
            assert receiver.accepted[0][0]["Host"] == f"localhost:{receiver.port}"
        assert len(receiver.accepted) == (0 if refusal else 1)
        assert receiver.server_names == (["localhost"] if host == "localhost" else [])
    finally:
        receiver.stop()


@pytest.mark.parametrize("hold", [lambda r: setattr(r, "stall", True), lambda r: setattr(r, "trickle", 0.2)],
                         ids=["stalled", "trickling"])
def test_a_receiver_that_holds_the_sender_is_cut_at_the_deadline(webhook_receiver, settings, hold):
    """One deadline for the whole request: a receiver that writes its reply a
    byte at a time, each well within the timeout, is cut all the same."""
    settings.CORVEL_ALERT_TIMEOUT = 1
    hold(webhook_receiver)
    assert failure(webhook(webhook_receiver)) == "ops: 127.0.0.1: no answer within 1 s"
    assert webhook_receiver.finished == 0


@pytest.mark.server
@pytest.mark.parametrize("env, expected", [
    ({}, "([], 10, 10)"),
    ({"CORVEL_ALERT_ALLOWED_NETWORKS": "10.20.0.0/16, 192.168.5.7", "CORVEL_ALERT_TIMEOUT": "3",
      "CORVEL_ALERT_RATE_PER_MINUTE": "2"},
     "([IPv4Network('10.20.0.0/16'), IPv4Network('192.168.5.7/32')], 3, 2)"),
    ({"CORVEL_ALERT_ALLOWED_NETWORKS": "10.20.0.0/16, intranet"},
     "CORVEL_ALERT_ALLOWED_NETWORKS: 'intranet' is not an address or a network"),
    ({"CORVEL_ALERT_TIMEOUT": "0"}, "CORVEL_ALERT_TIMEOUT must be a whole number of at least 1, not '0'"),
])
def test_alert_settings_from_the_environment(tmp_path, env, expected):
    result = servers.read_settings("(s.CORVEL_ALERT_ALLOWED_NETWORKS, s.CORVEL_ALERT_TIMEOUT, "
                                   "s.CORVEL_ALERT_RATE_PER_MINUTE)", tmp_path / "data", **env)
    assert expected in (result.stdout if result.returncode == 0 else result.stderr.strip().splitlines()[-1])
