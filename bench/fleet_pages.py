"""The list pages at fleet size: the benchmarks' fleet (bench/fleet.py:
20,000 devices and their tokens, 1,000 accounts, 100,000 peers, 10,000
tags) seeded into a private database, served by a real gunicorn with the
production settings.

Printed per page: the median and the slowest of its timed requests over
HTTP, the median's ratio to the 0.2 s budget and to the health check (the
cheapest page the same server answers: this benchmark's floor is the whole
stack and one "SELECT 1"), and the SQL statements of one
request (counted in-process on the same database).

    ./corvel bench --fleet                       # SQLite file in a temporary directory
    ./corvel with-postgres /usr/bin/python3 bench/fleet_pages.py   # PostgreSQL
    bench/fleet_pages.py --rounds 20 --small-fleet
"""
import argparse
import contextlib
import io
import os
import shutil
import statistics
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))
DATA_DIR = tempfile.mkdtemp(prefix="corvel-fleet-bench-")
os.environ["CORVEL_DATA_DIR"] = DATA_DIR
os.environ["DJANGO_SETTINGS_MODULE"] = "server.settings"

import django  # noqa: E402

django.setup()

from django.conf import settings  # noqa: E402
from django.contrib.auth.hashers import make_password  # noqa: E402
from django.core.management import call_command  # noqa: E402
from django.db import connection  # noqa: E402
from django.test import Client  # noqa: E402
from django.test.utils import CaptureQueriesContext  # noqa: E402

from api.models import UserProfile  # noqa: E402
from bench import fleet  # noqa: E402
from bench.fleet import rid  # noqa: E402
from harness import servers  # noqa: E402

BUDGET_MS = 200.0


def seed(size):
    """The fleet (bench/fleet.py), devices' last heartbeats spread over two
    months (a tenth online), and an administrator; returns the
    administrator and the first account."""
    ids, _ = fleet.seed(size, make_password(fleet.PASSWORD))
    fleet.spread_last_seen(size)
    admin = UserProfile.objects.create_superuser("bench-admin", fleet.PASSWORD)
    return admin, UserProfile.objects.get(pk=ids[0])


def session_cookie(user):
    """A signed-in session of `user`, as the sign-in would store it."""
    browser = Client()
    browser.force_login(user)
    return f"{settings.SESSION_COOKIE_NAME}={browser.cookies[settings.SESSION_COOKIE_NAME].value}"


def query_count(path, user):
    client = Client(HTTP_HOST=settings.ALLOWED_HOSTS[0])
    client.force_login(user)
    # the work page writes its rows to standard output
    with CaptureQueriesContext(connection) as queries, contextlib.redirect_stdout(io.StringIO()):
        status = client.get(path).status_code
    assert status == 200, (path, status)
    return len(queries)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    fleet.add_size_option(parser)
    parser.add_argument("--rounds", type=int, default=10, help="timed requests per page (default 10)")
    parser.add_argument("--workers", type=int, default=2, help="gunicorn workers (default 2)")
    args = parser.parse_args()

    database = connection.vendor
    call_command("migrate", verbosity=0)
    started = time.perf_counter()
    admin, member = seed(args.fleet)
    print(f"{database}: {args.fleet} seeded in {time.perf_counter() - started:.1f} s")
    admin_cookie, member_cookie = session_cookie(admin), session_cookie(member)
    connection.close()

    pages = [
        ("health check (floor, SELECT 1)", "/healthz", None),
        ("admin: accounts", "/admin/api/userprofile/", admin),
        ("admin: accounts, search", "/admin/api/userprofile/?q=bench00099", admin),
        ("admin: tokens", "/admin/api/corveltoken/", admin),
        ("admin: tokens, past 7 days", "/admin/api/corveltoken/?create_time__gte=2000-01-01", admin),
        ("admin: tokens, search", f"/admin/api/corveltoken/?q={rid(4242)}", admin),
        ("admin: tags", "/admin/api/corveltag/", admin),
        ("admin: peers", "/admin/api/corvelpeer/", admin),
        ("admin: peers, page 500", "/admin/api/corvelpeer/?p=500", admin),
        ("admin: peers, search", "/admin/api/corvelpeer/?q=seed-42", admin),
        ("admin: peers, by rid", f"/admin/api/corvelpeer/?rid__exact={rid(4242)}", admin),
        ("admin: devices", "/admin/api/corvedevice/", admin),
        ("admin: devices, online", "/admin/api/corvedevice/?online=yes", admin),
        ("admin: devices, by last seen", "/admin/api/corvedevice/?o=2", admin),
        ("admin: devices, search", "/admin/api/corvedevice/?q=host-4242", admin),
        ("admin: devices, os and version", "/admin/api/corvedevice/?os__exact=Debian+12&version__exact=1.2.3",
         admin),
        ("work page: administrator", "/api/work", admin),
        ("work page: administrator, page 100", "/api/work?dpage=100", admin),
        ("work page: administrator, search", "/api/work?dq=host-42", admin),
        ("work page: administrator, 500 a page", "/api/work?size=500", admin),
        ("work page: account", "/api/work", member),
        ("work page: account, search", "/api/work?q=seed-1", member),
    ]
    cookies = {None: None, admin.pk: admin_cookie, member.pk: member_cookie}

    # The production settings; the data directory and the database come from
    # this process's environment.
    server = servers.Server(Path(DATA_DIR) / "gunicorn.log", args.workers,
                            env={"DJANGO_SETTINGS_MODULE": "server.settings"}).start()
    try:
        timings = {}
        for name, path, user in pages:
            cookie = cookies[user.pk if user else None]
            headers = {"Cookie": cookie} if cookie else {}
            reply = server.request("GET", path, headers=headers, timeout=60)  # warm the worker
            if reply.status != 200:
                raise SystemExit(f"{path}: HTTP {reply.status}\n{reply.body[:500]!r}")
            times = []
            for _ in range(args.rounds):
                began = time.perf_counter()
                server.request("GET", path, headers=headers, timeout=60)
                times.append((time.perf_counter() - began) * 1000)
            timings[name] = times
    finally:
        server.stop()

    floor = statistics.median(timings["health check (floor, SELECT 1)"])
    print(f"{'page':40} {'median ms':>10} {'max ms':>8} {'/0.2 s':>7} {'/floor':>7} {'queries':>8}")
    for name, path, user in pages:
        median = statistics.median(timings[name])
        queries = query_count(path, user) if user else "-"
        print(f"{name:40} {median:10.1f} {max(timings[name]):8.1f} {median / BUDGET_MS:7.2f} "
              f"{median / floor:7.1f} {queries:>8}")


if __name__ == "__main__":
    try:
        main()
    finally:
        if os.environ.get("CORVEL_BENCH_KEEP"):
            print("database kept in", DATA_DIR)
        else:
            shutil.rmtree(DATA_DIR, ignore_errors=True)
