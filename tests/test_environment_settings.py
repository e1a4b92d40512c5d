"""Yes/no and number variables of the environment: every accepted spelling
is read, anything else refuses the start with the variable's name."""
import pytest

from harness import servers

# Each reads the settings in a process of its own, as a start does.
pytestmark = pytest.mark.server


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
])
def test_start_refuses_unreadable_value_naming_it(tmp_path, name, value):
    env = servers.production_env(tmp_path, DJANGO_SECRET_KEY="test", **{name: value})
    result = servers.manage(env, "check")
    assert result.returncode == 1
    assert result.stderr.startswith(f"manage.py: {name} must be ")
    assert repr(value) in result.stderr and len(result.stderr.strip().splitlines()) == 1
