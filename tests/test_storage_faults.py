"""A server whose database cannot be written: the health check says why
(unapplied migrations, a read-only or full file system, a PostgreSQL server
that is down), requests answer 503 with Retry-After instead of 500, and a
writer stalled while it holds SQLite's writers' lock holds up the others'
writes for CORVEL_WRITE_LOCK_TIMEOUT seconds only."""
import concurrent.futures
import contextlib
import fcntl
import json
import os
import re
import signal
import sqlite3
import subprocess
import threading
import time
from pathlib import Path

import pytest
from django.db import OperationalError, connection, connections, transaction

from harness import scenarios, web
from tests.support.client import API_SERVER_ERROR, API_UNAVAILABLE, assert_no_internals, report_body, sign_in_body

HEARTBEAT = b'{"id": "dev-1", "uuid": "uuid-1"}'
sqlite_only = pytest.mark.skipif(connection.vendor != "sqlite", reason="SQLite only")


def assert_unavailable(reply):
    assert reply.status == 503, reply
    assert reply.json() == API_UNAVAILABLE
    assert reply.headers["Retry-After"] == "5"


@pytest.fixture
def api_account(transactional_db):
    scenarios.make_api_accounts(1)


def enrolled_device(server):
    """A client of `api_account` signed in, its device reported and beaten once."""
    assert "access_token" in server.request("POST", "/api/login", sign_in_body()).json()
    assert server.request("POST", "/api/sysinfo", report_body()).json() == {"data": "ok"}
    assert server.request("POST", "/api/heartbeat", HEARTBEAT).json() == {"data": "在线"}


def test_healthz_reports_an_unapplied_migration(client, db):
    from django.db.migrations.recorder import MigrationRecorder

    MigrationRecorder.Migration.objects.filter(app="api").order_by("-id")[:1].get().delete()
    reply = client.get("/healthz")
    assert reply.status_code == 503
    assert reply.json()["status"] == "migrations not applied"
    assert reply.json()["reason"].startswith("not applied: api.0")


@sqlite_only
def test_healthz_reports_a_database_without_tables(gunicorn, tmp_path):
    (tmp_path / "empty.sqlite3").touch()  # SQLite's empty database
    server = gunicorn(workers=1, database=tmp_path / "empty.sqlite3", expect_status=503)
    reply = server.request("GET", "/healthz")
    assert reply.json()["status"] == "migrations not applied"
    assert reply.json()["reason"].startswith("not applied: admin.0") and " more" in reply.json()["reason"]
    # A database without tables is a fault of the installation: 500, logged.
    api = server.request("POST", "/api/heartbeat", HEARTBEAT)
    assert (api.status, api.json()) == (500, API_SERVER_ERROR)
    assert_no_internals(api.body)
    assert "ERROR django.request: Internal Server Error: /api/heartbeat" in server.log()


@sqlite_only
def test_healthz_keeps_a_floor_of_free_space(client, db, settings):
    settings.CORVEL_MIN_FREE_MB = 2 ** 40
    reply = client.get("/healthz")
    assert reply.status_code == 503
    assert reply.json()["status"] == "database not writable"
    assert reply.json()["reason"].endswith(f"MiB free on its file system, less than {2 ** 40}")


@pytest.fixture
def small_file_system(tmp_path, api_account):
    """A 64 MiB tmpfs holding a copy of the test database (with its tables
    and data as they are now)."""
    mount_point = tmp_path / "fs"
    mount_point.mkdir()
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64m,mode=0700", "tmpfs", str(mount_point)],
                      capture_output=True).returncode != 0:
        pytest.skip("mounting a tmpfs is not permitted here")
    try:
        copy = sqlite3.connect(mount_point / "db.sqlite3")
        connection.ensure_connection()
        connection.connection.backup(copy)
        copy.close()
        yield mount_point
    finally:
        subprocess.run(["umount", "-l", str(mount_point)], check=True)


def remount(mount_point, mode):
    subprocess.run(["mount", "-o", f"remount,{mode}", str(mount_point)], check=True)


