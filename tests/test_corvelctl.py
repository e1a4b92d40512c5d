"""corvelctl run as a subprocess against a real gunicorn, with real API keys."""
import csv
import datetime
import http.server
import io
import json
import os
import pty
import queue
import re
import select
import signal
import subprocess
import sys
import threading
import time
import unicodedata

import pytest

from api.models import CorveDevice, CorvelApiKey, UserProfile
from harness.factories import seen
from harness.servers import ROOT

CORVELCTL = ROOT / "corvelctl"
NO_TOKEN = b'{"error": "\\u62c9\\u53d6\\u5217\\u8868\\u9519\\u8bef\\uff01"}'
PASSWORD = "secret-pass-1"
NEW_PASSWORD = "changed-pass-2"


def make_key(scope):
    """A new API key of `scope` ("read" or "write"), made by an administrator
    as the admin site makes it (a key works only while its maker is one)."""
    maker = (UserProfile.objects.filter(username="keymaker").first()
             or UserProfile.objects.create_superuser("keymaker", PASSWORD))
    return CorvelApiKey.objects.create_key(name=f"corvelctl {scope}", scope=scope, created_by=maker)[1]


def corvelctl(*args, env, stdin=None):
    return subprocess.run([sys.executable, str(CORVELCTL), *args], env={"PATH": "/usr/bin:/bin", **env},
                          input=stdin, capture_output=True, text=True, timeout=60)


# Where nothing listens.
NOWHERE = "http://127.0.0.1:9"


class Cli:
    """corvelctl with the server's URL and a key in its environment."""

    def __init__(self, server, key):
        self.server = server
        self.env = {"CORVEL_URL": server.url, "CORVEL_API_KEY": key}

    def __call__(self, *args, env=None, stdin=None):
        return corvelctl(*args, env={**self.env, **(env or {})}, stdin=stdin)

    def ok(self, *args, **options):
        done = self(*args, **options)
        assert (done.returncode, done.stderr) == (0, ""), done
        return done.stdout

    def json(self, *args):
        return json.loads(self.ok(*args, "--json"))

    def post(self, path, body):
        return self.server.request("POST", path, json.dumps(body), {"Content-Type": "application/json"})

    def sign_in(self, name, rid, password=PASSWORD):
        """A client's sign-in from device `rid`: its token, or None when refused."""
        return self.post("/api/login", {"username": name, "password": password, "id": rid,
                                        "uuid": "uuid-" + rid}).json().get("access_token")

    def served(self, token):
        """Whether the client with `token` is still served (its address book)."""
        reply = self.server.request("GET", "/api/ab", headers={"Authorization": "Bearer " + token})
        return reply.status == 200 and reply.body != NO_TOKEN


@pytest.fixture
def server(gunicorn):
    return gunicorn(workers=2)


@pytest.fixture
def cli(server):
    return Cli(server, make_key("write"))


@pytest.fixture
def fleet(cli):
    """alice signed in on pc-1 (online) and pc-2 (offline for a day), bob on
    nothing; pc-3 offline with no owner. alice's tokens by device."""
    for name in ("alice", "bob"):
        UserProfile.objects.create_user(name, password=PASSWORD)
    for rid in ("pc-1", "pc-2", "pc-3"):
        assert cli.post("/api/sysinfo", {"id": rid, "uuid": "uuid-" + rid, "hostname": "host-" + rid,
                                         "os": "Linux", "version": "1.2.3", "cpu": "i7", "memory": "16GB",
                                         "username": "user"}).status == 200
    tokens = {rid: cli.sign_in("alice", rid) for rid in ("pc-1", "pc-2")}
    for rid in ("pc-2", "pc-3"):
        seen(CorveDevice.objects.get(rid=rid), datetime.timedelta(days=1))
    return tokens


@pytest.mark.parametrize("args, listed", [
    ([], {"pc-1", "pc-2", "pc-3"}),
    (["--offline"], {"pc-2", "pc-3"}),
    (["--online"], {"pc-1"}),
    (["--owner", "alice"], {"pc-1", "pc-2"}),
    (["--owner", "bob"], set()),
    (["--offline", "--owner", "alice"], {"pc-2"}),
    (["--seen-before", "1h"], {"pc-2", "pc-3"}),
    (["--seen-after", "1h"], {"pc-1"}),
    (["--search", "host-pc-3"], {"pc-3"}),
    (["--os", "Windows"], set()),
])
def test_devices_ls_filters(cli, fleet, args, listed):
    devices = cli.json("devices", "ls", *args)
    assert {d["device_id"] for d in devices} == listed
    for device in devices:
        assert device["online"] == (device["device_id"] == "pc-1")
        assert device["owners"] == (["alice"] if device["device_id"] in fleet else [])


