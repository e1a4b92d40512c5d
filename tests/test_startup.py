"""The server refuses to start on a database that is damaged, emptied or
cannot be written, with one line that names the cause and what to do, from
every start path: manage.py (migrate runs first at every start), gunicorn
with the shipped configuration, and `./corvel run`."""
import os
import sqlite3
import subprocess
import sys
import time
from pathlib import Path

import pytest

from harness import servers, web
from harness.servers import manage

# Every test starts the server's commands in processes of their own.
pytestmark = pytest.mark.server

on_postgres = "DATABASE_URL" in os.environ
sqlite_only = pytest.mark.skipif(on_postgres, reason="SQLite files; run with the SQLite suite")
NOBODY = 65534


START_COMMANDS = {
    # migrate runs first at every start (./corvel run, the service's ExecStartPre).
    "manage.py migrate": lambda: [sys.executable, "manage.py", "migrate", "--noinput"],
    "gunicorn": lambda: [sys.executable, "-m", "gunicorn", "--config", "server/gunicorn_conf.py",
                         "--bind", f"127.0.0.1:{servers.free_port()}"],
    "corvel run": lambda: ["./corvel", "run"],
}


def start(env, command, user=None):
    """A start command of START_COMMANDS in a process of its own, as the
    user id `user` when given; the finished process, its output captured."""
    argv = START_COMMANDS[command]()
    if user is not None:
        argv = ["setpriv", f"--reuid={user}", f"--regid={user}", "--clear-groups", "--", *argv]
    return subprocess.run(argv, cwd=servers.ROOT, env=env, capture_output=True, text=True, timeout=120)


def assert_refused(result, *phrases):
    """Exit status 1 and, on standard error, one line with every phrase and
    no traceback (gunicorn's own "Starting gunicorn" line aside)."""
    lines = [line for line in result.stderr.splitlines() if "[INFO] Starting gunicorn" not in line]
    assert result.returncode == 1, result.stderr
    assert len(lines) == 1, result.stderr
    assert "Traceback" not in result.stderr
    for phrase in phrases:
        assert phrase in lines[0]