def fill(mount_point):
    """Writes to the file system until no byte more fits."""
    filler = os.open(mount_point / "filler", os.O_WRONLY | os.O_CREAT, 0o600)
    try:
        for size in (1024 * 1024, 1):
            with contextlib.suppress(OSError):
                while True:
                    os.write(filler, bytes(size))
    finally:
        os.close(filler)


@sqlite_only
@pytest.mark.parametrize("fault, reason, refused_at_least, reads", [
    # A WAL database cannot be opened at all without its writable index.
    ("read-only", "the database file is not writable", 12, 503),
    # Some writes still fit in the write-ahead log's slack or reused frames.
    ("full", "0 MiB free on its file system, less than 32", 1, 200),
])
def test_a_database_that_cannot_be_written(gunicorn, small_file_system, fault, reason, refused_at_least, reads):
    """A full file system under a running server, or a server started on a
    read-only one: /healthz 503 with the reason, writes 503 with Retry-After
    and one log line each, reads served where SQLite can; all well again
    once it is writable."""
    server = gunicorn(workers=2, database=small_file_system / "db.sqlite3")
    enrolled_device(server)
    if fault == "read-only":
        # Not while the server writes to it: the kernel refuses that remount.
        server.stop()
        remount(small_file_system, "ro")
        server = gunicorn(workers=2, database=small_file_system / "db.sqlite3", expect_status=503)
    else:
        fill(small_file_system)

    health = server.request("GET", "/healthz")
    assert (health.status, health.json()) == (503, {"status": "database not writable", "reason": reason})
    beats = [server.request("POST", "/api/heartbeat", HEARTBEAT) for _ in range(12)]
    refused = [beat for beat in beats if beat.status != 200]
    assert len(refused) >= refused_at_least
    for beat in refused:
        assert_unavailable(beat)
    assert server.request("GET", "/api/user_action?action=login").status == reads

    if fault == "read-only":
        remount(small_file_system, "rw")
    else:
        os.remove(small_file_system / "filler")
    assert server.request("GET", "/healthz").json() == {"status": "ok"}
    for _ in range(3):  # every worker, whatever it met before
        assert server.request("POST", "/api/heartbeat", HEARTBEAT).json() == {"data": "在线"}
    log = server.log()
    assert "Traceback" not in log
    assert log.count("ERROR server.middleware: Database unavailable, answered 503 to /api/heartbeat: ") == len(refused)


def stored_versions(path):
    """The devices' client versions in the SQLite file at `path`, read with
    the bare driver (it has its write-ahead log beside it)."""
    with contextlib.closing(sqlite3.connect(f"file:{path}?mode=ro", uri=True)) as database:
        return {row[0] for row in database.execute("SELECT version FROM api_corvedevice")}


def warm(server):
    """Requests enough for both workers of `server` to have served one."""
    for _ in range(8):
        assert server.request("POST", "/api/heartbeat", HEARTBEAT).json() == {"data": "在线"}


@contextlib.contextmanager
def files_taken_away(path, suffixes, directory):
    """A function that deletes the database file `path` and those beside it
    with the given suffixes ("" for the file itself) that exist, each kept
    by a hard link in `directory`; at the end they are put back, the same
    files."""
    taken = []

    def take_away():
        for suffix in suffixes:
            if os.path.exists(f"{path}{suffix}"):
                os.link(f"{path}{suffix}", directory / f"kept{suffix}")
                taken.append(suffix)
                os.remove(f"{path}{suffix}")

    try:
        yield take_away
    finally:
        for suffix in taken:
            if not os.path.exists(f"{path}{suffix}"):
                os.link(directory / f"kept{suffix}", f"{path}{suffix}")


@sqlite_only
@pytest.mark.parametrize("removed", [("",), ("", "-wal", "-shm", "-lock")],
                         ids=["the file", "the file, its log and its lock"])
