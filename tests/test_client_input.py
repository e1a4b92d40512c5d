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


# Texts longer than their columns: PostgreSQL would fail on them and SQLite
# would keep them, so both refuse them alike. Widths are the schema's.
def width(model, field):
    return model._meta.get_field(field).max_length


def too_long(key, limit):
    return f"字段“{key}”不能超过{limit}个字符。"


def over(model, field):
    return "长" * (width(model, field) + 1)


def book(names=("t",), colours='{"t": 1}', **peer_fields):
    """An upload with tags `names` and one peer."""
    entry = {"id": "p", "username": "u", "hostname": "h", "alias": "a", "platform": "p", "tags": ["t"],
             "hash": "x", **peer_fields}
    return {"data": json.dumps({"tags": list(names), "tag_colors": colours, "peers": [entry]})}


PEER_COLUMNS = {"id": "rid", "username": "username", "hostname": "hostname", "alias": "alias",
                "platform": "platform", "hash": "rhash"}

# The stored JSON text of a sign-in's "deviceInfo" (non-ASCII escaped, six
# characters each) has a limit of its own; its column has none.
DEVICE_INFO_LIMIT = 4096

CASES["login"] += [
    ({**SIGN_IN, "username": "x" * 300}, too_long("username", 50)),
    ({**SIGN_IN, "deviceInfo": "x" * (DEVICE_INFO_LIMIT - 1)}, too_long("deviceInfo", DEVICE_INFO_LIMIT)),
    ({**SIGN_IN, "deviceInfo": {"os": "长" * 700}}, too_long("deviceInfo", DEVICE_INFO_LIMIT)),
    ({**SIGN_IN, "id": over(UserProfile, "rid")}, too_long("id", 16)),
    ({**SIGN_IN, "uuid": over(UserProfile, "uuid")}, too_long("uuid", 60)),
    ({**SIGN_IN, "type": over(UserProfile, "rtype")}, too_long("type", 20)),
    ({**SIGN_IN, "username": "alice\0"}, wrong_type("username")),  # PostgreSQL takes no NUL
    ({**SIGN_IN, "id": "dev\0"}, wrong_type("id")),
]
CASES["logout"] += [({"id": "dev-1\0", "uuid": "uuid-1"}, wrong_type("id"))]
CASES["currentUser"] += [({"id": "dev-1", "uuid": "\0"}, wrong_type("uuid"))]
CASES["heartbeat"] += [({"id": "dev-1", "uuid": "uuid-1\0"}, wrong_type("uuid"))]
CASES["sysinfo"] += [
    *[({**NEW_DEVICE, key: over(CorveDevice, field)}, too_long(key, width(CorveDevice, field)))
      for key, field in [("id", "rid"), ("uuid", "uuid"), ("cpu", "cpu"), ("hostname", "hostname"),
                         ("memory", "memory"), ("os", "os"), ("version", "version"), ("username", "username")]],
    # a later report
    ({"id": "dev-1", "uuid": "uuid-1", "os": over(CorveDevice, "os")}, too_long("os", width(CorveDevice, "os"))),
    ({**NEW_DEVICE, "os": "linux\0"}, wrong_type("os")),
]
CASES["ab"] += [
    (book(names=["t", over(CorvelTag, "tag_name")]), too_long("tags[1]", 60)),
    (book(colours=json.dumps({"t": 10 ** 60})), too_long("tag_colors.t", 60)),
    *[(book(**{key: over(CorvelPeer, field)}), too_long(f"peers[0].{key}", width(CorvelPeer, field)))
      for key, field in PEER_COLUMNS.items()],
    # the peer's tags are stored joined with ","
    (book(tags=["a" * (width(CorvelPeer, "tags") // 2)] * 2), too_long("peers[0].tags", width(CorvelPeer, "tags"))),
    (book(alias="a\0"), wrong_type("peers[0].alias")),
]


@pytest.fixture
def world(client_api, account):
    """A signed-in device with a report and an address book: what a bad
    request must leave exactly as it is. Returns the device's token."""
    token = client_api.login(rid="dev-1", uuid="uuid-1")
    client_api.call("sysinfo", {**NEW_DEVICE, "id": "dev-1", "uuid": "uuid-1"})
    client_api.call("ab", {"data": json.dumps({"tags": ["t"], "tag_colors": '{"t": 1}', "peers": [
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
def test_malformed_input_is_refused_and_writes_nothing(client_api, world, name, body, error):
    before = snapshot()
    response = client_api.call(name, body, token=world)
    assert (response.status_code, response["Content-Type"]) == (400, "application/json")
    assert response.json() == {"error": error}
    assert snapshot() == before


def test_refusal_bytes(client_api, world):
    response = client_api.call("login", b"[]")
    assert response.content == b'{"error": "\\u8bf7\\u6c42\\u5185\\u5bb9\\u5fc5\\u987b\\u662fJSON\\u5bf9\\u8c61\\u3002"}'


def test_refusal_rolls_back_what_the_request_wrote(client_api, world, monkeypatch):
    """The refusal marks the request's transaction for rollback, so a write
    made before the input was found wrong does not stay."""
    from api import models

    made = []

    class TagThatWrites:
        """The tag record, which writes as the upload first reads it (its
        columns' widths, while the input is still being checked)."""

        def __getattr__(self, name):
            if not made:
                made.append(name)
                CorveDevice.objects.create(rid="written", uuid="by-a-refused-request")
            return getattr(real_record, name)

    real_record = models.CorvelTag
    # The book's upload reads its records from api.models when it runs.
    monkeypatch.setattr(models, "CorvelTag", TagThatWrites())
    body = {"data": json.dumps({"tags": ["x"], "peers": ["not an object"]})}
    assert client_api.call("ab", body, token=world).status_code == 400
    assert made, "nothing was written before the refusal: the test shows nothing"
    assert not CorveDevice.objects.filter(rid="written").exists()


def test_texts_as_wide_as_their_columns_are_stored(client_api, account):
    """Widths count characters, not bytes: the widest texts, in Chinese."""
    def full(model, field):
        return "满" * width(model, field)

    sign_in = {**SIGN_IN, "id": full(UserProfile, "rid"), "uuid": full(UserProfile, "uuid"),
               "type": full(UserProfile, "rtype")}
    token = client_api.login(**{k: v for k, v in sign_in.items() if k not in ("id", "uuid")},
                      rid=sign_in["id"], uuid=sign_in["uuid"])
    assert token
    stored = UserProfile.objects.get(username="alice")
    assert (stored.rid, stored.uuid, stored.rtype) == (sign_in["id"], sign_in["uuid"], sign_in["type"])
    # Stored with two quotation marks around it.
    assert client_api.login(deviceInfo="x" * (DEVICE_INFO_LIMIT - 2))
    assert len(UserProfile.objects.get(username="alice").deviceInfo) == DEVICE_INFO_LIMIT

    report = {"id": full(CorveDevice, "rid"), "uuid": full(CorveDevice, "uuid"),
              **{f: full(CorveDevice, f) for f in ("cpu", "hostname", "memory", "os", "version", "username")}}
    assert client_api.call("sysinfo", report).json() == {"data": "ok"}
    assert CorveDevice.objects.get().os == report["os"]

    peer = {key: full(CorvelPeer, field) for key, field in PEER_COLUMNS.items()}
    half = width(CorvelPeer, "tags") // 2
    peer["tags"] = ["甲" * (half - 1), "乙" * half]
    name = full(CorvelTag, "tag_name")
    body = book(names=[name], colours=json.dumps({name: -10 ** 58}), **peer)
    assert client_api.call("ab", body, token=token).json() == {"code": 102, "data": "更新地址簿有误"}
    document = json.loads(client_api.call("ab", method="GET", token=token).json()["data"])
    assert document["peers"] == [peer]
    assert json.loads(document["tag_colors"]) == {name: -10 ** 58}


# What real machines report and real address books hold, each longer than
# the column it once had.
REAL_REPORTS = [
    ("hostname", "Johns-MacBook-Pro.local"),
    ("hostname", "build-agent-07.eu-west-1.compute.internal"),
    ("cpu", "Intel(R) Core(TM) i7-10750H CPU @ 2.60GHz"),
    ("cpu", "AMD Ryzen 9 7950X 16-Core Processor"),
    ("os", "Windows 11 Pro for Workstations 23H2 (22631.2861)"),
    ("os", "Linux / Ubuntu 22.04.3 LTS (Jammy Jellyfish)"),
    ("memory", "31.73 GB of 32 GB usable"),
    ("version", "1.4.2-nightly+20261224.abcdef0"),
    ("username", "johnathan.alexander.smithers-jones@engineering.example-corporation.com"),
]
REAL_PEERS = [
    ("hostname", "build-agent-07.eu-west-1.compute.internal"),
    ("username", "johnathan.smithers-jones"),
    ("alias", "Build agent 7 (Frankfurt office, rack 2)"),
    ("tags", ["Office", "Servers", "Production", "Frankfurt"]),
]


@pytest.mark.parametrize("key, value", REAL_REPORTS)
def test_real_device_reports_are_stored_whole(client_api, db, key, value):
    assert client_api.call("sysinfo", {**NEW_DEVICE, key: value}).json() == {"data": "ok"}
    assert getattr(CorveDevice.objects.get(), key) == value
    # and a later report of the same device
    assert client_api.call("sysinfo", {"id": "dev-new", "uuid": "uuid-new", key: value + "!"}).json() == {"data": "ok"}
    assert getattr(CorveDevice.objects.get(), key) == value + "!"


@pytest.mark.parametrize("key, value", REAL_PEERS)
def test_real_address_book_entries_are_stored_whole(client_api, account, key, value):
    token = client_api.login()
    body = book(names=value if key == "tags" else ["t"], colours="{}", **{key: value})
    assert client_api.call("ab", body, token=token).json() == {"code": 102, "data": "更新地址簿有误"}
    document = json.loads(client_api.call("ab", method="GET", token=token).json()["data"])
    assert document["peers"][0][key] == value


@pytest.mark.parametrize("name", ["firstname.lastname@example.com", "名" * 50], ids=["e-mail", "widest"])
def test_every_account_name_gets_a_token(client_api, django_user_model, name):
    """A token keeps its account's name whole, however wide the account's own column lets it be."""
    django_user_model.objects.create_user(name, password="pw-123456")
    response = client_api.call("login", {"username": name, "password": "pw-123456", "id": "dev", "uuid": "u"})
    assert response.status_code == 200
    assert CorvelToken.objects.get().username == name


def test_token_with_nul_is_no_token(client_api, world):
    response = client_api.call("ab", method="GET", token="x\0y")
    assert response.json() == {"error": "拉取列表错误！"}
