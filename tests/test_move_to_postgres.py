"""manage.py move_to_postgres: an installation's SQLite data directory,
with a row in every table, moved into a new PostgreSQL database on the
suite's server; then served from there by gunicorn with the same data
directory (its secret key) and DATABASE_URL, as the switch-over does."""
import contextlib
import json
import os
import shutil
import sqlite3
import subprocess
import sys
import threading
import time

import dj_database_url
import psycopg2
import pytest

from harness import servers
from harness.servers import manage

# Every test runs manage.py in processes of their own.
pytestmark = [pytest.mark.server, pytest.mark.skipif(
    not os.environ.get("DATABASE_URL"),
    reason="moves a SQLite database into PostgreSQL: runs in the PostgreSQL pass (DATABASE_URL names its server)")]

PASSWORD = "old-pass-1"
TOKEN = "0123456789abcdef0123456789abcdef"
DEVICE = {"id": "100200300", "uuid": "dev-uuid-1"}

# A row (at least) in every table of the models, written as the server's
# own parts write them.
FILL = f"""
import uuid
from django.conf import settings
from django.contrib.admin.models import ADDITION, LogEntry
from django.contrib.auth import BACKEND_SESSION_KEY, HASH_SESSION_KEY, SESSION_KEY
from django.contrib.auth.models import Group, Permission
from django.contrib.contenttypes.models import ContentType
from django.contrib.sessions.backends.db import SessionStore
from django.utils import timezone
from axes.models import AccessAttempt, AccessFailureLog, AccessLog
from django_otp.plugins.otp_static.models import StaticDevice, StaticToken
from django_otp.plugins.otp_totp.models import TOTPDevice
from rest_framework_api_key.models import APIKey
from social_django.models import Association, Code, Nonce, Partial, UserSocialAuth
from api.models import *

alice = UserProfile.objects.create_user("alice", password="{PASSWORD}")
group = Group.objects.create(name="operators")
group.permissions.add(Permission.objects.get(codename="view_corvedevice"))
alice.groups.add(group)
alice.user_permissions.add(Permission.objects.get(codename="change_corvedevice"))
carol = UserProfile.objects.create_user("carol", password="carol-pass-1")
TOTPDevice.objects.create(user=carol, name="default", confirmed=True)
codes = StaticDevice.objects.create(user=carol, name="recovery", confirmed=True)
StaticToken.objects.create(device=codes, token="r3c0v3ry")
CodeFailures.objects.create(account=carol, failures=3, last_try=timezone.now())
uid = str(alice.id)
CorvelToken.objects.create(username="alice", uid=uid, rid="{DEVICE['id']}", uuid="{DEVICE['uuid']}",
                           access_token="{TOKEN}")
CorvelTag.objects.create(uid=uid, tag_name="工作", tag_color="16711680")
CorvelPeer.objects.create(uid=uid, rid="900100200", username="张三", hostname="pc", alias="办公室",
                          platform="Linux", tags="工作", rhash="h")
device = CorveDevice.objects.create(rid="{DEVICE['id']}", uuid="{DEVICE['uuid']}", cpu="x86_64", hostname="desk",
                                    memory="16GB", os="Debian 12", username="alice", version="1.2.3")
SignInEvent.objects.create(kind="client", username="alice", account=alice, address="192.0.2.1",
                           device_id="{DEVICE['id']}", result="ok")
lockout = dict(user_agent="ua", ip_address="192.0.2.9", username="mallory", http_accept="*/*", path_info="/api/login")
AccessAttempt.objects.create(**lockout, get_data="", post_data="password=***", failures_since_start=5)
AccessFailureLog.objects.create(**lockout, locked_out=True)
AccessLog.objects.create(**lockout)
session = SessionStore()
session.update({{SESSION_KEY: str(alice.pk), BACKEND_SESSION_KEY: settings.AUTHENTICATION_BACKENDS[-1],
                HASH_SESSION_KEY: alice.get_session_auth_hash()}})
session.create()
LogEntry.objects.log_action(alice.pk, ContentType.objects.get_for_model(CorveDevice).pk, str(device.pk), "desk",
                            ADDITION, "[]")
CorvelApiKey.objects.create_key(name="ops", created_by=alice)
APIKey.objects.create_key(name="unused")
AppPassword.objects.create(account=alice, name="laptop", secret_hash="x")
channel = AlertChannel.objects.create(name="mail", email_to="ops@example.org")
rule = AlertRule.objects.create(name="offline", kinds="offline")
rule.accounts.add(alice)
rule.channels.add(channel)
event = AlertEvent.objects.create(kind="offline", device_id="{DEVICE['id']}", account=alice,
                                  details={{"z": 1, "a": ["ä", None]}})
delivery = AlertDelivery.objects.create(channel=channel, message_id=uuid.uuid4())
delivery.events.add(event)
AlertDeviceState.objects.create(rule=rule, device=device, offline=True, alerted_at=timezone.now())
UserSocialAuth.objects.create(user=alice, provider="oidc", uid="subject-1", extra_data={{"groups": ["ops"]}})
Nonce.objects.create(server_url="https://id.example.org", timestamp=1, salt="s")
Association.objects.create(server_url="https://id.example.org", handle="h", secret="s", issued=1, lifetime=2,
                           assoc_type="HMAC-SHA1")
Code.objects.create(email="alice@example.org", code="c0de")
Partial.objects.create(token="t0ken", backend="oidc", data={{"step": 1}})
print(session.session_key)
"""