@pytest.mark.parametrize("command, key", [
    (["devices", "ls"], "device_id"),
    (["accounts", "ls"], "name"),
    (["tokens", "ls"], "device_id"),
    (["log"], "name"),
])
def test_every_list_as_table_json_and_csv(cli, fleet, command, key):
    records = cli.json(*command)
    assert len(records) >= 2
    rows = list(csv.DictReader(io.StringIO(cli.ok(*command, "--csv"))))
    assert [(row["id"], row[key]) for row in rows] == [(str(r["id"]), r[key]) for r in records]
    header, *lines = cli.ok(*command).splitlines()
    assert len(lines) == len(records)
    # Aligned: every line's second column starts where the header's does.
    second = header.index(header.split()[1])
    for line, record in zip(lines, records):
        assert line[:second].rstrip() == str(record["id"]) and line[second - 1] == " "


def columns(text):
    """The width of `text` on a terminal (wide characters take two)."""
    return sum(2 if unicodedata.east_asian_width(c) in "WF" else 1 for c in text)


def test_table_for_people(cli, fleet):
    CorveDevice.objects.filter(rid="pc-2").update(hostname="办公室电脑")
    CorveDevice.objects.filter(rid="pc-3").update(hostname="pc\x1b]0;owned\x07\x1b[2J")
    header, *lines = cli.ok("devices", "ls").splitlines()
    assert "host-pc-1" in lines[0] and "办公室电脑" in lines[1] and "pc\\x1b]0;owned\\x07\\x1b[2J" in lines[2]
    # Times to the second, with their zone.
    assert re.search(r"  \d{4}-\d\d-\d\d \d\d:\d\d:\d\d[+-]\d\d:\d\d  ", lines[0])
    # The column after the host name starts at the same place on every line.
    assert {columns(text[:text.index(value)]) for text, value in
            [(header, " os ")] + [(text, " Linux ") for text in lines]} == {columns(header[:header.index(" os ")])}


def test_devices_ls_follows_the_pages(cli, fleet):
    CorveDevice.objects.bulk_create(CorveDevice(rid=f"bulk-{i:04d}", uuid=f"u-{i}") for i in range(1500))
    devices = cli.json("devices", "ls")
    assert len(devices) == 1503
    assert [d["id"] for d in devices] == sorted({d["id"] for d in devices})


def test_devices_rm_removes_the_device_and_its_tokens(cli, fleet):
    device = CorveDevice.objects.get(rid="pc-1")
    assert cli.ok("devices", "rm", str(device.pk))
    assert {d["device_id"] for d in cli.json("devices", "ls")} == {"pc-2", "pc-3"}
    assert not cli.served(fleet["pc-1"]) and cli.served(fleet["pc-2"])


def test_accounts_add_with_a_password_file_or_stdin(cli, tmp_path):
    secret = tmp_path / "password"
    secret.write_text(PASSWORD + "\n")
    cli.ok("accounts", "add", "carol", "--password-file", str(secret))
    cli.ok("accounts", "add", "dave", "--admin", "--password-file", "-", stdin=PASSWORD + "\n")
    accounts = {a["name"]: a for a in cli.json("accounts", "ls")}
    assert (accounts["carol"]["admin"], accounts["dave"]["admin"]) == (False, True)
    assert accounts["carol"]["active"] and accounts["carol"]["clients"] == 0
    assert cli.sign_in("carol", "pc-9") and cli.sign_in("dave", "pc-9")


