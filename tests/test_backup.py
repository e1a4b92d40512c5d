"""manage.py backup and manage.py restore, on the database of the pass (the
data directory's SQLite file, or PostgreSQL through DATABASE_URL): a backup
taken under a write load through real gunicorn workers restores whole, with
its accounts, tokens and sessions; damaged, foreign and newer archives are
refused and change nothing; an older archive is migrated forward; old
archives are pruned."""
import contextlib
import datetime
import glob
import hashlib
import io
import json
import os
import signal
import sqlite3
import stat
import subprocess
import sys
import tarfile
import threading
import time
from pathlib import Path

import pytest

from harness import scenarios, servers, web

# Every test runs manage.py backup or restore in processes of their own.
pytestmark = pytest.mark.server

ON_POSTGRES = bool(os.environ.get("DATABASE_URL"))
DATABASE_MEMBER = "database.pgdump" if ON_POSTGRES else "database.sqlite3"
CLIENTS = 4
PEERS = 30
PACE_SECONDS = 0.25


class Target:
    """A data directory of its own and, on PostgreSQL, a database of its own:
    where manage.py runs with the production settings."""

    def __init__(self, data_dir, database_url=None):
        self.data_dir = Path(data_dir)
        self.database_url = database_url
        extra = {"DATABASE_URL": database_url} if database_url else {}
        self.env = servers.production_env(self.data_dir, **extra)
        if not database_url:
            self.env.pop("DATABASE_URL", None)

    @property
    def database(self):
        """The database's name as the test settings take it (CORVEL_TEST_DATABASE)."""
        return self.database_url.rsplit("/", 1)[1] if self.database_url else str(self.data_dir / "db.sqlite3")

    def manage(self, *args, **env):
        return servers.manage({**self.env, **env}, *args)

    def fingerprint(self):
        """What the target holds: its files' contents, or its rows."""
        if not self.database_url:
            return {path.name: hashlib.sha256(path.read_bytes()).hexdigest()
                    for path in sorted(self.data_dir.glob("*")) if path.is_file() and path.stat().st_size}
        import psycopg2

        connection = psycopg2.connect(self.database_url)
        try:
            with connection.cursor() as cursor:
                cursor.execute("SELECT tablename FROM pg_tables WHERE schemaname = 'public' ORDER BY 1")
                counts = {}
                for (table,) in cursor.fetchall():
                    cursor.execute(f'SELECT count(*) FROM "{table}"')
                    counts[table] = cursor.fetchone()[0]
            return counts
        finally:
            connection.close()


@pytest.fixture
def new_target(tmp_path, request):
    """Makes empty targets: `new_target()`."""
    made = []

    def make():
        made.append(Target(tmp_path / f"target-{len(made)}", new_database(request) if ON_POSTGRES else None))
        return made[-1]

    return make


def new_database(request):
    """An empty PostgreSQL database on the suite's server, as a URL; dropped
    after the test."""
    import uuid

    import psycopg2

    base = os.environ["DATABASE_URL"]
    name = f"corvel_restore_{uuid.uuid4().hex[:8]}"
    admin = psycopg2.connect(base)
    admin.autocommit = True
    admin.cursor().execute(f"CREATE DATABASE {name}")

    def drop():
        admin.cursor().execute(f"DROP DATABASE {name} WITH (FORCE)")
        admin.close()

    request.addfinalizer(drop)
    return base.rsplit("/", 1)[0] + "/" + name


def backup_of_test_database(to):
    """manage.py backup of the database pytest-django made (and the test
    settings' secret key), into `to`; the archive's path."""
    from django.db import connection

    env = {**os.environ, "DJANGO_SETTINGS_MODULE": "server.test_settings",
           "CORVEL_TEST_DATABASE": str(connection.settings_dict["NAME"])}
    done = servers.manage(env, "backup", "--to", str(to))
    assert done.returncode == 0, done.stderr
    return Path(done.stdout.split(" (")[0])


def sign_in(server, index, device):
    body = json.dumps({"username": scenarios.api_account(index), "password": scenarios.API_PASSWORD,
                       "id": device, "uuid": f"uuid-{device}"})
    return server.request("POST", "/api/login", body)


