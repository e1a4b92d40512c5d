"""HTTP benchmark: the server as `./corvel run` serves it, driven over the loopback.

For each database (SQLite in a private data directory; PostgreSQL on a
private server made for the run by ./corvel with-postgres) it migrates and
seeds a new database, starts gunicorn with server/gunicorn_conf.py and the
production settings (plus the floor views, bench/settings.py), and drives
every scenario with wrk at each connection count. Printed per scenario:
requests/s, the share of replies that are not 2xx (socket errors counted as
failures), p50 and p99 latency, and the rate as a ratio to the floor F, "no
database" (a bare JSON view outside the request transaction, which opens no
database connection; bench/endpoints.py's floor is in one) measured in the same run,
in runs interleaved with the scenarios. Then heartbeats while sign-ins with
the real password hasher run at once, and a fleet of simulated clients.

    ./corvel bench --http                       # the set-up, then this program
    ./corvel bench --http --quick               # short runs, a rough figure
    ./corvel bench --http --only heartbeat --databases sqlite
"""
import argparse
import contextlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))

from bench import books, fleet  # noqa: E402
from bench.fleet import account_name, device_report, device_uuid, rid  # noqa: E402
from harness import load, servers, web  # noqa: E402

CHILD = "--database-child"
DATABASES = ("sqlite", "postgres")
# Accounts (the first of the fleet's), their devices and tokens, that the
# wrk scenarios cycle through, so that concurrent requests mostly touch
# different rows, as a fleet's do.
CLIENTS = 64
FLOOR = "F (floor, no database)"
FLOOR_PATH = "/bench/floor-without-database"


# -- the seed ----------------------------------------------------------------

def upload_body(label, peers, size):
    return books.upload_body(fleet.book_document(label, peers, size))


def sign_in_body(index, device=None):
    """The sign-in of account `index` from device `device` (by default the
    device of the same index)."""
    device = index if device is None else device
    return json.dumps({"username": account_name(index), "password": fleet.PASSWORD, "id": rid(device),
                       "uuid": device_uuid(device), "autoLogin": True, "type": "bench",
                       "deviceInfo": {"os": "linux", "type": "bench", "name": f"host-{index}"}})


def seed(size):
    """Migrates the database and seeds the fleet of `size` (bench/fleet.py;
    every account with the production password hasher), and an
    administrator's web session. Returns what the scenarios send."""
    import django

    django.setup()
    from django.conf import settings
    from django.contrib.auth.hashers import make_password
    from django.core.management import call_command
    from django.db import connection
    from django.test import Client

    from api.models import UserProfile

    call_command("migrate", verbosity=0)
    # One hash made by the production hasher serves every account: the sign-in
    # checks it at the hasher's full cost, the seed pays it once.
    ids, seconds = fleet.seed(size, make_password(fleet.PASSWORD))
    chief = UserProfile.objects.get(pk=ids[0])
    chief.is_admin = True
    chief.save()
    browser = Client()
    browser.force_login(chief)
    session = browser.cookies[settings.SESSION_COOKIE_NAME].value
    seeded = {
        "vendor": connection.vendor,
        "size": size,
        "seed_seconds": seconds,
        "conn_max_age": settings.DATABASES["default"].get("CONN_MAX_AGE", 0),
        "hasher": settings.PASSWORD_HASHERS[0].rsplit(".", 1)[-1],
        "tokens": [fleet.token(i) for i in range(CLIENTS)],
        "session_cookie": f"{settings.SESSION_COOKIE_NAME}={session}",
    }
    connection.close()
    return seeded


# -- the scenarios -------------------------------------------------------------

def scenarios(seeded):
    """Each scenario's requests as (method, path, headers, body): wrk sends
    them in turn, each connection starting at another one."""
    json_headers = {"Content-Type": "application/json"}
    size = seeded["size"]

    def auth(i):
        return {**json_headers, "Authorization": "Bearer " + seeded["tokens"][i]}

    def ident(i):
        return json.dumps({"id": rid(i), "uuid": device_uuid(i)})

    upload = upload_body("upload", size.peers, size)
    return {
        FLOOR: [("GET", FLOOR_PATH, {}, "")],
        "users": [("POST", "/api/users", json_headers, "")],
        "peers": [("POST", "/api/peers", json_headers, "")],
        "sign-in page GET": [("GET", "/api/user_action?action=login", {}, "")],
        "currentUser": [("POST", "/api/currentUser", auth(i), ident(i)) for i in range(CLIENTS)],
        "heartbeat": [("POST", "/api/heartbeat", json_headers, ident(i)) for i in range(CLIENTS)],
        "sysinfo update": [("POST", "/api/sysinfo", json_headers, json.dumps(device_report(i, "1.2.4")))
                           for i in range(CLIENTS)],
        f"ab download, {size.peers} peers": [("GET", "/api/ab", auth(i), "") for i in range(CLIENTS)],
        f"ab upload, {size.peers} peers": [("POST", "/api/ab", auth(i), upload) for i in range(CLIENTS)],
        f"work page, {size.peers} peers, {size.devices} devices": [
            ("GET", "/api/work", {"Cookie": seeded["session_cookie"]}, "")],
        "client sign-in, real hasher": [("POST", "/api/login", json_headers, sign_in_body(i))
                                        for i in range(CLIENTS)],
    }


