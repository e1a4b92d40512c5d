"""The administrators' API on a real gunicorn (harness/servers.py): every
resource and refusal over HTTP, the change history and sign-in log written
by the server's workers, the rate per key shared by the workers, keys that
stop when the directory (a real slapd, tests/support/directory.py) or single sign-on
(the test OpenID provider, tests/support/sso.py) takes their creator's rights."""
import datetime
import json
import threading

from django.contrib.admin.models import LogEntry

from api.models import CorveDevice, CorvelApiKey, CorvelToken, SignInEvent, UserProfile
from harness import servers, web
from tests.support import directory as tree
from tests.support.sso import ALLOWED_GROUP, ADMIN_GROUP, Person, path_of, provider, server  # noqa: F401


def make_key(name, scope="write", creator=None, **fields):
    return CorvelApiKey.objects.create_key(name=name, scope=scope, created_by=creator, **fields)[1]


def call(server, method, path, key=None, body=None, headers=None):
    sent = dict(headers or {})
    if key:
        sent["Authorization"] = "Api-Key " + key
    if body is not None:
        sent["Content-Type"] = "application/json"
        body = json.dumps(body)
    return server.request(method, "/api/v1/" + path, body, sent)


def at_once(calls):
    """Runs each of `calls` (no arguments) on a thread of its own, all
    released together; their results in order."""
    start, results = threading.Barrier(len(calls)), [None] * len(calls)

    def run(index):
        start.wait(timeout=30)
        results[index] = calls[index]()

    threads = [threading.Thread(target=run, args=(i,)) for i in range(len(calls))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=60)
    return results


def test_every_resource_and_refusal(gunicorn):
    root = UserProfile.objects.create_superuser("root", "root-pass-1")
    alice = UserProfile.objects.create_user("alice", "secret-pass-1")
    gone = CorveDevice.objects.create(rid="dev-1", uuid="uuid-1", hostname="h", os="Linux", version="1", cpu="c",
                                      memory="m")
    kept = CorvelToken.objects.create(username="alice", uid=str(alice.pk), rid="dev-2", uuid="uuid-2",
                                      access_token="t2")
    CorvelToken.objects.create(username="alice", uid=str(alice.pk), rid="dev-1", uuid="uuid-1", access_token="t1")
    write, read = make_key("nightly", creator=root), make_key("monitor", "read", creator=root)
    expired = make_key("old", creator=root, expiry_date=datetime.datetime(2020, 1, 1))
    revoked = make_key("dropped", creator=root, revoked=True)
    server = gunicorn(workers=2)
    book = json.dumps({"tags": [], "peers": [], "tag_colors": "{}"})
    # (method, path, key, body, status); the writes are in the change history.
    table = [
        ("GET", "devices?online=true", write, None, 200),
        ("GET", f"devices/{gone.pk}", read, None, 200),
        ("DELETE", f"devices/{gone.pk}", read, None, 403),
        ("DELETE", f"devices/{gone.pk}", write, None, 204),
        ("GET", f"devices/{gone.pk}", write, None, 404),
        ("GET", "accounts", read, None, 200),
        ("POST", "accounts", write, {"name": "bob", "password": "long-enough-1"}, 201),
        ("POST", "accounts", write, {"name": "bob", "password": "long-enough-1"}, 409),
        ("POST", "accounts", write, {"name": "carol", "password": "short"}, 400),
        ("PATCH", "accounts/bob", write, {"admin": True}, 200),
        ("POST", "accounts/bob/reset-password", write, {"password": "another-pass-1"}, 200),
        ("POST", "accounts/alice/sign-out", write, None, 200),
        ("DELETE", "accounts/alice/second-factor", write, None, 204),
        ("GET", "tokens?account=alice", read, None, 200),
        ("DELETE", f"tokens/{kept.pk}", write, None, 404),
        ("GET", "books/alice", read, None, 200),
        ("PUT", "books/alice", write, {"data": book}, 200),
        ("PUT", "books/alice", write, {"data": "{"}, 400),
        ("GET", "signins?kind=api", read, None, 200),
        ("GET", "overview", read, None, 200),
        ("GET", "schema", read, None, 200),
        ("GET", "devices?limit=5000", read, None, 400),
        ("GET", "overview", None, None, 401),
        ("GET", "overview", write + "x", None, 401),
        ("GET", "overview", expired, None, 401),
        ("GET", "overview", revoked, None, 401),
    ]
    for method, path, key, body, status in table:
        reply = call(server, method, path, key, body)
        assert reply.status == status, (method, path, reply)
        if status >= 400:
            assert set(reply.json()) == {"error"}
    assert UserProfile.objects.get(username="bob").check_password("another-pass-1")
    assert not CorvelToken.objects.filter(uid=str(alice.pk)).exists()
    history = list(LogEntry.objects.order_by("pk").values_list("user__username", "change_message"))
    assert len(history) == 7 and all(user == "root" and "“nightly”" in text for user, text in history)
    assert sorted(SignInEvent.objects.filter(kind="api").values_list("result", flat=True)) == [
        "expired", "revoked", "wrong_credentials"]

    # An administrator's session from the browser: reads; writes with the CSRF token only.
    session = web.web_sign_in(server, "root", "root-pass-1").cookies["sessionid"]
    page = server.request("GET", "/admin/password_change/", headers={"Cookie": f"sessionid={session}"})
    csrf = page.cookies["csrftoken"]
    cookies = {"Cookie": f"sessionid={session}; csrftoken={csrf}"}
    assert call(server, "GET", "accounts/bob", headers=cookies).status == 200
    assert call(server, "PATCH", "accounts/bob", body={"active": False}, headers=cookies).status == 403
    changed = call(server, "PATCH", "accounts/bob", body={"active": False}, headers={**cookies, "X-CSRFToken": csrf})
    assert changed.status == 200 and changed.json()["active"] is False