def the_book(server, token):
    reply = server.request("GET", "/api/ab", headers={"Authorization": "Bearer " + token})
    assert reply.status == 200, reply
    return scenarios.downloaded(json.loads(reply.json()["data"]))


def test_backup_under_write_load_restores_every_acknowledged_write(gunicorn, new_target, tmp_path):
    """Clients sign in with new devices, upload whole address books and beat
    while the backup runs: the writes keep being answered, and the restored
    data holds every write answered before the backup began, each book
    whole (one of its uploads, every peer), every token and a web session."""
    scenarios.make_api_accounts(CLIENTS)
    # Sign-ins come faster than one address may make them on a real server.
    source = gunicorn(workers=4, env={"CORVEL_SIGNIN_RATE_PER_MINUTE": "0"})
    session = web.web_sign_in(source, scenarios.api_account(0), scenarios.API_PASSWORD).cookies["sessionid"]
    acknowledged = {index: [] for index in range(CLIENTS)}  # (token, round, stored book)
    uploads = {index: {} for index in range(CLIENTS)}  # round -> stored book
    failures = []
    stop = threading.Event()

    def client(index):
        round_ = 0
        while not stop.is_set():
            round_ += 1
            reply = sign_in(source, index, f"c{index}d{round_}")
            if reply.status != 200:
                failures.append(("login", reply))
                continue
            token = reply.json()["access_token"]
            body, book = scenarios.address_book(f"c{index}r{round_}", PEERS)
            uploads[index][round_] = book
            reply = source.request("POST", "/api/ab", body, {"Authorization": "Bearer " + token})
            if reply.status != 200:
                failures.append(("upload", reply))
                continue
            acknowledged[index].append((token, round_, book))
            device = {"id": f"c{index}d{round_}", "uuid": f"uuid-c{index}d{round_}"}
            beat = source.request("POST", "/api/heartbeat", json.dumps(device))
            if beat.status != 200:
                failures.append(("heartbeat", beat))
            # A steady pace rather than the most the server takes: fewer
            # commits than fill SQLite's log before it is checkpointed, so
            # a copy of the database file alone would miss them.
            stop.wait(PACE_SECONDS)

    threads = [threading.Thread(target=client, args=(index,), daemon=True) for index in range(CLIENTS)]
    for thread in threads:
        thread.start()
    try:
        while min(len(done) for done in acknowledged.values()) < 3 and not failures:
            stop.wait(0.05)
        before = {index: list(done) for index, done in acknowledged.items()}
        archive = backup_of_test_database(tmp_path / "backups")
        during = sum(len(done) for done in acknowledged.values()) - sum(len(done) for done in before.values())
    finally:
        stop.set()
        for thread in threads:
            thread.join(60)
    assert failures == []
    # The load went on while the backup ran.
    assert during > 0

    target = new_target()
    restored = target.manage("restore", str(archive))
    assert restored.returncode == 0, restored.stderr
    server = gunicorn(workers=2, database=target.database, env={"CORVEL_DATA_DIR": str(target.data_dir)})
    for index, done in before.items():
        for token, round_, book in done:
            # Every token answered before still serves the book: one upload
            # of this client, at least as new as the last one answered, whole.
            found = the_book(server, token)
            newer = [stored for number, stored in uploads[index].items() if number >= done[-1][1]]
            assert found in newer, f"client {index}: the restored book is not a whole upload"
    # The accounts came back with their passwords.
    assert sign_in(server, 1, "after-restore").status == 200
    # A web session made before the backup holds (the secret key came back).
    page = server.request("GET", "/api/work", headers={"Cookie": f"sessionid={session}"})
    assert page.status == 200
    # A restore over the data of a running server is refused.
    busy = target.manage("restore", str(archive), "--replace")
    assert busy.returncode == 1 and "is in use" in busy.stderr and "stop the server" in busy.stderr, busy.stderr
    assert the_book(server, before[0][-1][0])


