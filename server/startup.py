"""Checks made before the server starts, and the one-line explanations of the
failures a start meets.

`check_before_start()` runs before `manage.py migrate` (so before every
`./corvel run` and the service's ExecStartPre) and, in a process that
gunicorn's master starts, before any worker starts. It refuses to start, with one line that names the
cause and what to do (`StartRefused`), when

- the SQLite data directory cannot be written, or its disk is full: SQLite
  itself would only say "unable to open database file" or "disk I/O error";
- the SQLite file fails `PRAGMA quick_check` (a damaged file must not be
  served, and every write would make it worse);
- the data directory shows an installation that ran before (its secret key
  file, its collected static files) but the database is missing or has no
  tables: migrate would silently make a new empty one, and the next person
  to register would become its administrator. CORVEL_NEW_DATABASE=1 says
  that a new database is meant;
- a restore stopped half-way (its marker is still in the data directory,
  api/backups/): the database and the secret key may not belong
  together.

A truly first start (no key file, nothing collected) passes with no flag.
"""
import errno
import os
import shutil
import sqlite3
import sys
import time
from pathlib import Path

from django.conf import settings
from django.core.exceptions import ImproperlyConfigured

# Less than this free on the data directory's disk and SQLite cannot be
# trusted to finish a migration or a checkpoint.
MINIMUM_FREE_BYTES = 1 << 20
RESTORE = "restore {} from your backup (manage.py restore, docs/backups.md)"
INSPECT = "or inspect it with `/usr/bin/python3 manage.py check_database`"
NEW_DATABASE = "set CORVEL_NEW_DATABASE=1 (./corvel run --new-database)"


class StartRefused(Exception):
    """The server must not start; the message is one line for the operator."""


class DatabaseUnfit(Exception):
    """`manage.py check_database` found the database damaged, empty or
    behind its migrations; the message is a one-line summary."""


def new_database_allowed():
    return settings.CORVEL_NEW_DATABASE


def database():
    return settings.DATABASES["default"]


def on_sqlite():
    return database()["ENGINE"] == "server.sqlite_backend"


def installation_signs():
    """What in the data directory shows that a server ran here before."""
    signs = []
    if settings.SECRET_KEY_FILE_EXISTED:
        signs.append("its secret key file")
    static = Path(settings.STATIC_ROOT)
    if static.is_dir() and any(static.iterdir()):
        signs.append("its collected static files")
    return signs


def refuse_unless_new(what):
    """Refuses a start on a missing or empty database where an installation
    ran before, unless a new database is asked for."""
    signs = installation_signs()
    if not signs or new_database_allowed():
        return
    raise StartRefused(
        f"{what}, but the data directory {settings.DATA_DIR} holds an earlier installation "
        f"({' and '.join(signs)}): {RESTORE.format('the database')}; to start afresh with an "
        f"empty database (whose first registered account becomes the administrator), {NEW_DATABASE}.")


def check_directory_writable(directory):
    """SQLite writes its -wal and -shm files beside the database, and the
    server its key and static files: a directory it cannot write fails
    later as "unable to open database file"."""
    if not directory.is_dir():
        raise StartRefused(f"The database's directory {directory} does not exist: create it, or set "
                           f"CORVEL_DATA_DIR to the data directory.")
    if not os.access(directory, os.W_OK):
        reason = "is on a read-only file system" if read_only_file_system(directory) else (
            f"is not writable by this server's user (user id {os.geteuid()})")
        raise StartRefused(f"The data directory {directory} {reason}: SQLite must write its files there; "
                           f"make it writable by the server's user (mode 0700).")


def read_only_file_system(directory):
    return bool(os.statvfs(directory).f_flag & os.ST_RDONLY)


def check_free_space(directory):
    free = shutil.disk_usage(directory).free
    if free < MINIMUM_FREE_BYTES:
        raise StartRefused(f"The disk of the data directory {directory} is full ({free} bytes free): "
                           f"free some space, then start again.")


def sqlite_file_problem(path, pragma):
    """None when the SQLite file at `path` passes `pragma` (quick_check or
    integrity_check) and has tables; "no tables" when it passes without;
    else the findings, a list of one-line strings."""
    # mode=rw: never create a missing file here.
    connection = sqlite3.connect(f"file:{path}?mode=rw", uri=True, timeout=30)
    try:
        # A finding may span lines ("*** in database main ***\nPage 6: ...").
        findings = [" ".join(row[0].split()) for row in connection.execute(f"PRAGMA {pragma}")]
        if findings != ["ok"]:
            return findings
        # SQLite's own tables (sqlite_sequence) outlive the dropped ones.
        tables = connection.execute("SELECT count(*) FROM sqlite_master WHERE type = 'table' "
                                    "AND name NOT LIKE 'sqlite!_%' ESCAPE '!'").fetchone()[0]
        return "no tables" if tables == 0 else None
    except sqlite3.DatabaseError as error:
        # "file is not a database", "database disk image is malformed".
        return [str(error)]
    finally:
        connection.close()


def check_sqlite():
    path = Path(database()["NAME"])
    check_directory_writable(path.parent)
    check_free_space(path.parent)
    if not path.exists():
        refuse_unless_new(f"The database {path} is missing")
        return
    problem = sqlite_file_problem(path, "quick_check")
    if problem == "no tables":
        refuse_unless_new(f"The database {path} has no tables")
    elif problem:
        raise StartRefused(f"The database {path} is damaged (quick_check: {problem[0]}): "
                           f"do not serve it; {RESTORE.format('it')}, {INSPECT}.")


