"""The environment variables of the Corvel server: one table of them (name,
reader, default, meaning, the part of the manual that tells more), and the
readers that turn a value into a setting or refuse it with one line that
names the variable.

server/settings.py and server/gunicorn_conf.py read every variable through
`read`. The settings reference of docs/configuration.md is made from the
table (`./corvel docs`, or `/usr/bin/python3 -m server.env`), and
deploy/corvel.env lists every variable of it; tests hold all three together.
"""
import ipaddress
import os
import re
import sys
import urllib.parse
import zoneinfo
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Callable, Optional, Tuple

from django.core.exceptions import ImproperlyConfigured

BASE_DIR = Path(__file__).resolve().parent.parent


# The readers. Each takes the variable's name and its default, and reads the
# variable itself. Unset or set to nothing (NAME=) is the default, but for a
# list, which set to nothing is empty.

# The words a yes/no variable may hold (any case); unset or empty is its
# default. Anything else is refused: a typo must not turn a setting off.
BOOLEAN_WORDS = {"1": True, "true": True, "yes": True, "on": True,
                 "0": False, "false": False, "no": False, "off": False}


def env_bool(name, default=False):
    value = os.environ.get(name, "")
    if not value.strip():
        return default
    try:
        return BOOLEAN_WORDS[value.strip().lower()]
    except KeyError:
        raise ImproperlyConfigured(
            f"{name} must be 1 or 0 (or true/false, yes/no, on/off), not {value!r}") from None


def env_text(name, default=""):
    """Text without the blanks around it; unset or blank is `default`."""
    return os.environ.get(name, "").strip() or default


def env_verbatim(name, default=""):
    """Text as it is given, blanks and all (a key, a salt); unset or empty
    is `default`."""
    return os.environ.get(name) or default


def env_list(name, default):
    """Comma-separated items; unset is `default` (itself comma-separated),
    set to nothing an empty list."""
    value = os.environ.get(name, default)
    return [item.strip() for item in value.split(",") if item.strip()]


def env_int(name, default):
    """A whole number; unset or empty is `default`."""
    value = os.environ.get(name, "")
    if not value.strip():
        return default
    try:
        return int(value)
    except ValueError:
        raise ImproperlyConfigured(f"{name} must be a whole number, not {value!r}") from None


def env_count(name, default):
    """A whole number of at least 0; unset or empty is `default`."""
    value = os.environ.get(name, "")
    if not value.strip():
        return default
    try:
        number = int(value)
    except ValueError:
        number = -1
    if number < 0:
        raise ImproperlyConfigured(f"{name} must be a whole number of at least 0, not {value!r}")
    return number


def env_positive_int(name, default):
    """A whole number of at least 1; unset or empty is `default`."""
    value = os.environ.get(name, "")
    if not value.strip():
        return default
    try:
        number = int(value)
    except ValueError:
        number = 0
    if number < 1:
        raise ImproperlyConfigured(f"{name} must be a whole number of at least 1, not {value!r}")
    return number


def env_percent(name, default):
    """A whole number from 1 to 100; unset or empty is `default`."""
    number = env_positive_int(name, default)
    if number > 100:
        raise ImproperlyConfigured(f"{name} must be a whole number from 1 to 100, not {os.environ[name]!r}")
    return number


def env_port(name, default):
    """A TCP port number; unset or empty is `default`."""
    number = env_int(name, default)
    if not 0 < number < 65536:
        raise ImproperlyConfigured(f"{name} must be a port number (1 to 65535), not {number}")
    return number


def env_networks(name, default):
    """Comma-separated addresses and networks (127.0.0.1, 10.0.0.0/8, ::1)."""
    networks = []
    for item in env_list(name, default):
        try:
            networks.append(ipaddress.ip_network(item, strict=False))
        except ValueError:
            raise ImproperlyConfigured(f"{name}: {item!r} is not an address or a network") from None
    return networks


def env_proxies(name, default):
    """Comma-separated addresses and networks, and the word `unix` (a proxy
    on gunicorn's unix socket), given back as the items written."""
    proxies = env_list(name, default)
    for item in proxies:
        if item == "unix":
            continue
        try:
            ipaddress.ip_network(item, strict=False)
        except ValueError:
            raise ImproperlyConfigured(f"{name} must be addresses and networks, or unix, not {item!r}") from None
    return proxies


