"""Capacity benchmark: the largest fleet one server holds, with every
heartbeat answered within 100 ms (p99) and no error.

The server runs as `./corvel run` serves it (bench/http_load.py's start:
gunicorn, server/gunicorn_conf.py, the production settings, the default
worker count) on the benchmarks' fleet (bench/fleet.py), once on SQLite and
once on a durable private PostgreSQL. Simulated devices load it open-loop
(bench/openloop.py: every request due at a fixed time, on a new connection,
its latency counted from then): each device reports its sysinfo once (when
it joins: the devices new to a step report first, at the rate the step's
heartbeats then come, as if each one's first contact were its report, at
most 1,000 a second), then
sends a heartbeat every --interval seconds
(spread evenly over the fleet), downloads its address book (100 peers) every
tenth heartbeat and uploads it every tenth download, and signs in once a day
with the real password hasher (N devices: N / 86,400 sign-ins a second).

The fleet grows step by step (doubling from --start devices until a step
fails --tries times in a row, then halving the gap until it is within
--precision) and each step
prints the offered rates, latencies, errors and the CPU that the server's
processes, the database's (PostgreSQL's) and the load generator's used over
it (from /proc). The joining devices' reports are printed apart; a step
fails on a heartbeat p99 over 100 ms or on any error after them:
a reply that is not 2xx or not the expected one, a broken or refused
connection, no reply within --timeout seconds, a traceback, "database is
locked" or a serialization failure in the server log. When the generator
fell behind its schedule or used most of a CPU per process, the output says
so: the figure is then the generator's, not the server's.

    ./corvel bench --capacity                        # both databases, a few minutes each
    ./corvel bench --capacity --databases sqlite --interval 30
    ./corvel bench --capacity --quick                # a tiny fleet, a smoke run of seconds
    ./corvel bench --capacity --databases postgresql --through-pgbouncer
    ./corvel bench --capacity --databases postgresql --servers 2

--through-pgbouncer puts Debian's pgbouncer in transaction mode between the
server and PostgreSQL, with CORVEL_DB_TRANSACTION_POOLING=1, as the manual's
recipe has it (docs/scaling.md) (a pool of 40 server connections).
"""
import argparse
import contextlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))

from bench import books, fleet, http_load, openloop  # noqa: E402
from bench.fleet import device_report, device_uuid, rid  # noqa: E402
from harness import servers  # noqa: E402

GENERATOR_CHILD = "--generator-child"
P99_BUDGET_MS = 100.0
HEARTBEATS_PER_SYNC = 10
DOWNLOADS_PER_UPLOAD = 10
DAY = 86400
# The most reports a second of devices that join: a whole fleet does not
# start in one interval.
JOIN_RATE = 1000
# Lateness of the generator's sends (p99) past which it, not the server, sets
# the pace; and the share of a CPU per generator process near which it would.
GENERATOR_LAG_MS = 20.0
GENERATOR_BUSY_SHARE = 0.8
# What each reply must hold to count as served.
EXPECTED = {"heartbeat": '"data"', "sysinfo": '"data"', "ab download": '"data"', "ab upload": '"code"',
            "sign-in": '"access_token"'}
KINDS = tuple(EXPECTED)


# -- one generator process's share of a step --------------------------------------

def schedule(plan):
    """The (due, kind, request, expected reply text) of generator process
    plan["process"] of plan["processes"] in one step, in order of due time."""
    host, port = plan["address"]
    size = fleet.Size(**plan["size"])
    devices, interval, seconds, t0 = plan["devices"], plan["interval"], plan["seconds"], plan["t0"]
    process, processes = plan["process"], plan["processes"]
    uploads = {}

    def post(path, body, headers=None):
        return openloop.request_bytes(host, port, "POST", path, body.encode(), headers)

    def auth(device):
        return {"Authorization": "Bearer " + fleet.token(device)}

    def upload(device):
        account = fleet.account_of(device, size)
        if account not in uploads:
            document = fleet.book_document(f"sync{account}", size.peers, size, first=account * size.peers)
            uploads[account] = books.upload_body(document)
        return post("/api/ab", uploads[account], auth(device))

    items = []
    if plan["phase"] == "join":
        # The devices new to the benchmark report themselves once.
        new = range(plan["reported"], devices)
        for m in range(process, len(new), processes):
            device = new[m]
            items.append((t0 + m * seconds / len(new), "sysinfo",
                          post("/api/sysinfo", json.dumps(device_report(device))), EXPECTED["sysinfo"]))
        return items
    slot = interval / devices
    for j in range(process, int(seconds / slot), processes):
        device, heartbeat = j % devices, plan["round"] + j // devices
        due = t0 + j * slot
        body = json.dumps({"id": rid(device), "uuid": device_uuid(device)})
        items.append((due, "heartbeat", post("/api/heartbeat", body), EXPECTED["heartbeat"]))
        if (heartbeat + device) % HEARTBEATS_PER_SYNC == 0:
            if (heartbeat + device) % (HEARTBEATS_PER_SYNC * DOWNLOADS_PER_UPLOAD) == 0:
                items.append((due, "ab upload", upload(device), EXPECTED["ab upload"]))
            items.append((due, "ab download",
                          openloop.request_bytes(host, port, "GET", "/api/ab", headers=auth(device)),
                          EXPECTED["ab download"]))
    for offset, device in plan["sign_ins"][process::processes]:
        body = http_load.sign_in_body(fleet.account_of(device, size), device)
        items.append((t0 + offset, "sign-in", post("/api/login", body), EXPECTED["sign-in"]))
    items.sort(key=lambda item: item[0])
    return items


