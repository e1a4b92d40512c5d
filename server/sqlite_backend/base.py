"""Django's SQLite backend with the settings that several gunicorn workers
writing one database file need.

- Write-ahead logging (`journal_mode=WAL`): readers do not block the writer
  and the writer does not block readers. `synchronous=FULL`: every commit
  reaches the disk before it returns, so a reply that says "stored" survives
  a power cut (NORMAL would make commits cheaper and could lose the last
  ones; `OPTIONS["synchronous"]` chooses).
- A transaction takes the write lock at its first write, not when it opens:
  under ATOMIC_REQUESTS every request is a transaction, and one that took
  the lock at `BEGIN` would hold it while it reads its body, hashes a
  password or renders a page. Until its first write a transaction's reads
  run in autocommit, each on the latest committed data (as PostgreSQL's
  READ COMMITTED reads); the first write opens `BEGIN IMMEDIATE`, so the
  rest of the transaction runs under the lock and commits or rolls back
  whole. Django's own deferred `BEGIN` would instead keep the snapshot of
  its first read and fail at once with "database is locked" when another
  connection had written since.
- Writers queue on an exclusive `flock` of a file beside the database
  (`NAME` + "-lock"), taken before `BEGIN IMMEDIATE` and given back at
  commit or rollback: the kernel wakes a waiter the moment the lock is
  free, where SQLite's busy handler sleeps in steps of up to 100 ms. The
  kernel also releases it when a process dies. The wait is bounded
  (`OPTIONS["write_lock_timeout"]`, 5 s by default): a writer that stalls
  while holding the lock (a frozen process, a stalled disk) makes the
  others' writes fail with `WriteLockTimeout`, which the request answers
  with 503, instead of holding up every worker. flock has no timeout of its
  own: in the main thread (gunicorn's sync workers) a one-shot SIGALRM
  interrupts the wait, so waiters are still woken by the kernel; elsewhere
  (the development server's threads) the lock is polled with short sleeps.
  An uncontended take is still a single call. Connections that do not
  take it (the `sqlite3` shell, say) still meet SQLite's own lock and its
  busy timeout (`OPTIONS["timeout"]`, 30 s by default).
- `take_write_lock_at_next_begin()` (called by the request's retry,
  server.middleware) makes the next transaction take the lock at `BEGIN`
  instead: such a transaction cannot meet a newer write than its reads, so
  it cannot fail to lock.
- `hold_transaction_lock(key)`, which the PostgreSQL wrapper
  (server.postgresql_backend) has as well, takes the writers' lock at once
  for the rest of the transaction, whatever the key: SQLite has one lock
  for all writers.
- `commit_without_waiting_for_disk()`, which the PostgreSQL wrapper has as
  well, lets the current transaction commit under `synchronous=NORMAL`: in
  WAL mode its commit is not flushed to the disk (a power cut may lose it,
  the file stays sound). SQLite takes the change only before the
  transaction's first write and reads it at commit; the configured level
  is back once the transaction ends, committed or not.
- The database file is its owner's only (0600), and so are the log files,
  which take its mode, and the writers' lock file: anyone who can open it
  can hold it.
- A connection never makes the database file: a missing file is
  `DatabaseMissing` (503), not a new empty database that the next
  registration would make its administrator's. Only migrate makes one
  (`allow_new_database()`, from api's migrate command), and the start-up
  check decides before that whether a new one is meant (server/startup.py).
- A connection remembers which file it opened (device and inode) and checks
  that the path still names it before it takes the writers' lock, after a
  write transaction commits (a refused commit answers 503, so nothing is
  acknowledged), and when a kept connection starts a request
  (`database_file_changed()`): a file deleted or replaced under a running
  server would otherwise take acknowledged writes into a file nobody will
  open again. Each check is one stat() of the path, made while the lock is
  free: inside it, that stat cost 10% of the heartbeats a second.
- The holder of the writers' lock writes its process id and the time it
  took the lock (CLOCK_MONOTONIC, which every process of the machine
  shares) into the lock file's first page, mapped by every connection, so
  that /healthz can tell a lock held longer than a write waits for it
  (`stalled_write_lock()`).
- Stored date-times are read back with `datetime.fromisoformat` when they
  have the form Django writes; Django's own converter parses each one with
  a regular expression, which made reading the dates of a thousand devices
  cost several milliseconds.
"""
import contextlib
import datetime
import fcntl
import functools
import mmap
import os
import re
import signal
import threading
import time
import urllib.parse

