"""The alerts' detector (one cycle of manage.py run_alerts without the
sending) on a large fleet: 100,000 devices seeded into a private database
(bench/fleet.py), all heartbeating, one rule watching every device go
offline and come back, with a channel.

Printed: the cycle's median and slowest time, and its ratio to the 1 s
budget, when no device changed state, when 1% of the devices went offline
since the last cycle, and when those came back; with the events written.

    /usr/bin/python3 bench/alerts.py                                 # SQLite file in a temporary directory
    ./corvel with-postgres /usr/bin/python3 bench/alerts.py          # PostgreSQL
"""
import argparse
import datetime
import os
import shutil
import statistics
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))
DATA_DIR = tempfile.mkdtemp(prefix="corvel-alerts-bench-")
os.environ["CORVEL_DATA_DIR"] = DATA_DIR
os.environ["DJANGO_SETTINGS_MODULE"] = "server.settings"

import django  # noqa: E402

django.setup()

from django.conf import settings  # noqa: E402
from django.core.management import call_command  # noqa: E402
from django.db import connection  # noqa: E402

from api import alerts  # noqa: E402
from api.models import AlertChannel, AlertEvent, AlertRule, CorveDevice  # noqa: E402
from bench import fleet  # noqa: E402
from harness import factories  # noqa: E402

BUDGET_S = 1.0


def timed_cycle():
    began = time.perf_counter()
    events = alerts.detect()
    return time.perf_counter() - began, events


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--devices", type=int, default=100_000, help="devices in the fleet (default 100,000)")
    parser.add_argument("--rounds", type=int, default=5, help="cycles of each kind (default 5)")
    parser.add_argument("--changing", type=float, default=1.0, help="percent of devices changing (default 1)")
    args = parser.parse_args()

    size = fleet.Size(devices=args.devices, accounts=min(1000, args.devices), peers=1, tags=1)
    call_command("migrate", verbosity=0)
    started = time.perf_counter()
    fleet.seed(size, "unusable")
    now = factories.now()
    CorveDevice.objects.update(update_time=now)
    channel = AlertChannel.objects.create(kind="webhook", name="bench", url="http://127.0.0.1:9/")
    rule = AlertRule.objects.create(name="bench", kinds="device_offline,device_online")
    rule.channels.add(channel)
    AlertRule.objects.filter(pk=rule.pk).update(created=now - datetime.timedelta(hours=1))
    with connection.cursor() as cursor:
        cursor.execute("ANALYZE")
    print(f"{connection.vendor}: {size} seeded in {time.perf_counter() - started:.1f} s; "
          f"CORVEL_ONLINE_SECONDS {settings.CORVEL_ONLINE_SECONDS}, batch {settings.CORVEL_ALERT_BATCH}")
    timed_cycle()  # the rule's first cycle

    changing = max(1, int(args.devices * args.changing / 100))
    ids = list(CorveDevice.objects.order_by("pk").values_list("pk", flat=True))
    figures = {"no change": [], f"{changing} offline": [], f"{changing} back": []}
    events = {name: 0 for name in figures}
    online = datetime.timedelta(seconds=settings.CORVEL_ONLINE_SECONDS)
    for round_ in range(args.rounds):
        chosen = ids[round_ * changing:(round_ + 1) * changing]
        seconds, written = timed_cycle()
        figures["no change"].append(seconds)
        events["no change"] += written
        # Their last heartbeat falls just behind the cutoff: they went offline since the last cycle.
        factories.seen_all(CorveDevice.objects.filter(pk__in=chosen), online)
        time.sleep(0.05)
        seconds, written = timed_cycle()
        figures[f"{changing} offline"].append(seconds)
        events[f"{changing} offline"] += written
        factories.seen_all(CorveDevice.objects.filter(pk__in=chosen), datetime.timedelta(0))
        seconds, written = timed_cycle()
        figures[f"{changing} back"].append(seconds)
        events[f"{changing} back"] += written

    print(f"{'cycle':16} {'median ms':>10} {'max ms':>8} {'/1 s':>6} {'events':>8}")
    for name, times in figures.items():
        median = statistics.median(times)
        print(f"{name:16} {median * 1000:10.1f} {max(times) * 1000:8.1f} {median / BUDGET_S:6.2f} "
              f"{events[name] // args.rounds:8}")
    print(f"events written in all: {AlertEvent.objects.count()}")


if __name__ == "__main__":
    try:
        main()
    finally:
        shutil.rmtree(DATA_DIR, ignore_errors=True)