def generator_child(plan_text):
    plan = json.loads(plan_text)
    items = schedule(plan)
    result = openloop.run(tuple(plan["address"]), items, plan["timeout"], plan["process"])
    json.dump(result, sys.stdout)


# -- CPU from /proc ---------------------------------------------------------------

def children(pid):
    found = []
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit():
            status = servers.process_status(entry.name)
            if status and status[1] == pid:
                found.append(int(entry.name))
    return found


def tree_cpu_seconds(root):
    """CPU seconds of process `root`, its children and its reaped children."""
    try:
        fields = Path(f"/proc/{root}/stat").read_text().rsplit(")", 1)[1].split()
    except OSError:
        return 0.0
    total = (int(fields[11]) + int(fields[12]) + int(fields[13]) + int(fields[14])) / openloop.CLOCK_TICKS
    for child in children(root):
        try:
            total += openloop.cpu_seconds(child)
        except OSError:
            pass  # ended meanwhile
    return total


def database_root():
    """The PostgreSQL server's main process (its connections' parent), or
    None on SQLite, which runs in the server's own processes."""
    from django.db import connection

    if connection.vendor != "postgresql":
        return None
    with connection.cursor() as cursor:
        cursor.execute("SELECT pg_backend_pid()")
        backend = cursor.fetchone()[0]
    connection.close()
    status = servers.process_status(backend)
    return status[1] if status else None


# -- one step -----------------------------------------------------------------------

class Step:
    def __init__(self, devices, interval, seconds, results, cpu, log_problems, joined=None):
        self.joined = joined
        self.devices = devices
        self.interval = interval
        self.seconds = seconds
        self.latencies = {kind: sorted(t for r in results for t in r["latencies"].get(kind, [])) for kind in KINDS}
        self.failures = {}
        for r in results:
            for cause, n in r["failures"].items():
                self.failures[cause] = self.failures.get(cause, 0) + n
        self.samples = [s for r in results for s in r["samples"]][:5]
        self.lag_p99 = max([percentile(sorted(r["lags"]), 0.99) for r in results if r["lags"]] or [0.0])
        self.generator_cpu = sum(r["cpu_seconds"] for r in results) / seconds
        self.busiest_generator = max(r["cpu_seconds"] / max(r["seconds"], 1e-9) for r in results)
        self.server_cpu, self.database_cpu = cpu
        self.log_problems = {text: n for text, n in log_problems.items() if n}

    @property
    def heartbeat_p99(self):
        return percentile(self.latencies["heartbeat"], 0.99)

    @property
    def errors(self):
        return sum(self.failures.values()) + sum(self.log_problems.values())

    @property
    def held(self):
        return self.errors == 0 and bool(self.latencies["heartbeat"]) and self.heartbeat_p99 <= P99_BUDGET_MS

    @property
    def generator_limit(self):
        """Why the generator may have set the pace, or None."""
        if self.lag_p99 > GENERATOR_LAG_MS:
            return f"it sent its requests up to {self.lag_p99:.0f} ms late (p99)"
        if self.busiest_generator > GENERATOR_BUSY_SHARE:
            return f"a generator process used {self.busiest_generator:.0%} of a CPU"
        return None

    def rate(self, kind):
        return len(self.latencies[kind]) / self.seconds

    def lines(self):
        verdict = "held" if self.held else "NOT held"
        out = []
        if self.joined:
            sent = len(self.joined.latencies["sysinfo"]) + self.joined.errors
            out.append(f"  {sent:>8,} devices joined (sysinfo) in {self.joined.seconds:.1f} s: p99 "
                       f"{percentile(self.joined.latencies['sysinfo'], 0.99):.1f} ms, {self.joined.errors} errors")
        out += [f"  {self.devices:>8,} devices: {verdict}; heartbeats {self.rate('heartbeat'):,.0f}/s "
               f"(due {self.devices / self.interval:,.0f}/s), p50 {percentile(self.latencies['heartbeat'], 0.5):.1f} "
               f"ms, p99 {self.heartbeat_p99:.1f} ms; {self.errors} errors"]
        others = ", ".join(f"{kind} {len(self.latencies[kind])} (p99 {percentile(self.latencies[kind], 0.99):.0f} ms)"
                           for kind in KINDS[1:] if self.latencies[kind])
        database = f", database {self.database_cpu:.1f}" if self.database_cpu is not None else ""
        served = sum(len(times) for times in self.latencies.values())
        per_request = self.server_cpu * self.seconds / served * 1000 if served else float("nan")
        out.append(f"            {others}; CPUs: server {self.server_cpu:.1f} ({per_request:.1f} ms a request)"
                   f"{database}, generator "
                   f"{self.generator_cpu:.1f} (busiest process {self.busiest_generator:.0%}), its lag p99 "
                   f"{self.lag_p99:.1f} ms")
        for cause, n in sorted(self.failures.items()):
            out.append(f"            {n} × {cause}")
        for text, n in self.log_problems.items():
            out.append(f"            {n} × {text!r} in the server log")
        out += [f"            e.g. {sample}" for sample in self.samples[:3]]
        if self.generator_limit:
            out.append(f"            the load generator was near its limit: {self.generator_limit}")
        return out