def on_a_terminal(cli, args, answers):
    """corvelctl run on a terminal of its own (a pseudo-terminal), typing
    each of `answers` after a prompt: its exit status and what it showed."""
    pid, terminal = pty.fork()
    if pid == 0:
        os.execve(sys.executable, [sys.executable, str(CORVELCTL), *args], {"PATH": "/usr/bin:/bin", **cli.env})
    shown = b""
    try:
        for answer in answers:
            while not shown.endswith(b": "):
                assert select.select([terminal], [], [], 20)[0], shown
                shown += os.read(terminal, 1024)
            os.write(terminal, answer.encode() + b"\n")
            shown += b"|"
        while select.select([terminal], [], [], 20)[0]:
            try:
                shown += os.read(terminal, 1024)
            except OSError:  # the program has ended and closed the terminal
                break
    finally:
        os.close(terminal)
    return os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]), shown.decode()


@pytest.mark.parametrize("command, answers, status, prompt, signs_in", [
    (["accounts", "add", "carol"], [PASSWORD, PASSWORD], 0, "password for carol:", ("carol", PASSWORD)),
    (["accounts", "add", "carol"], [PASSWORD, "typed-otherwise"], 2, "password for carol:", None),
    (["accounts", "reset-password", "alice"], [NEW_PASSWORD, NEW_PASSWORD], 0, "new password for alice:",
     ("alice", NEW_PASSWORD)),
])
def test_passwords_asked_for_on_the_terminal(cli, fleet, command, answers, status, prompt, signs_in):
    done, shown = on_a_terminal(cli, command, answers)
    assert done == status, shown
    assert not any(answer in shown for answer in answers)  # not echoed
    assert [text.strip() for text in shown.split("|")[:2]] == [prompt, "again:"]
    if signs_in:
        name, password = signs_in
        assert cli.sign_in(name, "pc-9", password)
    else:
        assert "the two passwords differ" in shown
        assert "carol" not in [a["name"] for a in cli.json("accounts", "ls")]


@pytest.mark.parametrize("command, signs_in_again_with", [
    (["accounts", "disable", "alice"], None),
    (["accounts", "sign-out", "alice"], PASSWORD),
    (["accounts", "reset-password", "alice", "--password-file", "-"], NEW_PASSWORD),
])
def test_account_commands_stop_its_clients_at_once(cli, fleet, command, signs_in_again_with):
    cli.ok(*command, stdin=NEW_PASSWORD + "\n")
    assert not any(cli.served(token) for token in fleet.values())
    assert cli.json("tokens", "ls", "--account", "alice") == []
    if signs_in_again_with:
        assert cli.sign_in("alice", "pc-1", signs_in_again_with)
    else:
        assert cli.sign_in("alice", "pc-1") is None
        cli.ok("accounts", "enable", "alice")
        assert cli.sign_in("alice", "pc-1")


def test_sign_out_says_how_many(cli, fleet):
    assert cli.ok("accounts", "sign-out", "alice") == "signed out 2 client(s) of alice\n"
    assert cli.ok("accounts", "sign-out", "alice") == "signed out 0 client(s) of alice\n"


@pytest.mark.parametrize("args, devices", [
    ([], {"pc-1", "pc-2"}),
    (["--account", "alice"], {"pc-1", "pc-2"}),
    (["--account", "bob"], set()),
    (["--device", "pc-2"], {"pc-2"}),
])
def test_tokens_ls_filters(cli, fleet, args, devices):
    tokens = cli.json("tokens", "ls", *args)
    assert {t["device_id"] for t in tokens} == devices
    assert all(t["account"] == "alice" for t in tokens)


def test_tokens_rm_makes_that_client_sign_in_again(cli, fleet):
    token_id = cli.json("tokens", "ls", "--device", "pc-1")[0]["id"]
    cli.ok("tokens", "rm", str(token_id))
    assert (cli.served(fleet["pc-1"]), cli.served(fleet["pc-2"])) == (False, True)


def book_file(tmp_path, peers, tags):
    document = {"tags": tags, "tag_colors": json.dumps({tag: 1 for tag in tags}),
                "peers": [{"id": rid, "username": "u", "hostname": "h", "alias": "a", "platform": "Linux",
                           "tags": tags, "hash": ""} for rid in peers]}
    path = tmp_path / "book.json"
    path.write_text(json.dumps({"data": json.dumps(document)}))
    return path