def expected_replies(seeded):
    """What the first request of each scenario must be answered, checked
    before anything is measured: a benchmark of a refusal measures nothing."""
    size = seeded["size"]

    def data(reply):
        return reply.json() if reply.status == 200 else None

    def book(reply):
        document = json.loads(data(reply)["data"])
        return len(document["peers"]) == size.peers and len(document["tags"]) == size.tags

    def work_page(reply):
        page = reply.body.decode()
        return reply.status == 200 and rid(size.devices - 1) in page and f"-{size.peers - 1}<" in page

    return {
        FLOOR: lambda r: data(r) == {"code": 1, "data": "ok"},
        "users": lambda r: data(r) == {"code": 1, "data": "好的"},
        "peers": lambda r: data(r) == {"code": 1, "data": "ok"},
        "sign-in page GET": lambda r: r.status == 200 and b"<form" in r.body,
        "currentUser": lambda r: data(r).get("access_token") == seeded["tokens"][0],
        "heartbeat": lambda r: data(r) == {"data": "在线"},
        "sysinfo update": lambda r: data(r) == {"data": "ok"},
        f"ab download, {size.peers} peers": book,
        f"ab upload, {size.peers} peers": lambda r: data(r) == {"code": 102, "data": "更新地址簿有误"},
        f"work page, {size.peers} peers, {size.devices} devices": work_page,
        "client sign-in, real hasher": lambda r: data(r).get("access_token") == seeded["tokens"][0],
    }


def check_replies(address, seeded, every):
    checks = expected_replies(seeded)
    for name, requests in every.items():
        method, path, headers, body = requests[0]
        reply = web.request(address, method, path, body=body.encode(), headers=headers)
        try:
            good = checks[name](reply)
        except (ValueError, KeyError, TypeError, AttributeError):
            good = False
        if not good:
            raise SystemExit(f"{name}: not the reply the scenario is about: {reply!r}")


SIGN_IN = "client sign-in, real hasher"
HEARTBEAT = "heartbeat"
BEATS_WHILE_SIGNING_IN = "heartbeat while 16 sign in"
FLEET = "fleet"


def wanted(args, name):
    return args.only is None or args.only in name


def lua_text(text):
    """`text` as a Lua string literal."""
    out = []
    for byte in text.encode():
        char = chr(byte)
        if char in '\\"' or byte < 32 or byte > 126:
            out.append(f"\\{byte:03d}")
        else:
            out.append(char)
    return '"' + "".join(out) + '"'


LUA_RUNTIME = r"""
-- Every thread sends the requests in turn from its own starting point and
-- counts the replies by status; done() prints one JSON line for the caller.
local threads = {}
local thread_count = 0
function setup(thread)
  thread:set("thread_no", thread_count)
  thread_count = thread_count + 1
  table.insert(threads, thread)
end

statuses = {}
local formatted = {}
local next_index = 0
function init(args)
  for i, r in ipairs(requests) do
    formatted[i] = wrk.format(r[1], r[2], r[3], r[4])
  end
  next_index = (thread_no or 0) * 7
end

function request()
  next_index = next_index + 1
  return formatted[(next_index % #formatted) + 1]
end

function response(status, headers, body)
  statuses[status] = (statuses[status] or 0) + 1
end

function done(summary, latency, requests)
  local counts = {}
  for _, t in ipairs(threads) do
    for status, n in pairs(t:get("statuses")) do
      counts[#counts + 1] = string.format('{"%d": %d}', status, n)
    end
  end
  local e = summary.errors
  io.write(string.format(
    'WRK-RESULT {"requests": %d, "micros": %d, "p50": %d, "p99": %d, ' ..
    '"socket_errors": %d, "timeouts": %d, "statuses": [%s]}\n',
    summary.requests, summary.duration, latency:percentile(50), latency:percentile(99),
    e.connect + e.read + e.write, e.timeout, table.concat(counts, ", ")))
end
"""