def env_time_zone(name, default):
    """A zone of the system's time zone database (Asia/Shanghai, UTC);
    unset or blank is `default`."""
    value = env_text(name) or default
    try:
        zoneinfo.ZoneInfo(value)
    except (zoneinfo.ZoneInfoNotFoundError, ValueError):
        raise ImproperlyConfigured(f"{name} must be a time zone such as Asia/Shanghai or UTC, not {value!r}") from None
    return value


# The schemes of database URLs the server runs on (dj_database_url's names
# for PostgreSQL and SQLite).
DATABASE_SCHEMES = ("postgres", "postgresql", "pgsql", "sqlite")


def env_database_url(name, default=""):
    """A database URL of PostgreSQL (or SQLite); unset or blank is
    `default`. A refusal names the scheme only: the URL may hold a
    password."""
    value = env_text(name) or default
    if value:
        scheme = urllib.parse.urlsplit(value).scheme if "://" in value else ""
        if scheme.lower() not in DATABASE_SCHEMES:
            what = f"a {scheme}:// one" if scheme else "something else"
            raise ImproperlyConfigured(f"{name} must be a postgres:// URL (or sqlite://), not {what}")
    return value


def env_web_address(name, default=""):
    """An https:// (or http://) address with a host; unset or blank is
    `default`."""
    value = env_text(name) or default
    if value:
        parts = urllib.parse.urlsplit(value)
        if parts.scheme.lower() not in ("https", "http") or not parts.netloc:
            raise ImproperlyConfigured(f"{name} must be an https:// address, not {value!r}")
    return value


def env_ldap_uri(name, default=""):
    """Directory servers, `ldap://host` or `ldaps://host` (or `ldapi://`),
    separated by blanks; unset or blank is `default`."""
    value = env_text(name) or default
    for item in value.split():
        if not item.lower().startswith(("ldap://", "ldaps://", "ldapi://")):
            raise ImproperlyConfigured(f"{name} must be ldap:// or ldaps:// URLs separated by blanks, not {item!r}")
    return value


def env_secret(name, default=""):
    """A secret from `name`, or read from the file that `name`_FILE names
    (one line; a systemd credential or a file only the server may read)."""
    path = os.environ.get(name + "_FILE", "").strip()
    if not path:
        return os.environ.get(name, default)
    try:
        return Path(path).read_text().rstrip("\r\n")
    except OSError as error:
        raise ImproperlyConfigured(f"{name}_FILE: {path} cannot be read ({error.strerror})") from None


def env_path(name, default):
    """A path; unset or blank is `default`."""
    return Path(env_text(name) or default)


def env_absolute_path(name, default):
    """An absolute path; unset or blank is `default`."""
    path = env_path(name, default)
    if not path.is_absolute():
        raise ImproperlyConfigured(f"{name} must be an absolute path, not {str(path)!r}")
    return path


def env_rate(name, default):
    """Requests per period, as `N/second`, `N/minute`, `N/hour` or `N/day`."""
    value = env_text(name) or default
    count, _, period = value.partition("/")
    if not count.isdigit() or int(count) < 1 or period not in ("second", "minute", "hour", "day"):
        raise ImproperlyConfigured(f"{name} must be requests per second, minute, hour or day, such as "
                                   f"600/minute, not {value!r}")
    return value


def one_of(*words):
    """A reader of one of `words`, in any case (given back as spelt here);
    unset or blank is the default."""
    by_folded = {word.lower(): word for word in words}
    listed = ", ".join(words[:-1]) + " or " + words[-1]

    def env_word(name, default):
        value = env_text(name)
        if not value:
            return default
        try:
            return by_folded[value.lower()]
        except KeyError:
            raise ImproperlyConfigured(f"{name} must be {listed}, not {value!r}") from None

    return env_word


# The table.

# The default of a variable whose default the reading code works out (from
# the machine, another setting); the table's `shown` says what it is.
WORKED_OUT = object()


@dataclass(frozen=True)
class Variable:
    name: str
    reader: Callable[[str, Any], Any]
    default: Any
    meaning: str
    # The manual's page and section that tell more (docs/), or None.
    see: Optional[Tuple[str, str]] = None
    # The default as the reference shows it, where the value itself would not
    # say it.
    shown: Optional[str] = None
    # Set by the server for itself: neither documented nor in the settings file.
    internal: bool = False


