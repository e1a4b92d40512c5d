"""gunicorn's settings for `./corvel run` (and for the servers the tests start).

Values come from the environment, read through the table of server/env.py
(docs/configuration.md lists them); command line arguments given to
`./corvel run` override any of them.
"""
import ctypes
import fcntl
import logging
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from django.core.exceptions import ImproperlyConfigured

from server import env


def read(name, *default):
    """The variable `name` as server/env.py reads it. A value it refuses
    ends gunicorn with the one line that says why, as the settings' own
    refusals end manage.py (gunicorn would print its traceback)."""
    try:
        return env.read(name, *default)
    except ImproperlyConfigured as error:
        sys.exit(f"gunicorn: {error}")


wsgi_app = "server.wsgi:application"
bind = [read("CORVEL_BIND")]


def default_workers():
    """Two workers per CPU this process may run on, and one more: a worker
    waiting for the database, the disk or a slow client leaves its CPU to
    another, and sign-ins (a password hash each) leave workers free for the
    rest. At most 32 with PostgreSQL, which keeps three app servers within
    its default of 100 connections (each worker keeps one); at most 8 with
    SQLite, which writes one transaction at a time: more workers there only
    queue for the write lock, and waking many waiters at every commit costs
    more than they serve (docs/scaling.md, "Scaling out")."""
    on_postgres = read("DATABASE_URL").startswith(("postgres:", "postgresql:", "pgsql:"))
    return min(2 * len(os.sched_getaffinity(0)) + 1, 32 if on_postgres else 8)


# Sync workers: each serves one request at a time, so this is the number of
# requests served at once.
workers = read("CORVEL_WORKERS", default_workers())
# A worker stuck this long in one request is killed and replaced.
timeout = read("CORVEL_TIMEOUT")
graceful_timeout = 30

# Limits on what gunicorn reads before Django sees the request (gunicorn's
# defaults, stated here); the body's limit is Django's, CORVEL_MAX_BODY_BYTES.
limit_request_line = 4094
limit_request_fields = 100
limit_request_field_size = 8190

# X-Forwarded-Proto is believed from the same proxies that the sign-in
# lockout believes X-Forwarded-For from: with CORVEL_TRUSTED_PROXY set,
# Django decides (server.middleware.ForwardedForMiddleware and
# SECURE_PROXY_SSL_HEADER), since gunicorn's forwarded_allow_ips takes
# neither networks nor 127.0.0.1 in the mapped form a [::] bind sees, and
# believes any peer on a unix socket. Without the setting, gunicorn's own
# FORWARDED_ALLOW_IPS (default 127.0.0.1) decides.
if read("CORVEL_TRUSTED_PROXY"):
    secure_scheme_headers = {}

# A worker stops when its master dies: the kernel then sends it SIGTERM
# (prctl's PR_SET_PDEATHSIG), which a gunicorn worker takes as "finish the
# request in hand, then exit". gunicorn's own look at the parent comes only
# when no connection is waiting, so under steady load the orphaned workers
# would go on serving, and keep the port that a restarted server needs.
PR_SET_PDEATHSIG = 1


def post_fork(server, worker):
    # Before the worker loads the application: the settings size what all
    # workers share (the directory's sign-ins at once) by their number,
    # which the command line's --workers (or a TTIN) may have changed.
    os.environ["CORVEL_GUNICORN_WORKERS"] = str(server.num_workers)


def post_worker_init(worker):
    # Here, after gunicorn has switched the worker's user (which clears the
    # setting) and before the first request.
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0) != 0:
        error = ctypes.get_errno()
        raise OSError(error, os.strerror(error), "prctl(PR_SET_PDEATHSIG)")
    # The master may have died while the worker was loading the application.
    if os.getppid() != worker.ppid:
        worker.alive = False


accesslog = "-"
errorlog = "-"

# gunicorn's error and access logs, like Django's, escape control characters
# (a request's path or User-Agent could otherwise forge lines).
from server.log import GUNICORN_FILTER  # noqa: E402

for log_name in ("gunicorn.error", "gunicorn.access"):
    logging.getLogger(log_name).addFilter(GUNICORN_FILTER)
# One zone in the log. Django sets a worker's zone (TZ) to the TIME_ZONE
# setting when the worker loads the settings; the master takes the same
# zone from the same variable (and server/settings.py's default), or its
# lines, and those a worker writes before Django starts, would be in the
# machine's zone.
os.environ["TZ"] = read("TIME_ZONE")
time.tzset()

# Metrics of the whole server (server/metrics.py): each worker keeps its
# counts in files of this directory, which /metrics adds up. A fresh private
# directory for each master process, so counts start at zero and no other
# user reads or forges them; a reload (SIGHUP) keeps it, since the master
# stays. It is removed when the master exits. A master that is killed cannot
# remove it: the master holds a lock on the directory's lock file for its
# whole life (its workers inherit it), so a directory whose lock nobody holds
# is a dead server's, and the next master to start removes it.
METRICS_PREFIX = "corvel-metrics-"
METRICS_LOCK = "master.lock"


def remove_dead_masters_metrics():
    """Removes this user's metrics directories that no running server holds."""
    for entry in os.scandir(tempfile.gettempdir()):
        if not entry.name.startswith(METRICS_PREFIX):
            continue
        try:
            if not entry.is_dir(follow_symlinks=False) or entry.stat(follow_symlinks=False).st_uid != os.getuid():
                continue
            lock = os.open(os.path.join(entry.path, METRICS_LOCK), os.O_RDONLY | os.O_NOFOLLOW)
        except OSError:
            continue  # gone meanwhile, or no lock file: not a directory of this kind
        try:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            continue  # its server runs
        else:
            shutil.rmtree(entry.path, ignore_errors=True)
        finally:
            os.close(lock)


def make_metrics_dir():
    """A new metrics directory, locked for the life of this process."""
    while True:
        path = tempfile.mkdtemp(prefix=METRICS_PREFIX)
        lock_path = os.path.join(path, METRICS_LOCK)
        lock = os.open(lock_path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        fcntl.flock(lock, fcntl.LOCK_EX)
        # Another master's clean-up may have found the lock file free before
        # this one locked it, and removed the directory: then make another.
        if os.path.exists(lock_path):
            return path  # the descriptor stays open, and the lock held
        os.close(lock)


if read("CORVEL_METRICS_MASTER") != str(os.getpid()):
    remove_dead_masters_metrics()
    os.environ["PROMETHEUS_MULTIPROC_DIR"] = make_metrics_dir()
    os.environ["CORVEL_METRICS_MASTER"] = str(os.getpid())
metrics_dir = read("PROMETHEUS_MULTIPROC_DIR")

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
