"""Benchmark of every endpoint against the framework's floor in a transaction.

Each request goes in-process through Django's whole WSGI stack (middleware,
URL resolution, the request transaction) on a real SQLite file. Each scenario
is timed in rounds interleaved with its floors, so both see the same machine:
for all of them the "floor in transaction", the bare JsonResponse view in its
request transaction (a connection, an empty BEGIN and COMMIT; the HTTP
benchmark's floor has no database), and for the address book and the
work page also the "limit", the same rows read (or written) with the bare
sqlite3 driver and the same JSON written. The small endpoints are also set
against the same SQL statements replayed through the bare driver on a new
connection, which shows the database's own share (connection, schema load,
the commit's fsync). Printed: microseconds per operation, the ratio to each
floor, the SQL statements of one operation, where the work page's time goes,
and the peak memory of the largest address-book download.

    ./corvel bench              # set-up, then this program
    ./corvel bench --quick      # fewer rounds
    ./corvel bench --only ab    # only the scenarios whose name contains "ab"
"""
import argparse
import atexit
import datetime
import gc
import io
import json
import os
import re
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time
import tracemalloc
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))
MEMORY_CHILD = "--memory-child"
if MEMORY_CHILD not in sys.argv:
    # The memory probe runs in a child process on its parent's database.
    os.environ["CORVEL_DATA_DIR"] = tempfile.mkdtemp(prefix="corvel-bench-")
    (Path(os.environ["CORVEL_DATA_DIR"]) / "static").mkdir()
    atexit.register(shutil.rmtree, os.environ["CORVEL_DATA_DIR"], True)
os.environ["DJANGO_SETTINGS_MODULE"] = "bench.settings"
os.environ.pop("CORVEL_BENCH_WITHOUT_METRICS", None)
os.environ.pop("DATABASE_URL", None)

import django  # noqa: E402

django.setup()

from django.conf import settings  # noqa: E402
from django.contrib.auth.hashers import make_password  # noqa: E402
from django.core.handlers.wsgi import WSGIHandler  # noqa: E402
from django.core.management import call_command  # noqa: E402
from django.db import connection  # noqa: E402
from django.template.loader import get_template  # noqa: E402
from django.test import Client, RequestFactory  # noqa: E402
from django.test.utils import override_settings  # noqa: E402

from api.models import CorveDevice, CorvelPeer, UserProfile  # noqa: E402
from bench import books, fleet  # noqa: E402

APP = WSGIHandler()
HOST = "localhost"
# Salted MD5 is preferred, as cheap as a hasher can be, which takes hashing
# out of the sign-in figures; the real-hasher scenario runs with the
# production hashers alone.
REAL_PASSWORD_HASHERS = settings.PASSWORD_HASHERS
override_settings(PASSWORD_HASHERS=["django.contrib.auth.hashers.MD5PasswordHasher"]
                  + REAL_PASSWORD_HASHERS).enable()
FLOOR_PATH = "/bench/floor-in-transaction"


class Reply:
    def __init__(self, status, body):
        self.status = status
        self.body = body


def call(method, path, body=b"", headers=None, query=""):
    """One request through the WSGI application, as gunicorn would make it."""
    environ = {
        "REQUEST_METHOD": method,
        "PATH_INFO": path,
        "QUERY_STRING": query,
        "SERVER_NAME": HOST,
        "SERVER_PORT": "80",
        "HTTP_HOST": HOST,
        "SERVER_PROTOCOL": "HTTP/1.1",
        "REMOTE_ADDR": "127.0.0.1",
        "CONTENT_TYPE": "application/json",
        "CONTENT_LENGTH": str(len(body)),
        "wsgi.input": io.BytesIO(body),
        "wsgi.errors": sys.stderr,
        "wsgi.url_scheme": "http",
        "wsgi.version": (1, 0),
        "wsgi.multithread": False,
        "wsgi.multiprocess": True,
        "wsgi.run_once": False,
    }
    for name, value in (headers or {}).items():
        environ["HTTP_" + name.upper().replace("-", "_")] = value
    status = []
    chunks = APP(environ, lambda s, h, exc_info=None: status.append(s))
    try:
        data = b"".join(chunks)
    finally:
        getattr(chunks, "close", lambda: None)()
    return Reply(int(status[0].split()[0]), data)