@pytest.mark.parametrize("kept_seconds", ["600", "0"], ids=["kept connections", "a connection per request"])
def test_a_database_deleted_under_a_running_server(gunicorn, api_account, tmp_path, kept_seconds, removed):
    """Every write answers 503, so none is acknowledged into a file that
    nobody will open again; /healthz says the database is unavailable; no
    worker makes a new empty database in its place. Once the file is back,
    every worker serves it and writes into it."""
    server = gunicorn(workers=2, env={"CORVEL_DB_CONN_MAX_AGE": kept_seconds})
    enrolled_device(server)
    warm(server)
    path = connection.settings_dict["NAME"]
    connection.close()
    with files_taken_away(path, removed, tmp_path) as take_away:
        take_away()
        for version in range(10):
            assert_unavailable(server.request("POST", "/api/sysinfo", report_body(version=f"lost-{version}")))
        health = server.request("GET", "/healthz")
        assert (health.status, health.json()) == (503, {"status": "database unavailable"})
        assert not os.path.exists(path)
    assert server.request("GET", "/healthz").json() == {"status": "ok"}
    for _ in range(4):
        assert server.request("POST", "/api/sysinfo", report_body(version="back")).json() == {"data": "ok"}
    assert stored_versions(path) == {"back"}
    log = server.log()
    assert "Traceback" not in log and "no such table" not in log
    assert log.count("ERROR server.middleware: Database unavailable, answered 503 to /api/sysinfo: "
                     f"the database file {path} ") == 10


@sqlite_only
def test_a_database_replaced_under_a_running_server(gunicorn, api_account, tmp_path):
    """A copy put in the file's place (restored while the server runs, say):
    each worker's next request opens the new file, and what it writes is in
    that file, not in the one it had open."""
    server = gunicorn(workers=2)
    enrolled_device(server)
    warm(server)
    path = connection.settings_dict["NAME"]
    copy = tmp_path / "copy.sqlite3"
    with contextlib.closing(sqlite3.connect(copy)) as target:
        connection.ensure_connection()
        connection.connection.backup(target)
    connection.close()
    # As a restore does: the old file's log must not be replayed into the new one.
    os.replace(copy, path)
    for suffix in ("-wal", "-shm"):
        with contextlib.suppress(FileNotFoundError):
            os.remove(f"{path}{suffix}")

    for _ in range(4):
        assert server.request("POST", "/api/sysinfo", report_body(version="into-the-copy")).json() == {"data": "ok"}
    assert stored_versions(path) == {"into-the-copy"}
    assert server.request("GET", "/healthz").json() == {"status": "ok"}
    assert "Traceback" not in server.log()


@sqlite_only
def test_a_commit_into_a_file_deleted_meanwhile_is_not_acknowledged(transactional_db, tmp_path):
    """The file deleted between a transaction's writes and its commit: the
    commit is answered as failed (the request's 503), so nothing is
    acknowledged into a file nobody will open again; the next transaction is
    refused before it writes anything."""
    from api.models import CorveDevice

    with files_taken_away(connection.settings_dict["NAME"], [""], tmp_path) as take_away:
        with pytest.raises(OperationalError, match="was deleted under the running server"):
            with transaction.atomic():
                CorveDevice.objects.create(rid="written", uuid="u")
                take_away()
        with pytest.raises(OperationalError, match="was deleted under the running server"):
            with transaction.atomic():
                CorveDevice.objects.create(rid="next", uuid="u")
    connection.close()
    assert not CorveDevice.objects.filter(rid="next").exists()


def damage_table(path, table):
    """Overwrites the first page of `table` in the SQLite file at `path` with
    bytes no page begins with, as a failing disk might; a write to another
    table then makes every connection drop the pages it had read."""
    with contextlib.closing(sqlite3.connect(path, isolation_level=None)) as database:
        assert database.execute("PRAGMA wal_checkpoint(TRUNCATE)").fetchone()[0] == 0
        page_size = database.execute("PRAGMA page_size").fetchone()[0]
        (root,) = database.execute("SELECT rootpage FROM sqlite_master WHERE name = ?", (table,)).fetchone()
    with open(path, "r+b") as file:
        file.seek((root - 1) * page_size)
        file.write(b"\xff" * page_size)
    with contextlib.closing(sqlite3.connect(path, isolation_level=None)) as database:
        database.execute("CREATE TABLE damage_seen (x)")
        database.execute("DROP TABLE damage_seen")