def check_postgresql():
    from django.db import OperationalError, connection

    try:
        tables = connection.introspection.table_names()
    except OperationalError as error:
        # PostgreSQL may come up after the app server, which then recovers
        # on its own (docs/scaling.md, "PostgreSQL"); the workers report it meanwhile.
        return f"Start-up check skipped: the database does not answer ({first_line(error)})"
    finally:
        connection.close()
    if not tables:
        refuse_unless_new(f"The database {database()['NAME']} has no tables")
    return None


def check_restore_finished():
    from api import backups

    marker = Path(settings.DATA_DIR) / backups.UNFINISHED_RESTORE
    try:
        archive = marker.read_text().strip() or "the archive"
    except FileNotFoundError:
        return
    raise StartRefused(
        f"A restore of {archive} did not finish: the database and the secret key may not belong together; "
        f"run `/usr/bin/python3 manage.py restore {archive} --replace` again, or, to serve the database as "
        f"it is, remove {marker}.")


def check_before_start():
    """Raises StartRefused when the server must not start; returns a note
    for the log when the check could not be made (else None)."""
    if not settings.CORVEL_CHECK_DATABASE_AT_START:
        return None
    check_restore_finished()
    if on_sqlite():
        check_sqlite()
        return None
    return check_postgresql()


def first_line(error):
    return str(error).strip().splitlines()[0] if str(error).strip() else type(error).__name__


def explain(error):
    """One line for a database error or an OSError that stopped a command:
    its cause as far as it can be found, and what to do."""
    if on_sqlite():
        try:
            directory = Path(database()["NAME"]).parent
            check_directory_writable(directory)
            check_free_space(directory)
        except StartRefused as cause:
            return str(cause)
        except OSError:
            pass
    if isinstance(error, OSError) and error.errno in (errno.ENOSPC, errno.EDQUOT):
        return f"No space left for {error.filename}: free some space, then start again."
    if isinstance(error, OSError):
        return f"Cannot write {error.filename}: {error.strerror}; make it writable by the server's user."
    if on_sqlite() and any(sign in str(error) for sign in ("malformed", "not a database")):
        return (f"The database {database()['NAME']} is damaged ({first_line(error)}): "
                f"{RESTORE.format('it')}, {INSPECT}.")
    if on_sqlite():
        return f"The database {database()['NAME']} failed: {first_line(error)}."
    return (f"The database failed: {first_line(error)}; check DATABASE_URL and that the PostgreSQL "
            f"server runs.")


# Errors that a command meets when the data directory or its disk is at
# fault; others keep their traceback.
ENVIRONMENT_ERRNOS = (errno.EACCES, errno.EPERM, errno.EROFS, errno.ENOSPC, errno.EDQUOT)


def is_environment_error(error):
    """A database that cannot be opened, written or reached (not a refused
    row or a wrong query), or a file the server's user cannot write."""
    from django.db import DatabaseError, InterfaceError, OperationalError

    if isinstance(error, (OperationalError, InterfaceError)) or type(error) is DatabaseError:
        return True
    return isinstance(error, OSError) and error.errno in ENVIRONMENT_ERRNOS


def run_or_exit(program, step):
    """Runs `step()`; settings that do not hold, a refused start and an
    error of the environment (`is_environment_error`) end the process with
    the one line `program: message` and status 1, others keep their
    traceback."""
    try:
        step()
    except (ImproperlyConfigured, StartRefused) as error:
        sys.exit(f"{program}: {error}")
    except Exception as error:
        if not is_environment_error(error):
            raise
        sys.exit(f"{program}: {explain(error)}")


def full_check(write):
    """`manage.py check_database`: SQLite's full integrity_check (or, on
    PostgreSQL, a connection), then the migrations. `write` takes the lines
    of the report; a damaged or unusable database raises DatabaseUnfit."""
    from django.db import DatabaseError, connection
    from django.db.migrations.executor import MigrationExecutor

    name = database()["NAME"]
    if on_sqlite():
        path = Path(name)
        if not path.exists():
            raise DatabaseUnfit(f"The database {path} does not exist.")
        started = time.monotonic()
        problem = sqlite_file_problem(path, "integrity_check")
        seconds = time.monotonic() - started
        if problem == "no tables":
            raise DatabaseUnfit(f"The database {path} has no tables (run migrate for a new one).")
        if problem:
            for line in problem:
                write(f"  {line}")
            raise DatabaseUnfit(f"The database {path} is damaged: integrity_check found {len(problem)} "
                                       f"problem(s), listed above; {RESTORE.format('it')}.")
        write(f"SQLite database {path}: integrity_check ok "
              f"({path.stat().st_size / 1e6:.1f} MB in {seconds:.2f} s).")
    try:
        with connection.cursor() as cursor:
            cursor.execute("SELECT 1")
        if not on_sqlite():
            write(f"PostgreSQL database {name} on {database().get('HOST') or 'the local socket'}: connected "
                  f"(integrity is PostgreSQL's own: checksums and its logs).")
        executor = MigrationExecutor(connection)
        pending = executor.migration_plan(executor.loader.graph.leaf_nodes())
    except DatabaseError as error:
        raise DatabaseUnfit(explain(error)) from None
    if pending:
        raise DatabaseUnfit(f"{len(pending)} migration(s) not applied, the first {pending[0][0]}: "
                                   f"run `/usr/bin/python3 manage.py migrate`.")
    write(f"Migrations: all {len(executor.loader.applied_migrations)} applied.")


def main(program):
    """The checks of a start by `program`, in a process of their own (gunicorn's
    master runs them so, see server/gunicorn_conf.py)."""
    os.environ.setdefault("DJANGO_SETTINGS_MODULE", "server.settings")

    def check():
        settings.INSTALLED_APPS
        note = check_before_start()
        if note:
            print(f"{program}: {note}", file=sys.stderr, flush=True)

    run_or_exit(program, check)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "corvel")