def expect_ok(reply, what):
    if reply.status != 200:
        raise SystemExit(f"{what}: HTTP {reply.status}: {reply.body[:300]!r}")
    return reply


def capture_statements(op):
    """The SQL statements that one operation runs: (sql, params, many) each,
    the request transaction's BEGIN included."""
    seen = []

    def wrapper(execute, sql, params, many, context):
        seen.append((sql, params, many))
        return execute(sql, params, many, context)

    with connection.execute_wrapper(wrapper):
        op()
    return seen


def time_rounds(ops, repeat, rounds):
    """Median microseconds per call of each op, the ops interleaved round by round."""
    samples = {name: [] for name in ops}
    for _ in range(rounds):
        for name, op in ops.items():
            gc.collect()
            start = time.perf_counter()
            for _ in range(repeat):
                op()
            samples[name].append((time.perf_counter() - start) / repeat * 1e6)
    return {name: statistics.median(values) for name, values in samples.items()}


# -- data ------------------------------------------------------------------

def make_account(username, hasher):
    account = UserProfile.objects.create(username=username, password=make_password("bench-pass", hasher=hasher))
    return account


def sign_in(username, rid, uuid):
    body = json.dumps({"username": username, "password": "bench-pass", "id": rid, "uuid": uuid,
                       "autoLogin": True, "type": "account", "deviceInfo": {"os": "linux"}}).encode()
    reply = expect_ok(call("POST", "/api/login", body), "login")
    return json.loads(reply.body)["access_token"]


def book(peers):
    return books.book(peers, lambda i: f"{100000000 + i}", lambda i: f"机器{i}")


def upload_body(peers):
    return books.upload_body(book(peers)).encode()


def fill_book(uid, peers):
    """Stores a book of `peers` peers for account `uid` through the ORM."""
    books.store(uid, book(peers))


def fill_devices(count):
    """`count` devices in place of all others (the fleet's too): the work
    page's rows are what its scenarios count."""
    CorveDevice.objects.all().delete()
    CorveDevice.objects.bulk_create(
        [CorveDevice(rid=f"{100000000 + i}", cpu="x86_64", hostname=f"host-{i}", memory="16GB", os="linux",
                     uuid=f"uuid-{i}", username="-", version="1.2.3") for i in range(count)],
        batch_size=500)


# -- limits: the bare driver -----------------------------------------------

def raw_connection():
    return sqlite3.connect(settings.DATABASES["default"]["NAME"])


def limit_ab_download(uid):
    def run():
        with raw_connection() as db:
            tags = db.execute("SELECT tag_name, tag_color FROM api_corveltag WHERE uid = ?", (uid,)).fetchall()
            peers = db.execute(
                "SELECT rid, username, hostname, alias, platform, tags, rhash FROM api_corvelpeer "
                "WHERE uid = ? ORDER BY username DESC", (uid,)).fetchall()
        colors = {name: int(color) for name, color in tags if color}
        doc = {"tags": [name for name, _ in tags],
               "peers": [{"id": r, "username": u, "hostname": h, "alias": a, "platform": p,
                          "tags": t.split(","), "hash": x} for r, u, h, a, p, t, x in peers],
               "tag_colors": json.dumps(colors)}
        return json.dumps({"updated_at": "2026-01-01T00:00:00.123", "data": json.dumps(doc)}).encode()
    return run


def limit_ab_upload(uid, peers):
    rows = [(str(uid), p["id"], p["username"], p["hostname"], p["alias"], p["platform"], ",".join(p["tags"]),
             p["hash"]) for p in book(peers)["peers"]]

    def run():
        with raw_connection() as db:
            db.execute("DELETE FROM api_corvelpeer WHERE uid = ?", (str(uid),))
            db.executemany("INSERT INTO api_corvelpeer (uid, rid, username, hostname, alias, platform, tags, rhash) "
                           "VALUES (?, ?, ?, ?, ?, ?, ?, ?)", rows)
    return run


