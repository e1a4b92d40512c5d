"""Benchmark of manage.py move_to_postgres: the benchmarks' fleet
(bench/fleet.py: 10,000 devices with their tokens, 1,000 accounts with
100,000 peers and 10,000 tags by default) seeded into a fresh SQLite file,
then moved into a new database on the PostgreSQL server of DATABASE_URL
(without one, the benchmark runs itself again under ./corvel with-postgres).
Prints the seconds the move took; asserts nothing.

    ./corvel bench --move
    ./corvel bench --move --devices 2000 --accounts 200
"""
import argparse
import os
import shutil
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--devices", type=int, default=10_000, help="devices, each with a token (10,000)")
    parser.add_argument("--accounts", type=int, default=1_000, help="accounts, each with a book (1,000)")
    parser.add_argument("--peers", type=int, default=100, help="peers per account's book (100)")
    args = parser.parse_args()
    if not os.environ.get("DATABASE_URL"):
        corvel = str(ROOT / "corvel")
        os.execv(corvel, [corvel, "with-postgres", sys.executable, *sys.argv])
    server_url = os.environ.pop("DATABASE_URL")
    data_dir = tempfile.mkdtemp(prefix="corvel-move-bench-")
    os.environ.update(DJANGO_SETTINGS_MODULE="server.settings", CORVEL_DATA_DIR=data_dir,
                      DJANGO_SECRET_KEY="bench")
    import django

    django.setup()
    from django.contrib.auth.hashers import make_password
    from django.core.management import call_command

    from bench import fleet
    from harness import servers

    size = fleet.Size(devices=args.devices, accounts=args.accounts, peers=args.peers, tags=10)
    try:
        call_command("migrate", verbosity=0)
        _, seeded = fleet.seed(size, make_password(fleet.PASSWORD))
        print(f"Seeded {size} into SQLite in {seeded:.1f} s.")
        with servers.new_postgres_database(server_url, prefix="corvel_move_bench") as target:
            started = time.monotonic()
            call_command("move_to_postgres", to=target)
            print(f"move_to_postgres took {time.monotonic() - started:.1f} s (migrating the new database included).")
    finally:
        shutil.rmtree(data_dir, ignore_errors=True)


if __name__ == "__main__":
    main()