@sqlite_only
@pytest.mark.parametrize("table, method, path, body", [
    ("api_corvedevice", "POST", "/api/heartbeat", HEARTBEAT),
    ("django_session", "GET", "/accounts/password_change/", None),
    ("api_corvedevice", "GET", "/admin/api/corvedevice/", None),
    # The sign-out address opened as a link: its page, which reads the
    # session, is rendered after the view's transaction (server.views).
    ("django_session", "GET", "/accounts/logout/", None),
])
def test_a_page_damaged_under_a_running_server(gunicorn, api_account, tmp_path, table, method, path, body):
    """A request that reads a damaged page answers 503 (the site's page, or
    the API's JSON), as /healthz does, and is logged in one line, without
    a traceback."""
    from api.models import UserProfile

    UserProfile.objects.filter(username=scenarios.api_account(0)).update(is_admin=True)
    copy = tmp_path / "db.sqlite3"
    with contextlib.closing(sqlite3.connect(copy)) as target:
        connection.ensure_connection()
        connection.connection.backup(target)
    server = gunicorn(workers=2, database=copy)
    enrolled_device(server)
    session = web.web_sign_in(server, scenarios.api_account(0), scenarios.API_PASSWORD).cookies["sessionid"]
    damage_table(copy, table)

    for _ in range(4):
        reply = server.request(method, path, body, headers={"Cookie": f"sessionid={session}"})
        assert (reply.status, reply.headers["Retry-After"]) == (503, "5"), reply
        if path.startswith("/api/") and body is not None:
            assert reply.json() == API_UNAVAILABLE
        else:
            assert reply.headers["Content-Type"].startswith("text/html")
        assert_no_internals(reply.body)
    log = server.log()
    assert "Traceback" not in log
    assert log.count(f"Database unavailable, answered 503 to {path}: database disk image is malformed") == 4


@sqlite_only
def test_a_sign_in_log_that_cannot_be_written_is_logged_in_one_line(gunicorn, api_account, tmp_path):
    """The sign-in log, written after the request's transaction, on a damaged
    page: the refused sign-in's reply stands, and the loss is one line of
    the log."""
    copy = tmp_path / "db.sqlite3"
    with contextlib.closing(sqlite3.connect(copy)) as target:
        connection.ensure_connection()
        connection.connection.backup(target)
    server = gunicorn(workers=1, database=copy)
    damage_table(copy, "api_signinevent")
    for _ in range(2):
        refused = server.request("POST", "/api/login", sign_in_body(password="wrong"))
        assert refused.status == 200 and "access_token" not in refused.json(), refused
    log = server.log()
    assert log.count("ERROR server.middleware: Could not write the sign-in log of /api/login: "
                     "database disk image is malformed") == 2
    assert "Traceback" not in log


def stop_postgresql():
    """Fast shutdown of the throwaway cluster, waited for. Its postmaster is
    signalled itself: pg_ctlcluster would go by the extra pid file in
    /var/run/postgresql, whose name every throwaway "regress" cluster of
    the machine shares."""
    conf = Path(os.environ["PG_CLUSTER_CONF_ROOT"], os.environ["PGVERSION"], "regress", "postgresql.conf")
    data_directory = re.search(r"^data_directory\s*=\s*'([^']+)'", conf.read_text(), re.MULTILINE)[1]
    connections.close_all()
    postmaster = int(open(f"{data_directory}/postmaster.pid").readline())
    os.kill(postmaster, signal.SIGINT)
    while os.path.exists(f"/proc/{postmaster}"):
        time.sleep(0.05)


@pytest.mark.skipif(connection.vendor != "postgresql", reason="PostgreSQL only")
def test_a_stopped_postgresql_answers_503_until_it_is_back(gunicorn, api_account):
    if "PG_CLUSTER_CONF_ROOT" not in os.environ:
        pytest.skip("the database server is not the throwaway one of ./corvel with-postgres")
    if int(os.environ.get("PYTEST_XDIST_WORKER_COUNT", "1")) > 1:
        pytest.skip("stopping the server would break the other test processes' connections")
    server = gunicorn(workers=2)
    enrolled_device(server)
    stop_postgresql()
    try:
        for _ in range(4):  # both workers, their kept connections gone
            assert_unavailable(server.request("POST", "/api/heartbeat", HEARTBEAT))
        page = server.request("GET", "/")
        assert page.status == 503 and page.headers["Content-Type"].startswith("text/html")
        assert page.headers["Retry-After"] == "5"
        health = server.request("GET", "/healthz")
        assert (health.status, health.json()) == (503, {"status": "database unavailable"})
    finally:
        subprocess.run(["pg_ctlcluster", os.environ["PGVERSION"], "regress", "start"], check=True, timeout=60)
    for _ in range(4):
        assert server.request("POST", "/api/heartbeat", HEARTBEAT).json() == {"data": "在线"}
    assert server.request("GET", "/healthz").json() == {"status": "ok"}
    assert "Traceback" not in server.log()


