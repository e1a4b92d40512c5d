"""The variables of the environment: every accepted spelling is read, as
server/env.py's table says, by the settings and by gunicorn's configuration;
secrets are read from the files their _FILE variables name; anything else
refuses the start with one line that names the variable."""
import ast
import os
import re
import subprocess
import sys

import pytest

from harness import servers

# Each reads the settings in a process of its own, as a start does.
pytestmark = pytest.mark.server

# Variables read only along with others: their cases set those (SQLite's
# run on SQLite, whichever database the suite has).
ALONG_WITH = {"CORVEL_SQLITE_SYNCHRONOUS": {"DATABASE_URL": ""}, "CORVEL_HSTS_SECONDS": {"CORVEL_HTTPS": "1"}}


@pytest.mark.parametrize("value, expected", [
    (None, "False"), ("", "False"), (" ", "False"),
    ("1", "True"), ("true", "True"), ("Yes", "True"), (" ON ", "True"),
    ("0", "False"), ("FALSE", "False"), ("no", "False"), ("off", "False"),
])
def test_yes_no_variable_is_read(tmp_path, value, expected):
    env = {} if value is None else {"CORVEL_REQUIRE_2FA_ADMIN": value}
    result = servers.read_settings("s.CORVEL_REQUIRE_2FA_ADMIN", tmp_path, **env)
    assert result.stdout.strip() == expected, result.stderr


@pytest.mark.parametrize("value, expected", [(None, "600"), ("", "600"), ("0", "0"), (" 30 ", "30")])
def test_number_variable_is_read(tmp_path, value, expected):
    env = {} if value is None else {"CORVEL_DB_CONN_MAX_AGE": value}
    result = servers.read_settings("s.DATABASES['default']['CONN_MAX_AGE']", tmp_path, **env)
    assert result.stdout.strip() == expected, result.stderr


@pytest.mark.parametrize("value, expected", [(None, "600/minute"), ("", "600/minute"), ("10/second", "10/second")])
def test_api_rate_is_read(tmp_path, value, expected):
    env = {} if value is None else {"CORVEL_API_RATE": value}
    result = servers.read_settings("s.CORVEL_API_RATE", tmp_path, **env)
    assert result.stdout.strip() == expected, result.stderr


@pytest.mark.parametrize("name, value", [
    ("CORVEL_HTTPS", "ture"), ("CORVEL_REQUIRE_2FA_ADMIN", "2"), ("DJANGO_DEBUG", "enabled"),
    ("CORVEL_DB_CONN_MAX_AGE", "ten"), ("CORVEL_SIGNIN_RATE_PER_MINUTE", "60/min"),
    ("CORVEL_API_RATE", "600"), ("CORVEL_API_RATE", "0/minute"), ("CORVEL_API_RATE", "600/min"),
    ("CORVEL_LANGUAGE", "fr"), ("CORVEL_BACKUP_KEEP", "0"), ("CORVEL_BACKUP_KEEP", "all"),
    ("CORVEL_BACKUP_DIR", "backups"), ("CORVEL_OIDC_TIMEOUT", "0"),
    ("CORVEL_SQLITE_SYNCHRONOUS", "fast"), ("CORVEL_SIGNIN_RATE_PER_MINUTE", "-1"), ("CORVEL_REGISTRATION", "invite"),
    ("CORVEL_HSTS_SECONDS", "-1"), ("CORVEL_DB_CONN_MAX_AGE", "-1"), ("TIME_ZONE", "Mars/Olympus"),
    ("TIME_ZONE", "../../etc/passwd"), ("CORVEL_TRUSTED_PROXY", "10.0.0.300"),
    ("CORVEL_TRUSTED_PROXY", "proxy.example.org"), ("CORVEL_LDAP_URI", "directory.example.org"),
    ("CORVEL_LDAP_URI", "https://directory.example.org"), ("CORVEL_OIDC_ISSUER", "sso.example.org/realms/staff"),
    ("CORVEL_OIDC_ISSUER", "ldap://sso.example.org"),
])
def test_start_refuses_unreadable_value_naming_it(tmp_path, name, value):
    env = servers.production_env(tmp_path, DJANGO_SECRET_KEY="test", **ALONG_WITH.get(name, {}), **{name: value})
    result = servers.manage(env, "check")
    assert result.returncode == 1
    assert result.stderr.startswith(f"manage.py: {name} must be ")
    assert repr(value) in result.stderr and len(result.stderr.strip().splitlines()) == 1