# Rows per table, and values that must come over exactly.
READ = """
import json
from django.apps import apps
from django.contrib.admin.models import LogEntry
from django_otp.plugins.otp_static.models import StaticToken
from api.models import AlertEvent, CorvelToken, UserProfile

entry = LogEntry.objects.get()
print(json.dumps({
    "counts": {m._meta.db_table: m._base_manager.count() for m in apps.get_models(include_auto_created=True)
               if m._meta.managed and not m._meta.proxy},
    "password": UserProfile.objects.get(username="alice").password,
    "token": CorvelToken.objects.get(uuid="dev-uuid-1").access_token,
    "recovery": StaticToken.objects.get().token,
    "details": AlertEvent.objects.get().details,
    "entry": [entry.content_type.model_class().__name__, entry.get_edited_object().hostname],
}))
"""


@pytest.fixture(scope="module")
def source(tmp_path_factory):
    """The production environment (no DATABASE_URL) of a data directory
    with its generated secret key and a migrated SQLite database holding a
    row in every table, and the key of the web session stored there."""
    env = servers.production_env(tmp_path_factory.mktemp("source") / "data")
    env.pop("DATABASE_URL", None)
    for args in (["migrate", "--noinput"], ["shell", "-c", FILL]):
        done = manage(env, *args)
        assert done.returncode == 0, done.stderr
    env["SESSION"] = done.stdout.strip()
    return env


def read(env):
    done = manage(env, "shell", "-c", READ)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


def target_tables(url):
    """The tables of the database `url` names, with their rows."""
    config = dj_database_url.parse(url)
    connection = psycopg2.connect(dbname=config["NAME"], user=config["USER"], password=config["PASSWORD"],
                                  host=config["HOST"], port=config["PORT"])
    try:
        with connection.cursor() as cursor:
            cursor.execute("SELECT tablename FROM pg_tables WHERE schemaname = 'public'")
            tables = {}
            for (name,) in cursor.fetchall():
                cursor.execute(f'SELECT count(*) FROM "{name}"')
                tables[name] = cursor.fetchone()[0]
        return tables
    finally:
        connection.close()


