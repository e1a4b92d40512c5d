"""The remote-desktop client's side of the tests: its requests (`ClientApi`,
the `client_api` fixture), the bodies it sends and the replies it must get
byte for byte."""
import json
from pathlib import Path

from harness import scenarios

ROOT = Path(__file__).resolve().parents[2]


class ClientApi:
    """Calls the client endpoints as the remote-desktop client does: a JSON
    body (or raw bytes), any method, an optional bearer token."""

    def __init__(self, client):
        self.client = client

    def call(self, name, body=b"", method="POST", token=None, **extra):
        if not isinstance(body, (bytes, str)):
            body = json.dumps(body)
        if token is not None:
            extra["HTTP_AUTHORIZATION"] = "Bearer " + token
        return self.client.generic(method, f"/api/{name}", body, content_type="application/json", **extra)

    def login(self, username="alice", password="secret-pass-1", rid="dev-1", uuid="uuid-1", **body):
        response = self.call("login", {"username": username, "password": password, "id": rid, "uuid": uuid, **body})
        assert response.status_code == 200
        return response.json().get("access_token")


WRONG_PASSWORD = (b'{"error": "\\u5e10\\u53f7\\u6216\\u5bc6\\u7801\\u9519\\u8bef\\uff01\\u8bf7\\u91cd\\u8bd5'
                  b'\\uff0c\\u591a\\u6b21\\u91cd\\u8bd5\\u540e\\u5c06\\u88ab\\u9501\\u5b9aIP\\uff01"}')


def signed_in_reply(token, name="alice"):
    return b'{"access_token": "%s", "type": "access_token", "user": {"name": "%s"}}' % (
        token.encode(), name.encode())


REPORT = {"id": "dev-1", "uuid": "uuid-1", "cpu": "i7", "hostname": "pc-1", "memory": "16GB", "os": "Linux",
          "version": "1.2.3", "username": "alice"}


def peer(rid, username="user", tags=(), **fields):
    return {"id": rid, "username": username, "hostname": fields.get("hostname", "host"),
            "alias": fields.get("alias", "alias"), "platform": fields.get("platform", "Windows"),
            "tags": list(tags), "hash": fields.get("hash", "hash-" + rid)}


def upload_body(tags=(), colours=None, peers=()):
    document = {"tags": list(tags), "peers": list(peers)}
    if colours is not None:
        document["tag_colors"] = json.dumps(colours)
    return {"data": json.dumps(document)}


def sign_in_body(rid="dev-1", uuid="uuid-1", password=scenarios.API_PASSWORD):
    return json.dumps({"username": scenarios.api_account(0), "password": password, "id": rid, "uuid": uuid}).encode()


def report_body(rid="dev-1", uuid="uuid-1", version="1.0"):
    return json.dumps({"id": rid, "uuid": uuid, "cpu": "x86", "hostname": "box", "memory": "8G", "os": "linux",
                       "version": version, "username": "u"}).encode()


API_BAD_REQUEST = {"error": "错误的请求！"}


API_TOO_LARGE = {"error": "请求内容过大！"}


API_SERVER_ERROR = {"error": "服务器错误！"}


API_UNAVAILABLE = {"error": "数据库暂时不可用，请稍后再试。"}


def assert_no_internals(body):
    """A reply body that gives away nothing of the server's insides."""
    text = body.decode("utf-8", "replace")
    for leak in ("Traceback", 'File "', str(ROOT), "/usr/lib/python3", ".py"):
        assert leak not in text