def test_rate_per_key_shared_by_the_workers(gunicorn):
    root = UserProfile.objects.create_superuser("root", "root-pass-1")
    first, second = make_key("first", creator=root), make_key("second", creator=root)
    server = gunicorn(workers=4, env={"CORVEL_API_RATE": "5/minute"})
    for _ in range(5):
        assert call(server, "GET", "overview", first).status == 200
    refused = call(server, "GET", "overview", first)
    assert refused.status == 429 and set(refused.json()) == {"error"}
    assert 0 < int(refused.headers["Retry-After"]) <= 60
    assert call(server, "GET", "overview", second).status == 200


def test_rate_holds_under_concurrent_requests(gunicorn):
    """Forty requests of one key at the same moment on eight workers, with a
    rate of ten: exactly ten get through, round after round of a new key."""
    root = UserProfile.objects.create_superuser("root", "root-pass-1")
    server = gunicorn(workers=8, env={"CORVEL_API_RATE": "10/hour"})
    for round_ in range(3):
        key = make_key(f"busy-{round_}", creator=root)
        replies = at_once([lambda: call(server, "GET", "overview", key)] * 40)
        statuses = sorted(reply.status for reply in replies)
        assert statuses == [200] * 10 + [429] * 30, statuses
        assert all(0 < int(reply.headers["Retry-After"]) <= 3600 for reply in replies if reply.status == 429)


def test_keys_stop_when_the_directory_takes_their_creators_rights(gunicorn, directory):
    """frank and gina administer through the directory's admin group and
    each made a write key; frank leaves the directory, gina the admin group.
    Once sync_directory --apply has run (its own process), neither key
    works, on any worker."""
    directory.add_person("frank", "frank-secret", (tree.USERS_GROUP, tree.ADMINS_GROUP))
    directory.add_person("gina", "gina-secret", (tree.USERS_GROUP, tree.ADMINS_GROUP))
    try:
        server = gunicorn(workers=2, env=directory.settings_env())
        keys = {}
        for name in ("frank", "gina"):
            signed_in = server.request("POST", "/api/login", json.dumps(
                {"username": name, "password": f"{name}-secret", "id": f"dev-{name}", "uuid": "u"}),
                {"Content-Type": "application/json"}).json()
            assert "access_token" in signed_in, signed_in
            creator = UserProfile.objects.get(username=name)
            assert creator.is_admin and creator.from_directory
            keys[name] = make_key(f"{name}'s", creator=creator)
            assert call(server, "POST", "accounts/alice/sign-out", keys[name]).status == 404
        directory.remove_person("frank")
        directory.remove_member("gina", tree.ADMINS_GROUP)
        synced = servers.manage(server.env, "sync_directory", "--apply")
        assert (synced.returncode, synced.stdout.splitlines()) == (
            0, ["deactivate frank: no longer in the directory", "take administrator's rights from gina",
                "Made 2 change(s)."]), synced.stderr
        for name, refusal in [("frank", "API密钥的创建者已停用。"), ("gina", "API密钥的创建者已不是管理员。")]:
            for _ in range(4):
                reply = call(server, "POST", "accounts", keys[name], {"name": "eve", "password": "long-enough-1"})
                assert (reply.status, reply.json()) == (401, {"error": refusal})
        assert not UserProfile.objects.filter(username="eve").exists()
    finally:
        directory.remove_person("frank")
        directory.remove_person("gina")


def test_two_administrators_demoting_each_other_leave_one(gunicorn):
    """Each of the last two administrators' keys takes the other's rights at
    the same moment, round after round: one of them stays an administrator."""
    first = UserProfile.objects.create_superuser("first", "first-pass-1")
    second = UserProfile.objects.create_superuser("second", "second-pass-1")
    keys = {"first": make_key("first's", creator=first), "second": make_key("second's", creator=second)}
    server = gunicorn(workers=4)
    for _ in range(10):
        UserProfile.objects.update(is_admin=True)
        replies = at_once([lambda: call(server, "PATCH", "accounts/second", keys["first"], {"admin": False}),
                           lambda: call(server, "PATCH", "accounts/first", keys["second"], {"admin": False})])
        assert sorted(reply.status for reply in replies)[0] == 200 and all(
            reply.status in (200, 401, 409) for reply in replies), replies
        assert UserProfile.objects.filter(is_admin=True, is_active=True).count() == 1


def test_a_key_stops_when_single_sign_on_takes_its_creators_rights(server, provider):
    """boss administers through the provider's admin group and made a key;
    signing in again once the provider no longer puts boss in that group
    takes the rights, and the key with them."""
    assert path_of(Person(server, "boss").sign_in(site="admin")) == "/admin/"
    key = make_key("boss's", creator=UserProfile.objects.get(username="boss"))
    assert call(server, "GET", "overview", key).status == 200
    try:
        provider.set_groups("boss", [ALLOWED_GROUP])
        assert path_of(Person(server, "boss").sign_in(site="admin")) == "/admin/login/"
    finally:
        provider.set_groups("boss", [ALLOWED_GROUP, ADMIN_GROUP])
    reply = call(server, "GET", "overview", key)
    assert (reply.status, reply.json()) == (401, {"error": "API密钥的创建者已不是管理员。"})