def write_script(directory, name, requests):
    lines = ["requests = {"]
    for method, path, headers, body in requests:
        header_items = ", ".join(f"[{lua_text(k)}] = {lua_text(v)}" for k, v in headers.items())
        lines.append(f"  {{{lua_text(method)}, {lua_text(path)}, {{{header_items}}}, {lua_text(body)}}},")
    lines.append("}")
    path = Path(directory) / (re.sub(r"[^a-z0-9]+", "-", name.lower()).strip("-") + ".lua")
    path.write_text("\n".join(lines) + LUA_RUNTIME)
    return path


class Result:
    def __init__(self, data):
        self.requests = data["requests"]
        self.seconds = data["micros"] / 1e6
        self.p50 = data["p50"] / 1000
        self.p99 = data["p99"] / 1000
        self.socket_errors = data["socket_errors"] + data["timeouts"]
        self.statuses = {}
        for status, count in (item for entry in data["statuses"] for item in entry.items()):
            self.statuses[int(status)] = self.statuses.get(int(status), 0) + count

    @property
    def rate(self):
        return self.requests / self.seconds if self.seconds else 0.0

    @property
    def failed_share(self):
        failed = sum(n for s, n in self.statuses.items() if not 200 <= s < 300) + self.socket_errors
        attempts = self.requests + self.socket_errors
        return failed / attempts if attempts else 1.0


def start_wrk(address, script, connections, seconds):
    threads = max(1, min(4, connections))
    command = ["wrk", "--threads", str(threads), "--connections", str(connections),
               "--duration", f"{seconds}s", "--timeout", "30s", "--latency", "--script", str(script),
               "http://%s:%d/" % address]
    return subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)


def finish_wrk(process):
    output = process.communicate()[0]
    for line in output.splitlines():
        if line.startswith("WRK-RESULT "):
            return Result(json.loads(line[len("WRK-RESULT "):]))
    raise SystemExit(f"wrk gave no result (exit status {process.returncode}):\n{output}")