DEPLOYMENT = ("security.md", "Deployment")
EXPOSING = ("security.md", "Exposing the server")
POSTGRESQL = ("scaling.md", "PostgreSQL")
SCALING_OUT = ("scaling.md", "Scaling out")
LOCKOUT = ("security.md", "Sign-in lockout")
TWO_FACTOR = ("security.md", "Two-factor sign-in")
SINGLE_SIGN_ON = ("directory.md", "Single sign-on (OpenID Connect)")
DIRECTORY = ("directory.md", "LDAP and Active Directory")
DIRECTORY_DOWN = ("directory.md", "When the directory is down")
ALERTS = ("alerts.md", "Alerts")
CHANNELS = ("alerts.md", "Channels")
BACKUPS = ("backups.md", "Backups")
CONTAINERS = ("containers.md", "Containers")

TABLE = (
    # gunicorn (server/gunicorn_conf.py).
    Variable("CORVEL_BIND", env_text, "127.0.0.1:8000",
             "address and port gunicorn listens on; use `0.0.0.0:8000` to serve other machines", DEPLOYMENT),
    Variable("CORVEL_WORKERS", env_positive_int, WORKED_OUT,
             "gunicorn worker processes (each serves one request at a time)", SCALING_OUT,
             shown="two per CPU and one, at most 8 on SQLite, 32 on PostgreSQL"),
    Variable("CORVEL_TIMEOUT", env_count, 30,
             "seconds after which gunicorn replaces a worker stuck in one request", DEPLOYMENT),
    # Django's own.
    Variable("DJANGO_ALLOWED_HOSTS", env_list, "localhost,127.0.0.1,[::1]",
             "comma-separated host names the server answers to; add the name or address clients use", DEPLOYMENT),
    Variable("DJANGO_SECRET_KEY", env_secret, WORKED_OUT,
             "when absent, a random key is made on first start and kept in `$CORVEL_DATA_DIR/secret_key` "
             "(mode 0600)", DEPLOYMENT, shown="generated"),
    Variable("DJANGO_SECRET_KEY_FILE", env_text, "",
             "a file holding the key, in place of `DJANGO_SECRET_KEY` (a secret of compose, a systemd "
             "credential); backups leave such a key out, as one from the environment", CONTAINERS),
    Variable("DJANGO_DEBUG", env_bool, False,
             "`1` turns Django's debug pages on; never on an exposed server", DEPLOYMENT),
    # The data directory and the database.
    Variable("CORVEL_DATA_DIR", env_path, BASE_DIR / "var",
             "holds the SQLite database, the generated key and the collected static files; kept private to "
             "the server's user (directory 0700, database and its `-wal`/`-shm` files 0600, whatever the "
             "umask; wider modes are tightened at start, and a directory of another user that others can "
             "read is refused)", shown="`./var`"),
    Variable("CORVEL_NEW_DATABASE", env_bool, False,
             "`1` lets a start make a new empty database where the data directory shows an earlier "
             "installation; `./corvel run --new-database` sets it", ("security.md", "Start-up checks")),
    Variable("DATABASE_URL", env_database_url, "",
             "a database URL, for example `postgres://user:pass@host/db`", POSTGRESQL,
             shown="SQLite in the data directory"),
    Variable("CORVEL_DB_PASSWORD", env_secret, "",
             "the password of `DATABASE_URL`'s user, kept out of the URL (which then names none)", CONTAINERS),
    Variable("CORVEL_DB_PASSWORD_FILE", env_text, "",
             "a file holding that password, in place of `CORVEL_DB_PASSWORD` (a secret of compose, a systemd "
             "credential), read at start (a file that cannot be read refuses the start)", CONTAINERS),
    Variable("CORVEL_DB_CONN_MAX_AGE", env_count, 600,
             "seconds a worker keeps its database connection between requests (checked before each reuse); "
             "`0` opens one per request", POSTGRESQL),
    Variable("CORVEL_WRITE_LOCK_TIMEOUT", env_positive_int, 5,
             "SQLite: seconds a request waits for the write lock before it answers 503; both databases: "
             "`/healthz` answers 503 while a write has waited longer than this for its lock", POSTGRESQL),
    Variable("CORVEL_MIN_FREE_MB", env_count, 32,
             "SQLite: `/healthz` answers 503 when the database's file system has less than this many MiB "
             "free; `0` does not check", DEPLOYMENT),
    Variable("CORVEL_SQLITE_SYNCHRONOUS", one_of("OFF", "NORMAL", "FULL", "EXTRA"), "FULL",
             "SQLite's `synchronous` setting: `FULL` puts every commit on the disk before its reply, "
             "`NORMAL` may lose the last commits in a power cut", ("security.md", "What survives a power cut")),
    Variable("CORVEL_DB_TRANSACTION_POOLING", env_bool, False,
             "`1` when PostgreSQL is reached through a pooler in transaction mode, such as pgbouncer",
             SCALING_OUT),
    Variable("CORVEL_BACKUP_DIR", env_absolute_path, WORKED_OUT,
             "where `manage.py backup` writes its archives (an absolute path; made 0700; one that another "
             "user may write is refused)", BACKUPS, shown="`$CORVEL_DATA_DIR/backups`"),
    Variable("CORVEL_BACKUP_KEEP", env_positive_int, 14,
             "how many archives `manage.py backup` keeps in its directory, the new one among them; older "
             "ones (by when they were written) are deleted after each backup", BACKUPS),
    # HTTPS and the proxy in front.
    Variable("CORVEL_HTTPS", env_bool, False, "`1` when the server is reached only over HTTPS", DEPLOYMENT),
    Variable("CORVEL_HSTS_SECONDS", env_count, 31_536_000,
             "with `CORVEL_HTTPS`: how long browsers keep to HTTPS (HSTS); `0` turns HSTS off", DEPLOYMENT),
    Variable("CORVEL_HSTS_INCLUDE_SUBDOMAINS", env_bool, False,
             "with `CORVEL_HTTPS`: extend HSTS to every subdomain", DEPLOYMENT),
    Variable("CORVEL_HSTS_PRELOAD", env_bool, False,
             "with `CORVEL_HTTPS`: allow the browsers' preload list", DEPLOYMENT),
    Variable("CORVEL_TRUSTED_PROXY", env_proxies, "",
             "the reverse proxy in front of the server: comma-separated addresses and networks "
             "(`10.0.0.0/8`), or `unix` for a proxy on gunicorn's unix socket; its `X-Forwarded-For` and "
             "`X-Forwarded-Proto` are believed", EXPOSING),
    # Requests, tokens, languages, times.
    Variable("CORVEL_MAX_BODY_BYTES", env_positive_int, 2_621_440,
             "largest request body; larger ones are refused unread", DEPLOYMENT,
             shown="`2621440` (2.5 MiB)"),
    Variable("CORVEL_TOKEN_SALT", env_verbatim, "pelgud",
             "six lowercase letters, bound as `api.clientgate.salt` (the digest helper `getStrMd5` keeps it "
             "for time-based digests); access tokens themselves are random and do not depend on it"),
    Variable("CORVEL_LANGUAGE", one_of("zh-hans", "en"), "zh-hans",
             "the pages' language when the browser names none the server has: `zh-hans` (Chinese) or `en` "
             "(English)", ("configuration.md", "Languages")),
    Variable("TIME_ZONE", env_time_zone, "Asia/Shanghai",
             "zone of the stored (naive, local) times, and of every line of the server's log (gunicorn's "
             "master and workers and Django alike)"),
    Variable("CORVEL_ONLINE_SECONDS", env_positive_int, 180,
             "a device counts as online while its last heartbeat is at most this many seconds old",
             ("console.md", "Fleet console")),
    # Sign-ins.
    Variable("CORVEL_REGISTRATION", one_of("open", "closed"), "open",
             "`open`: anyone may register on the web front; `closed`: web registration is off and accounts "
             "are made on the admin site or with `manage.py createsuperuser`", ("install.md", "First steps")),
    Variable("CORVEL_LOGIN_FAILURE_LIMIT", env_positive_int, 5,
             "failed sign-ins (client, web and admin together) after which one (address, user name) pair is "
             "locked", LOCKOUT),
    Variable("CORVEL_LOGIN_LOCKOUT_MINUTES", env_positive_int, 15,
             "how long a locked pair is refused, counted from the failure that locked it", LOCKOUT),
    Variable("CORVEL_SIGNIN_RATE_PER_MINUTE", env_count, 60,
             "sign-in attempts (client, web and admin together) one address may make in a minute; beyond, "
             "429; `0`: no limit", LOCKOUT),
    Variable("CORVEL_AUDIT_DAYS", env_positive_int, 90,
             "days the sign-in log keeps its entries", ("security.md", "Sign-in log")),
    Variable("CORVEL_REQUIRE_2FA_ADMIN", env_bool, False,
             "`1` makes two-factor sign-in mandatory for administrators", TWO_FACTOR),
    Variable("CORVEL_2FA_FAILURE_LIMIT", env_positive_int, 10,
             "wrong second-factor codes one account may get from addresses it has not signed in from, all of "
             "them together, before its code step is held for them", TWO_FACTOR),
    # Single sign-on.
    Variable("CORVEL_OIDC_ISSUER", env_web_address, "",
             "the OpenID provider's issuer URL (its settings are read from "
             "`<issuer>/.well-known/openid-configuration`); set, the sign-in pages offer \"使用单点登录\"",
             SINGLE_SIGN_ON),
    Variable("CORVEL_OIDC_CLIENT_ID", env_text, "",
             "the server's client at the provider (a confidential client)", SINGLE_SIGN_ON),
    Variable("CORVEL_OIDC_CLIENT_SECRET", env_secret, "", "the client's secret at the provider", SINGLE_SIGN_ON),
    Variable("CORVEL_OIDC_CLIENT_SECRET_FILE", env_text, "",
             "a file holding the client's secret, in place of `CORVEL_OIDC_CLIENT_SECRET`, read at start (a "
             "file that cannot be read refuses the start)", SINGLE_SIGN_ON),
    Variable("CORVEL_OIDC_ALLOWED_DOMAINS", env_list, "",
             "comma-separated e-mail domains: only a person whose e-mail the provider says is verified, in one "
             "of them, may sign in by single sign-on", SINGLE_SIGN_ON, shown="any"),
    Variable("CORVEL_OIDC_ALLOWED_GROUPS", env_list, "",
             "comma-separated groups (the `groups` claim): only their members may sign in by single sign-on "
             "(with `CORVEL_OIDC_ALLOWED_DOMAINS` too: both must hold)", SINGLE_SIGN_ON, shown="any"),
    Variable("CORVEL_OIDC_ADMIN_GROUP", env_text, "",
             "members of this group are administrators, and only they: leaving it takes the rights away at "
             "the next sign-in; unset, single sign-on changes nobody's rights", SINGLE_SIGN_ON),
    Variable("CORVEL_OIDC_TIMEOUT", env_positive_int, 5,
             "seconds the server waits for the provider to take a connection, and then for each read of its "
             "answer; a provider that does not answer gets the refusal page of one that is down",
             SINGLE_SIGN_ON),
    # The organisation's directory.
    Variable("CORVEL_LDAP_URI", env_ldap_uri, "",
             "the organisation's directory, `ldap://host` or `ldaps://host` (several servers separated by "
             "blanks are asked in turn); set, directory people sign in with its passwords", DIRECTORY),
    Variable("CORVEL_LDAP_START_TLS", env_bool, False,
             "with `ldap://`: StartTLS before anything is sent", DIRECTORY),
    Variable("CORVEL_LDAP_CA_FILE", env_text, "",
             "the CA certificate (PEM file) that signed the directory's certificate, for StartTLS and "
             "`ldaps://`", DIRECTORY, shown="the CAs of `/etc/ldap/ldap.conf`"),
    Variable("CORVEL_LDAP_BIND_DN", env_text, "", "the service account that looks people up", DIRECTORY,
             shown="anonymous"),
    Variable("CORVEL_LDAP_BIND_PASSWORD", env_secret, "", "the service account's password", DIRECTORY),
    Variable("CORVEL_LDAP_BIND_PASSWORD_FILE", env_text, "",
             "a file holding the service account's password, in place of `CORVEL_LDAP_BIND_PASSWORD`, read at "
             "start (a file that cannot be read refuses the start)", DIRECTORY),
    Variable("CORVEL_LDAP_USER_BASE", env_text, "",
             "where people are, searched with `CORVEL_LDAP_USER_FILTER`", DIRECTORY),
    Variable("CORVEL_LDAP_USER_FILTER", env_text, "(uid=%(user)s)",
             "the filter that finds a person by the name signed in with (`(sAMAccountName=%(user)s)` for "
             "Active Directory)", DIRECTORY),
    Variable("CORVEL_LDAP_USER_DN_TEMPLATE", env_text, "",
             "instead of the search: a person's DN from the name, `uid=%(user)s,ou=people,dc=example,dc=org`",
             DIRECTORY),
    Variable("CORVEL_LDAP_GROUP_BASE", env_text, "", "where the groups are", DIRECTORY),
    Variable("CORVEL_LDAP_GROUP_TYPE", one_of("groupOfNames", "groupOfUniqueNames", "posixGroup",
                                              "activeDirectory"), "groupOfNames",
             "the groups' kind: `groupOfNames`, `groupOfUniqueNames`, `posixGroup` or `activeDirectory` "
             "(groups inside groups count)", DIRECTORY),
    Variable("CORVEL_LDAP_REQUIRE_GROUP", env_text, "",
             "DN of the group one must be in to sign in", DIRECTORY),
    Variable("CORVEL_LDAP_ADMIN_GROUP", env_text, "",
             "DN of the group whose members are administrators", DIRECTORY),
    Variable("CORVEL_LDAP_TIMEOUT", env_positive_int, 5,
             "seconds the connection to the directory (its TLS handshake included), and each of its "
             "operations, may take before the sign-in is refused", DIRECTORY_DOWN),
    Variable("CORVEL_LDAP_MAX_CONCURRENT", env_positive_int, WORKED_OUT,
             "sign-ins that may wait on the directory at once on this machine; others are refused at once",
             DIRECTORY_DOWN, shown="half of gunicorn's workers, at least 1"),
    Variable("CORVEL_LDAP_DEACTIVATE_MAX_PERCENT", env_percent, 25,
             "`sync_directory --apply` deactivates at most this share of the directory's accounts in one run "
             "(a single one always), unless given `--force`", DIRECTORY),
    # The API and /metrics.
    Variable("CORVEL_API_RATE", env_rate, "600/minute",
             "requests one API key (or one administrator's session) may make; beyond, 429", ("api.md", "API")),
    Variable("CORVEL_METRICS_ALLOW", env_networks, "127.0.0.1,::1",
             "comma-separated addresses and networks (`10.0.0.0/8`) that may read `/metrics`; others get 404; "
             "empty: nobody", ("console.md", "Export, clean-up and metrics")),
    # Alerts, and the mail relay they go through.
    Variable("CORVEL_ALERT_REPEAT_MINUTES", env_positive_int, 30,
             "a device that goes offline again sooner than this after its last alert is held back", ALERTS),
    Variable("CORVEL_ALERT_BATCH", env_positive_int, 20,
             "when more devices than this change state in one cycle of a rule, one summary message lists them",
             ALERTS),
    Variable("CORVEL_ALERT_RATE_PER_MINUTE", env_positive_int, 10,
             "messages of one kind of event a channel gets in a minute; the further events of that kind in that "
             "minute make one summary", ALERTS),
    Variable("CORVEL_ALERT_ALLOWED_NETWORKS", env_networks, "",
             "comma-separated addresses and networks (`10.20.0.0/16`) that webhooks may reach although they are "
             "not public: loopback, link-local and private addresses are refused otherwise", CHANNELS),
    Variable("CORVEL_ALERT_TIMEOUT", env_positive_int, 10,
             "seconds a webhook request, or an e-mail to the relay, may take in all before the delivery fails "
             "and is tried again later", CHANNELS),
    Variable("CORVEL_SMTP_HOST", env_text, "",
             "the mail relay that alert e-mails go through; unset, an e-mail channel's deliveries fail with "
             "\"CORVEL_SMTP_HOST is not set\"", CHANNELS),
    Variable("CORVEL_SMTP_PORT", env_port, 25, "the relay's port (`587` for submission with STARTTLS)", CHANNELS),
    Variable("CORVEL_SMTP_USER", env_text, "", "the relay's login (with its password)", CHANNELS),
    Variable("CORVEL_SMTP_PASSWORD", env_secret, "", "the relay's password", CHANNELS),
    Variable("CORVEL_SMTP_PASSWORD_FILE", env_text, "",
             "a file holding the relay's password, in place of `CORVEL_SMTP_PASSWORD`, read at start (a file "
             "that cannot be read refuses the start)", CHANNELS),
    Variable("CORVEL_SMTP_STARTTLS", env_bool, False,
             "`1`: STARTTLS before the login and the message; the relay's certificate must be valid for "
             "`CORVEL_SMTP_HOST`", CHANNELS),
    Variable("CORVEL_SMTP_CA_FILE", env_text, "",
             "the CA certificate (PEM file) that signed the relay's certificate, for STARTTLS", CHANNELS,
             shown="the system's CAs"),
    Variable("CORVEL_MAIL_FROM", env_text, WORKED_OUT,
             "the sender of alert e-mails (`Corvel <alerts@example.org>` or a bare address)", CHANNELS,
             shown="`corvel@` and the machine's host name"),
    # Set by gunicorn's configuration for the processes it starts.
    Variable("CORVEL_GUNICORN_WORKERS", env_positive_int, 1,
             "the number of gunicorn's workers, which the settings size what the workers share by",
             internal=True),
    Variable("CORVEL_METRICS_MASTER", env_text, "",
             "the process id of the gunicorn master whose metrics directory PROMETHEUS_MULTIPROC_DIR names",
             internal=True),
    Variable("PROMETHEUS_MULTIPROC_DIR", env_text, "",
             "the metrics directory of the running server, where each worker keeps its counts", internal=True),
)