from django.core.exceptions import ImproperlyConfigured
from django.db import OperationalError
from django.db.backends.sqlite3 import base, creation
from django.utils.dateparse import parse_datetime

DEFAULT_TIMEOUT_SECONDS = 30
DEFAULT_SYNCHRONOUS = "FULL"
DEFAULT_WRITE_LOCK_TIMEOUT_SECONDS = 5
# Sleeps between tries of a held writers' lock: short at first (a commit
# holds it for a few milliseconds), never long enough to leave it idle for
# more than a few.
FIRST_LOCK_POLL_SECONDS = 0.0005
LAST_LOCK_POLL_SECONDS = 0.004
SYNCHRONOUS_LEVELS = ("OFF", "NORMAL", "FULL", "EXTRA")
# Statements that read only; any other one takes the write lock first.
READING_STATEMENT = re.compile(r"\s*(SELECT|PRAGMA|EXPLAIN)\b", re.IGNORECASE)

# A date-time as Django stores it in SQLite (str() of a naive datetime):
# "YYYY-MM-DD HH:MM:SS", with a fraction of up to six digits when the
# microseconds are not zero.
STORED_DATETIME = re.compile(rb"[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}(\.[0-9]{1,6})?")


def convert_datetime(value):
    """A stored date-time, as the sqlite3 module hands it over (bytes), read
    back as Django's converter reads it: the form Django writes goes to
    `datetime.fromisoformat`, which gives the same date-time, and anything
    else to Django's parser."""
    if STORED_DATETIME.fullmatch(value):
        return datetime.datetime.fromisoformat(value.decode())
    return parse_datetime(value.decode())


# Registered after Django's backend module has registered its own, for the
# column types it registers them for.
base.Database.register_converter("datetime", convert_datetime)
base.Database.register_converter("timestamp", convert_datetime)


def remove_wal_files(database_name):
    """Removes the write-ahead log, its index and the writers' lock file next
    to a database file that is being deleted: a log left over from an old
    file would be replayed into a new file of the same name."""
    for suffix in ("-wal", "-shm", "-lock"):
        try:
            os.remove(f"{database_name}{suffix}")
        except FileNotFoundError:
            pass


def make_private(database_name, create):
    """Makes the database file readable by its owner only (0600), whatever
    the umask: created so when missing and `create` is true, tightened when
    wider. SQLite gives the write-ahead log and its index the database
    file's mode."""
    if create:
        try:
            os.close(os.open(database_name, os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o600))
            return
        except FileExistsError:
            pass
        except OSError:
            return  # no file can be made there: SQLite reports why, as a database error
    try:
        if os.stat(database_name).st_mode & 0o077 == 0:
            return  # the common case: one stat per connection
        for name in (database_name, f"{database_name}-wal", f"{database_name}-shm"):
            if os.path.exists(name):
                os.chmod(name, 0o600)
    except OSError:
        pass  # gone, or not this user's to change


class DatabaseUnavailable(OperationalError):
    """The database cannot serve for now, whatever the request (answered
    503 by server.middleware); the message is one line for the log."""


class WriteLockTimeout(DatabaseUnavailable):
    """The writers' lock stayed held by another connection for longer than
    the connection's write_lock_timeout; nothing was written."""


class DatabaseMissing(DatabaseUnavailable):
    """There is no database file at the configured path; none was made."""