@pytest.mark.parametrize("name, value, expression, expected", [
    # Set to nothing (as `NAME=` in the settings file) is the default, for a
    # number of at least 1 as for the others.
    ("CORVEL_BACKUP_KEEP", "", "s.CORVEL_BACKUP_KEEP", "14"),
    ("CORVEL_BACKUP_KEEP", " 3 ", "s.CORVEL_BACKUP_KEEP", "3"),
    ("TIME_ZONE", "", "s.TIME_ZONE", "Asia/Shanghai"),
    ("CORVEL_SIGNIN_RATE_PER_MINUTE", "0", "s.CORVEL_SIGNIN_RATE_PER_MINUTE", "0"),
    # Words in any case, given back as the server spells them.
    ("CORVEL_LANGUAGE", " EN ", "s.LANGUAGE_CODE", "en"),
    ("CORVEL_REGISTRATION", "Closed", "s.CORVEL_REGISTRATION", "closed"),
    ("CORVEL_SQLITE_SYNCHRONOUS", "normal", "s.DATABASES['default']['OPTIONS']['synchronous']", "NORMAL"),
])
def test_variable_is_read_as_its_table_says(tmp_path, name, value, expected, expression):
    result = servers.read_settings(expression, tmp_path, **ALONG_WITH.get(name, {}), **{name: value})
    assert result.stdout.strip() == expected, result.stderr


def gunicorn_config(tmp_path, **variables):
    """gunicorn with server/gunicorn_conf.py and the production settings,
    printing the configuration it resolved (it loads the application too,
    and starts no server)."""
    env = servers.production_env(tmp_path / "data", DJANGO_SECRET_KEY="test", TMPDIR=str(tmp_path), **variables)
    return subprocess.run([sys.executable, "-m", "gunicorn", "--config", "server/gunicorn_conf.py", "--print-config"],
                          cwd=servers.ROOT, env=env, capture_output=True, text=True, timeout=120)


def resolved(output, name):
    return re.search(rf"^{name} += (.*)$", output, re.M).group(1)


@pytest.mark.parametrize("variables, name, expected", [
    ({"CORVEL_WORKERS": "3"}, "workers", "3"),
    ({"CORVEL_TIMEOUT": " 45 "}, "timeout", "45"),
    ({"CORVEL_TIMEOUT": ""}, "timeout", "30"),
    ({"CORVEL_BIND": "unix:/run/corvel/gunicorn.sock"}, "bind", "['unix:/run/corvel/gunicorn.sock']"),
    ({"CORVEL_TRUSTED_PROXY": "unix"}, "secure_scheme_headers", "{}"),
])
def test_gunicorn_reads_its_variables(tmp_path, variables, name, expected):
    result = gunicorn_config(tmp_path, **variables)
    assert result.returncode == 0, result.stderr
    assert resolved(result.stdout, name) == expected


@pytest.mark.parametrize("database_url, most", [("", 8), ("postgres://corvel@127.0.0.1:1/corvel", 32)])
def test_gunicorn_workers_default_to_the_machines_count(tmp_path, database_url, most):
    """Unset or set to nothing: two per CPU and one, at most 8 on SQLite and
    32 on PostgreSQL (whose server is not asked)."""
    expected = str(min(2 * len(os.sched_getaffinity(0)) + 1, most))
    for value in (None, ""):
        workers = {} if value is None else {"CORVEL_WORKERS": value}
        result = gunicorn_config(tmp_path, DATABASE_URL=database_url, **workers)
        assert (result.returncode, resolved(result.stdout, "workers")) == (0, expected), result.stderr


@pytest.mark.parametrize("name, value", [
    ("CORVEL_WORKERS", "many"), ("CORVEL_WORKERS", "0"), ("CORVEL_TIMEOUT", "30s"), ("CORVEL_TIMEOUT", "-1"),
    ("TIME_ZONE", "Mars/Olympus"), ("CORVEL_TRUSTED_PROXY", "10.0.0.0/33"),
])
def test_gunicorn_refuses_unreadable_value_naming_it(tmp_path, name, value):
    """As manage.py does: one line, no traceback, before any worker starts."""
    result = gunicorn_config(tmp_path, **{name: value})
    assert result.returncode == 1
    assert result.stderr.startswith(f"gunicorn: {name} must be ") and repr(value) in result.stderr
    assert len(result.stderr.strip().splitlines()) == 1, result.stderr


@pytest.mark.parametrize("url, kind", [
    ("mysql://corvel:s3cret@db.example.org/corvel", "a mysql:// one"),
    ("corvel:s3cret@db.example.org/corvel", "something else"),
])
@pytest.mark.parametrize("program", ["manage.py", "gunicorn"])
def test_start_refuses_a_database_url_of_another_kind_without_showing_it(tmp_path, program, url, kind):
    """The URL may hold a password, which the refusal must not put in a log."""
    if program == "gunicorn":
        result = gunicorn_config(tmp_path, DATABASE_URL=url)
    else:
        result = servers.manage(servers.production_env(tmp_path, DJANGO_SECRET_KEY="test", DATABASE_URL=url), "check")
    assert (result.returncode, result.stderr) == (
        1, f"{program}: DATABASE_URL must be a postgres:// URL (or sqlite://), not {kind}\n")


