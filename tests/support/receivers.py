"""Real receivers of alert messages, each on a free port of 127.0.0.1 in a
thread of the test process: an SMTP server (Debian's aiosmtpd) that keeps
what it accepts, and an HTTP webhook receiver that checks the signature of
the generic format as a receiver should (docs/alerts.md, "Checking the signature")
and can be told to fail."""
import email
import email.policy
import hashlib
import hmac
import ipaddress
import http.server
import json
import socket
import ssl
import threading
import time

import pytest
from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult

from harness import servers

# A signed message older than this is refused as played again.
SIGNATURE_MAX_AGE = 300


class MailServer:
    """aiosmtpd's server: `messages` holds each accepted message (parsed,
    with its envelope's `mail_from` and `rcpt_tos` as attributes); addresses
    in `refused` are refused at RCPT. With `certificate` it offers STARTTLS;
    with `login` (name, password) it wants that login, after STARTTLS."""

    def __init__(self, certificate=None, login=None):
        self.messages = []
        self.refused = set()
        self.logins = []
        self.port = servers.free_port()
        options = {}
        if certificate:
            context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
            context.load_cert_chain(*certificate)
            options.update(tls_context=context, require_starttls=True)
        if login:
            options.update(authenticator=self._authenticator(login), auth_required=True)
        self.controller = Controller(self, hostname="127.0.0.1", port=self.port, **options)

    def _authenticator(self, login):
        expected = tuple(part.encode() for part in login)

        def authenticate(server, session, envelope, mechanism, auth_data):
            self.logins.append((auth_data.login, auth_data.password))
            # Not handled: aiosmtpd answers a refusal with its 535.
            return AuthResult(success=(auth_data.login, auth_data.password) == expected, handled=False)
        return authenticate

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address in self.refused:
            return "550 5.1.1 no such mailbox here"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        message = email.message_from_bytes(envelope.original_content, policy=email.policy.default)
        message.mail_from, message.rcpt_tos = envelope.mail_from, list(envelope.rcpt_tos)
        self.messages.append(message)
        return "250 OK"

    def start(self):
        self.controller.start()
        return self

    def stop(self):
        self.controller.stop()


class TricklingRelay:
    """A mail relay that takes every message but writes each reply one byte
    each `trickle` seconds, each byte well within a per-read timeout;
    `finished` counts the messages it took to the end."""

    def __init__(self, trickle=0.2):
        self.trickle, self.finished = trickle, 0
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]

    def _reply(self, connection, text):
        for byte in text.encode() + b"\r\n":
            connection.sendall(bytes([byte]))
            time.sleep(self.trickle)

    def _serve(self, connection):
        with connection, connection.makefile("rb") as lines:
            try:
                self._reply(connection, "220 relay.example.org ready")
                for line in lines:
                    command = line.strip().upper()
                    if command == b"DATA":
                        self._reply(connection, "354 go on")
                        while lines.readline() not in (b".\r\n", b""):
                            pass
                        self.finished += 1
                    if command == b"QUIT":
                        self._reply(connection, "221 bye")
                        return
                    self._reply(connection, "250 ok")
            except OSError:
                return  # the sender gave up

    def _accept(self):
        while True:
            try:
                connection, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(connection,), daemon=True).start()

    def start(self):
        threading.Thread(target=self._accept, daemon=True).start()
        return self

    def stop(self):
        self.listener.close()


def signature_refusal(secret, headers, body, now=None):
    """Why a receiver holding `secret` refuses a generic message, or None
    when it accepts it: the signature must be over f"{t}.{body}" and `t`
    at most SIGNATURE_MAX_AGE seconds old."""
    fields = dict(part.split("=", 1) for part in headers.get("X-Corvel-Signature", "").split(",") if "=" in part)
    if not fields.get("t", "").isdigit() or "v1" not in fields:
        return "no signature"
    expected = hmac.new(secret.encode(), fields["t"].encode() + b"." + body, hashlib.sha256).hexdigest()
    if not hmac.compare_digest(expected, fields["v1"]):
        return "bad signature"
    if abs((now or time.time()) - int(fields["t"])) > SIGNATURE_MAX_AGE:
        return "too old"
    return None