class DatabaseFileChanged(DatabaseUnavailable):
    """The path no longer names the file this connection has open (it was
    deleted, or another file put in its place); nothing was written."""


# The writers' lock file holds its holder's record: "pid taken-at", padded
# to a fixed width so that a shorter record leaves nothing of a longer one.
LOCK_RECORD_BYTES = 40
# How long /healthz looks again at a lock whose record is older than a write
# waits: a new holder writes its record right after it takes the lock.
LOCK_RECORD_RECHECK_SECONDS = 0.05


class LockWaitExpired(Exception):
    """Raised by the SIGALRM that ends a wait for the writers' lock."""


def expire_lock_wait(signum, frame):
    raise LockWaitExpired


def lock_record_map(fd):
    """The lock file's first page, mapped shared: where the lock's holder
    records itself. None where the file cannot be grown to hold it (a full
    disk): the lock works all the same, without a record."""
    try:
        if os.fstat(fd).st_size < mmap.PAGESIZE:
            os.ftruncate(fd, mmap.PAGESIZE)
        return mmap.mmap(fd, mmap.PAGESIZE)
    except OSError:
        return None


def file_identity(status):
    return status.st_dev, status.st_ino


def existing_file_uri(path):
    """`path` as an SQLite URI that opens an existing file and never makes one."""
    return f"file:{urllib.parse.quote(path)}?mode=rw"


class DatabaseCreation(creation.DatabaseCreation):
    """Test databases as Django makes them, with their WAL files handled."""

    def _create_test_db(self, verbosity, autoclobber, keepdb=False):
        name = super()._create_test_db(verbosity, autoclobber, keepdb)
        if not keepdb and not self.is_in_memory_db(name):
            remove_wal_files(name)
        return name

    def _clone_test_db(self, suffix, verbosity, keepdb=False):
        # Django copies the database file alone: move the log into it first.
        with self.connection.cursor() as cursor:
            cursor.execute("PRAGMA wal_checkpoint(TRUNCATE)")
        target = self.get_test_db_clone_settings(suffix)["NAME"]
        if not keepdb:
            remove_wal_files(target)
        super()._clone_test_db(suffix, verbosity, keepdb)

    def _destroy_test_db(self, test_database_name, verbosity):
        super()._destroy_test_db(test_database_name, verbosity)
        if test_database_name and not self.is_in_memory_db(test_database_name):
            remove_wal_files(test_database_name)


class WriteLockingCursor(base.SQLiteCursorWrapper):
    """Django's cursor, which has its connection take the write lock before
    a statement that may write."""

    def __init__(self, connection, database):
        super().__init__(connection)
        self.database = database

    def execute(self, query, params=None):
        with self.database.write_lock_for(query):
            return super().execute(query, params)

    def executemany(self, query, param_list):
        with self.database.write_lock_for(query):
            return super().executemany(query, param_list)


