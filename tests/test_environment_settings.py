"""Variables of the environment: every accepted spelling of a yes/no or
number variable is read, secrets are read from the files their _FILE
variables name, and anything else refuses the start with the variable's name."""
import subprocess
import sys

import pytest

from tests import harness


@pytest.mark.parametrize("value, expected", [
    (None, "False"), ("", "False"), (" ", "False"),
    ("1", "True"), ("true", "True"), ("Yes", "True"), (" ON ", "True"),
    ("0", "False"), ("FALSE", "False"), ("no", "False"), ("off", "False"),
])
def test_yes_no_variable_is_read(tmp_path, value, expected):
    env = {} if value is None else {"CORVEL_REQUIRE_2FA_ADMIN": value}
    result = harness.read_settings("s.CORVEL_REQUIRE_2FA_ADMIN", tmp_path, **env)
    assert result.stdout.strip() == expected, result.stderr


@pytest.mark.parametrize("value, expected", [(None, "600"), ("", "600"), ("0", "0"), (" 30 ", "30")])
def test_number_variable_is_read(tmp_path, value, expected):
    env = {} if value is None else {"CORVEL_DB_CONN_MAX_AGE": value}
    result = harness.read_settings("s.DATABASES['default']['CONN_MAX_AGE']", tmp_path, **env)
    assert result.stdout.strip() == expected, result.stderr


@pytest.mark.parametrize("value, expected", [(None, "600/minute"), ("", "600/minute"), ("10/second", "10/second")])
def test_api_rate_is_read(tmp_path, value, expected):
    env = {} if value is None else {"CORVEL_API_RATE": value}
    result = harness.read_settings("s.CORVEL_API_RATE", tmp_path, **env)
    assert result.stdout.strip() == expected, result.stderr


@pytest.mark.parametrize("name, value", [
    ("CORVEL_HTTPS", "ture"), ("CORVEL_REQUIRE_2FA_ADMIN", "2"), ("DJANGO_DEBUG", "enabled"),
    ("CORVEL_DB_CONN_MAX_AGE", "ten"), ("CORVEL_SIGNIN_RATE_PER_MINUTE", "60/min"),
    ("CORVEL_API_RATE", "600"), ("CORVEL_API_RATE", "0/minute"), ("CORVEL_API_RATE", "600/min"),
    ("CORVEL_LANGUAGE", "fr"), ("CORVEL_BACKUP_KEEP", "0"), ("CORVEL_BACKUP_KEEP", "all"),
    ("CORVEL_BACKUP_DIR", "backups"), ("CORVEL_OIDC_TIMEOUT", "0"),
])
def test_start_refuses_unreadable_value_naming_it(tmp_path, name, value):
    env = harness.production_env(tmp_path, DJANGO_SECRET_KEY="test", **{name: value})
    result = harness.manage(env, "check")
    assert result.returncode == 1
    assert result.stderr.startswith(f"manage.py: {name} must be ")
    assert repr(value) in result.stderr and len(result.stderr.strip().splitlines()) == 1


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
                            cwd=harness.ROOT, env=harness.production_env(data_dir, **env), capture_output=True,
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
    start = harness.production_env(tmp_path / "data", **env)
    if "DATABASE_URL" not in env:
        start.pop("DATABASE_URL", None)  # the PostgreSQL pass's: the case has none
    result = harness.manage(start, "check")
    assert (result.returncode, result.stderr.strip()) == (1, message.format(secrets=secret_files))
