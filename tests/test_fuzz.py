"""Property tests of the client endpoints: generated malformed bodies,
headers and methods. Whatever arrives, no reply is a server error, and a
request answered 400 writes nothing."""
import json

import pytest
from axes.models import AccessAttempt
from django.conf import settings as django_settings
from django.db import connection
from django.test import Client
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from api.models import CorveDevice, CorvelPeer, CorvelTag, CorvelToken, UserProfile

ENDPOINTS = ["login", "logout", "currentUser", "ab", "sysinfo", "heartbeat", "users", "peers"]
# The keys each endpoint reads, and those of an address-book document and a peer.
KEYS = {
    "login": ["username", "password", "id", "uuid", "autoLogin", "type", "deviceInfo"],
    "logout": ["id", "uuid"],
    "currentUser": ["id", "uuid"],
    "ab": ["data"],
    "sysinfo": ["id", "uuid", "cpu", "hostname", "memory", "os", "version", "username"],
    "heartbeat": ["id", "uuid"],
    "users": [],
    "peers": [],
}
PEER_KEYS = ["id", "username", "hostname", "alias", "platform", "tags", "hash"]
PASSWORD = "secret-pass-1"
TOKEN = "0123456789abcdef0123456789abcdef"

FUZZ = settings(max_examples=120, deadline=None, database=None,
                suppress_health_check=[HealthCheck.function_scoped_fixture, HealthCheck.too_slow])

# Texts that reach the database's edges: NUL, lone surrogates, wide
# characters, the known names of the world below, and texts longer than
# any column.
edgy_text = st.one_of(
    st.text(max_size=12),
    st.sampled_from(["", "alice", PASSWORD, "dev-1", "uuid-1", "\0", "a\0b", "\ud800", "Bearer " + TOKEN,
                     "长" * 61, "x" * 70, "x" * 300, "1e999", "NaN"]),
    st.text(min_size=15, max_size=70),
)
scalars = st.one_of(st.none(), st.booleans(), st.integers(min_value=-10 ** 70, max_value=10 ** 70),
                    st.floats(allow_nan=True), edgy_text)
json_values = st.recursive(scalars, lambda inner: st.one_of(
    st.lists(inner, max_size=4), st.dictionaries(edgy_text, inner, max_size=4)), max_leaves=12)


def keyed_objects(keys, values=json_values):
    """JSON objects with some of `keys`, some others, any values."""
    known = st.dictionaries(st.sampled_from(keys), values, max_size=len(keys)) if keys else st.just({})
    return st.tuples(known, st.dictionaries(edgy_text, values, max_size=2)).map(
        lambda pair: {**pair[1], **pair[0]})


peer_entries = st.one_of(json_values, keyed_objects(PEER_KEYS, st.one_of(
    edgy_text, st.lists(edgy_text, max_size=4), json_values)))
documents = st.fixed_dictionaries({}, optional={
    "tags": st.one_of(st.lists(edgy_text, max_size=5), json_values),
    "peers": st.one_of(st.lists(peer_entries, max_size=4), json_values),
    "tag_colors": st.one_of(st.dictionaries(edgy_text, scalars, max_size=4).map(json.dumps), edgy_text,
                            json_values),
})
address_books = st.one_of(documents.map(json.dumps), documents, edgy_text, json_values)