@sqlite_only
@pytest.mark.parametrize("path, body", [("/api/heartbeat", HEARTBEAT), ("/api/login", sign_in_body())])
def test_a_stalled_writer_holds_up_writes_for_a_bounded_time(gunicorn, api_account, path, body):
    """The writers' lock held as by a frozen worker (a transaction of this
    process that took it and writes nothing): a write answers 503 within
    the bound (2 s here, and a generous margin) and writes nothing, its
    worker lives on, reads are served, and /healthz says that writes cannot
    be made; once the lock is free writes succeed again."""
    from api.models import CorveDevice, CorvelToken

    server = gunicorn(workers=2, env={"CORVEL_WRITE_LOCK_TIMEOUT": "2"})
    enrolled_device(server)
    workers = sorted(server.wait_for_workers())
    stored = (list(CorveDevice.objects.values()), CorvelToken.objects.count())
    with transaction.atomic():
        connection.hold_write_lock()
        for _ in range(2):
            assert_unavailable(server.request("POST", path, body, timeout=12))
        health = server.request("GET", "/healthz", timeout=5)
        assert (health.status, health.json()["status"]) == (503, "database not writable")
        assert re.fullmatch(rf"the writers' lock has been held for \d+ s by process {os.getpid()} "
                            rf"\(a write waits 2 s for it\)", health.json()["reason"]), health
        assert server.request("GET", "/api/user_action?action=login", timeout=5).status == 200
        assert (list(CorveDevice.objects.values()), CorvelToken.objects.count()) == stored
    assert server.request("GET", "/healthz", timeout=5).json() == {"status": "ok"}
    assert sorted(server.worker_pids()) == workers
    reply = server.request("POST", path, body, timeout=5)
    assert reply.status == 200 and "error" not in json.loads(reply.body), reply
    assert "WriteLockTimeout" not in server.log() and "Traceback" not in server.log()


def flock_holder(path):
    """The process holding an flock on the file at `path`, from /proc/locks,
    or None."""
    inode = os.stat(path).st_ino
    for line in Path("/proc/locks").read_text().splitlines():
        fields = line.split()
        # "1: FLOCK  ADVISORY  WRITE 1234 fe:00:5310606 0 EOF"; waiters have "->".
        if fields[1] == "FLOCK" and fields[3] == "WRITE" and int(fields[5].rsplit(":", 1)[1]) == inode:
            return int(fields[4])
    return None


def freeze_the_writer(server, lock_path, uploading):
    """SIGSTOPs the worker of `server` that holds the writers' lock while
    `uploading` (a thread sending large uploads) runs; its pid."""
    workers = server.wait_for_workers()
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline and uploading.is_alive():
        holder = flock_holder(lock_path)
        if holder in workers:
            os.kill(holder, signal.SIGSTOP)
            if flock_holder(lock_path) == holder:
                return holder
            os.kill(holder, signal.SIGCONT)  # it had let go just before
        time.sleep(0.001)
    raise AssertionError("no worker was caught holding the writers' lock")