def settle(address, timeout=60):
    """Waits until the server has worked off what the last run left queued:
    requests of connections that wrk closed at its end are still served, and
    would slow the next run. A new connection queues behind them, so one that
    is answered at once means the queue is empty."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        started = time.monotonic()
        try:
            web.request(address, "GET", FLOOR_PATH, timeout=timeout)
        except OSError:
            time.sleep(0.1)
            continue
        if time.monotonic() - started < 0.02:
            return
    raise SystemExit(f"the server is still busy {timeout} s after a run")


def run_wrk(address, script, connections, seconds):
    result = finish_wrk(start_wrk(address, script, connections, seconds))
    settle(address)
    return result


# -- the fleet -------------------------------------------------------------------

SIGN_IN_PHASE = ("sign-in", "sysinfo")
STEADY_PHASE = ("heartbeat", "ab upload", "ab download")


class ClientFleet:
    """Running clients, accounts and devices after the wrk scenarios' own
    (new devices of existing accounts), in two phases. First every client signs in once (the
    real hasher) and reports its device, all at once; when the last one is
    done, each sends a heartbeat every cycle for `seconds`, downloads its
    address book every `sync_every` cycles and uploads it every 2 ×
    `sync_every`."""

    def __init__(self, clients, seconds, interval, sync_every, size):
        if CLIENTS + clients > size.accounts:
            raise SystemExit(f"{clients} fleet clients need {CLIENTS + clients} accounts; the fleet has "
                             f"{size.accounts}")
        self.size = size
        self.clients = clients
        self.seconds = seconds
        self.interval = interval
        self.sync_every = sync_every
        self.phase_starts = []
        self.signed_in = threading.Barrier(clients, action=lambda: self.phase_starts.append(time.monotonic()))

    def run(self, address):
        began = time.monotonic()
        # The sign-ins have no deadline of their own: loadgen's is set for the
        # steady phase, after them.
        tally = load.run(address, self.clients, self.seconds + 600, 10**9, self.play)
        self.sign_in_seconds = self.phase_starts[0] - began if self.phase_starts else float("nan")
        return tally

    def play(self, session, index):
        account = CLIENTS + index
        device = self.size.devices + index
        body = sign_in_body(account, device)
        token = None
        try:
            reply = session.request("sign-in", "POST", "/api/login", body=body.encode())
            if reply is not None and reply.status == 200:
                token = reply.json().get("access_token")
                session.request("sysinfo", "POST", "/api/sysinfo",
                                body=json.dumps(device_report(device)).encode())
        finally:
            # Every client reaches the barrier, also one whose sign-in failed.
            session.close()
            self.signed_in.wait(timeout=600)
        if token is None:
            return
        session.deadline = time.monotonic() + self.seconds
        auth = {"Authorization": "Bearer " + token}
        beat = json.dumps({"id": rid(device), "uuid": device_uuid(device)}).encode()
        book = upload_body(f"fleet{index}", 20, self.size).encode()
        cycle = 0
        while session.alive():
            started = time.monotonic()
            session.request("heartbeat", "POST", "/api/heartbeat", body=beat)
            if cycle % self.sync_every == 0:
                if cycle % (2 * self.sync_every) == 0:
                    session.request("ab upload", "POST", "/api/ab", body=book, headers=auth)
                session.request("ab download", "GET", "/api/ab", headers=auth)
            cycle += 1
            rest = self.interval - (time.monotonic() - started)
            if rest > 0:
                time.sleep(rest)


def phase_figures(tally, actions):
    """Requests, errors (replies that are not 2xx, broken connections) and
    every latency of the requests of `actions`."""
    requests = sum(n for (action, _), n in tally.statuses.items() if action in actions)
    failed = sum(n for (action, status), n in tally.statuses.items()
                 if action in actions and not 200 <= status < 300)
    broken = sum(1 for action, _ in tally.broken if action in actions)
    latencies = [t for action in actions for t in tally.latencies.get(action, [])]
    return requests, failed + broken, latencies


# -- one database ------------------------------------------------------------------

@contextlib.contextmanager
def served(size, workers):
    """A new database (SQLite in a new data directory, or DATABASE_URL's)
    migrated and seeded with the fleet of `size`, served by gunicorn as
    `./corvel run` serves it (production settings and the benchmarks' floor
    views; `workers` None: the default count), its log in the data
    directory. Yields (server, what seed() returned); at the end stops it
    and prints what its log holds of tracebacks, "database is locked" and
    serialization failures."""
    data_dir = Path(tempfile.mkdtemp(prefix="corvel-http-bench-"))
    os.environ["CORVEL_DATA_DIR"] = str(data_dir)
    os.environ["DJANGO_SETTINGS_MODULE"] = "bench.settings"
    # Every load comes from this machine's one address, which the sign-in
    # rate per address would refuse after its first minute's worth: the
    # benchmark measures what a sign-in costs, not the limit.
    os.environ["CORVEL_SIGNIN_RATE_PER_MINUTE"] = "0"
    (data_dir / "static").mkdir()
    try:
        seeded = seed(size)
        print(f"{seeded['vendor']}: {size} seeded in {seeded['seed_seconds']:.1f} s", flush=True)
        # The production configuration and the benchmark's settings; its
        # output (access log, error log, what the pages print) goes to a file.
        server = servers.Server(data_dir / "gunicorn.log", workers=workers,
                                env={"DJANGO_SETTINGS_MODULE": os.environ["DJANGO_SETTINGS_MODULE"]},
                                access_log=None).start()
        try:
            yield server, seeded
        finally:
            server.stop()
        problems = log_problems(server.log())
        print("server log: " + ", ".join(f"{n} × {text!r}" for text, n in problems.items()))
    finally:
        shutil.rmtree(data_dir, ignore_errors=True)


LOG_PROBLEMS = ("Traceback", "database is locked", "could not serialize")


def log_problems(text):
    """How often the server log `text` names each of LOG_PROBLEMS."""
    return {problem: text.count(problem) for problem in LOG_PROBLEMS}


@contextlib.contextmanager
def alerts_running(log_path):
    """`manage.py run_alerts` detecting every second on the served database,
    with a rule on every device's going offline and coming back (and no
    channel: the detector's cost, not a receiver's, is what is measured)."""
    from api.models import AlertRule
    AlertRule.objects.create(name="bench", kinds="device_offline,device_online", scope="all")
    with open(log_path, "w") as log:
        process = subprocess.Popen([sys.executable, str(ROOT / "manage.py"), "run_alerts", "--interval", "1"],
                                   cwd=ROOT, stdout=log, stderr=subprocess.STDOUT)
    try:
        yield process
    finally:
        if process.poll() is not None:
            print(f"run_alerts ended early ({process.returncode}): {log_path.read_text()[-500:]}", flush=True)
        else:
            print("run_alerts ran throughout", flush=True)
        process.terminate()
        process.wait(timeout=30)


def run_database(args):
    with served(args.fleet, args.workers) as (server, seeded):
        every = scenarios(seeded)
        scripts = {name: write_script(server.log_path.parent, name, requests) for name, requests in every.items()}
        warm_up = write_script(server.log_path.parent, "warm-up",
                               [r for requests in every.values() for r in requests[:4]])
        check_replies(server.address, seeded, every)
        with contextlib.ExitStack() as stack:
            if args.with_alerts:
                stack.enter_context(alerts_running(server.log_path.parent / "run_alerts.log"))
                print("run_alerts is running (a rule on every device, a cycle a second)", flush=True)
            report(args, seeded, server, scripts, warm_up)


def print_row(name, result, floor_rate):
    """One line of the table; a run in which no reply came has no latency."""
    if result.requests:
        figures = f"{result.failed_share:8.2%} {result.p50:8.1f} {result.p99:8.1f}"
    else:
        figures = f"{'-':>8} {'-':>8} {'-':>8}"
    ratio = f"{result.rate / floor_rate:6.2f}" if floor_rate else f"{'-':>6}"
    note = f"  ({result.socket_errors} socket errors)" if result.socket_errors else ""
    print(f"{name:34} {result.rate:8.0f} {figures} {ratio}{note}")


def report(args, seeded, server, scripts, warm_up):
    seconds = args.seconds
    run_wrk(server.address, warm_up, 16, 1 if args.quick else 2)
    print(f"\n== {seeded['vendor']}: {len(server.worker_pids())} gunicorn workers, CONN_MAX_AGE "
          f"{seeded['conn_max_age']}, password hasher {seeded['hasher']}, {seconds} s per run")
    names = [name for name in scripts if name != FLOOR and wanted(args, name)]
    for connections in args.connections:
        floors, rows = [], []
        # F is measured before the first scenario and after every third one,
        # so that it sees the machine as the scenarios around it do.
        floors.append(run_wrk(server.address, scripts[FLOOR], connections, seconds))
        for n, name in enumerate(names, 1):
            rows.append((name, run_wrk(server.address, scripts[name], connections, seconds)))
            if n % 3 == 0 or n == len(names):
                floors.append(run_wrk(server.address, scripts[FLOOR], connections, seconds))
        middle = sorted(floors, key=lambda r: r.rate)[(len(floors) - 1) // 2]
        floor_rate = middle.rate
        print(f"\n{connections} connections; F = the median of {len(floors)} runs of the floor without "
              f"database, "
              f"{min(r.rate for r in floors):.0f} to {max(r.rate for r in floors):.0f} requests/s")
        print(f"{'scenario':34} {'req/s':>8} {'non-2xx':>8} {'p50 ms':>8} {'p99 ms':>8} {'× F':>6}")
        for name, result in [(FLOOR, middle)] + rows:
            print_row(name, result, floor_rate)
        if wanted(args, BEATS_WHILE_SIGNING_IN):
            signing_in = start_wrk(server.address, scripts[SIGN_IN], 16, seconds)
            beating = start_wrk(server.address, scripts[HEARTBEAT], connections, seconds)
            beats, sign_ins = finish_wrk(beating), finish_wrk(signing_in)
            settle(server.address)
            print_row(BEATS_WHILE_SIGNING_IN, beats, floor_rate)
            print_row("  the sign-ins meanwhile", sign_ins, floor_rate)
    if args.fleet_clients and wanted(args, FLEET):
        fleet = ClientFleet(args.fleet_clients, seconds * 3, args.fleet_interval, args.fleet_sync_every,
                            seeded["size"])
        tally = fleet.run(server.address)
        print(f"\nfleet: {fleet.clients} clients sign in at once (the real hasher) and report their device; "
              f"then, for {fleet.seconds} s, each sends a heartbeat every cycle ({fleet.interval:g} s apart) "
              f"and syncs its address book every {fleet.sync_every} cycles (download; upload of 20 peers "
              f"every other time)")
        requests, errors, latencies = phase_figures(tally, SIGN_IN_PHASE)
        print(f"  sign-in phase {fleet.sign_in_seconds:6.1f} s: {requests} requests, {errors} errors, "
              f"p99 {load.percentile_ms(latencies, 0.99):.1f} ms")
        requests, errors, latencies = phase_figures(tally, STEADY_PHASE)
        print(f"  steady phase  {fleet.seconds:6.1f} s: {requests / fleet.seconds:.0f} requests/s, {errors} errors, "
              f"p99 {load.percentile_ms(latencies, 0.99):.1f} ms")
        for action in SIGN_IN_PHASE + STEADY_PHASE:
            times = tally.latencies.get(action, [])
            p50, p99 = load.percentile_ms(times, 0.5), load.percentile_ms(times, 0.99)
            print(f"    {action:12} {len(times):7d} requests  p50 {p50:8.1f} ms  p99 {p99:8.1f} ms")
        for failure in (tally.client_failures + tally.broken)[:5]:
            print("  ", failure)
    sys.stdout.flush()


# -- the run ------------------------------------------------------------------

def number_list(text):
    try:
        values = [int(v) for v in text.split(",") if v.strip()]
    except ValueError:
        values = []
    if not values or min(values) < 1:
        raise argparse.ArgumentTypeError(f"not a list of positive whole numbers: {text!r}")
    return values


# Also spelt as the database calls itself.
DATABASE_ALIASES = {"postgresql": "postgres"}


def database_list(text):
    values = [DATABASE_ALIASES.get(v.strip(), v.strip()) for v in text.split(",") if v.strip()]
    unknown = set(values) - set(DATABASES)
    if not values or unknown:
        raise argparse.ArgumentTypeError(f"databases are {', '.join(DATABASES)}, not {text!r}")
    return values


def parse_args(argv):
    parser = argparse.ArgumentParser(prog="./corvel bench --http", description=__doc__.split("\n\n")[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter,
                                     epilog="\n\n".join(__doc__.split("\n\n")[1:]))
    parser.add_argument("--quick", action="store_true", help="1-second runs and fewer fleet clients")
    fleet.add_size_option(parser)
    parser.add_argument("--only", metavar="TEXT", help="only the scenarios whose name contains TEXT (F, the floor without database, always runs)")
    parser.add_argument("--databases", type=database_list, default=list(DATABASES), metavar="LIST",
                        help="comma-separated, of sqlite,postgres[ql] (default: both)")
    parser.add_argument("--seconds", type=int, metavar="N", help="seconds per wrk run (default 3, quick 1)")
    parser.add_argument("--connections", type=number_list, default=[16, 64], metavar="LIST",
                        help="comma-separated connection counts (default 16,64)")
    parser.add_argument("--with-alerts", action="store_true",
                        help="run manage.py run_alerts beside the server, detecting every second")
    parser.add_argument("--workers", type=int, metavar="N",
                        help="gunicorn workers (default: CORVEL_WORKERS, else server/gunicorn_conf.py's "
                             "count for the database)")
    parser.add_argument("--fleet-clients", type=int, metavar="N",
                        help="simulated clients of the fleet scenario, 0 for none (default 100, quick 20)")
    parser.add_argument("--fleet-interval", type=float, default=0.0, metavar="SECONDS",
                        help="pause between a fleet client's cycles (default 0: as fast as served)")
    parser.add_argument("--fleet-sync-every", type=int, default=10, metavar="N",
                        help="fleet cycles between address-book downloads (default 10)")
    parser.add_argument(CHILD, choices=DATABASES, help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.seconds is None:
        args.seconds = 1 if args.quick else 3
    if args.fleet_clients is None:
        args.fleet_clients = 20 if args.quick else 100
    return args


def main(argv):
    args = parse_args(argv)
    if shutil.which("wrk") is None:
        raise SystemExit("wrk is not installed (Debian package wrk; `./corvel bench --http` installs it)")
    return per_database(__file__, argv, args, run_database)


def per_database(program, argv, args, run_database):
    """In a process told its database by CHILD, `run_database(args)` on it;
    otherwise `program` with `argv` once per database of args.databases,
    each in a process of its own: SQLite, or PostgreSQL on a private server
    that ./corvel with-postgres makes for the run. The worst exit status."""
    if args.database_child:
        if args.database_child == "sqlite":
            os.environ.pop("DATABASE_URL", None)
        run_database(args)
        return 0
    status = 0
    for database in args.databases:
        command = [sys.executable, str(Path(program).resolve()), *argv, CHILD, database]
        if database == "postgres":
            # A durable server (fsync on), as a real installation runs it.
            command = [str(ROOT / "corvel"), "with-postgres", *command]
            env = dict(os.environ, CORVEL_PG_DURABLE="1")
        else:
            env = dict(os.environ)
        status = subprocess.run(command, env=env).returncode or status
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