def rewritten(archive, destination, change_manifest=None, change_bytes=None, change_member=None):
    """A copy of `archive` whose manifest `change_manifest` edits, or whose
    members `change_member(member, data)` replaces (returning the new member
    and its data), the manifest's checksums made anew as a forger would; or
    whose bytes `change_bytes` edits (as damage does)."""
    if change_bytes is not None:
        destination.write_bytes(change_bytes(archive.read_bytes(), archive))
        return destination
    with tarfile.open(archive) as old, tarfile.open(destination, "w") as new:
        manifest = json.loads(old.extractfile("manifest.json").read())
        members = []
        for member in old.getmembers():
            if member.name not in ("manifest.json", "manifest.sha256"):
                data = old.extractfile(member).read()
                if change_member is not None:
                    member, data = change_member(member, data)
                if member.isreg():
                    member.size = len(data)
                    manifest["members"][member.name] = hashlib.sha256(data).hexdigest()
                members.append((member, data))
        if change_manifest is not None:
            change_manifest(manifest)
        data = json.dumps(manifest).encode()
        for name, payload in (("manifest.json", data), ("manifest.sha256", hashlib.sha256(data).hexdigest().encode())):
            info = tarfile.TarInfo(name)
            info.size = len(payload)
            new.addfile(info, io.BytesIO(payload))
        for member, data in members:
            new.addfile(member, io.BytesIO(data) if member.isreg() else None)
    return destination


def flip_database_byte(data, archive):
    with tarfile.open(archive) as tar:
        offset = tar.getmember(DATABASE_MEMBER).offset_data + 600
    return data[:offset] + bytes([data[offset] ^ 0x40]) + data[offset + 1:]


def edit_count(manifest):
    manifest["counts"]["api_userprofile"] += 1


def other_engine(manifest):
    manifest["engine"] = "sqlite" if ON_POSTGRES else "postgresql"


def future_migration(manifest):
    manifest["migrations"].append(["api", "9999_from_the_future"])


def database_as_link(member, data):
    """The database member made a link to a file of the restoring machine."""
    if member.name != DATABASE_MEMBER:
        return member, data
    link = tarfile.TarInfo(member.name)
    link.type, link.linkname = tarfile.SYMTYPE, "/etc/passwd"
    return link, b""


def empty_key(member, data):
    return (member, b"" if member.name == "secret_key" else data)


WRONG_ENGINE = ("this archive is of an SQLite database; to move to PostgreSQL restore it on SQLite and use "
                "move_to_postgres" if ON_POSTGRES else "this archive is of a PostgreSQL database")