def percentile(ordered, share):
    return ordered[min(len(ordered) - 1, int(len(ordered) * share))] if ordered else float("nan")


class Ramp:
    """The steps against the servers (one, or --servers app servers on one
    database, each generator process sending to one of them), and what they
    have reported so far."""

    def __init__(self, args, servers, size, database_pid):
        self.args = args
        self.servers = servers
        self.size = size
        self.database_pid = database_pid
        self.reported = 0  # devices below this one have sent their sysinfo
        self.device_seconds = 0.0  # summed over the steps: what the sign-ins are due from
        self.steps = 0
        self.log_offsets = [server.log_path.stat().st_size for server in servers]

    def servers_cpu_seconds(self):
        return sum(tree_cpu_seconds(server.process.pid) for server in self.servers)

    def sign_ins(self, devices, seconds):
        """(seconds into the step, device) of the step's sign-ins: one per
        DAY device-seconds of the whole run, spread evenly."""
        before = self.device_seconds
        self.device_seconds += devices * seconds
        return [((n * DAY - before) / devices, (n * 7919) % devices)
                for n in range(int(before // DAY) + 1, int(self.device_seconds // DAY) + 1)]

    def step(self, devices):
        """Devices new to the benchmark join (report), then the fleet of
        `devices` runs for --step-seconds."""
        args = self.args
        if devices > self.size.devices:
            self.size = fleet.grow(self.size, devices)
        joined = None
        if devices > self.reported:
            # At the rate of the step's heartbeats (each new device's first
            # request is its report), at most JOIN_RATE a second.
            new = devices - self.reported
            seconds = max(args.interval * new / devices, new / JOIN_RATE)
            joined = self.run("join", devices, seconds, [])
            self.reported = devices
        step = self.run("steady", devices, args.step_seconds, self.sign_ins(devices, args.step_seconds))
        step.joined = joined
        self.steps += 1
        return step

    def run(self, phase, devices, seconds, sign_ins):
        args = self.args
        t0 = time.monotonic() + 1.5  # the generator processes' start
        plan = {"size": vars(self.size), "devices": devices,
                "interval": args.interval, "seconds": seconds, "t0": t0, "phase": phase,
                "processes": args.generator_processes, "reported": self.reported,
                "round": self.steps, "sign_ins": sign_ins, "timeout": args.timeout}
        generators = [subprocess.Popen([sys.executable, __file__, GENERATOR_CHILD,
                                        json.dumps(dict(plan, process=p, address=list(
                                            self.servers[p % len(self.servers)].address)))],
                                       stdout=subprocess.PIPE, text=True)
                      for p in range(args.generator_processes)]
        time.sleep(max(0.0, t0 - time.monotonic()))
        server_before = self.servers_cpu_seconds()
        database_before = tree_cpu_seconds(self.database_pid) if self.database_pid else None
        time.sleep(max(0.0, t0 + seconds - time.monotonic()))
        server_cpu = (self.servers_cpu_seconds() - server_before) / seconds
        database_cpu = ((tree_cpu_seconds(self.database_pid) - database_before) / seconds
                        if self.database_pid else None)
        results = []
        for generator in generators:
            output = generator.communicate()[0]
            if generator.returncode != 0:
                raise SystemExit(f"a generator process failed (exit status {generator.returncode})")
            results.append(json.loads(output))
        text = ""
        for n, server in enumerate(self.servers):
            http_load.settle(server.address)
            with open(server.log_path, "rb") as log:
                log.seek(self.log_offsets[n])
                text += log.read().decode(errors="replace")
                self.log_offsets[n] = log.tell()
        return Step(devices, args.interval, seconds, results, (server_cpu, database_cpu),
                    http_load.log_problems(text))


def next_size(held, failed, args):
    """The next fleet to try, or None when the search is done."""
    if failed is None:
        tried = held * 2 if held else args.start
        return tried if tried <= args.max_devices else None
    low = held or 0
    if failed - low <= args.precision * failed or failed <= args.start // 8:
        return None
    grain = 10 ** max(1, len(str((failed - low) // 4)) - 1)
    middle = (low + failed) // 2 // grain * grain
    return middle if low < middle < failed else None


def started_workers(server, settled=1.0, timeout=30):
    """The server's workers, once their number has not changed for
    `settled` seconds (gunicorn starts them one after another)."""
    workers, since, deadline = server.worker_pids(), time.monotonic(), time.monotonic() + timeout
    while time.monotonic() - since < settled and time.monotonic() < deadline:
        time.sleep(0.1)
        now = server.worker_pids()
        if len(now) != len(workers):
            workers, since = now, time.monotonic()
    return workers


@contextlib.contextmanager
def through_pgbouncer(args):
    """With --through-pgbouncer on PostgreSQL: DATABASE_URL pointed at a
    pgbouncer in transaction mode in front of the run's PostgreSQL, and the
    server told so, while the run lasts."""
    if not args.through_pgbouncer or not os.environ.get("DATABASE_URL", "").startswith("postgres"):
        yield
        return
    import dj_database_url

    direct = os.environ["DATABASE_URL"]
    directory = Path(tempfile.mkdtemp(prefix="corvel-capacity-pgbouncer-"))
    pooler = servers.Pgbouncer.in_front_of(direct, directory).start()
    os.environ.update(DATABASE_URL=pooler.url(dj_database_url.parse(direct)["NAME"]),
                      CORVEL_DB_TRANSACTION_POOLING="1")
    print(f"through pgbouncer on port {pooler.port} (transaction mode, {pooler.pool_size} server connections)",
          flush=True)
    try:
        yield
    finally:
        os.environ["DATABASE_URL"] = direct
        os.environ.pop("CORVEL_DB_TRANSACTION_POOLING", None)
        pooler.stop()
        shutil.rmtree(directory, ignore_errors=True)


@contextlib.contextmanager
def more_servers(first, count):
    """`first` and count - 1 more app servers like it on the same database
    and data directory, each its own gunicorn with its own log."""
    started = [first]
    try:
        for n in range(1, count):
            started.append(servers.Server(first.log_path.with_name(f"gunicorn-{n + 1}.log"), workers=None,
                                          env={"DJANGO_SETTINGS_MODULE": os.environ["DJANGO_SETTINGS_MODULE"]},
                                          access_log=None).start())
        yield started
    finally:
        for server in started[1:]:
            server.stop()


def run_database(args):
    with through_pgbouncer(args), http_load.served(args.fleet, None) as (server, seeded), \
            more_servers(server, args.servers) as servers:
        vendor = seeded["vendor"]
        ramp = Ramp(args, servers, seeded["size"], database_root())
        load = os.getloadavg()
        workers = " + ".join(str(len(started_workers(each))) for each in servers)
        print(f"\n== {vendor}: {workers} gunicorn workers, a heartbeat every {args.interval:g} s "
              f"per device, {args.step_seconds:g} s per step, {args.generator_processes} generator processes; "
              f"load average {load[0]:.1f} {load[1]:.1f} {load[2]:.1f} on {os.cpu_count()} CPUs", flush=True)
        held = failed = None
        best = None
        limited = []
        devices = next_size(held, failed, args)
        while devices is not None:
            for attempt in range(args.tries):
                step = ramp.step(devices)
                for line in step.lines():
                    print(line, flush=True)
                if step.held:
                    break
            if step.held:
                held, best = devices, step
            else:
                failed = devices
                if step.generator_limit:
                    limited.append(step)
            devices = next_size(held, failed, args)
        load = os.getloadavg()
        print(f"load average now {load[0]:.1f} {load[1]:.1f} {load[2]:.1f}")
        if best is None:
            print(f"{vendor}: largest fleet held: none (even {failed:,} devices failed)")
        else:
            database = f", database {best.database_cpu:.1f} CPUs" if best.database_cpu is not None else ""
            print(f"{vendor}: largest fleet held: {best.devices:,} devices at a heartbeat every {args.interval:g} s "
                  f"({best.rate('heartbeat'):,.0f} heartbeats/s, p99 {best.heartbeat_p99:.1f} ms, no error); "
                  f"server {best.server_cpu:.1f} CPUs{database}, generator {best.generator_cpu:.1f} CPUs")
            if failed is None:
                print(f"  (the most tried, --max-devices {args.max_devices:,}: the server may hold more)")
        for step in limited:
            print(f"  the load generator may have been the limit at {step.devices:,} devices: "
                  f"{step.generator_limit}")


# -- the run ---------------------------------------------------------------------

def parse_args(argv):
    parser = argparse.ArgumentParser(prog="./corvel bench --capacity", description=__doc__.split("\n\n")[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter,
                                     epilog="\n\n".join(__doc__.split("\n\n")[1:]))
    parser.add_argument("--quick", action="store_true",
                        help="the small fleet, 50 to 400 devices beating every 2 s, 2-second steps")
    fleet.add_size_option(parser)
    parser.add_argument("--databases", type=http_load.database_list, default=list(http_load.DATABASES),
                        metavar="LIST", help="comma-separated, of sqlite,postgres[ql] (default: both)")
    parser.add_argument("--interval", type=float, metavar="SECONDS",
                        help="seconds between a device's heartbeats (default 15, quick 2)")
    parser.add_argument("--start", type=int, metavar="N", help="devices of the first step (default 5000)")
    parser.add_argument("--max-devices", type=int, metavar="N", help="the largest fleet tried (default 320000)")
    parser.add_argument("--precision", type=float, default=0.1, metavar="SHARE",
                        help="stop when the gap between held and failed is at most this share (default 0.1)")
    parser.add_argument("--step-seconds", type=float, metavar="SECONDS", help="seconds per step (default 20)")
    parser.add_argument("--generator-processes", type=int, default=min(8, max(2, (os.cpu_count() or 2) // 2)),
                        metavar="N", help="load generator processes (default half the CPUs, 2 to 8)")
    parser.add_argument("--tries", type=int, default=2, metavar="N",
                        help="runs of a step before it counts as failed: the machine's other work can fail "
                             "one (default 2)")
    parser.add_argument("--timeout", type=float, default=10.0, metavar="SECONDS",
                        help="a request not answered this long after its due time fails (default 10)")
    parser.add_argument("--servers", type=int, default=1, metavar="N",
                        help="app servers (gunicorns) on the one database, each generator process loading one "
                             "(default 1)")
    parser.add_argument("--through-pgbouncer", action="store_true",
                        help="PostgreSQL through pgbouncer in transaction mode (CORVEL_DB_TRANSACTION_POOLING=1)")
    parser.add_argument(http_load.CHILD, choices=http_load.DATABASES, help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    quick = args.quick
    if quick and args.fleet is fleet.FULL:
        args.fleet = fleet.SMALL
    defaults = {"interval": 2.0 if quick else 15.0, "start": 50 if quick else 5000,
                "max_devices": 400 if quick else 320_000, "step_seconds": 2.0 if quick else 20.0}
    for name, value in defaults.items():
        if getattr(args, name) is None:
            setattr(args, name, value)
    if min(args.interval, args.step_seconds, args.timeout) <= 0 or min(args.start, args.max_devices,
                                                                       args.generator_processes, args.tries, args.servers) < 1:
        parser.error("interval, step seconds, timeout, start, max devices, processes, tries and servers must be positive")
    return args


def main(argv):
    if argv[:1] == [GENERATOR_CHILD]:
        generator_child(argv[1])
        return 0
    return http_load.per_database(__file__, argv, parse_args(argv), run_database)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
