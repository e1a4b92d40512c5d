"""The data directory and the SQLite files hold password hashes, tokens and
session keys: they are the server user's only, whatever the umask."""
import os
import stat

import pytest

from harness import servers

# The servers started here use SQLite in a directory of their own, whatever
# the suite's database: once, in the SQLite run, is enough.
# Each test runs manage.py in a process of its own.
pytestmark = [pytest.mark.server,
              pytest.mark.skipif("DATABASE_URL" in os.environ, reason="SQLite files; run with the SQLite suite")]
# Writes a row and reports the modes while the connection (and so the
# write-ahead log) is open.
WRITE_AND_LIST = """
import os, stat
from django.conf import settings
from django.db import connection
from django.contrib.sessions.models import Session
from django.utils import timezone
Session.objects.create(session_key="k" * 32, session_data="x", expire_date=timezone.now())
data = settings.DATA_DIR
for path in [data, *sorted(data.iterdir())]:
    print(path.name, oct(stat.S_IMODE(os.stat(path).st_mode)))
"""


def manage(data_dir, *args, umask=0o022):
    return servers.manage(servers.production_env(data_dir, DJANGO_SECRET_KEY="test"), *args, umask=umask)


def modes(output):
    return dict(line.split() for line in output.splitlines() if line.strip())


@pytest.mark.parametrize("umask", [0o022, 0o002, 0o000])
def test_a_new_data_directory_is_private(tmp_path, umask):
    data = tmp_path / "data"
    assert manage(data, "migrate", "--noinput", umask=umask).returncode == 0
    result = manage(data, "shell", "-c", WRITE_AND_LIST, umask=umask)
    found = modes(result.stdout)
    assert found.pop("data") == "0o700", result.stderr
    # The API's rate counts (the "api_rate" cache) are the server's too.
    assert found.pop("api-rate") == "0o700"
    assert {"db.sqlite3", "db.sqlite3-wal", "db.sqlite3-shm", "db.sqlite3-lock"} <= set(found)
    assert set(found.values()) == {"0o600"}, found


def test_an_existing_directory_is_tightened(tmp_path):
    data = tmp_path / "data"
    assert manage(data, "migrate", "--noinput").returncode == 0
    data.chmod(0o755)
    (data / "db.sqlite3").chmod(0o644)
    (data / "db.sqlite3-wal").write_bytes(b"")
    (data / "db.sqlite3-wal").chmod(0o666)
    result = manage(data, "shell", "-c", WRITE_AND_LIST)
    found = modes(result.stdout)
    assert found.pop("data") == "0o700", result.stderr
    assert found["db.sqlite3"] == found["db.sqlite3-wal"] == "0o600"


@pytest.mark.system
@pytest.mark.skipif(os.geteuid() != 0, reason="handing a directory to another user takes root")
def test_another_users_open_directory_is_refused(tmp_path):
    data = tmp_path / "data"
    data.mkdir(mode=0o755)
    data.chmod(0o755)
    os.chown(data, 65534, 65534)
    result = manage(data, "check")
    assert result.returncode != 0
    assert f"The data directory {data} belongs to user id 65534" in result.stderr
    assert "Traceback" not in result.stderr
    assert stat.S_IMODE(data.stat().st_mode) == 0o755
