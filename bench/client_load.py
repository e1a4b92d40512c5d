#!/usr/bin/python3
"""Load benchmark: plays the load test's clients against a real gunicorn
server on the loopback and prints the figures.

    ./corvel bench --load [--clients 50] [--seconds 20] [--workers 4]
    ./corvel with-postgres bench/client_load.py ...     # on PostgreSQL

On SQLite it uses a new database file in a temporary directory; with
DATABASE_URL set it uses (and migrates) that database. It runs the test
settings (the fast password hasher): the figures are the server's and the
database's, not the password hash's.
"""
import argparse
import os
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))

from harness import load, scenarios, servers  # noqa: E402


def main():
    parser = argparse.ArgumentParser(prog="./corvel bench --load", description=__doc__.split("\n\n")[0])
    parser.add_argument("--clients", type=int, default=50, help="remote-desktop clients")
    parser.add_argument("--web-clients", type=int, default=10, help="people on the web front")
    parser.add_argument("--seconds", type=float, default=20)
    parser.add_argument("--workers", type=int, default=4)
    parser.add_argument("--max-requests", type=int, default=1_000_000, help="per client")
    args = parser.parse_args()

    scratch = Path(tempfile.mkdtemp(prefix="corvel-load-"))
    os.environ["DJANGO_SETTINGS_MODULE"] = "server.test_settings"
    os.environ["CORVEL_DATA_DIR"] = str(scratch)
    database = None
    if not os.environ.get("DATABASE_URL"):
        database = scratch / "load.sqlite3"
        os.environ["CORVEL_TEST_DATABASE"] = str(database)
    subprocess.run([sys.executable, "manage.py", "migrate", "--noinput", "-v", "0"], cwd=ROOT, check=True)

    import django

    django.setup()
    from django.db import connection

    scenarios.make_api_accounts(args.clients)
    connection.close()

    server = servers.Server(scratch / "gunicorn.log", workers=args.workers, database=database).start()
    try:
        uploads, problems, registered = {}, [], []
        tally = load.run(server.address, args.clients + args.web_clients, args.seconds, args.max_requests,
                            scenarios.mixed(args.clients, uploads, problems, registered))
    finally:
        server.stop()
    log = server.log()
    problems += scenarios.check_api_books(uploads) + scenarios.check_web_accounts(registered)
    print(f"{connection.vendor}, {args.workers} gunicorn workers, {args.clients} remote-desktop clients "
          f"and {args.web_clients} web clients at once")
    print(tally.summary())
    print(f"'database is locked' in the server log: {log.count('database is locked')}")
    print(f"client failures: {len(tally.client_failures)}, stored-data problems: {len(problems)}")
    for problem in problems[:10] + tally.client_failures[:10] + tally.server_errors[:5]:
        print("  ", problem)
    ok = not (problems or tally.client_failures or tally.server_errors or tally.broken
              or "database is locked" in log)
    if ok:
        subprocess.run(["rm", "-rf", str(scratch)])
    else:
        print(f"server log kept in {scratch / 'gunicorn.log'}")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
