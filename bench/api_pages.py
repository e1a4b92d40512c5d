"""The administrators' API listing a large fleet page by page: 10,000
devices, each with its token (so each has an owner), seeded into a private
database (bench/fleet.py), served by a real gunicorn with the production
settings, read with an API key in pages of 1,000 (`/api/v1/devices?limit=1000`,
following "next").

Printed: per page, the median and slowest time of its requests over HTTP
(`--rounds` walks through all pages) and their ratio to the 0.2 s budget;
then the SQL statements of one page (counted in-process) for the first and
the last page, which are the same whatever the fleet's size.

    ./corvel bench --api                                       # SQLite file in a temporary directory
    ./corvel with-postgres /usr/bin/python3 bench/api_pages.py # PostgreSQL
"""
import argparse
import os
import shutil
import statistics
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))
DATA_DIR = tempfile.mkdtemp(prefix="corvel-api-bench-")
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

from api.models import CorvelApiKey, UserProfile  # noqa: E402
from bench import fleet  # noqa: E402
from harness import servers  # noqa: E402

BUDGET_MS = 200.0
PAGE = 1000


def main():
    parser = argparse.ArgumentParser(prog="./corvel bench --api", description=__doc__.split("\n\n")[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--devices", type=int, default=10_000, help="devices in the fleet (default 10,000)")
    parser.add_argument("--rounds", type=int, default=5, help="walks through all pages (default 5)")
    parser.add_argument("--workers", type=int, default=2, help="gunicorn workers (default 2)")
    args = parser.parse_args()

    size = fleet.Size(devices=args.devices, accounts=min(1000, args.devices), peers=1, tags=1)
    database = connection.vendor
    call_command("migrate", verbosity=0)
    started = time.perf_counter()
    fleet.seed(size, make_password(fleet.PASSWORD))
    fleet.spread_last_seen(size)
    maker = UserProfile.objects.create_superuser("keymaker", fleet.PASSWORD)
    key = CorvelApiKey.objects.create_key(name="bench", scope="read", created_by=maker)[1]
    print(f"{database}: {size} seeded in {time.perf_counter() - started:.1f} s")
    headers = {"Authorization": "Api-Key " + key}

    # Queries of the first and the last page, counted in-process.
    client = Client(HTTP_HOST=settings.ALLOWED_HOSTS[0], HTTP_AUTHORIZATION=headers["Authorization"])
    counts, cursor = [], None
    while True:
        with CaptureQueriesContext(connection) as queries:
            reply = client.get(f"/api/v1/devices?limit={PAGE}" + (f"&cursor={cursor}" if cursor else ""))
        assert reply.status_code == 200, reply.content[:300]
        counts.append(len(queries))
        cursor = reply.json()["next"]
        if cursor is None:
            break
    connection.close()

    server = servers.Server(Path(DATA_DIR) / "gunicorn.log", args.workers,
                            env={"DJANGO_SETTINGS_MODULE": "server.settings"}).start()
    try:
        timings = []
        for walk in range(args.rounds + 1):  # the first walk warms the workers
            cursor, page = None, 0
            while True:
                path = f"/api/v1/devices?limit={PAGE}" + (f"&cursor={cursor}" if cursor else "")
                began = time.perf_counter()
                reply = server.request("GET", path, headers=headers, timeout=60)
                elapsed = (time.perf_counter() - began) * 1000
                if reply.status != 200:
                    raise SystemExit(f"{path}: HTTP {reply.status}\n{reply.body[:500]!r}")
                body = reply.json()
                if walk:
                    if len(timings) <= page:
                        timings.append([])
                    timings[page].append(elapsed)
                page += 1
                cursor = body["next"]
                if cursor is None:
                    break
    finally:
        server.stop()

    print(f"{'page of ' + str(PAGE):14} {'median ms':>10} {'max ms':>8} {'/0.2 s':>7} {'queries':>8}")
    for page, times in enumerate(timings):
        median = statistics.median(times)
        print(f"{page + 1:<14} {median:10.1f} {max(times):8.1f} {median / BUDGET_MS:7.2f} {counts[page]:8}")
    every = [t for times in timings for t in times]
    print(f"all {len(every)} pages: median {statistics.median(every):.1f} ms, slowest {max(every):.1f} ms; "
          f"queries per page {sorted(set(counts))}")


if __name__ == "__main__":
    try:
        main()
    finally:
        shutil.rmtree(DATA_DIR, ignore_errors=True)