def test_everything_is_moved_and_served_with_the_old_password_token_and_session(source, empty_postgres_database,
                                                                              tmp_path):
    moved = manage(source, "move_to_postgres", "--to", empty_postgres_database)
    assert moved.returncode == 0, moved.stderr
    password = dj_database_url.parse(empty_postgres_database)["PASSWORD"]
    assert password not in moved.stdout + moved.stderr
    assert "Moved " in moved.stdout and "differs" not in moved.stdout

    target = {**source, "DATABASE_URL": empty_postgres_database}
    before, after = read(source), read(target)
    assert [table for table, rows in before["counts"].items() if rows == 0] == []
    assert after == before
    assert after["password"].startswith("pbkdf2_sha256$") and after["token"] == TOKEN
    assert after["recovery"] == "r3c0v3ry" and after["details"] == {"z": 1, "a": ["ä", None]}
    assert after["entry"] == ["CorveDevice", "desk"]

    server = servers.Server(tmp_path / "gunicorn.log", workers=1, env=target).start()
    try:
        sign_in = {"username": "alice", "password": PASSWORD, **DEVICE}
        # The same device within its token's age gets its token back.
        assert server.request("POST", "/api/login", json.dumps(sign_in)).json()["access_token"] == TOKEN
        book = server.request("GET", "/api/ab", headers={"Authorization": f"Bearer {TOKEN}"})
        assert book.status == 200 and "900100200" in book.json()["data"]
        page = server.request("GET", "/api/work", headers={"Cookie": f"sessionid={source['SESSION']}"})
        assert page.status == 200, server.log()
        # New rows take ids after the moved ones: a new device's token and
        # report, a new book, the sign-in log.
        other = {**sign_in, "id": "100200399", "uuid": "dev-uuid-2"}
        token = server.request("POST", "/api/login", json.dumps(other)).json()["access_token"]
        auth = {"Authorization": f"Bearer {token}"}
        report = {"id": other["id"], "uuid": other["uuid"], "cpu": "arm", "hostname": "laptop", "memory": "8GB",
                  "os": "Debian 12", "username": "alice", "version": "1.2.3"}
        assert server.request("POST", "/api/sysinfo", json.dumps(report), auth).status == 200
        upload = {"data": json.dumps({"tags": ["家"], "peers": [{"id": "900100201", "username": "李四",
                                                              "hostname": "pc2", "alias": "", "platform": "Linux",
                                                              "tags": ["家"], "hash": ""}], "tag_colors": "{}"})}
        assert server.request("POST", "/api/ab", json.dumps(upload), auth).status == 200
    finally:
        server.stop()
    assert "Traceback" not in server.log()
    added = manage(target, "shell", "-c", "from api.models import UserProfile; UserProfile.objects.create_user('dave')")
    assert added.returncode == 0, added.stderr
    counts = read(target)["counts"]
    assert (counts["api_corveltoken"], counts["api_corvedevice"], counts["api_userprofile"]) == (2, 2, 3)


def migrated_with_a_device(source, url):
    """`url`'s database migrated and holding one device."""
    env = {**source, "DATABASE_URL": url, "CORVEL_NEW_DATABASE": "1"}
    for args in (["migrate", "--noinput"],
                 ["shell", "-c", "from api.models import CorveDevice; CorveDevice.objects.create(rid='1')"]):
        assert manage(env, *args).returncode == 0
    return source, url


def behind_its_migrations(source, url):
    env = {**source, "CORVEL_DATA_DIR": source["CORVEL_DATA_DIR"] + "-behind"}
    assert manage(env, "migrate", "--noinput", "api", "0001").returncode == 0
    return env, url


REFUSALS = {
    "target not empty": (migrated_with_a_device, "is not empty (api_corvedevice holds 1 rows)"),
    "not a PostgreSQL URL": (lambda source, url: (source, "sqlite:////tmp/corvel-move.sqlite3"),
                             "--to must name a PostgreSQL database"),
    "source not migrated": (behind_its_migrations, "unapplied migrations: run manage.py migrate first"),
    "source not SQLite": (lambda source, url: ({**source, "DATABASE_URL": os.environ["DATABASE_URL"]}, url),
                          "the configured database is not SQLite"),
}


@pytest.mark.parametrize("case", REFUSALS)
def test_refused_with_one_line_and_nothing_written(source, empty_postgres_database, case):
    prepare, message = REFUSALS[case]
    env, to = prepare(source, empty_postgres_database)
    tables = target_tables(empty_postgres_database)
    refused = manage(env, "move_to_postgres", "--to", to)
    lines = refused.stderr.strip().splitlines()
    assert refused.returncode == 1 and len(lines) == 1, refused.stderr
    assert lines[0].startswith("CommandError: ") and message in lines[0]
    assert target_tables(empty_postgres_database) == tables
    assert not os.path.exists("/tmp/corvel-move.sqlite3")