class WebhookReceiver:
    """An HTTP server that takes POSTed alert messages. With a `secret` it
    checks the generic format's signature (refusing with 401 and the
    reason) and drops a message whose X-Corvel-Event-Id it accepted before
    (answering 200, as a receiver does: the sender may send one twice).
    `accepted` holds (headers, body) of each message taken; `fail_next` is
    how many of the next requests it answers 500; `answer` replaces the
    reply to every request with (status, headers).

    Receivers that hold their sender: with `stall` set it reads a request
    and answers only once `release` is set (or after a minute), as one
    that answers after the sender's timeout; with `trickle` it writes its
    reply one byte each `trickle` seconds. `finished` counts the replies
    written to the end. With a `certificate` (its files) it speaks HTTPS,
    and `server_names` holds the names the senders asked for in TLS; it
    listens on `address`."""

    def __init__(self, secret=None, certificate=None, address="127.0.0.1", port=0):
        self.secret = secret
        self.accepted, self.refusals, self.duplicates = [], [], 0
        self.fail_next = 0
        self.answer = None
        self.stall = False
        self.release = threading.Event()
        self.trickle = 0.0
        self.finished = 0
        self.server_names = []
        self._lock = threading.Lock()
        receiver = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def handle(self):
                try:
                    super().handle()
                except (BrokenPipeError, ConnectionResetError):
                    pass  # the sender gave up

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
                if receiver.stall:
                    receiver.release.wait(60)
                status, headers, reply = receiver.take(self.headers, body)
                self.send_response(status)
                for name, value in headers.items():
                    self.send_header(name, value)
                self.send_header("Content-Length", str(len(reply)))
                if not receiver.trickle:
                    self.end_headers()
                    self.wfile.write(reply)
                else:
                    written = b"".join(self._headers_buffer) + b"\r\n" + reply
                    self._headers_buffer = []
                    for n in range(len(written)):
                        self.wfile.write(written[n:n + 1])
                        self.wfile.flush()
                        time.sleep(receiver.trickle)
                with receiver._lock:
                    receiver.finished += 1

            def log_message(self, *args):
                pass

        family = socket.AF_INET6 if ":" in address else socket.AF_INET
        server_class = type("Server", (http.server.ThreadingHTTPServer,), {"address_family": family})
        self.server = server_class((address, port), Handler)
        self.server.daemon_threads = True
        scheme = "http"
        if certificate:
            context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
            context.load_cert_chain(*certificate)
            context.sni_callback = lambda sock, name, _: name and self.server_names.append(name)
            self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
            scheme = "https"
        self.port = self.server.server_port
        shown = f"[{address}]" if ":" in address else address
        self.url = f"{scheme}://{shown}:{self.port}/hooks/corvel"

    def take(self, headers, body):
        with self._lock:
            if self.answer:
                return (*self.answer, b"")
            if self.fail_next > 0:
                self.fail_next -= 1
                return 500, {}, b"receiver down for the test"
            if self.secret is not None:
                refusal = signature_refusal(self.secret, headers, body)
                if refusal:
                    self.refusals.append(refusal)
                    return 401, {}, refusal.encode()
                event_id = headers["X-Corvel-Event-Id"]
                if any(seen["X-Corvel-Event-Id"] == event_id for seen, _ in self.accepted):
                    self.duplicates += 1
                    return 200, {}, b""
            self.accepted.append((dict(headers), body))
            return 200, {}, b""

    def json_bodies(self):
        return [json.loads(body) for _, body in self.accepted]

    def start(self):
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        return self

    def stop(self):
        self.release.set()
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def mail_server(settings):
    """A plain SMTP server, and the settings that send to it."""
    server = MailServer().start()
    settings.EMAIL_HOST, settings.EMAIL_PORT = "127.0.0.1", server.port
    yield server
    server.stop()


@pytest.fixture
def webhook_receiver():
    """A receiver that checks signatures made with the secret "hook-secret-1"."""
    receiver = WebhookReceiver(secret="hook-secret-1").start()
    yield receiver
    receiver.stop()


@pytest.fixture
def chat_receiver():
    """A receiver of the chats' formats, which carry no signature."""
    receiver = WebhookReceiver().start()
    yield receiver
    receiver.stop()


# The receivers listen on this machine's loopback, which webhooks reach only
# when the settings name it.
LOOPBACK = "127.0.0.0/8"


@pytest.fixture
def loopback_webhooks(settings):
    """Webhooks may reach the receivers on 127.0.0.1."""
    settings.CORVEL_ALERT_ALLOWED_NETWORKS = [ipaddress.ip_network(LOOPBACK)]