@sqlite_only
def test_a_frozen_writer_is_reported_by_healthz(gunicorn, api_account):
    """A worker frozen (SIGSTOP) in the middle of a large upload, holding the
    writers' lock: /healthz answers 503 once the lock has been held longer
    than a write waits for it, for as long as writes fail, and ok again
    once the worker goes on."""
    server = gunicorn(workers=2, env={"CORVEL_WRITE_LOCK_TIMEOUT": "1"})
    token = server.request("POST", "/api/login", sign_in_body()).json()["access_token"]
    stop = threading.Event()
    answers = []

    def upload():
        for round_ in range(100):
            if stop.is_set():
                return
            body, _ = scenarios.address_book(f"r{round_}", 3000)
            answers.append(server.request("POST", "/api/ab", body, {"Authorization": "Bearer " + token},
                                          timeout=60).status)

    uploading = threading.Thread(target=upload, daemon=True)
    uploading.start()
    frozen = freeze_the_writer(server, f"{connection.settings_dict['NAME']}-lock", uploading)
    stop.set()
    try:
        deadline = time.monotonic() + 10
        health = server.request("GET", "/healthz", timeout=5)
        while health.status == 200 and time.monotonic() < deadline:
            health = server.request("GET", "/healthz", timeout=5)
        assert (health.status, health.json()["status"]) == (503, "database not writable"), health
        assert re.fullmatch(rf"the writers' lock has been held for \d+ s by process {frozen} "
                            rf"\(a write waits 1 s for it\)", health.json()["reason"]), health
        assert_unavailable(server.request("POST", "/api/heartbeat", HEARTBEAT, timeout=10))
        assert server.request("GET", "/healthz", timeout=5).status == 503
    finally:
        os.kill(frozen, signal.SIGCONT)
    uploading.join(60)
    assert set(answers) == {200}
    assert server.request("GET", "/healthz", timeout=5).json() == {"status": "ok"}
    assert "Traceback" not in server.log()


@pytest.mark.skipif(connection.vendor != "postgresql", reason="PostgreSQL only")
def test_healthz_reports_a_write_held_up_by_a_stalled_transaction(gunicorn, api_account):
    """A transaction left open holding a device's row lock, as by a frozen
    worker: the device's heartbeat waits for it, and /healthz answers 503
    once that wait is longer than CORVEL_WRITE_LOCK_TIMEOUT; once the
    transaction ends the heartbeat is answered and /healthz is ok."""
    from api.models import CorveDevice

    server = gunicorn(workers=2, env={"CORVEL_WRITE_LOCK_TIMEOUT": "1"})
    enrolled_device(server)
    beats = []
    with transaction.atomic():
        CorveDevice.objects.select_for_update().filter(rid="dev-1").exists()
        holder = connection.connection.get_backend_pid()
        beating = threading.Thread(target=lambda: beats.append(server.request("POST", "/api/heartbeat", HEARTBEAT)))
        beating.start()
        deadline = time.monotonic() + 10
        health = server.request("GET", "/healthz", timeout=5)
        while health.status == 200 and time.monotonic() < deadline:
            health = server.request("GET", "/healthz", timeout=5)
        assert (health.status, health.json()["status"]) == (503, "database not writable"), health
        assert re.fullmatch(rf"a statement of server process \d+, running for \d+ s, waits for a lock that "
                            rf"server process {holder} holds", health.json()["reason"]), health
    beating.join(30)
    assert beats[0].json() == {"data": "在线"}
    assert server.request("GET", "/healthz").json() == {"status": "ok"}


def write_once(timeout):
    """One write in a transaction of this thread's connection, which waits
    for the writers' lock at most `timeout` seconds: whether it was written."""
    from server.sqlite_backend.base import WriteLockTimeout

    database = connections["default"]
    database.ensure_connection()
    database.write_lock_timeout = timeout
    try:
        with transaction.atomic(), database.cursor() as cursor:
            cursor.execute("DELETE FROM django_session WHERE 0")
        return True
    except WriteLockTimeout:
        return False


@sqlite_only
@pytest.mark.parametrize("in_thread", [False, True], ids=["main thread", "another thread"])
def test_a_write_waits_for_a_held_lock_no_longer_than_its_timeout(transactional_db, in_thread):
    """Both ways of waiting: in the main thread (a worker) and in another
    (the development server's), which cannot take a signal."""
    def write():
        if not in_thread:
            return write_once(0.3)
        with concurrent.futures.ThreadPoolExecutor(1) as pool:
            return pool.submit(lambda: [write_once(0.3), connections.close_all()][0]).result()

    alarm_handler = signal.getsignal(signal.SIGALRM)
    with open(f"{connection.settings_dict['NAME']}-lock", "ab") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        assert write() is False
    assert write() is True
    assert signal.getsignal(signal.SIGALRM) == alarm_handler
