"""What the start-up check costs: SQLite's quick_check (run at every start)
and integrity_check (`manage.py check_database`) on a database of fleet
size (the benchmarks' fleet of bench/fleet.py, as bench/fleet_pages.py seeds it:
10,000 devices, 100,000 peers).

    ./corvel bench --start-check [--rounds 5]
"""
import argparse
import statistics
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import fleet_pages  # noqa: E402  (sets up Django on a private data directory)

from django.conf import settings  # noqa: E402
from django.core.management import call_command  # noqa: E402
from django.db import connection  # noqa: E402

from server import startup  # noqa: E402


def main():
    parser = argparse.ArgumentParser(prog="./corvel bench --start-check", description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    call_command("migrate", verbosity=0)
    fleet_pages.seed(fleet_pages.fleet.Size(devices=10_000))
    connection.close()
    path = Path(settings.DATABASES["default"]["NAME"])
    print(f"SQLite file of {path.stat().st_size / 1e6:.1f} MB (10,000 devices, 100,000 peers)")
    for pragma in ("quick_check", "integrity_check"):
        seconds = []
        for _ in range(args.rounds):
            started = time.perf_counter()
            assert startup.sqlite_file_problem(path, pragma) is None
            seconds.append(time.perf_counter() - started)
        print(f"{pragma}: median {statistics.median(seconds) * 1000:.0f} ms, slowest {max(seconds) * 1000:.0f} ms")
    fleet_pages.shutil.rmtree(fleet_pages.DATA_DIR, ignore_errors=True)


if __name__ == "__main__":
    main()
