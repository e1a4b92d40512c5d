"""gunicorn's settings for `./corvel run` (and for the servers the tests start).

Values come from the environment where the README names a variable; command
line arguments given to `./corvel run` override any of them.
"""
import os
import shutil
import subprocess
import sys
import tempfile

wsgi_app = "server.wsgi:application"
bind = [os.environ.get("CORVEL_BIND", "127.0.0.1:8000")]


def default_workers():
    """Two workers per CPU this process may run on, and one more: a worker
    waiting for the database, the disk or a slow client leaves its CPU to
    another, and sign-ins (a password hash each) leave workers free for the
    rest. At most 32 with PostgreSQL, which keeps three app servers within
    its default of 100 connections (each worker keeps one); at most 8 with
    SQLite, which writes one transaction at a time: more workers there only
    queue for the write lock, and waking many waiters at every commit costs
    more than they serve (README, "Scaling out")."""
    on_postgres = os.environ.get("DATABASE_URL", "").startswith(("postgres:", "postgresql:", "pgsql:"))
    return min(2 * len(os.sched_getaffinity(0)) + 1, 32 if on_postgres else 8)


# Sync workers: each serves one request at a time, so this is the number of
# requests served at once.
workers = int(os.environ.get("CORVEL_WORKERS") or default_workers())
# A worker stuck this long in one request is killed and replaced.
timeout = int(os.environ.get("CORVEL_TIMEOUT", "30"))
graceful_timeout = 30

# Limits on what gunicorn reads before Django sees the request (gunicorn's
# defaults, stated here); the body's limit is Django's, CORVEL_MAX_BODY_BYTES.
limit_request_line = 4094
limit_request_fields = 100
limit_request_field_size = 8190

# X-Forwarded-Proto is believed from the same proxies that the sign-in
# lockout believes X-Forwarded-For from (CORVEL_TRUSTED_PROXY, settings.py);
# without it, from gunicorn's own FORWARDED_ALLOW_IPS (default 127.0.0.1).
# gunicorn always believes a peer on a unix socket.
trusted_proxies = [item.strip() for item in os.environ.get("CORVEL_TRUSTED_PROXY", "").split(",")
                   if item.strip()]
if trusted_proxies:
    forwarded_allow_ips = ",".join(item for item in trusted_proxies if item != "unix")

accesslog = "-"
errorlog = "-"

# Metrics of the whole server (server/metrics.py): each worker keeps its
# counts in files of this directory, which /metrics adds up. A fresh private
# directory for each master process, so counts start at zero and no other
# user reads or forges them; a reload (SIGHUP) keeps it, since the master
# stays. It is removed when the master exits.
if os.environ.get("CORVEL_METRICS_MASTER") != str(os.getpid()):
    os.environ["PROMETHEUS_MULTIPROC_DIR"] = tempfile.mkdtemp(prefix="corvel-metrics-")
    os.environ["CORVEL_METRICS_MASTER"] = str(os.getpid())
metrics_dir = os.environ["PROMETHEUS_MULTIPROC_DIR"]

# Imported here, once the directory is set: child_exit runs in the master's
# signal handler, where an import could interrupt another one.
from prometheus_client import multiprocess  # noqa: E402


def on_starting(server):
    """Refuses to start, with one line, on settings that do not hold, or a
    database that is damaged, unwritable or emptied (server/startup.py),
    before any worker starts. In a process of its own: the master imports
    none of the application, whose workers (after a reload too) load it
    afresh."""
    check = subprocess.run([sys.executable, "-m", "server.startup", "gunicorn"],
                           cwd=os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    if check.returncode != 0:
        shutil.rmtree(metrics_dir, ignore_errors=True)  # on_exit does not run
        sys.exit(check.returncode)


def when_ready(server):
    server.log.info("Worker metrics are kept in %s", metrics_dir)


def child_exit(server, worker):
    # The worker's counts stay in the sum; only its live gauges go.
    multiprocess.mark_process_dead(worker.pid, metrics_dir)


def on_exit(server):
    shutil.rmtree(metrics_dir, ignore_errors=True)