def bodies(endpoint):
    values = address_books if endpoint == "ab" else st.one_of(edgy_text, json_values)
    objects = keyed_objects(KEYS[endpoint], values).map(lambda o: json.dumps(o).encode())
    return st.one_of(
        objects,
        objects.map(lambda b: b[: len(b) // 2]),                          # cut short
        st.sampled_from(["utf-16", "utf-32", "utf-8-sig", "latin-1"]).flatmap(
            lambda enc: keyed_objects(KEYS[endpoint], values).map(
                lambda o: json.dumps(o, ensure_ascii=False).encode(enc, "replace"))),
        json_values.map(lambda v: json.dumps(v).encode()),
        st.binary(max_size=64),
    )


methods = st.one_of(st.sampled_from(["GET", "POST", "PUT", "PATCH", "DELETE", "OPTIONS", "HEAD"]),
                    st.text(alphabet="ABCDEFGHIJKLMNOPQRSTUVWXYZ-_", min_size=1, max_size=10))
header_text = st.one_of(edgy_text.filter(lambda t: "\n" not in t and "\r" not in t),
                        st.sampled_from(["Bearer " + TOKEN, TOKEN, "Bearer ", "Bearer Bearer " + TOKEN]))
headers = st.fixed_dictionaries({}, optional={
    "HTTP_AUTHORIZATION": header_text,
    "CONTENT_TYPE": st.sampled_from(["application/json", "text/plain", "multipart/form-data",
                                     "multipart/form-data; boundary=x", "application/x-www-form-urlencoded",
                                     "application/json; charset=utf-16", ""]),
    "CONTENT_LENGTH": st.one_of(st.integers(min_value=-5, max_value=10 ** 10).map(str),
                                st.sampled_from(["", "abc", " 1", "1e3"])),
    "HTTP_X_FORWARDED_FOR": header_text,
    "HTTP_USER_AGENT": header_text,
    "HTTP_HOST": st.sampled_from(["127.0.0.1", "localhost", "evil.example", "127.0.0.1:8000", ""]),
})


def snapshot():
    return [list(model.objects.order_by("pk").values()) for model in
            (UserProfile, CorvelToken, CorvelTag, CorvelPeer, CorveDevice, AccessAttempt)]


@pytest.fixture
def world(db, account):
    """A signed-in device with a report and an address book."""
    account.rid, account.uuid = "dev-1", "uuid-1"
    account.save()
    CorvelToken.objects.create(username="alice", uid=str(account.pk), rid="dev-1", uuid="uuid-1",
                               access_token=TOKEN)
    CorveDevice.objects.create(rid="dev-1", uuid="uuid-1", cpu="c", hostname="h", memory="m", os="o",
                               version="v")
    CorvelTag.objects.create(uid=str(account.pk), tag_name="t", tag_color="1")
    CorvelPeer.objects.create(uid=str(account.pk), rid="p", username="u", hostname="h", alias="a",
                              platform="p", tags="t", rhash="x")
    return Client(raise_request_exception=False)


def assert_sound(response, before):
    assert response.status_code < 500, response.content[:500]
    if response.status_code == 400:
        assert snapshot() == before
        if response.content:  # none to HEAD
            assert set(response.json()) == {"error"}


@pytest.mark.parametrize("endpoint", ENDPOINTS)
def test_generated_requests(world, endpoint):
    @FUZZ
    @given(method=methods, body=bodies(endpoint), extra=headers)
    def check(method, body, extra):
        # A body shorter than its Content-Length exists only on a real
        # connection (see the gunicorn test below); here it would stop the
        # test client itself.
        declared = extra.get("CONTENT_LENGTH", "").strip()
        if declared.isdigit() and len(body) < int(declared) <= django_settings.CORVEL_MAX_BODY_BYTES:
            extra["CONTENT_LENGTH"] = str(len(body))
        before = snapshot()
        response = world.generic(method, f"/api/{endpoint}", body, **extra)
        assert_sound(response, before)

    check()
    connection.close()


@pytest.mark.parametrize("endpoint", ["login", "ab", "sysinfo"])
def test_generated_well_formed_requests(world, endpoint):
    """JSON objects with the endpoint's own keys, posted plainly: past the
    parsing, into the checks and the writes."""
    values = address_books if endpoint == "ab" else st.one_of(edgy_text, json_values)

    @FUZZ
    @given(body=keyed_objects(KEYS[endpoint], values))
    def check(body):
        before = snapshot()
        response = world.post(f"/api/{endpoint}", json.dumps(body), content_type="application/json",
                              HTTP_AUTHORIZATION="Bearer " + TOKEN)
        assert_sound(response, before)

    check()


@pytest.mark.parametrize("action, fields", [("login", ["account", "password"]), ("register", ["user", "pwd"])])
def test_generated_web_forms(world, settings, action, fields):
    """The web front's sign-in and registration forms, with generated
    fields: never a server error, and a refused registration adds no account."""
    # Hundreds of sign-ins from one address: beyond the rate they would all be
    # refused unread (test_signin_rate.py).
    settings.CORVEL_SIGNIN_RATE_PER_MINUTE = 0
    form_text = edgy_text.filter(lambda t: "\ud800" not in t and not any(0xD800 <= ord(c) < 0xE000 for c in t))

    @FUZZ
    @given(data=st.dictionaries(st.sampled_from(fields + ["other"]), form_text, max_size=3))
    def check(data):
        accounts = UserProfile.objects.count()
        response = world.post(f"/api/user_action?action={action}", data)
        assert response.status_code == 200, response.content[:500]
        if response.json()["code"] == 0 and action == "register":
            assert UserProfile.objects.count() == accounts

    check()


# The same through gunicorn, with the request's bytes generated: request
# lines and header fields that only a real HTTP server sees. Transfer codings
# other than chunked are left out: gunicorn refuses them before the
# application with a 5xx (HTTP's answer to a coding a server does not
# implement is 501).
token_chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-_!#$%&'*+.^`|~0123456789"
header_names = st.one_of(
    st.sampled_from(["Authorization", "Content-Type", "Content-Length", "Host", "X-Forwarded-For",
                     "X-Forwarded-Proto", "Expect", "Cookie"]),
    st.text(alphabet=token_chars, min_size=1, max_size=12).filter(lambda n: n.lower() != "transfer-encoding"))
raw_headers = st.lists(st.one_of(
    st.tuples(header_names, st.binary(max_size=40).filter(lambda b: b"\r" not in b and b"\n" not in b)),
    st.tuples(st.just("Transfer-Encoding"), st.sampled_from([b"chunked", b"identity", b"Chunked"]))),
    max_size=5)


def test_generated_raw_requests(gunicorn, world):
    import socket

    server = gunicorn(workers=2)

    @settings(max_examples=150, deadline=None, database=None,
              suppress_health_check=[HealthCheck.function_scoped_fixture, HealthCheck.too_slow])
    @given(endpoint=st.sampled_from(ENDPOINTS), method=methods, fields=raw_headers,
           # Bodies that gunicorn reads whole with the head: a body left
           # unread when the worker closes the connection (an endpoint that
           # does not read it) turns the close into a reset.
           body=st.one_of(bodies("ab"), bodies("sysinfo"), st.binary(max_size=64)).map(lambda b: b[:2000]))
    def check(endpoint, method, fields, body):
        head = f"{method} /api/{endpoint} HTTP/1.1\r\nHost: 127.0.0.1\r\n".encode()
        head += b"".join(name.encode() + b": " + value + b"\r\n" for name, value in fields)
        if not any(name.lower() in ("content-length", "transfer-encoding") for name, _ in fields):
            head += b"Content-Length: %d\r\n" % len(body)
        before = snapshot()
        with socket.create_connection(server.address, timeout=30) as s:
            s.sendall(head + b"Connection: close\r\n\r\n" + body)
            s.shutdown(socket.SHUT_WR)
            reply = b""
            while chunk := s.recv(65536):
                reply += chunk
        status_line = reply.split(b"\r\n", 1)[0]
        assert status_line.startswith(b"HTTP/1.1 "), reply[:200]
        status = int(status_line.split()[1])
        assert status < 500, reply[:500]
        if status == 400:
            assert snapshot() == before

    check()
    assert "Internal Server Error" not in server.log()