def serves(env, *args):
    """`./corvel run ARGS` starts and answers /healthz; stopped after."""
    port = servers.free_port()
    process = subprocess.Popen(["./corvel", "run", *args], cwd=servers.ROOT,
                               env={**env, "CORVEL_BIND": f"127.0.0.1:{port}"}, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline and process.poll() is None:
            try:
                return web.request(("127.0.0.1", port), "GET", "/healthz", timeout=5).status == 200
            except OSError:
                time.sleep(0.2)
        return False
    finally:
        servers.stop_process(process)  # ./corvel run execs gunicorn: the same process


@pytest.fixture
def installed(tmp_path):
    """The environment of an installation that has run: a data directory
    with its key and a migrated SQLite database, or, on PostgreSQL, the
    suite's database."""
    env = servers.production_env(tmp_path / "data")
    assert start(env, "manage.py migrate").returncode == 0
    return env


def damage(path):
    """Random bytes over the file's third page, as a failing disk leaves it."""
    with open(path, "r+b") as f:
        f.seek(2 * 4096)
        f.write(os.urandom(4096))


@sqlite_only
def test_a_damaged_database_is_not_served(installed):
    database = Path(installed["CORVEL_DATA_DIR"]) / "db.sqlite3"
    damage(database)
    before = database.read_bytes()
    for command in START_COMMANDS:
        result = start(installed, command)
        assert_refused(result, f"The database {database} is damaged (quick_check: ", "from your backup",
                       "manage.py check_database")
    assert database.read_bytes() == before

    check = manage(installed, "check_database")
    assert check.returncode == 1
    assert check.stderr.startswith(f"CommandError: The database {database} is damaged: integrity_check found ")
    assert check.stdout.strip()


def test_check_database_reports_what_it_checked(installed):
    result = manage(installed, "check_database")
    assert result.returncode == 0, result.stderr
    checked = "SQLite database {}: integrity_check ok" if not on_postgres else "PostgreSQL database {}"
    name = Path(installed["CORVEL_DATA_DIR"]) / "db.sqlite3" if not on_postgres else "corvel"
    assert checked.format(name) in result.stdout
    assert "Migrations: all " in result.stdout
    assert "integrity_check" in manage(installed, "check_database", "--help").stdout


def drop_tables(path):
    with sqlite3.connect(path) as connection:
        for (name,) in connection.execute("SELECT name FROM sqlite_master WHERE type = 'table' "
                                          "AND name NOT LIKE 'sqlite%'").fetchall():
            connection.execute(f'DROP TABLE "{name}"')


EMPTYINGS = {
    "missing": (Path.unlink, "is missing"),
    "zero bytes": (lambda path: path.write_bytes(b""), "has no tables"),
    "no tables": (drop_tables, "has no tables"),
}


@sqlite_only
@pytest.mark.parametrize("emptying", EMPTYINGS)
def test_an_emptied_database_beside_an_earlier_installation_is_not_made_anew(installed, emptying):
    empty, said = EMPTYINGS[emptying]
    database = Path(installed["CORVEL_DATA_DIR"]) / "db.sqlite3"
    empty(database)
    for command in ("manage.py migrate", "gunicorn"):
        result = start(installed, command)
        assert_refused(result, f"The database {database} {said}", "its secret key file", "from your backup",
                       "CORVEL_NEW_DATABASE=1")
    assert not database.exists() or not sqlite3.connect(database).execute(
        "SELECT count(*) FROM sqlite_master WHERE name = 'django_migrations'").fetchone()[0]


@pytest.mark.slow
@sqlite_only
def test_a_new_database_is_made_when_asked_for_or_on_a_first_start(installed, tmp_path):
    (Path(installed["CORVEL_DATA_DIR"]) / "db.sqlite3").unlink()
    assert_refused(start(installed, "corvel run"), "is missing", "./corvel run --new-database")
    assert serves(installed, "--new-database")
    assert serves(servers.production_env(tmp_path / "first"))
    # Collected static files, too, show an earlier installation.
    with_key = servers.production_env(tmp_path / "static", DJANGO_SECRET_KEY="given")
    assert manage(with_key, "collectstatic", "--noinput").returncode == 0
    assert_refused(start(with_key, "manage.py migrate"), "is missing", "its collected static files")


@pytest.mark.skipif(not on_postgres, reason="a PostgreSQL database; run with the PostgreSQL suite")
def test_an_empty_postgresql_database_beside_an_earlier_installation(tmp_path, empty_postgres_database):
    env = servers.production_env(tmp_path / "data", DATABASE_URL=empty_postgres_database)
    (tmp_path / "data").mkdir(mode=0o700)
    (tmp_path / "data" / "secret_key").write_text("kept from the earlier start")
    name = empty_postgres_database.rsplit("/", 1)[1]
    for command in ("manage.py migrate", "gunicorn"):
        result = start(env, command)
        assert_refused(result, f"The database {name} has no tables", "CORVEL_NEW_DATABASE=1")
    assert start({**env, "CORVEL_NEW_DATABASE": "1"}, "manage.py migrate").returncode == 0
    assert manage(env, "check_database").returncode == 0


@pytest.fixture
def read_only_user():
    """The user id that runs the server in the read-only cases: this one, or
    nobody when this is root (whom no mode keeps out)."""
    return NOBODY if os.geteuid() == 0 else None


@sqlite_only
@pytest.mark.parametrize("earlier", [True, False], ids=["installed", "empty"])
@pytest.mark.parametrize("command", START_COMMANDS)
def test_a_read_only_data_directory_is_named(short_dir, read_only_user, earlier, command):
    if command == "corvel run" and read_only_user is not None:
        pytest.skip("./corvel run builds in root's build directory")
    data = short_dir / "data"
    env = servers.production_env(data)
    if earlier:
        assert start(env, "manage.py migrate").returncode == 0
    else:
        data.mkdir(mode=0o700)
    if read_only_user is not None:
        for path in (short_dir, data, *data.iterdir()):
            os.chown(path, read_only_user, read_only_user)
    data.chmod(0o500)
    result = start(env, command, user=read_only_user)
    if earlier:
        assert_refused(result, f"The data directory {data} is not writable by this server's user",
                       "make it writable")
    else:
        assert_refused(result, f"The secret key cannot be written in {data} (Permission denied)",
                       "make the data directory writable", "DJANGO_SECRET_KEY")


@pytest.fixture
def small_disk(short_dir):
    """A 4 MiB file system of its own (tmpfs), room for a migrated database
    (whose write-ahead log grows to some 2 MiB while it is migrated);
    skipped where it cannot be mounted."""
    mount = short_dir / "disk"
    mount.mkdir()
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4m", "tmpfs", str(mount)],
                      capture_output=True).returncode != 0:
        pytest.skip("mounting a tmpfs is not permitted here")
    yield mount
    subprocess.run(["umount", "--lazy", str(mount)], check=True)


@sqlite_only
def test_a_full_disk_is_named(small_disk):
    env = servers.production_env(small_disk / "data")
    assert start(env, "manage.py migrate").returncode == 0
    with open(small_disk / "filler", "wb", buffering=0) as filler:
        try:
            while True:
                filler.write(b"\0" * 65536)
        except OSError:
            pass
    for command in ("manage.py migrate", "gunicorn"):
        result = start(env, command)
        assert_refused(result, f"The disk of the data directory {small_disk / 'data'} is full", "free some space")
    fresh = small_disk / "fresh"
    assert_refused(start(servers.production_env(fresh), "gunicorn"),
                   f"The secret key cannot be written in {fresh} (No space left on device): free some space")
    assert list(fresh.iterdir()) == []
    # Any other command that meets the full disk says the same.
    result = manage({**env, "DJANGO_SUPERUSER_PASSWORD": "long-enough-1"}, "createsuperuser",
                   "--noinput", "--username", "root")
    assert_refused(result, "is full", "free some space")


@sqlite_only
def test_a_read_only_file_system_is_named(small_disk):
    env = servers.production_env(small_disk / "data")
    assert start(env, "manage.py migrate").returncode == 0
    subprocess.run(["mount", "-o", "remount,ro", str(small_disk)], check=True)
    for command in START_COMMANDS:
        assert_refused(start(env, command), f"The data directory {small_disk / 'data'} is on a read-only file system")