REFUSALS = [
    ("not empty", None, {}, "is not empty ("),
    ("flipped byte", None, {"change_bytes": flip_database_byte},
     f"is damaged: {DATABASE_MEMBER} does not match its checksum"),
    ("truncated", None, {"change_bytes": lambda data, _: data[:len(data) // 2]}, "is damaged: "),
    ("manifest edited", None, {"change_bytes": lambda data, _: data.replace(b'"api_userprofile": 1',
                                                                            b'"api_userprofile": 7')},
     "is damaged: manifest.json does not match its checksum"),
    ("wrong engine", {"change_manifest": other_engine}, {}, WRONG_ENGINE),
    ("newer migrations", {"change_manifest": future_migration}, {}, "holds migrations this one"),
    ("a link", {"change_member": database_as_link}, {},
     f"is not a backup archive of this server: its member '{DATABASE_MEMBER}' is not a regular file"),
    ("an empty key", {"change_member": empty_key}, {}, "holds an empty secret key"),
]


@pytest.fixture
def restored(transactional_db, django_user_model, new_target, tmp_path):
    """An archive of a database with one account, and a target it was
    restored into."""
    django_user_model.objects.create_user(scenarios.api_account(0), password=scenarios.API_PASSWORD)
    archive = backup_of_test_database(tmp_path / "backups")
    target = new_target()
    assert target.manage("restore", str(archive)).returncode == 0
    return archive, target


def test_restore_refuses_and_changes_nothing(restored, tmp_path):
    archive, target = restored
    for name, forged, damage, message in REFUSALS:
        variant = archive
        if forged:
            variant = rewritten(archive, tmp_path / f"{name}.tar", **forged)
        elif damage:
            variant = rewritten(archive, tmp_path / f"{name}.tar", **damage)
        before = target.fingerprint()
        # The damaged and forged archives are refused even with --replace.
        args = ("restore", str(variant)) + (() if name == "not empty" else ("--replace",))
        refused = target.manage(*args)
        assert (name, refused.returncode) == (name, 1), refused.stdout
        assert message in refused.stderr and len(refused.stderr.strip().splitlines()) == 1, (name, refused.stderr)
        assert target.fingerprint() == before, name
    # The same archive over a database that holds data, with --replace.
    replaced = target.manage("restore", str(archive), "--replace")
    assert replaced.returncode == 0, replaced.stderr


@pytest.mark.skipif(not ON_POSTGRES, reason="on SQLite a restore is a rename of a checked file")
def test_postgres_restore_that_fails_changes_nothing(restored):
    import psycopg2

    archive, target = restored
    # A sequence of the dump's name that belongs to no table: dropping the
    # tables leaves it, and the dump's own then fails half-way through.
    connection = psycopg2.connect(target.database_url)
    with connection, connection.cursor() as cursor:
        cursor.execute("ALTER TABLE api_corvelpeer ALTER COLUMN id DROP DEFAULT; "
                       "DROP SEQUENCE api_corvelpeer_id_seq; CREATE SEQUENCE api_corvelpeer_id_seq")
    connection.close()
    before = target.fingerprint()
    failed = target.manage("restore", str(archive), "--replace")
    assert failed.returncode == 1 and "(nothing was changed)" in failed.stderr, failed.stderr
    assert target.fingerprint() == before


@pytest.mark.skipif(not ON_POSTGRES, reason="on SQLite a restore is a rename of a checked file")
def test_a_failed_restore_keeps_the_mark_of_an_earlier_unfinished_one(restored):
    """psql rolls a failed restore back, which leaves what an earlier restore
    killed half-way left: its mark stays, and the start is still refused."""
    import psycopg2

    archive, target = restored
    marker = target.data_dir / "restore-unfinished"
    marker.write_text(f"{archive}\n")
    connection = psycopg2.connect(target.database_url)
    with connection, connection.cursor() as cursor:
        cursor.execute("ALTER TABLE api_corvelpeer ALTER COLUMN id DROP DEFAULT; "
                       "DROP SEQUENCE api_corvelpeer_id_seq; CREATE SEQUENCE api_corvelpeer_id_seq")
    connection.close()
    failed = target.manage("restore", str(archive), "--replace")
    assert failed.returncode == 1 and "(nothing was changed)" in failed.stderr, failed.stderr
    assert marker.exists()
    refused = target.manage("migrate")
    assert refused.returncode == 1 and f"A restore of {archive} did not finish" in refused.stderr, refused.stderr


@pytest.mark.django_db(transaction=True)
def test_older_archive_is_migrated_forward(new_target, tmp_path):
    source, target = new_target(), new_target()
    assert source.manage("migrate", "api", "0019").returncode == 0
    made = source.manage("backup")
    assert made.returncode == 0, made.stderr
    restored = target.manage("restore", made.stdout.split(" (")[0])
    assert restored.returncode == 0, restored.stderr
    assert "newer migrations" in restored.stdout
    assert target.manage("migrate", "--plan").stdout.strip().endswith("No planned migration operations.")


@pytest.mark.django_db(transaction=True)
def test_backups_are_private_and_only_the_newest_kept(new_target):
    source = new_target()
    assert source.manage("migrate").returncode == 0
    directory = source.data_dir / "backups"
    directory.mkdir(mode=0o700)
    (directory / "notes.txt").write_text("not an archive")
    made = []
    for _ in range(3):
        done = source.manage("backup", CORVEL_BACKUP_KEEP="2")
        assert done.returncode == 0, done.stderr
        made.append(Path(done.stdout.split(" (")[0]))
    assert len(set(made)) == 3
    assert sorted(path.name for path in directory.iterdir()) == sorted([made[1].name, made[2].name, "notes.txt"])
    assert stat.S_IMODE(directory.stat().st_mode) == 0o700
    assert {stat.S_IMODE(path.stat().st_mode) for path in made[1:]} == {0o600}
    with tarfile.open(made[2]) as tar:
        manifest = json.loads(tar.extractfile("manifest.json").read())
        assert sorted(tar.getnames()) == sorted(["manifest.json", "manifest.sha256", DATABASE_MEMBER, "secret_key"])
    assert manifest["engine"] == ("postgresql" if ON_POSTGRES else "sqlite")
    assert ["api", "0020_alerts"] in manifest["migrations"]
    # A key from the environment, or from a file it names, is not stored;
    # the manifest says where it was.
    key_file = source.data_dir.parent / f"{source.data_dir.name}-key"
    key_file.write_text("from-a-file\n")
    for key in ({"DJANGO_SECRET_KEY": "from-env"}, {"DJANGO_SECRET_KEY_FILE": str(key_file)}):
        done = source.manage("backup", "--to", str(source.data_dir / "elsewhere"), **key)
        assert done.returncode == 0, done.stderr
        with tarfile.open(done.stdout.split(" (")[0]) as tar:
            assert "secret_key" not in tar.getnames()
            assert json.loads(tar.extractfile("manifest.json").read())["secret_key"] == "DJANGO_SECRET_KEY"


@pytest.mark.parametrize("case, message", [
    ("a file", "is not a directory"),
    ("no pg_dump", "pg_dump is not installed: install postgresql-client"),
])
@pytest.mark.django_db(transaction=True)
def test_backup_refusals_say_what_to_do(new_target, case, message):
    if case == "no pg_dump" and not ON_POSTGRES:
        pytest.skip("SQLite needs no pg_dump")
    source = new_target()
    assert source.manage("migrate").returncode == 0
    (source.data_dir / "a-file").write_text("")
    args, env = (("--to", str(source.data_dir / "a-file")), {}) if case == "a file" else ((), {"PATH": "/nonexistent"})
    done = source.manage("backup", *args, **env)
    assert done.returncode == 1 and message in done.stderr and len(done.stderr.strip().splitlines()) == 1, done.stderr
    assert not list(source.data_dir.glob("**/*.tar")) and not list(source.data_dir.glob("**/.corvel-backup-*"))


@pytest.mark.django_db(transaction=True)
def test_retention_keeps_the_new_archive_and_goes_by_the_archives_times(new_target):
    """Archives named for the year 2999, and one written with a clock in that
    year: the archive just made is kept whatever they say, and the others
    are kept newest first by when they were written, not by their names."""
    source = new_target()
    assert source.manage("migrate").returncode == 0
    directory = source.data_dir / "backups"
    directory.mkdir(mode=0o700)
    now = time.time()
    planted = {  # name: when it was written
        "corvel-backup-20240101-000000.tar": now - 300,
        "corvel-backup-29991231-235958.tar": now - 200,
        "corvel-backup-29991231-235959.tar": now - 100,
        "corvel-backup-20240102-000000.tar": datetime.datetime(2999, 1, 1).timestamp(),
    }
    for name, written in planted.items():
        (directory / name).write_bytes(b"an archive of another day")
        os.utime(directory / name, (written, written))
    newest_first = sorted(planted, key=planted.get, reverse=True)
    for keep in (4, 2, 1):
        done = source.manage("backup", CORVEL_BACKUP_KEEP=str(keep))
        assert done.returncode == 0 and done.stderr == "", done.stderr
        made = Path(done.stdout.splitlines()[0].split(" (")[0])
        assert sorted(path.name for path in directory.iterdir()) == sorted([made.name, *newest_first[:keep - 1]])
        made.unlink()


@pytest.mark.parametrize("mode, owner, message", [
    (0o777, None, "may be written by other users (mode 777): make it this user's only (chmod 700 "),
    (0o1777, None, "may be written by other users (mode 1777)"),
    (0o770, None, "may be written by other users (mode 770)"),
    pytest.param(0o700, 65534, "belongs to another user (user id 65534): run the backup as that user",
                 marks=pytest.mark.system),
])
@pytest.mark.django_db(transaction=True)
def test_backup_refuses_a_directory_others_may_write(new_target, mode, owner, message):
    if owner is not None and os.geteuid() != 0:
        pytest.skip("giving a directory to another user needs root")
    source = new_target()
    assert source.manage("migrate").returncode == 0
    directory = source.data_dir / "shared"
    directory.mkdir()
    directory.chmod(mode)
    if owner is not None:
        os.chown(directory, owner, owner)
    done = source.manage("backup", "--to", str(directory))
    assert done.returncode == 1 and len(done.stderr.strip().splitlines()) == 1, done.stderr
    assert f"the backup directory {directory} {message}" in done.stderr
    assert list(directory.iterdir()) == []


@pytest.fixture
def small_disk(short_dir):
    """Mounts a tmpfs of the given size in bytes (mode 0700) and gives its
    path: `small_disk(size)`; skipped where it cannot be mounted."""
    mounted = []

    def mount(size):
        point = short_dir / f"disk-{len(mounted)}"
        point.mkdir()
        if subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size},mode=0700", "tmpfs", str(point)],
                          capture_output=True).returncode != 0:
            pytest.skip("mounting a tmpfs is not permitted here (it needs root)")
        mounted.append(point)
        return point

    yield mount
    for point in mounted:
        subprocess.run(["umount", "--lazy", str(point)], check=True)


@pytest.mark.parametrize("room", ["none", "the database's copy only"])
@pytest.mark.django_db(transaction=True)
def test_backup_on_a_full_disk_says_so_in_one_line(new_target, tmp_path, small_disk, room):
    """No room at all, or room for the copy of the database but not for the
    archive: one line that says to free space, and nothing left behind."""
    source = new_target()
    assert source.manage("migrate").returncode == 0
    done = source.manage("backup", "--to", str(tmp_path / "roomy"))
    assert done.returncode == 0, done.stderr
    with tarfile.open(done.stdout.split(" (")[0]) as tar:
        copy_size = tar.getmember(DATABASE_MEMBER).size
    disk = small_disk(4096 if room == "none" else copy_size + copy_size // 2)
    done = source.manage("backup", "--to", str(disk))
    assert done.returncode == 1 and len(done.stderr.strip().splitlines()) == 1, done.stderr
    assert f"the backup could not be written in {disk}" in done.stderr or "pg_dump failed: " in done.stderr
    assert done.stderr.strip().endswith(": free some space on its disk, or choose another directory with --to")
    assert list(disk.iterdir()) == []


SESSIONS = 20_000  # some 20 MB of rows: long enough a copy to be caught in the middle


def seed_sessions(target):
    """Rows enough in `target`'s django_session that copying them takes a while."""
    rows = [(f"seeded{index:07d}", os.urandom(512).hex(), "2999-01-01 00:00:00") for index in range(SESSIONS)]
    if target.database_url:
        import psycopg2

        connection = psycopg2.connect(target.database_url)
        with connection, connection.cursor() as cursor:
            cursor.executemany("INSERT INTO django_session VALUES (%s, %s, %s)", rows)
        connection.close()
        return
    with contextlib.closing(sqlite3.connect(target.data_dir / "db.sqlite3")) as database, database:
        database.executemany("INSERT INTO django_session VALUES (?, ?, ?)", rows)


def children(pid, name):
    """The processes called `name` whose parent is process `pid`."""
    found = []
    for entry in Path("/proc").iterdir():
        status = servers.process_status(entry.name) if entry.name.isdigit() else None
        try:
            if status and status[1] == pid and (entry / "comm").read_text().strip() == name:
                found.append(int(entry.name))
        except OSError:
            pass
    return found


def staged_copy(*patterns):
    """Whether a file matching one of the glob patterns (absolute paths) has
    something in it yet."""
    def ready(pid):
        for pattern in patterns:
            for name in glob.glob(pattern):
                with contextlib.suppress(OSError):
                    if os.path.getsize(name) > 0:
                        return True
        return False

    return ready


def kill_when(target, args, ready, env=None):
    """manage.py ARGS of `target` in a process of its own, killed (SIGKILL,
    it alone) as soon as `ready(pid)`; whether it was killed before it
    ended by itself."""
    process = subprocess.Popen([sys.executable, "manage.py", *args], cwd=servers.ROOT, env={**target.env, **(env or {})},
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        while process.poll() is None:
            if ready(process.pid):
                process.kill()
                return True
            time.sleep(0.0002)
        return False
    finally:
        process.wait()


def leftovers(*directories):
    """What in the directories a backup or a restore staged."""
    return sorted(str(path) for directory in directories for path in Path(directory).iterdir()
                  if path.name.startswith((".corvel-", "corvel-restore-")) or ".restore-" in path.name)


@pytest.mark.slow
@pytest.mark.parametrize("command", ["backup", "restore"])
@pytest.mark.django_db(transaction=True)
def test_what_killed_runs_left_is_removed_by_the_next_run(new_target, tmp_path, command):
    """Backups and restores killed while they copy the database, three
    times: the next run removes every copy they left, and says so."""
    source = new_target()
    assert source.manage("migrate").returncode == 0
    seed_sessions(source)
    scratch = tmp_path / "tmp"
    scratch.mkdir()
    backups = source.data_dir / "backups"
    if command == "backup":
        runner, args, ready = source, ["backup"], staged_copy(f"{backups}/.corvel-backup-*/*",
                                                               f"{backups}/.corvel-backup-*.partial")
        places = [backups]
    else:
        made = source.manage("backup")
        assert made.returncode == 0, made.stderr
        runner = new_target()
        args = ["restore", made.stdout.split(" (")[0], "--replace"]
        ready = staged_copy(f"{runner.data_dir}/.db.sqlite3.restore-*", f"{runner.data_dir}/.corvel-restore-*/*",
                            f"{scratch}/corvel-restore-*/*")
        places = [runner.data_dir, scratch]
    kills = sum(kill_when(runner, args, ready, {"TMPDIR": str(scratch)}) for _ in range(3))
    assert kills == 3
    assert leftovers(*places)

    done = runner.manage(*args, TMPDIR=str(scratch))
    assert done.returncode == 0, done.stderr
    interrupted = "interrupted backups" if command == "backup" else "an interrupted restore"
    assert f"Removed what {interrupted} had left (" in done.stdout
    assert leftovers(*places) == []


def restored_key(target):
    return os.stat(target.data_dir / "secret_key").st_ino


def stop_between_database_and_key(target, args):
    """Runs a restore of `target` and kills it after it changed the database
    and before it restored the key (on PostgreSQL: while psql loads the
    dump); whether it was caught there."""
    process = subprocess.Popen([sys.executable, "manage.py", *args], cwd=servers.ROOT, env=target.env,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    database = target.data_dir / "db.sqlite3"
    before = (os.stat(database).st_ino, restored_key(target)) if not target.database_url else None
    try:
        while process.poll() is None:
            if target.database_url and children(process.pid, "psql"):
                process.kill()
                return True
            if not target.database_url and os.stat(database).st_ino != before[0]:
                process.send_signal(signal.SIGSTOP)
                if restored_key(target) == before[1]:
                    process.kill()
                    return True
                process.send_signal(signal.SIGCONT)
        return False
    finally:
        process.wait()


def wait_until_nothing_else_connects(target):
    """Waits until no other connection is open to `target`'s PostgreSQL
    database (a killed psql's server process ends after rolling back)."""
    import psycopg2

    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        connection = psycopg2.connect(target.database_url)
        with connection, connection.cursor() as cursor:
            cursor.execute("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                           "AND pid <> pg_backend_pid()")
            others = cursor.fetchone()[0]
        connection.close()
        if not others:
            return
        time.sleep(0.05)
    raise AssertionError("a connection to the restored database stayed open")


@pytest.mark.slow
@pytest.mark.django_db(transaction=True)
def test_a_restore_killed_half_way_stops_the_next_start(new_target):
    """A restore killed after it changed the database and before it restored
    the key: the next start refuses with one line that says what to do, and
    the restore run again lets it start. On PostgreSQL its psql dies with it,
    and changes nothing."""
    source = new_target()
    assert source.manage("migrate").returncode == 0
    seed_sessions(source)
    made = source.manage("backup")
    assert made.returncode == 0, made.stderr
    archive = made.stdout.split(" (")[0]
    target = new_target()
    assert target.manage("restore", archive).returncode == 0
    assert target.manage("shell", "-c", "from django.contrib.sessions.models import Session; "
                                        "Session.objects.filter(session_key__endswith='7').delete()").returncode == 0
    before = target.fingerprint()

    assert any(stop_between_database_and_key(target, ["restore", archive, "--replace"]) for _ in range(10))
    if target.database_url:
        wait_until_nothing_else_connects(target)
        assert target.fingerprint() == before
    refused = target.manage("migrate")
    assert refused.returncode == 1 and len(refused.stderr.strip().splitlines()) == 1, refused.stderr
    assert f"A restore of {archive} did not finish" in refused.stderr
    assert f"run `/usr/bin/python3 manage.py restore {archive} --replace` again" in refused.stderr

    again = target.manage("restore", archive, "--replace")
    assert again.returncode == 0, again.stderr
    assert target.manage("migrate").returncode == 0