class DatabaseWrapper(base.DatabaseWrapper):
    creation_class = DatabaseCreation

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.lock_at_next_begin = False
        self.begin_pending = False
        self.lock_file = None
        self.lock_record_map = None
        self.holds_write_lock = False
        self.commit_skips_disk = False
        self.may_create_database = False
        self.database_file = None  # (device, inode) of the file opened
        self.write_lock_timeout = float(self.settings_dict["OPTIONS"].get(
            "write_lock_timeout", DEFAULT_WRITE_LOCK_TIMEOUT_SECONDS))

    def get_connection_params(self):
        params = super().get_connection_params()
        # The sqlite3 module's `timeout` is SQLite's busy timeout.
        params.setdefault("timeout", DEFAULT_TIMEOUT_SECONDS)
        params.pop("synchronous", None)
        params.pop("write_lock_timeout", None)
        return params

    def allow_new_database(self, allowed=True):
        """Lets the next connection make the database file when there is
        none: what migrate does (api/management/commands/migrate.py)."""
        self.may_create_database = allowed

    def database_path(self):
        """The database file's path, or None for a database in memory or
        one named by an SQLite URI."""
        name = str(self.settings_dict["NAME"])
        return None if self.is_in_memory_db() or name.startswith("file:") else name

    def get_new_connection(self, conn_params):
        path = self.database_path()
        if path is None:
            conn = super().get_new_connection(conn_params)
        else:
            conn = self.open_database_file(path, conn_params)
            # The journal mode is kept in the database file: set it only
            # when a database made elsewhere is not in WAL mode yet.
            if conn.execute("PRAGMA journal_mode").fetchone()[0].lower() != "wal":
                conn.execute("PRAGMA journal_mode = WAL")
            lock = os.open(f"{path}-lock", os.O_RDWR | os.O_CREAT, 0o600)
            self.lock_file = os.fdopen(lock, "r+b", buffering=0)
            self.lock_record_map = lock_record_map(lock)
        conn.execute(f"PRAGMA synchronous = {self.synchronous_level()}")
        self.begin_pending = False
        self.holds_write_lock = False
        self.commit_skips_disk = False
        return conn

    def open_database_file(self, path, conn_params):
        """A connection to the file at `path`, which must exist unless a new
        database may be made, and whose identity is remembered."""
        create = self.may_create_database
        make_private(path, create)
        try:
            before = os.stat(path)
        except FileNotFoundError:
            if not create:
                raise DatabaseMissing(f"the database file {path} is missing") from None
            before = None
        except OSError:
            before = None  # not this user's to look at: SQLite says why, as a database error
        if not create:
            # mode=rw: a file deleted since the stat is not made anew either.
            conn_params = {**conn_params, "database": existing_file_uri(path)}
        conn = super().get_new_connection(conn_params)
        try:
            try:
                after = os.stat(path)
            except OSError:
                raise DatabaseFileChanged(f"the database file {path} was deleted while it was opened") from None
            # The same file before and after the open: the one SQLite opened.
            if before is not None and file_identity(before) != file_identity(after):
                raise DatabaseFileChanged(f"the database file {path} was replaced while it was opened")
        except BaseException:
            conn.close()
            raise
        self.database_file = file_identity(after)
        return conn

    def database_file_changed(self):
        """Why the path no longer names the file this connection has open
        (deleted, or another file in its place), or None while it does."""
        if self.database_file is None or self.connection is None:
            return None
        path = self.database_path()
        try:
            now = file_identity(os.stat(path))
        except FileNotFoundError:
            return f"the database file {path} was deleted under the running server"
        except OSError:
            return None  # its directory closed to this user: SQLite's own errors say so
        if now != self.database_file:
            return f"the database file {path} was replaced under the running server"
        return None

    def check_database_file(self):
        """Raises DatabaseFileChanged when the path no longer names the
        file this connection has open: nothing may be written into it."""
        changed = self.database_file_changed()
        if changed:
            raise DatabaseFileChanged(changed)

    def synchronous_level(self):
        level = str(self.settings_dict["OPTIONS"].get("synchronous", DEFAULT_SYNCHRONOUS)).upper()
        if level not in SYNCHRONOUS_LEVELS:
            raise ImproperlyConfigured(f"SQLite synchronous must be one of {', '.join(SYNCHRONOUS_LEVELS)}, "
                                       f"not {level!r}")
        return level

    def _close(self):
        try:
            super()._close()
        finally:
            self.begin_pending = False
            self.holds_write_lock = False
            self.database_file = None
            if self.lock_record_map is not None:
                self.lock_record_map.close()
                self.lock_record_map = None
            if self.lock_file is not None:
                self.lock_file.close()  # gives the flock back
                self.lock_file = None

    def create_cursor(self, name=None):
        return self.connection.cursor(factory=functools.partial(WriteLockingCursor, database=self))

    def _start_transaction_under_autocommit(self):
        # BEGIN waits for the first write (write_lock_for).
        self.begin_pending = True
        if self.lock_at_next_begin:
            self.lock_at_next_begin = False
            self.begin_immediate()

    def take_write_lock_at_next_begin(self):
        """Makes the next transaction take the writers' lock at its BEGIN,
        as a rerun of one that met a newer write than its reads must."""
        self.lock_at_next_begin = True

    def hold_write_lock(self):
        """Takes the write lock now, for the rest of the transaction: what a
        read that must not change before the transaction's writes needs
        (first registrations counting the accounts, say)."""
        self.ensure_connection()
        if self.begin_pending:
            self.begin_immediate()

    def hold_transaction_lock(self, key):
        """The PostgreSQL wrapper's advisory lock `key`: here the writers'
        lock, which every key shares."""
        self.hold_write_lock()

    def commit_without_waiting_for_disk(self):
        """Lets the current transaction's commit return before it reaches
        the disk: for writes that the next request makes again anyway."""
        # SQLite refuses the change once the transaction has begun (its first
        # write begins it): that one commits as configured.
        if not self.begin_pending or self.commit_skips_disk or self.synchronous_level() in ("NORMAL", "OFF"):
            return
        self.connection.execute("PRAGMA synchronous = NORMAL")
        self.commit_skips_disk = True

    def begin_immediate(self):
        self.begin_pending = False
        self.take_write_lock()
        try:
            self.connection.execute("BEGIN IMMEDIATE")
        except BaseException:
            self.release_write_lock()
            raise

    def take_write_lock(self):
        if self.lock_file is not None and not self.holds_write_lock:
            # Before the lock, which no other writer should wait on a stat()
            # for: nothing is written into a file deleted or replaced since
            # the connection opened it (_commit checks again after).
            self.check_database_file()
            try:
                fcntl.flock(self.lock_file, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                self.wait_for_write_lock()
            self.holds_write_lock = True
            self.record_lock_holder()

    def record_lock_holder(self):
        """Writes this process and the time into the lock file's mapped
        page, for stalled_write_lock(). Taken with the writers' lock held, so
        it must cost no system call: a write() of the file would stamp its
        modification time through the file system's journal at every write
        transaction (12% of SQLite's heartbeats a second, over HTTP)."""
        if self.lock_record_map is not None:
            record = f"{os.getpid()} {time.monotonic():.3f}".encode().ljust(LOCK_RECORD_BYTES - 1) + b"\n"
            self.lock_record_map[:LOCK_RECORD_BYTES] = record

    def lock_record(self):
        """The lock file's record of its last holder, (pid, taken at), or
        None when it holds none."""
        if self.lock_record_map is None:
            return None
        try:
            pid, taken = self.lock_record_map[:LOCK_RECORD_BYTES].split()
            return int(pid), float(taken)
        except ValueError:
            return None

    def lock_is_free(self):
        try:
            fcntl.flock(self.lock_file, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            return False
        fcntl.flock(self.lock_file, fcntl.LOCK_UN)
        return True

    def stalled_write_lock(self):
        """Why writes cannot get the writers' lock now: another connection
        has held it for longer than a write waits for it, so every write
        fails until it is given back. None while it is free, held for less,
        or held by a process that writes no record in the lock file."""
        self.ensure_connection()
        if self.lock_file is None or self.holds_write_lock:
            return None
        seen = None
        while True:
            if self.lock_is_free():
                return None
            record = self.lock_record()
            if record is None:
                return None
            held = time.monotonic() - record[1]
            if held <= self.write_lock_timeout or (seen is not None and record != seen):
                return None
            if seen is not None:
                return (f"the writers' lock has been held for {held:.0f} s by process {record[0]} "
                        f"(a write waits {self.write_lock_timeout:g} s for it)")
            # The record may be the last holder's, the new one's not yet written.
            seen = record
            time.sleep(LOCK_RECORD_RECHECK_SECONDS)

    def wait_for_write_lock(self):
        """Takes the writers' lock that another connection holds, or raises
        WriteLockTimeout when it is not free within write_lock_timeout."""
        if threading.current_thread() is threading.main_thread():
            self.wait_for_write_lock_until_alarm()
        else:
            self.poll_for_write_lock()

    def write_lock_timed_out(self):
        return WriteLockTimeout(f"the writers' lock was held for more than {self.write_lock_timeout:g} s")

    def wait_for_write_lock_until_alarm(self):
        previous = signal.signal(signal.SIGALRM, expire_lock_wait)
        try:
            signal.setitimer(signal.ITIMER_REAL, self.write_lock_timeout)
            try:
                fcntl.flock(self.lock_file, fcntl.LOCK_EX)
            finally:
                signal.setitimer(signal.ITIMER_REAL, 0)
        except LockWaitExpired:
            # The alarm may have come just after the lock was taken: taking
            # it again without waiting succeeds then (or if it is free now).
            try:
                fcntl.flock(self.lock_file, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                raise self.write_lock_timed_out() from None
        finally:
            signal.signal(signal.SIGALRM, signal.SIG_DFL if previous is None else previous)

    def poll_for_write_lock(self):
        deadline = time.monotonic() + self.write_lock_timeout
        pause = FIRST_LOCK_POLL_SECONDS
        while True:
            time.sleep(pause)
            try:
                fcntl.flock(self.lock_file, fcntl.LOCK_EX | fcntl.LOCK_NB)
                return
            except BlockingIOError:
                pass
            if time.monotonic() >= deadline:
                raise self.write_lock_timed_out()
            pause = min(pause * 2, LAST_LOCK_POLL_SECONDS)

    def release_write_lock(self):
        if self.holds_write_lock:
            self.holds_write_lock = False
            fcntl.flock(self.lock_file, fcntl.LOCK_UN)

    def write_lock_for(self, query):
        """Called before each statement: begins a pending transaction
        before its first write, and holds the writers' lock around a write
        outside any transaction."""
        if self.holds_write_lock or READING_STATEMENT.match(query):
            return contextlib.nullcontext()
        if self.begin_pending:
            self.begin_immediate()
            return contextlib.nullcontext()
        if self.connection.in_transaction:
            # A transaction that the sqlite3 module opened itself (autocommit
            # turned off outside `atomic`): it began with BEGIN IMMEDIATE.
            return contextlib.nullcontext()
        return self.write_lock_for_statement()

    @contextlib.contextmanager
    def write_lock_for_statement(self):
        self.take_write_lock()
        try:
            yield
        finally:
            if not self.connection.in_transaction:
                self.release_write_lock()

    def _commit(self):
        wrote = self.connection is not None and self.connection.in_transaction
        try:
            super()._commit()
        finally:
            self.end_of_transaction()
        # A write acknowledged into a deleted or replaced file would be lost:
        # the request answers 503 instead. Checked once the writers' lock is
        # given back, as the check costs a stat() that no other writer should
        # wait for; the write is no less unacknowledged.
        if wrote:
            self.check_database_file()

    def _rollback(self):
        try:
            return super()._rollback()
        finally:
            self.end_of_transaction()

    def end_of_transaction(self):
        self.begin_pending = False
        if self.connection is None or not self.connection.in_transaction:
            self.release_write_lock()
            if self.commit_skips_disk and self.connection is not None:
                self.commit_skips_disk = False
                self.connection.execute(f"PRAGMA synchronous = {self.synchronous_level()}")

    def _set_autocommit(self, autocommit):
        super()._set_autocommit(autocommit)
        # Outside `atomic`, with autocommit turned off, the sqlite3 module
        # opens the transaction itself before the first write; make that one
        # immediate as well (write_lock_for takes the writers' lock first).
        if not autocommit:
            with self.wrap_database_errors:
                self.connection.isolation_level = "IMMEDIATE"