def test_a_move_while_the_server_writes_takes_one_snapshot_and_holds_no_writer_up(tmp_path,
                                                                                  empty_postgres_database):
    """Address-book uploads keep being answered while the move runs, and
    the moved book is one whole upload, at least the last one answered
    before the move began."""
    # Empty: the server's environment takes the suite's DATABASE_URL otherwise.
    env = servers.production_env(tmp_path / "data", DATABASE_URL="")
    for args in (["migrate", "--noinput"],
                 ["shell", "-c", f"from api.models import UserProfile; UserProfile.objects.create_user("
                                 f"'alice', password='{PASSWORD}')"]):
        assert manage(env, *args).returncode == 0
    server = servers.Server(tmp_path / "gunicorn.log", workers=2, env=env).start()
    token = server.request("POST", "/api/login", json.dumps({"username": "alice", "password": PASSWORD,
                                                             **DEVICE})).json()["access_token"]
    peers = 50
    answered, failed, stop = [], [], threading.Event()

    def upload_versions():
        version = 0
        while not stop.is_set():
            version += 1
            book = {"tags": [f"v{version}"], "tag_colors": "{}", "peers": [
                {"id": f"9{k:08d}", "username": "", "hostname": "", "alias": f"v{version}", "platform": "",
                 "tags": [f"v{version}"], "hash": ""} for k in range(peers)]}
            reply = server.request("POST", "/api/ab", json.dumps({"data": json.dumps(book)}),
                                   {"Authorization": f"Bearer {token}"})
            (answered if reply.status == 200 else failed).append((version, reply))

    writer = threading.Thread(target=upload_versions)
    writer.start()
    try:
        while len(answered) < 3:
            time.sleep(0.01)
        before = answered[-1][0]
        moving = subprocess.Popen([sys.executable, "manage.py", "move_to_postgres", "--to", empty_postgres_database],
                                  cwd=servers.ROOT, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  text=True)
        out, err = moving.communicate(timeout=120)
        during = [version for version, _ in answered if version > before]
    finally:
        stop.set()
        writer.join()
        server.stop()
    assert moving.returncode == 0, err
    assert failed == [] and during, server.log()
    moved = manage({**env, "DATABASE_URL": empty_postgres_database}, "shell", "-c",
                   "import json; from api.models import CorvelPeer, CorvelTag; print(json.dumps(["
                   "sorted(set(CorvelPeer.objects.values_list('alias', flat=True))), CorvelPeer.objects.count(), "
                   "list(CorvelTag.objects.values_list('tag_name', flat=True))]))")
    aliases, count, tags = json.loads(moved.stdout)
    # The peers and the tag are separate tables, copied one after the other.
    assert len(aliases) == 1 and count == peers and tags == aliases
    assert int(aliases[0][1:]) >= before


# What `migrate` writes into a new database itself.
MIGRATE_WRITES = {"django_migrations", "django_content_type", "auth_permission"}

UNMOVABLE = {
    # Django writes the address in its short form: the copy would not be
    # the source's.
    "stored otherwise": ("UPDATE axes_accesslog SET ip_address = '2001:0db8:0000::0001'",
                         "the copy of axes_accesslog differs from the source (1 rows, 1 copied, other values)"),
    "refused by PostgreSQL": ("UPDATE api_corvedevice SET hostname = hex(zeroblob(200))",
                              "value too long for type character varying(255)"),
}


@pytest.mark.parametrize("case", UNMOVABLE)
def test_a_row_that_would_not_arrive_as_it_is_rolls_the_whole_move_back(source, empty_postgres_database, tmp_path,
                                                                        case):
    statement, message = UNMOVABLE[case]
    data = tmp_path / "data"
    shutil.copytree(source["CORVEL_DATA_DIR"], data)
    with contextlib.closing(sqlite3.connect(data / "db.sqlite3")) as database, database:
        database.execute(statement)
    refused = manage({**source, "CORVEL_DATA_DIR": str(data)}, "move_to_postgres", "--to", empty_postgres_database)
    lines = refused.stderr.strip().splitlines()
    assert refused.returncode == 1 and len(lines) == 1, refused.stderr
    assert message in lines[0] and "nothing was moved" in lines[0]
    # Migrated, and empty: a second move may go into it.
    written = {table: rows for table, rows in target_tables(empty_postgres_database).items()
               if rows and table not in MIGRATE_WRITES}
    assert written == {}