def test_book_set_then_show_as_the_client_downloads_it(cli, fleet, tmp_path):
    reply = cli.ok("book", "set", "alice", str(book_file(tmp_path, ["pc-7", "pc-8"], ["office"])))
    assert "2 peer(s), 1 tag(s)" in reply
    shown = json.loads(cli.ok("book", "show", "alice"))
    downloaded = cli.server.request("GET", "/api/ab", headers={"Authorization": "Bearer " + fleet["pc-1"]}).json()
    assert json.loads(shown["data"]) == json.loads(downloaded["data"])
    assert sorted(p["id"] for p in json.loads(shown["data"])["peers"]) == ["pc-7", "pc-8"]
    # What book show prints, book set takes back.
    (tmp_path / "shown.json").write_text(cli.ok("book", "show", "alice"))
    assert "2 peer(s), 1 tag(s)" in cli.ok("book", "set", "alice", str(tmp_path / "shown.json"))


def test_log_lists_sign_ins_since(cli, fleet):
    assert cli.sign_in("alice", "pc-1", "wrong-password") is None
    entries = cli.json("log", "--since", "1h", "--name", "alice")
    assert [e["result"] for e in entries] == ["success", "success", "wrong_credentials"]
    assert [e["id"] for e in cli.json("log", "--result", "wrong_credentials")] == [entries[-1]["id"]]
    assert cli.json("log", "--since", "2999-01-01T00:00:00+00:00") == []


