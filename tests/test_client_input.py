"""Input that a client endpoint cannot act on: HTTP 400 with {"error": text},
and nothing is written."""
import json

import pytest

from api.models import CorveDevice, CorvelPeer, CorvelTag, CorvelToken, UserProfile

NOT_JSON = "请求内容不是有效的JSON。"
NOT_OBJECT = "请求内容必须是JSON对象。"
NOT_UTF8 = "请求内容不是UTF-8编码的文本。"
BAD_ENCODING = "请求内容的文本编码无效。"
SIGN_IN = {"username": "alice", "password": "secret-pass-1", "id": "dev-new", "uuid": "uuid-new"}
NEW_DEVICE = {"id": "dev-new", "uuid": "uuid-new", "cpu": "c", "hostname": "h", "memory": "m", "os": "o",
              "version": "v"}


def without(data, key):
    return {k: v for k, v in data.items() if k != key}


def wrong_type(key):
    return f"字段“{key}”必须是文本。"


def missing(key):
    return f"缺少字段“{key}”。"


# Body-level faults shared by every endpoint that reads a JSON object.
COMMON = [
    (b"", NOT_JSON),
    (b"{not json", NOT_JSON),
    (b"[" * 100000, NOT_JSON),  # deeper than the reader goes
    (b"[1, 2]", NOT_OBJECT),
    (b'"text"', NOT_OBJECT),
    (b"null", NOT_OBJECT),
]

CASES = {
    "login": COMMON + [
        (b'{"username": "\xff"}', NOT_UTF8),
        (json.dumps(SIGN_IN).encode("utf-16"), NOT_UTF8),
        ({**SIGN_IN, "username": 1}, wrong_type("username")),
        ({**SIGN_IN, "password": None}, wrong_type("password")),
        ({**SIGN_IN, "id": 123}, wrong_type("id")),
        ({**SIGN_IN, "uuid": ["u"]}, wrong_type("uuid")),
        ({**SIGN_IN, "type": {}}, wrong_type("type")),
        ({**SIGN_IN, "id": "\ud800"}, wrong_type("id")),  # a lone surrogate is no storable text
        ({**SIGN_IN, "autoLogin": "yes"}, "字段“autoLogin”必须是布尔值。"),
        ({**SIGN_IN, "autoLogin": None}, "字段“autoLogin”必须是布尔值。"),
        ({**SIGN_IN, "autoLogin": 2}, "字段“autoLogin”必须是布尔值。"),
    ],
    "logout": COMMON + [
        (b'{"id": "\xff"}', NOT_UTF8),
        ({"id": 1, "uuid": "uuid-1"}, wrong_type("id")),
        ({"id": "dev-1", "uuid": None}, wrong_type("uuid")),
    ],
    "currentUser": COMMON + [
        (b'{"id": "\xff"}', BAD_ENCODING),
        ({"id": ["dev-1"], "uuid": "uuid-1"}, wrong_type("id")),
    ],
    "ab": COMMON + [
        (b'{"data": "\xff"}', NOT_UTF8),
        ({"data": 5}, "字段“data”必须是文本。"),
        ({"data": json.dumps({"tags": ["\udfff"]})}, "字段“tags”必须是文本数组。"),
    ],
    "sysinfo": COMMON + [
        (b'{"id": "\xff"}', BAD_ENCODING),
        ({}, missing("id")),
        (without(NEW_DEVICE, "uuid"), missing("uuid")),
        ({**NEW_DEVICE, "id": 7}, wrong_type("id")),
        *[(without(NEW_DEVICE, key), missing(key)) for key in ("cpu", "hostname", "memory", "os", "version")],
        ({**NEW_DEVICE, "username": None}, wrong_type("username")),
        ({**NEW_DEVICE, "memory": 16}, wrong_type("memory")),
        ({**NEW_DEVICE, "hostname": "pc\udc80"}, wrong_type("hostname")),
        ({"id": "dev-1", "uuid": "uuid-1", "cpu": 5}, wrong_type("cpu")),  # a later report
    ],
    "heartbeat": COMMON + [
        ({}, missing("id")),
        ({"id": "dev-1"}, missing("uuid")),
        ({"id": "dev-1", "uuid": 1}, wrong_type("uuid")),
    ],
}


@pytest.fixture
def world(api, account):
    """A signed-in device with a report and an address book: what a bad
    request must leave exactly as it is. Returns the device's token."""
    token = api.login(rid="dev-1", uuid="uuid-1")
    api.call("sysinfo", {**NEW_DEVICE, "id": "dev-1", "uuid": "uuid-1"})
    api.call("ab", {"data": json.dumps({"tags": ["t"], "tag_colors": '{"t": 1}', "peers": [
        {"id": "p", "username": "u", "hostname": "h", "alias": "a", "platform": "p", "tags": ["t"], "hash": "x"}]})},
        token=token)
    return token


def snapshot():
    return [list(model.objects.order_by("pk").values()) for model in
            (UserProfile, CorvelToken, CorvelTag, CorvelPeer, CorveDevice)]


@pytest.mark.parametrize(
    "name, body, error",
    [(name, body, error) for name, cases in CASES.items() for body, error in cases],
)
def test_malformed_input_is_refused_and_writes_nothing(api, world, name, body, error):
    before = snapshot()
    response = api.call(name, body, token=world)
    assert (response.status_code, response["Content-Type"]) == (400, "application/json")
    assert response.json() == {"error": error}
    assert snapshot() == before


def test_refusal_bytes(api, world):
    response = api.call("login", b"[]")
    assert response.content == b'{"error": "\\u8bf7\\u6c42\\u5185\\u5bb9\\u5fc5\\u987b\\u662fJSON\\u5bf9\\u8c61\\u3002"}'


def test_refusal_rolls_back_what_the_request_wrote(api, world, monkeypatch):
    """The refusal marks the request's transaction for rollback, so a write
    made before the input was found wrong does not stay."""
    from api import clientgate

    real_object = clientgate.CorvelTag

    def tag_that_writes(**fields):
        CorveDevice.objects.create(rid="written", uuid="by-a-refused-request")
        return real_object(**fields)

    monkeypatch.setattr(clientgate, "CorvelTag", tag_that_writes)
    body = {"data": json.dumps({"tags": ["x"], "peers": ["not an object"]})}
    assert api.call("ab", body, token=world).status_code == 400
    assert not CorveDevice.objects.filter(rid="written").exists()