def read_environment(path):
    """The names `path` reads from os.environ (os.environ.get, os.environ[...]
    read, os.getenv), by its syntax tree."""
    names = []
    for node in ast.walk(ast.parse(path.read_text())):
        if isinstance(node, ast.Call) and ast.unparse(node.func) in ("os.environ.get", "os.getenv"):
            names.append(ast.unparse(node.args[0]))
        elif (isinstance(node, ast.Subscript) and ast.unparse(node.value) == "os.environ"
              and isinstance(node.ctx, ast.Load)):
            names.append(ast.unparse(node.slice))
    return names


@pytest.mark.parametrize("path", ["server/settings.py", "server/gunicorn_conf.py"])
def test_settings_read_the_environment_only_through_the_table(path):
    """A variable read around server/env.py would have no reader, default or
    entry in the manual's reference."""
    assert read_environment(servers.ROOT / path) == []


@pytest.fixture
def secret_files(tmp_path):
    """Files as compose mounts its secrets: one line, and an empty one."""
    (tmp_path / "secrets").mkdir()
    (tmp_path / "secrets" / "key").write_text("key-from-a-file\n")
    (tmp_path / "secrets" / "password").write_text("pass word:/@\n")
    (tmp_path / "secrets" / "empty").write_text("")
    return tmp_path / "secrets"


@pytest.mark.parametrize("env, expression, expected", [
    ({"DJANGO_SECRET_KEY_FILE": "key"}, "s.SECRET_KEY", "key-from-a-file"),
    ({"DJANGO_SECRET_KEY_FILE": "key", "DJANGO_SECRET_KEY": "unused"}, "s.SECRET_KEY", "key-from-a-file"),
    ({"DATABASE_URL": "postgres://corvel@db:5432/corvel", "CORVEL_DB_PASSWORD_FILE": "password"},
     "s.DATABASES['default']['PASSWORD']", "pass word:/@"),
    ({"DATABASE_URL": "postgres://corvel@db:5432/corvel", "CORVEL_DB_PASSWORD": "p@ss"},
     "s.DATABASES['default']['PASSWORD']", "p@ss"),
    # The target of move_to_postgres is the command line's, password and all.
    ({"DATABASE_URL": "postgres://corvel@db:5432/corvel", "CORVEL_DB_PASSWORD": "p@ss"},
     "s.database_settings('postgres://other@db2/x')['PASSWORD']", ""),
])
def test_secrets_are_read_from_files(secret_files, tmp_path, env, expression, expected):
    env = {name: str(secret_files / value) if name.endswith("_FILE") else value for name, value in env.items()}
    data_dir = tmp_path / "data"
    result = subprocess.run([sys.executable, "-c", f"import server.settings as s; print({expression})"],
                            cwd=servers.ROOT, env=servers.production_env(data_dir, **env), capture_output=True,
                            text=True, timeout=120)
    assert result.stdout.strip() == expected, result.stderr
    # A key from a file is not the data directory's.
    assert not (data_dir / "secret_key").exists() or "DJANGO_SECRET_KEY_FILE" not in env


@pytest.mark.parametrize("env, message", [
    ({"DJANGO_SECRET_KEY_FILE": "empty"}, "manage.py: DJANGO_SECRET_KEY_FILE: {secrets}/empty is empty"),
    ({"DJANGO_SECRET_KEY_FILE": "missing"},
     "manage.py: DJANGO_SECRET_KEY_FILE: {secrets}/missing cannot be read (No such file or directory)"),
    ({"CORVEL_DB_PASSWORD_FILE": "password"}, "manage.py: CORVEL_DB_PASSWORD (or its _FILE) is the password of "
                                              "DATABASE_URL's user: set DATABASE_URL as well"),
    ({"DATABASE_URL": "postgres://corvel:inline@db/corvel", "CORVEL_DB_PASSWORD_FILE": "password"},
     "manage.py: DATABASE_URL holds a password and CORVEL_DB_PASSWORD (or its _FILE) gives one too: leave it out "
     "of one of them"),
])
def test_start_refuses_secret_it_cannot_use(secret_files, tmp_path, env, message):
    env = {name: str(secret_files / value) if name.endswith("_FILE") else value for name, value in env.items()}
    start = servers.production_env(tmp_path / "data", **env)
    if "DATABASE_URL" not in env:
        start.pop("DATABASE_URL", None)  # the PostgreSQL pass's: the case has none
    result = servers.manage(start, "check")
    assert (result.returncode, result.stderr.strip()) == (1, message.format(secrets=secret_files))