def test_log_follow_prints_each_new_entry_once_until_ctrl_c(cli, fleet):
    process = subprocess.Popen([sys.executable, str(CORVELCTL), "log", "--follow", "--json", "--interval", "0.2"],
                               env=cli.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    lines = queue.Queue()
    threading.Thread(target=lambda: [lines.put(json.loads(line)) for line in process.stdout], daemon=True).start()
    try:
        earlier = [lines.get(timeout=20) for _ in range(2)]
        assert cli.sign_in("bob", "pc-3", "wrong-password") is None
        new = lines.get(timeout=20)
        assert new["name"] == "bob" and new["id"] > max(e["id"] for e in earlier)
        time.sleep(1)  # several polls: nothing is printed twice
        assert lines.empty()
        process.send_signal(signal.SIGINT)
        assert process.wait(timeout=20) == 0
        assert process.stderr.read() == ""
    finally:
        process.kill()
        process.wait()


@pytest.mark.server
def test_log_follow_tells_a_failure_once_and_goes_on():
    process = subprocess.Popen([sys.executable, str(CORVELCTL), "log", "--follow", "--interval", "0.1"],
                               env={"CORVEL_URL": NOWHERE, "CORVEL_API_KEY": "k"}, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True)
    assert process.stderr.readline() == f"corvelctl: cannot reach {NOWHERE}/api/v1/: Connection refused\n"
    time.sleep(1)  # some ten polls more
    process.send_signal(signal.SIGINT)
    out, err = process.communicate(timeout=20)
    assert (process.returncode, err) == (0, "")
    assert out.startswith("id ")


@pytest.mark.parametrize("scope, command, method, path, body, status", [
    ("read", ["accounts", "disable", "alice"], "PATCH", "/api/v1/accounts/alice", {"active": False}, 403),
    ("write", ["accounts", "disable", "nobody"], "PATCH", "/api/v1/accounts/nobody", {"active": False}, 404),
    ("write", ["accounts", "add", "alice", "--password-file", "-"], "POST", "/api/v1/accounts",
     {"name": "alice", "password": NEW_PASSWORD}, 409),
    ("write", ["accounts", "add", "carol", "--password-file", "-"], "POST", "/api/v1/accounts",
     {"name": "carol", "password": "short"}, 400),
    ("write", ["book", "set", "alice", "-"], "PUT", "/api/v1/books/alice", {"data": "[not a document"}, 400),
    ("write", ["devices", "rm", "999999"], "DELETE", "/api/v1/devices/999999", None, 404),
    ("write", ["book", "show", "nobody"], "GET", "/api/v1/books/nobody", None, 404),
    ("wrong", ["devices", "ls"], "GET", "/api/v1/devices", None, 401),
])
def test_a_refused_request_exits_1_with_the_servers_error(cli, fleet, scope, command, method, path, body, status):
    key = {"wrong": "no-such-key", "read": make_key("read"), "write": cli.env["CORVEL_API_KEY"]}[scope]
    # The password prompted for, or the address book read from stdin.
    stdin = body["password"] if body and "password" in body else json.dumps(body)
    done = cli(*command, env={"CORVEL_API_KEY": key}, stdin=stdin + "\n")
    direct = cli.server.request(method, path, json.dumps(body) if body else None,
                                {"Authorization": "Api-Key " + key, "Content-Type": "application/json"})
    assert direct.status == status
    assert (done.returncode, done.stdout) == (1, "")
    assert done.stderr == f"corvelctl: {direct.json()['error']} (HTTP {status})\n"


def test_beyond_the_rate_exits_1_saying_when_to_try_again(gunicorn):
    cli = Cli(gunicorn(workers=2, env={"CORVEL_API_RATE": "2/minute"}), make_key("read"))
    for _ in range(2):
        cli.ok("accounts", "ls")
    done = cli("accounts", "ls")
    assert (done.returncode, done.stdout) == (1, "")
    assert re.fullmatch(r"corvelctl: .+ \(retry after \d+ s\) \(HTTP 429\)\n", done.stderr)


def test_a_redirect_is_not_followed(cli):
    # Under /admin/ the server sends whoever is not signed in to the sign-in
    # page: the key is not to go along.
    done = cli("accounts", "ls", env={"CORVEL_URL": cli.server.url + "/admin"})
    assert (done.returncode, done.stdout) == (1, "")
    assert done.stderr.startswith(f"corvelctl: {cli.server.url}/admin/api/v1/accounts redirects to /admin/login/")


@pytest.mark.server
def test_an_unreachable_server_exits_1_in_one_line():
    done = corvelctl("accounts", "ls", "--url", NOWHERE, env={"CORVEL_URL": "http://elsewhere", "CORVEL_API_KEY": "k"})
    assert (done.returncode, done.stdout) == (1, "")
    assert done.stderr == f"corvelctl: cannot reach {NOWHERE}/api/v1/: Connection refused\n"


@pytest.mark.server
@pytest.mark.parametrize("args, env, message", [
    ([], {}, "required"),
    (["devices"], {}, "required"),
    (["devices", "ls", "--offline", "--online"], {}, "not allowed with"),
    (["devices", "ls", "--json", "--csv"], {}, "not allowed with"),
    (["devices", "rm", "pc-1"], {}, "invalid int value"),
    (["book", "set", "alice"], {}, "required"),
    (["devices", "ls"], {"CORVEL_API_KEY": ""}, "no API key"),
    (["devices", "ls"], {"CORVEL_URL": ""}, "no server address"),
    (["devices", "ls", "--key-file", "/nonexistent/key"], {}, "cannot read /nonexistent/key"),
])
def test_usage_errors_exit_2(args, env, message):
    done = corvelctl(*args, env={"CORVEL_URL": NOWHERE, "CORVEL_API_KEY": "k", **env})
    assert (done.returncode, done.stdout) == (2, "")
    assert message in done.stderr and "usage: corvelctl" in done.stderr


def test_key_file_in_place_of_the_environment(cli, fleet, tmp_path):
    key_file = tmp_path / "key"
    key_file.write_text(cli.env["CORVEL_API_KEY"] + "\n")
    done = cli("devices", "ls", "--json", "--key-file", str(key_file), env={"CORVEL_API_KEY": ""})
    assert done.returncode == 0 and len(json.loads(done.stdout)) == 3


@pytest.mark.server
@pytest.mark.parametrize("command", [
    [], ["devices"], ["devices", "ls"], ["devices", "rm"], ["accounts"], ["accounts", "ls"], ["accounts", "add"],
    ["accounts", "disable"], ["accounts", "enable"], ["accounts", "reset-password"], ["accounts", "sign-out"],
    ["tokens"], ["tokens", "ls"], ["tokens", "rm"], ["book"], ["book", "show"], ["book", "set"], ["log"],
])
def test_help_on_every_command(command):
    done = corvelctl(*command, "--help", env={})
    assert done.returncode == 0 and done.stdout.startswith("usage: corvelctl")


# What a terminal or a spreadsheet would act on: C0, DEL, C1, Unicode's
# bidirectional controls and its line and paragraph separators.
ACTIVE = re.compile("[\x00-\x1f\x7f-\x9f\u061c\u200e\u200f\u2028\u2029\u202a-\u202e\u2066-\u2069]")
# A device's report and sign-in names with escape sequences, a C1 control,
# bidirectional overrides and spreadsheet formulas: (field, reported, as a
# table and a CSV file show it).
HOSTILE_REPORT = [
    ("hostname", "pc\x1b]0;owned\x07\x1b[2J", "pc\\x1b]0;owned\\x07\\x1b[2J"),
    ("os", "\u202eexe.gnp", "\\u202eexe.gnp"),
    ("version", "1.2\x9b2J", "1.2\\x9b2J"),
    ("cpu", '=HYPERLINK("http://example.org","i7")', '\'=HYPERLINK("http://example.org","i7")'),
    ("memory", "+16GB\u2028", "'+16GB\\u2028"),
    ("username", "@SUM(1)", "'@SUM(1)"),
]
HOSTILE_NAMES = [("\x1b[31mroot\u2066", "\\x1b[31mroot\\u2066"), ("-2+3", "'-2+3")]


@pytest.fixture
def hostile(cli):
    """A device that reported HOSTILE_REPORT, and failed client sign-ins
    under HOSTILE_NAMES."""
    report = {"id": "pc-9", "uuid": "uuid-pc-9", **{field: value for field, value, _ in HOSTILE_REPORT}}
    assert cli.post("/api/sysinfo", report).status == 200
    for name, _ in HOSTILE_NAMES:
        assert cli.sign_in(name, "pc-9", "wrong-password") is None


@pytest.mark.parametrize("command, column, texts", [
    (["devices", "ls"], None, HOSTILE_REPORT),
    (["log"], "name", [("name", given, shown) for given, shown in HOSTILE_NAMES]),
], ids=["devices", "log"])
@pytest.mark.parametrize("output", ["table", "csv", "json"])
def test_reported_texts_reach_people_inert(cli, hostile, command, column, texts, output):
    out = cli.ok(*command, *({"table": [], "csv": ["--csv"], "json": ["--json"]}[output]))
    assert not ACTIVE.search(out.replace("\n", "")), out
    if output == "json":
        # JSON's own escapes: a script reads back what was stored.
        records = json.loads(out)
        for field, stored, _ in texts:
            assert stored in [record[field] for record in records]
    elif output == "csv":
        rows = list(csv.DictReader(io.StringIO(out)))
        for field, _, shown in texts:
            assert shown in [row[field] for row in rows]
    else:
        columns = out.splitlines()[0].split()
        for field, _, shown in texts:
            # A formula means nothing to a terminal: only the controls are spelled out.
            if field in columns:
                assert (shown[1:] if shown.startswith("'") else shown) in out


class HostileServer(http.server.BaseHTTPRequestHandler):
    """Answers every request with a refusal whose text holds escape
    sequences and a bidirectional override, as a server that is not ours
    could (a wrong CORVEL_URL, a man in the middle)."""

    def do_GET(self):
        body = json.dumps({"error": "\x1b[2J\x1b]0;pwned\x07\u202eexe.gnp"}).encode()
        self.send_response(400)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


@pytest.fixture
def hostile_server():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), HostileServer)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    yield "http://127.0.0.1:%d" % server.server_address[1]
    server.shutdown()
    server.server_close()


@pytest.mark.server
def test_a_refusal_reaches_stderr_inert(hostile_server):
    done = corvelctl("accounts", "ls", env={"CORVEL_URL": hostile_server, "CORVEL_API_KEY": "k"})
    assert (done.returncode, done.stdout) == (1, "")
    assert done.stderr == "corvelctl: \\x1b[2J\\x1b]0;pwned\\x07\\u202eexe.gnp (HTTP 400)\n"


def test_log_follow_prints_names_inert(cli, fleet):
    process = subprocess.Popen([sys.executable, str(CORVELCTL), "log", "--follow", "--json", "--interval", "0.2",
                                "--name", HOSTILE_NAMES[0][0]], env=cli.env, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True)
    lines = queue.Queue()
    threading.Thread(target=lambda: [lines.put(line) for line in process.stdout], daemon=True).start()
    try:
        assert cli.sign_in(HOSTILE_NAMES[0][0], "pc-3", "wrong-password") is None
        line = lines.get(timeout=20)
        assert not ACTIVE.search(line.rstrip("\n")) and json.loads(line)["name"] == HOSTILE_NAMES[0][0]
    finally:
        process.kill()
        process.wait()