def limit_work():
    def run():
        with raw_connection() as db:
            devices = db.execute("SELECT * FROM api_corvedevice ORDER BY rid DESC").fetchall()
            peers = db.execute("SELECT * FROM api_corvelpeer ORDER BY username DESC").fetchall()
        return len(devices) + len(peers)
    return run



DATETIME_TEXT = re.compile(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d")


def limit_replay(statements):
    """The statements one operation ran, replayed through the bare driver on
    a new connection and committed, as the request does them. Stored times
    are replaced by the current time so that each replay really writes."""
    replay = []
    for sql, params, many in statements:
        sql = re.sub(r"(?<!%)%s", "?", sql).replace("%%", "%")
        replay.append((sql, params, many))

    def fresh(params):
        now = str(datetime.datetime.now())
        return [now if isinstance(p, str) and DATETIME_TEXT.fullmatch(p[:19]) else p for p in params or ()]

    def run():
        db = sqlite3.connect(settings.DATABASES["default"]["NAME"], isolation_level=None)
        try:
            if not replay or not replay[0][0].startswith("BEGIN"):
                db.execute("BEGIN")
            for sql, params, many in replay:
                if many:
                    db.executemany(sql, [fresh(p) for p in params])
                else:
                    db.execute(sql, fresh(params)).fetchall()
            db.execute("COMMIT")
        finally:
            db.close()
    return run


# -- memory ----------------------------------------------------------------

def memory_child(what, token, warm_token, uid):
    """Runs in a fresh process: one small download to load every code path,
    then the measured download (`what` is "view" or "limit"). Prints the
    resident memory before it and the peak during it (the kernel's high-water
    mark, reset just before), which counts every allocation: the C++ modules'
    buffers, SQLite's page cache and the allocator's slack included."""
    expect_ok(call("GET", "/api/ab", headers={"Authorization": "Bearer " + warm_token}), "warm-up download")
    gc.collect()
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # resets VmHWM to the current resident size
    before = proc_status("VmRSS")
    if what == "view":
        size = len(expect_ok(call("GET", "/api/ab", headers={"Authorization": "Bearer " + token}), "download").body)
    else:
        size = len(limit_ab_download(uid)())
    print(json.dumps({"before": before, "peak": proc_status("VmHWM"), "reply": size}))


def proc_status(key):
    """A size from /proc/self/status, in bytes."""
    for line in Path("/proc/self/status").read_text().splitlines():
        if line.startswith(key + ":"):
            return int(line.split()[1]) * 1024
    raise KeyError(key)


def peak_memory(token, warm_token, uid):
    """Peak memory of one download with `token`: the reply's size, the peak
    of Python's traced memory, and the resident growth of a fresh process
    for the download and for the bare limit."""
    download = lambda: call("GET", "/api/ab", headers={"Authorization": "Bearer " + token})  # noqa: E731
    download()
    gc.collect()
    tracemalloc.start()
    reply = download()
    traced = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    resident = {}
    for what in ("view", "limit"):
        child = subprocess.run([sys.executable, __file__, MEMORY_CHILD, what, token, warm_token, uid],
                               capture_output=True, text=True, check=True)
        probe = json.loads(child.stdout.strip().splitlines()[-1])
        resident[what] = probe["peak"] - probe["before"]
    return len(reply.body), traced, resident


# -- the upload, part by part ------------------------------------------------

def upload_parts(uid, peers, body, rounds):
    """Milliseconds of the parts of an upload of `peers` peers that are not
    the endpoint's own: reading the body's two levels of JSON, making the
    records, and replacing the stored peers with them through bulk_create
    (in a transaction, as the request does), against the bare insert."""
    from django.db import transaction

    document = json.loads(json.loads(body)["data"])
    rows = [(str(uid), p["id"], p["username"], p["hostname"], p["alias"], p["platform"], ",".join(p["tags"]),
             p["hash"]) for p in document["peers"]]

    def records():
        return [CorvelPeer(None, *row) for row in rows]

    made = records()

    def replace():
        with transaction.atomic():
            CorvelPeer.objects.filter(uid=str(uid)).delete()
            CorvelPeer.objects.bulk_create(made)
        for record in made:
            record.pk = None  # to be inserted again

    parts = {
        "json.loads, both levels": lambda: json.loads(json.loads(body)["data"]),
        "records (positional)": records,
        "delete + bulk_create": replace,
        "bare insert (limit)": limit_ab_upload(uid, peers),
    }
    return {name: micros / 1000 for name, micros in time_rounds(parts, 1, rounds).items()}


# -- the work page, part by part ---------------------------------------------

def work_parts(account, rounds):
    """Milliseconds of each part of the work page of `account`, outside the
    request stack: its two lists, the print of the device list, the template."""
    from api import webpages

    request = RequestFactory().get("/api/work", HTTP_HOST=HOST)
    request.user = account
    template = get_template("show_work.html")
    single, every = webpages.get_single_info(account.pk), webpages.get_all_info()
    context = {"single_info": single, "all_info": every, "u": account}
    with open(os.devnull, "w") as sink:
        parts = {
            "get_single_info": lambda: webpages.get_single_info(account.pk),
            "get_all_info": webpages.get_all_info,
            "print(all_info)": lambda: print(every, file=sink),
            "template": lambda: template.render(context, request),
            "bare read (limit)": limit_work(),
        }
        times = time_rounds(parts, 1, rounds)
    return {name: micros / 1000 for name, micros in times.items()}


def file_checks(op, repeat, rounds):
    """Microseconds of `op` with the SQLite wrapper's checks of the database
    file (a stat of its path when a request starts and before a write
    commits) and its record of the writers' lock's holder (a pwrite), and
    without them, round by round (each round's calls all with or all
    without: replacing a class's methods per call would cost more than they
    do); then of the two alone: one stat of the path, one record."""
    from server.sqlite_backend.base import DatabaseWrapper

    checked = DatabaseWrapper.database_file_changed, DatabaseWrapper.record_lock_holder
    samples = {"with": [], "without": []}
    for _ in range(rounds):
        for name in samples:
            if name == "without":
                DatabaseWrapper.database_file_changed = lambda self: None
                DatabaseWrapper.record_lock_holder = lambda self: None
            try:
                op()  # after the change, the method caches warm again
                gc.collect()
                start = time.perf_counter()
                for _ in range(repeat):
                    op()
                samples[name].append((time.perf_counter() - start) / repeat * 1e6)
            finally:
                DatabaseWrapper.database_file_changed, DatabaseWrapper.record_lock_holder = checked
    times = {name: statistics.median(values) for name, values in samples.items()}
    path = settings.DATABASES["default"]["NAME"]
    connection.ensure_connection()
    times.update(time_rounds({"stat": lambda: os.stat(path), "record": connection.record_lock_holder}, 10_000, rounds))
    return times


# -- the run ---------------------------------------------------------------

class Table:
    def __init__(self, only):
        self.only = only
        self.rows = []

    def wanted(self, name):
        return self.only is None or self.only in name

    def add(self, name, micros, floor, statements, limit_name=None, limit=None):
        self.rows.append((name, micros, micros / floor, limit_name, micros / limit if limit else None,
                          len(statements)))

    def print(self):
        print(f"{'scenario':40} {'µs/op':>10} {'× floor in txn':>14}  {'limit':20} {'× limit':>8} {'SQL':>5}")
        for name, micros, ratio, limit_name, limit_ratio, statements in self.rows:
            limit_text = f"{limit_name:20} {limit_ratio:8.2f}" if limit_name else f"{'':20} {'':>8}"
            print(f"{name:40} {micros:10.1f} {ratio:14.2f}  {limit_text} {statements:5d}")


def main():
    parser = argparse.ArgumentParser(prog="./corvel bench", description=__doc__.split("\n\n")[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter,
                                     epilog="\n\n".join(__doc__.split("\n\n")[1:]))
    parser.add_argument("--quick", action="store_true", help="fewer rounds (a rough figure in seconds)")
    parser.add_argument("--only", metavar="TEXT", help="only the scenarios whose name contains TEXT")
    fleet.add_size_option(parser)
    args = parser.parse_args()
    rounds = 3 if args.quick else 7
    scale = 0.2 if args.quick else 1.0
    table = Table(args.only)

    call_command("migrate", verbosity=0)
    # The scenarios' accounts and devices join a fleet-sized database, so
    # that every lookup meets tables of a fleet's size.
    _, seconds = fleet.seed(args.fleet, make_password(fleet.PASSWORD, hasher="md5"))
    print(f"{args.fleet} seeded in {seconds:.1f} s")
    make_account("bench-real", "pbkdf2_sha256")
    cheap = make_account("bench-cheap", "md5")
    small = make_account("bench-small", "md5")
    chief = make_account("bench-chief", "md5")
    chief.is_admin = True
    chief.save()
    token = sign_in("bench-cheap", "200000001", "bench-uuid")
    small_token = sign_in("bench-small", "200000009", "bench-uuid-9")
    auth = {"Authorization": "Bearer " + token}
    device_body = json.dumps({"id": "200000001", "uuid": "bench-uuid", "cpu": "x86_64", "hostname": "bench",
                              "memory": "16GB", "os": "linux", "version": "1.2.3"}).encode()
    expect_ok(call("POST", "/api/sysinfo", device_body), "sysinfo")
    ident = json.dumps({"id": "200000001", "uuid": "bench-uuid"}).encode()
    login_real = json.dumps({"username": "bench-real", "password": "bench-pass", "id": "200000002",
                             "uuid": "bench-uuid-2"}).encode()
    login_cheap = json.dumps({"username": "bench-cheap", "password": "bench-pass", "id": "200000001",
                              "uuid": "bench-uuid"}).encode()
    created = iter(range(10**9))

    def new_device():
        body = json.dumps({"id": f"3{next(created):08d}", "uuid": "u", "cpu": "c", "hostname": "h",
                           "memory": "m", "os": "o", "version": "v"}).encode()
        return call("POST", "/api/sysinfo", body)

    def login_real_hasher():
        with override_settings(PASSWORD_HASHERS=REAL_PASSWORD_HASHERS):
            return call("POST", "/api/login", login_real)

    floor = lambda: call("GET", FLOOR_PATH)  # noqa: E731
    simple = [
        ("login (real hasher)", login_real_hasher, max(1, int(5 * scale))),
        ("login (hasher out)", lambda: call("POST", "/api/login", login_cheap), int(200 * scale)),
        ("currentUser", lambda: call("POST", "/api/currentUser", ident, auth), int(300 * scale)),
        ("heartbeat", lambda: call("POST", "/api/heartbeat", ident), int(300 * scale)),
        ("sysinfo create", new_device, int(200 * scale)),
        ("sysinfo update", lambda: call("POST", "/api/sysinfo", device_body), int(300 * scale)),
        ("users", lambda: call("POST", "/api/users"), int(300 * scale)),
    ]
    for name, op, repeat in simple:
        if not table.wanted(name):
            continue
        expect_ok(op(), name)
        statements = capture_statements(op)
        times = time_rounds({"floor": floor, "limit": limit_replay(statements), "op": op}, repeat, rounds)
        table.add(name, times["op"], times["floor"], statements, "same SQL, bare", times["limit"])

    checks = None
    if table.wanted("heartbeat"):
        checks = file_checks(lambda: call("POST", "/api/heartbeat", ident), int(300 * scale), rounds)

    uid = cheap.pk
    upload_split = None
    fill_book(small.pk, 10)
    for peers in (10, 1000, 10000):
        repeat = max(1, int((2000 // peers or 1) * scale))
        name = f"ab download, {peers} peers"
        if table.wanted(name):
            fill_book(uid, peers)
            download = lambda: call("GET", "/api/ab", headers=auth)  # noqa: E731
            expect_ok(download(), "ab download")
            statements = capture_statements(download)
            times = time_rounds({"floor": floor, "limit": limit_ab_download(str(uid)), "op": download},
                                repeat, rounds)
            table.add(name, times["op"], times["floor"], statements, "bare read + JSON", times["limit"])

        name = f"ab upload, {peers} peers"
        if table.wanted(name):
            body = upload_body(peers)
            upload = lambda: call("POST", "/api/ab", body, auth)  # noqa: E731
            expect_ok(upload(), "ab upload")
            statements = capture_statements(upload)
            times = time_rounds({"floor": floor, "limit": limit_ab_upload(uid, peers), "op": upload},
                                repeat, rounds)
            table.add(name, times["op"], times["floor"], statements, "bare insert", times["limit"])
            if peers == 10000:
                upload_split = upload_parts(uid, peers, body, rounds)

    # The work page of an ordinary account (its own peers) and of an
    # administrator (every device as well); the session cookies come from
    # real sign-ins.
    cookies = {}
    for who, account in (("account", cheap), ("admin", chief)):
        browser = Client(HTTP_HOST=HOST)
        browser.force_login(account)
        cookies[who] = {"Cookie": f"sessionid={browser.cookies['sessionid'].value}"}
    parts = None
    for count in (100, 1000, 10000):
        names = {who: f"work page ({who}), {count} devices+peers" for who in cookies}
        if not any(table.wanted(name) for name in names.values()):
            continue
        fill_book(uid, count)
        fill_book(chief.pk, count)
        fill_devices(count)
        repeat = max(1, int((2000 // count or 1) * scale))
        real_stdout = sys.stdout
        sys.stdout = open(os.devnull, "w")  # the page prints its device list
        try:
            for who, name in names.items():
                if not table.wanted(name):
                    continue
                work = lambda: call("GET", "/api/work", headers=cookies[who])  # noqa: E731
                expect_ok(work(), "work page")
                statements = capture_statements(work)
                times = time_rounds({"floor": floor, "limit": limit_work(), "op": work}, repeat, rounds)
                table.add(name, times["op"], times["floor"], statements, "bare read", times["limit"])
                if count == 1000 and who == "admin":
                    parts = work_parts(chief, rounds)
        finally:
            sys.stdout.close()
            sys.stdout = real_stdout

    memory = None
    if table.wanted("ab download, 10000 peers"):
        fill_book(uid, 10000)
        memory = peak_memory(token, small_token, str(uid))

    print("floor in txn: the bare JSON view through the whole stack in its request transaction (connection, "
          "BEGIN, COMMIT).")
    print("SQL: statements sent to the database by one operation, the request transaction's BEGIN included.")
    print("same SQL, bare: those statements replayed with the bare sqlite3 driver on a new connection.\n")
    table.print()
    if checks:
        print(f"\nheartbeat, the checks of the database file (a stat when the request starts and before the "
              f"commit) and the record of the writers' lock's holder (a pwrite): {checks['with']:.1f} µs with "
              f"them, {checks['without']:.1f} µs without, {checks['with'] / checks['without']:.3f} × "
              f"({checks['with'] - checks['without']:+.1f} µs); alone, one stat of the path {checks['stat']:.2f} µs, "
              f"one record {checks['record']:.2f} µs")
    if upload_split:
        print("\nab upload, 10000 peers, the parts that are not the endpoint's own (ms):")
        for name, millis in upload_split.items():
            print(f"  {name:24} {millis:8.2f}")
    if parts:
        print("\nwork page (admin), 1000 devices+peers, its parts outside the request stack (ms; the page "
              "reads the devices once for both lists):")
        for name, millis in parts.items():
            print(f"  {name:20} {millis:8.2f}")
    if memory:
        size, traced, resident = memory
        print(f"\nab download, 10000 peers, reply {size / 1e6:.2f} MB:")
        print(f"  peak traced Python memory     {traced / 1e6:6.2f} MB = {traced / size:5.2f} × the reply")
        print(f"  peak resident growth, fresh process: download {resident['view'] / 1e6:6.2f} MB = "
              f"{resident['view'] / size:5.2f} × the reply; bare limit {resident['limit'] / 1e6:6.2f} MB = "
              f"{resident['limit'] / size:5.2f} ×")


if __name__ == "__main__":
    if MEMORY_CHILD in sys.argv:
        memory_child(*sys.argv[sys.argv.index(MEMORY_CHILD) + 1:])
    else:
        main()