VARIABLES = {variable.name: variable for variable in TABLE}

# The default of `read` when the caller gives none: the table's.
TABLED = object()


def read(name, default=TABLED):
    """The value of the variable `name` as its row of the table reads it.
    The default is the table's; a variable whose default is worked out
    (WORKED_OUT) takes it from the caller, and only such a one."""
    variable = VARIABLES[name]
    if (default is TABLED) != (variable.default is not WORKED_OUT):
        raise TypeError(f"{name}: its default is " + ("worked out by the caller" if default is TABLED else
                                                      "the table's"))
    return variable.reader(name, variable.default if default is TABLED else default)


# The settings reference of docs/configuration.md, made from the table.

REFERENCE_BEGIN = "<!-- The table below is made from server/env.py by `./corvel docs`: change it there. -->"
REFERENCE_END = "<!-- End of the table made from server/env.py. -->"


def anchor(heading):
    """The anchor that Markdown renderers give a heading."""
    return re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-")


def shown_default(variable):
    if variable.shown is not None:
        return variable.shown
    if variable.default is WORKED_OUT:
        raise ValueError(f"{variable.name}: a default worked out by the caller needs `shown`")
    if isinstance(variable.default, bool):
        return "on" if variable.default else "off"
    if variable.default == "":
        return "none"
    return f"`{variable.default}`"


