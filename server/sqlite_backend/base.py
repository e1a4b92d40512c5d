"""Django's SQLite backend with the settings that several gunicorn workers
writing one database file need.

- Write-ahead logging (`journal_mode=WAL`): readers do not block the writer
  and the writer does not block readers.
- A busy timeout: a connection that finds the write lock taken waits for it
  (up to `OPTIONS["timeout"]` seconds, 30 by default) instead of failing at once.
- Transactions begin with `BEGIN IMMEDIATE`. Django opens its transactions
  (`atomic`, and so every request under ATOMIC_REQUESTS) with a plain
  deferred `BEGIN`: the transaction reads under a shared lock and asks for
  the write lock only at its first write. If another connection has written
  in between, SQLite cannot wait for the lock without breaking the snapshot
  the transaction has read, so it fails at once with "database is locked",
  whatever the busy timeout. Taking the write lock at `BEGIN` makes the
  transaction wait for its turn (through the busy timeout) before it reads.
- The database file is its owner's only (0600), and so are the log files,
  which take its mode.
- Stored date-times are read back with `datetime.fromisoformat` when they
  have the form Django writes; Django's own converter parses each one with
  a regular expression, which made reading the dates of a thousand devices
  cost several milliseconds.
"""
import datetime
import os
import re

from django.db.backends.sqlite3 import base, creation
from django.utils.dateparse import parse_datetime

DEFAULT_TIMEOUT_SECONDS = 30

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
    """Removes the write-ahead log and its index next to a database file
    that is being deleted: a log left over from an old file would be
    replayed into a new file of the same name."""
    for suffix in ("-wal", "-shm"):
        try:
            os.remove(f"{database_name}{suffix}")
        except FileNotFoundError:
            pass


def make_private(database_name):
    """Makes the database file readable by its owner only (0600), whatever
    the umask: created so when missing, tightened when wider. SQLite gives
    the write-ahead log and its index the database file's mode."""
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


class DatabaseWrapper(base.DatabaseWrapper):
    creation_class = DatabaseCreation

    def get_connection_params(self):
        params = super().get_connection_params()
        # The sqlite3 module's `timeout` is SQLite's busy timeout.
        params.setdefault("timeout", DEFAULT_TIMEOUT_SECONDS)
        return params

    def get_new_connection(self, conn_params):
        if not self.is_in_memory_db():
            make_private(conn_params["database"])
        conn = super().get_new_connection(conn_params)
        # The journal mode is kept in the database file; asking again on
        # every connection is cheap and converts a database made elsewhere.
        if not self.is_in_memory_db():
            conn.execute("PRAGMA journal_mode = WAL")
        return conn

    def _start_transaction_under_autocommit(self):
        self.cursor().execute("BEGIN IMMEDIATE")

    def _set_autocommit(self, autocommit):
        super()._set_autocommit(autocommit)
        # Outside `atomic`, with autocommit turned off, the sqlite3 module
        # opens the transaction itself before the first write; make that one
        # immediate as well.
        if not autocommit:
            with self.wrap_database_errors:
                self.connection.isolation_level = "IMMEDIATE"