def reference_table():
    """The Markdown table of every documented variable, in the table's order."""
    lines = [REFERENCE_BEGIN, "", "| variable | default | meaning |", "|---|---|---|"]
    for variable in TABLE:
        if variable.internal:
            continue
        meaning = variable.meaning
        if variable.see:
            page, heading = variable.see
            meaning += f"; see [{heading}]({page}#{anchor(heading)})"
        lines.append(f"| `{variable.name}` | {shown_default(variable)} | {meaning} |")
    lines += ["", REFERENCE_END]
    return "\n".join(lines)


def with_reference(text):
    """`text` (the page docs/configuration.md) with its settings reference
    made anew."""
    begin, end = text.index(REFERENCE_BEGIN), text.index(REFERENCE_END) + len(REFERENCE_END)
    return text[:begin] + reference_table() + text[end:]


def main(arguments):
    """Writes the settings reference into the page named (docs/configuration.md
    by default)."""
    page = Path(arguments[0]) if arguments else BASE_DIR / "docs" / "configuration.md"
    text = page.read_text()
    made = with_reference(text)
    if made != text:
        page.write_text(made)
        print(f"{page}: the settings reference is made anew from server/env.py")
    else:
        print(f"{page}: the settings reference is up to date")


if __name__ == "__main__":
    main(sys.argv[1:])
