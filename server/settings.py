"""Settings of the Corvel server.

Everything that differs between installations comes from the environment,
read through the table of server/env.py (its variables, readers and
defaults; docs/configuration.md lists them).
"""
import errno
import os
import secrets
import socket
from datetime import timedelta

from django.core.exceptions import ImproperlyConfigured

from server import env
# The readers, for settings built on these (bench/settings.py).
from server.env import env_bool  # noqa: F401

BASE_DIR = env.BASE_DIR

# The server's version: one line in VERSION at the checkout's root (the
# Debian package's version, a backup's manifest).
CORVEL_VERSION = (BASE_DIR / "VERSION").read_text().strip()


def private_directory(path):
    """`path` as a directory that only this server's user can enter: made
    0700, or tightened to 0700 when it allows others in. It holds password
    hashes, tokens and session keys. A directory of another user that lets
    others in is refused: it is not this server's to change."""
    try:
        path.mkdir(mode=0o700, parents=True, exist_ok=True)
    except OSError as error:
        raise ImproperlyConfigured(
            f"The data directory {path} cannot be made ({error.strerror}): create it for the server's user "
            f"(mode 0700), or set CORVEL_DATA_DIR to a directory it may write.") from None
    status = path.stat()
    if status.st_mode & 0o077 == 0:
        return path
    if status.st_uid != os.geteuid():
        raise ImproperlyConfigured(
            f"The data directory {path} belongs to user id {status.st_uid}, not to this server's user "
            f"({os.geteuid()}), and others may read it (mode {status.st_mode & 0o777:o}). Run the server "
            f"as its owner, or make it the server user's own with mode 0700.")
    try:
        path.chmod(0o700)
    except OSError as error:
        raise ImproperlyConfigured(
            f"The data directory {path} cannot be made private ({error.strerror}): give it mode 0700.") from None
    return path


# The SQLite database, the generated secret key and the collected static files.
DATA_DIR = private_directory(env.read("CORVEL_DATA_DIR").resolve())


def load_secret_key(path):
    """The key kept in `path`, made on first start (owner-only permissions).

    Several gunicorn workers may start at once: each writes a candidate to a
    private file and links it into place, and whoever loses the race reads
    the winner's key.
    """
    try:
        return path.read_text().strip()
    except FileNotFoundError:
        pass
    candidate = path.with_name(f".{path.name}.{os.getpid()}")
    try:
        fd = os.open(candidate, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as f:
            f.write(secrets.token_urlsafe(50))
    except OSError as error:
        candidate.unlink(missing_ok=True)
        remedy = ("free some space on its disk" if error.errno in (errno.ENOSPC, errno.EDQUOT) else
                  "make the data directory writable by the server's user")
        raise ImproperlyConfigured(
            f"The secret key cannot be written in {path.parent} ({error.strerror}): {remedy}, or set "
            f"DJANGO_SECRET_KEY.") from None
    try:
        os.link(candidate, path)
    except FileExistsError:
        pass
    finally:
        candidate.unlink()
    return path.read_text().strip()


# Where `manage.py backup` writes its archives (made 0700), and how many of
# them it keeps (docs/backups.md).
CORVEL_BACKUP_DIR = env.read("CORVEL_BACKUP_DIR", DATA_DIR / "backups")
CORVEL_BACKUP_KEEP = env.read("CORVEL_BACKUP_KEEP")

# A key file from an earlier start shows an existing installation, whose
# database must not silently be made anew (server/startup.py).
SECRET_KEY_FILE_EXISTED = (DATA_DIR / "secret_key").exists()
# DJANGO_SECRET_KEY_FILE names a file holding the key (a secret of compose
# or a systemd credential): such a key, like DJANGO_SECRET_KEY's, is not the
# data directory's, and backups leave it out.
SECRET_KEY = env.read("DJANGO_SECRET_KEY", "")
if env.read("DJANGO_SECRET_KEY_FILE") and not SECRET_KEY.strip():
    raise ImproperlyConfigured(f"DJANGO_SECRET_KEY_FILE: {env.read('DJANGO_SECRET_KEY_FILE')} is empty")
SECRET_KEY = SECRET_KEY or load_secret_key(DATA_DIR / "secret_key")
# The database is checked before migrate and before gunicorn starts its
# workers (server/startup.py).
CORVEL_CHECK_DATABASE_AT_START = True

DEBUG = env.read("DJANGO_DEBUG")

ALLOWED_HOSTS = env.read("DJANGO_ALLOWED_HOSTS")

INSTALLED_APPS = [
    "django.contrib.admin",
    "django.contrib.auth",
    "django.contrib.contenttypes",
    "django.contrib.sessions",
    "django.contrib.messages",
    "django.contrib.staticfiles",
    "axes",
    "django_otp",
    "django_otp.plugins.otp_totp",
    # One-time recovery codes, made when a person turns the second factor on.
    "django_otp.plugins.otp_static",
    # Single sign-on's records (the link of an account to the provider's
    # subject, the nonces issued) exist whether or not it is configured, so
    # that turning it on needs no other migration. Its admin entries are
    # removed by api.backoffice, which comes later.
    "social_django",
    # The administrators' API under /api/v1/ (api.restapi): its keys (whose
    # own record is unused: the server's is api.CorvelApiKey) and its OpenAPI
    # schema. The framework itself, rest_framework, is not an app here: its
    # Chinese catalog would take the place of Django's own for the texts both
    # have ("这个字段是必填项。" of every form), and the API renders JSON only,
    # with no template.
    "rest_framework_api_key.apps.RestFrameworkApiKeyConfig",
    "drf_spectacular",
    "api.apps.ApiConfig",
]

MIDDLEWARE = [
    # First: every other one (the metrics' allow list, axes' lockout, the
    # scheme of SECURE_PROXY_SSL_HEADER) reads the address and scheme it
    # leaves. Off while CORVEL_TRUSTED_PROXY is empty.
    "server.middleware.ForwardedForMiddleware",
    "server.metrics.MetricsMiddleware",
    "server.middleware.BodyLimitMiddleware",
    "django.middleware.security.SecurityMiddleware",
    "whitenoise.middleware.WhiteNoiseMiddleware",
    "django.contrib.sessions.middleware.SessionMiddleware",
    # After the session, before anything that answers in a language (the
    # common middleware's redirects, the CSRF failure page).
    "django.middleware.locale.LocaleMiddleware",
    "django.middleware.common.CommonMiddleware",
    "django.middleware.csrf.CsrfViewMiddleware",
    "django.contrib.auth.middleware.AuthenticationMiddleware",
    "django_otp.middleware.OTPMiddleware",
    "django.contrib.messages.middleware.MessageMiddleware",
    "django.middleware.clickjacking.XFrameOptionsMiddleware",
    "csp.middleware.CSPMiddleware",
    # Refuses sign-ins beyond the rate before the view (and its transaction).
    "api.accounts.SignInRateMiddleware",
    "server.middleware.MethodNotAllowedPageMiddleware",
    # Last: it calls the view, in the request's transaction, and writes the
    # sign-in log after that transaction.
    "server.middleware.RequestTransactionMiddleware",
]

# Content-Security-Policy (django-csp) on every reply: the pages and the
# admin site load only this server's own scripts, styles and images, with no
# inline script or style, and are framed by no page.
CSP_DEFAULT_SRC = ("'self'",)
CSP_OBJECT_SRC = ("'none'",)
CSP_BASE_URI = ("'none'",)
CSP_FORM_ACTION = ("'self'",)
CSP_FRAME_ANCESTORS = ("'none'",)

ROOT_URLCONF = "server.urls"

TEMPLATES = [
    {
        "BACKEND": "django.template.backends.django.DjangoTemplates",
        "DIRS": [BASE_DIR / "templates"],
        "APP_DIRS": True,
        "OPTIONS": {
            "context_processors": [
                "django.template.context_processors.debug",
                "django.template.context_processors.request",
                "django.contrib.auth.context_processors.auth",
                "django.contrib.messages.context_processors.messages",
                # `single_sign_on`: whether the sign-in pages offer it.
                "api.singlesignon.single_sign_on",
            ],
        },
    },
]

WSGI_APPLICATION = "server.wsgi.application"


# Engines named by DATABASE_URL, mapped to the project's own wrappers of
# Django's: SQLite's (WAL, busy timeout, immediate transactions, the writers'
# lock) and PostgreSQL's (which the URL parser still names by its pre-3.0
# module). Both have hold_transaction_lock (docs/development/layout.md, "How a
# request meets the database").
ENGINES = {
    "django.db.backends.postgresql_psycopg2": "server.postgresql_backend",
    "django.db.backends.postgresql": "server.postgresql_backend",
    "django.db.backends.sqlite3": "server.sqlite_backend",
}


# SQLite: seconds a writer waits for the writers' lock before its request is
# answered 503, so a stalled writer holds up the others no longer. Both
# databases: /healthz answers 503 once a writer has waited longer than this
# (server/views.py).
CORVEL_WRITE_LOCK_TIMEOUT = env.read("CORVEL_WRITE_LOCK_TIMEOUT")


def database_settings(url=None):
    """The connection settings of DATABASE_URL, or of `url` when given (the
    target of manage.py move_to_postgres); SQLite's file in the data
    directory when neither names one."""
    from_environment = url is None
    url = env.read("DATABASE_URL") if url is None else url
    if url:
        import dj_database_url

        config = dj_database_url.parse(url)
        # The password of the URL's user kept out of the URL: in the file
        # CORVEL_DB_PASSWORD_FILE names (a secret of compose, a systemd
        # credential), or in CORVEL_DB_PASSWORD.
        password = env.read("CORVEL_DB_PASSWORD") if from_environment else ""
        if password and config.get("PASSWORD"):
            raise ImproperlyConfigured("DATABASE_URL holds a password and CORVEL_DB_PASSWORD (or its _FILE) "
                                       "gives one too: leave it out of one of them")
        if password:
            config["PASSWORD"] = password
    elif env.read("CORVEL_DB_PASSWORD"):
        raise ImproperlyConfigured("CORVEL_DB_PASSWORD (or its _FILE) is the password of DATABASE_URL's user: "
                                   "set DATABASE_URL as well")
    else:
        config = {"ENGINE": "django.db.backends.sqlite3", "NAME": DATA_DIR / "db.sqlite3"}
    config["ENGINE"] = ENGINES.get(config["ENGINE"], config["ENGINE"])
    # Seconds a worker keeps its database connection between requests (0: a
    # new connection for every request). A kept connection is checked before
    # a request uses it (server.middleware.check_kept_connection, on
    # request_started).
    config["CONN_MAX_AGE"] = env.read("CORVEL_DB_CONN_MAX_AGE")
    if config["ENGINE"] == "server.sqlite_backend":
        # pytest-django keeps the test database in a file as well, so that
        # a server process started by a test sees the same data.
        config.setdefault("TEST", {"NAME": DATA_DIR / "test.sqlite3"})
        # FULL: a commit is on the disk before its reply goes out
        # (docs/security.md, "What survives a power cut").
        config.setdefault("OPTIONS", {})["synchronous"] = env.read("CORVEL_SQLITE_SYNCHRONOUS")
        config["OPTIONS"]["write_lock_timeout"] = CORVEL_WRITE_LOCK_TIMEOUT
    elif env.read("CORVEL_DB_TRANSACTION_POOLING"):
        # Behind a pooler in transaction mode (pgbouncer) a cursor that
        # outlives its transaction would land on another server connection;
        # .iterator() then fetches in chunks from a client-side cursor.
        config["DISABLE_SERVER_SIDE_CURSORS"] = True
    return config


DATABASES = {"default": database_settings()}
# Each request is one transaction: a request that fails writes nothing
# (run, and retried where the database asks for it, by
# server.middleware.RequestTransactionMiddleware).
DATABASES["default"]["ATOMIC_REQUESTS"] = True

# /healthz answers 503 when the SQLite database's file system has less than
# this many MiB free: writes would soon fail (0: not checked).
CORVEL_MIN_FREE_MB = env.read("CORVEL_MIN_FREE_MB")

DEFAULT_AUTO_FIELD = "django.db.models.AutoField"

AUTH_USER_MODEL = "api.UserProfile"

# Passwords set on the password change page, on the admin site and with
# createsuperuser/changepassword: at least 8 characters, and none of the
# commonly used ones (Django's list of 20,000); each of these forms shows
# the rules. Web registration has its own rule of 8 to 20 characters.
AUTH_PASSWORD_VALIDATORS = [
    {"NAME": "django.contrib.auth.password_validation.MinimumLengthValidator", "OPTIONS": {"min_length": 8}},
    {"NAME": "django.contrib.auth.password_validation.CommonPasswordValidator"},
]

# Web registration: "open" (anyone may register; the first account becomes
# the administrator) or "closed" (accounts come from the admin site and
# `manage.py createsuperuser` only).
# A start may make a new empty database where the data directory shows an
# earlier installation (server/startup.py refuses that otherwise).
CORVEL_NEW_DATABASE = env.read("CORVEL_NEW_DATABASE")

CORVEL_REGISTRATION = env.read("CORVEL_REGISTRATION")

# Sign-in lockout (django-axes) for the client, web and admin sign-ins: after
# CORVEL_LOGIN_FAILURE_LIMIT failures of one (address, user name) pair that
# pair is refused for CORVEL_LOGIN_LOCKOUT_MINUTES, counted from the failure
# that locked it. A locked pair's password is not checked: the client gets
# the reply of a wrong password, the web and admin sign-ins say that the pair
# is locked and until when; a successful sign-in clears the pair's failures.
# Every authenticate() call must pass the request, which the axes backend
# reads the address from (REMOTE_ADDR). AxesBackend also carries ModelBackend's
# get_user, so sessions made without authenticate() (force_login, say) load
# their user through the first backend.
# The client's /api/login also takes an app password (api.apppasswords): its
# backend looks only at passwords of the form "cvl-<id>-...", so the other
# sign-ins cost what they did.
AUTHENTICATION_BACKENDS = [
    "axes.backends.AxesBackend",
    "api.apppasswords.AppPasswordBackend",
    "django.contrib.auth.backends.ModelBackend",
]


# Single sign-on (OpenID Connect) for the web front and the admin site, with
# social-auth's generic OpenID Connect backend (api.singlesignon subclasses it
# for PKCE and a nonce bound to the session). Off while CORVEL_OIDC_ISSUER is
# empty: its pages then answer 404 and the sign-in pages offer no button.
# The provider's settings are found from the issuer (discovery).
CORVEL_OIDC_ISSUER = env.read("CORVEL_OIDC_ISSUER").rstrip("/")
CORVEL_OIDC_CLIENT_ID = env.read("CORVEL_OIDC_CLIENT_ID")
CORVEL_OIDC_CLIENT_SECRET = env.read("CORVEL_OIDC_CLIENT_SECRET")
# Who may sign in: an e-mail the provider says is verified, in one of these
# domains; a member of one of these groups (the `groups` claim); both when
# both are set; anyone the provider signs in when neither is.
CORVEL_OIDC_ALLOWED_DOMAINS = [domain.lower() for domain in env.read("CORVEL_OIDC_ALLOWED_DOMAINS")]
CORVEL_OIDC_ALLOWED_GROUPS = env.read("CORVEL_OIDC_ALLOWED_GROUPS")
# Members of this group are administrators, and only they: leaving it takes
# the rights away at the next sign-in. Empty: single sign-on changes nobody's
# rights.
CORVEL_OIDC_ADMIN_GROUP = env.read("CORVEL_OIDC_ADMIN_GROUP")
if CORVEL_OIDC_ISSUER:
    if not CORVEL_OIDC_CLIENT_ID or not CORVEL_OIDC_CLIENT_SECRET:
        raise ImproperlyConfigured("CORVEL_OIDC_ISSUER needs CORVEL_OIDC_CLIENT_ID and CORVEL_OIDC_CLIENT_SECRET "
                                   "(or CORVEL_OIDC_CLIENT_SECRET_FILE)")
    AUTHENTICATION_BACKENDS.append("api.singlesignon.OpenIdConnectBackend")
# Seconds the server waits for the provider to take a connection, and then
# for each read of its answer (discovery, the code exchange, its keys, the
# user info): a provider that does not answer gets the refusal page of one
# that is down, before gunicorn kills the worker. social-auth sets no limit.
CORVEL_OIDC_TIMEOUT = env.read("CORVEL_OIDC_TIMEOUT")
# social-auth's own names for them (the backend is its "oidc").
SOCIAL_AUTH_OIDC_OIDC_ENDPOINT = CORVEL_OIDC_ISSUER
SOCIAL_AUTH_OIDC_KEY = CORVEL_OIDC_CLIENT_ID
SOCIAL_AUTH_OIDC_SECRET = CORVEL_OIDC_CLIENT_SECRET
SOCIAL_AUTH_OIDC_REQUESTS_TIMEOUT = CORVEL_OIDC_TIMEOUT
# The steps from the provider's answer to an account: the account is the one
# linked to the provider's subject (`sub`), never one found by e-mail or name;
# the provider's tokens are not kept.
SOCIAL_AUTH_PIPELINE = (
    "social_core.pipeline.social_auth.social_details",
    "social_core.pipeline.social_auth.social_uid",
    "api.singlesignon.refuse_outsiders",
    "social_core.pipeline.social_auth.social_user",
    "api.singlesignon.account_for_subject",
    "social_core.pipeline.social_auth.associate_user",
    "api.singlesignon.rights_from_admin_group",
)
AXES_FAILURE_LIMIT = env.read("CORVEL_LOGIN_FAILURE_LIMIT")


# The group types of CORVEL_LDAP_GROUP_TYPE, by its lower case:
# django-auth-ldap's class and the object class its groups have. Active Directory's groups may hold
# groups; a member of a group inside the required group is admitted.
DIRECTORY_GROUP_TYPES = {
    "groupofnames": ("GroupOfNamesType", "groupOfNames"),
    "groupofuniquenames": ("GroupOfUniqueNamesType", "groupOfUniqueNames"),
    "posixgroup": ("PosixGroupType", "posixGroup"),
    "activedirectory": ("api.directory.ActiveDirectoryGroupType", "group"),
}


def group_type(name):
    """An instance of the group type `name`: django-auth-ldap's, or (a dotted
    path) the server's own, which is made at first use, once the
    applications are loaded."""
    from django_auth_ldap import config

    if "." not in name:
        return getattr(config, name)()
    from django.utils.functional import SimpleLazyObject
    from django.utils.module_loading import import_string

    return SimpleLazyObject(lambda: import_string(name)())


def directory_settings(backends):
    """django-auth-ldap's settings (AUTH_LDAP_*) from the CORVEL_LDAP_*
    variables (docs/directory.md, "LDAP and Active Directory"), and the sign-in
    backends `backends` with the directory's before ModelBackend."""
    import re

    import ldap
    from django_auth_ldap import config

    uri = env.read("CORVEL_LDAP_URI")
    # Several servers, separated by blanks, are asked in turn
    # (api.directory): the connection is opened asynchronously (below), and
    # libldap then goes on to no other server, nor to a name's other addresses.
    uris = uri.split()
    user_filter = env.read("CORVEL_LDAP_USER_FILTER")
    dn_template = env.read("CORVEL_LDAP_USER_DN_TEMPLATE")
    user_base = env.read("CORVEL_LDAP_USER_BASE")
    if not dn_template and not user_base:
        raise ImproperlyConfigured("CORVEL_LDAP_URI is set: set CORVEL_LDAP_USER_BASE (with "
                                   "CORVEL_LDAP_USER_FILTER) or CORVEL_LDAP_USER_DN_TEMPLATE as well")
    # The attribute that holds a person's name: the account takes the
    # directory's spelling of it.
    pattern = r"^([A-Za-z][\w-]*)=%\(user\)s," if dn_template else r"\(([A-Za-z][\w-]*)=%\(user\)s\)"
    name_attribute = re.search(pattern, dn_template or user_filter)
    if name_attribute is None:
        raise ImproperlyConfigured(
            "CORVEL_LDAP_USER_DN_TEMPLATE must begin with ATTRIBUTE=%(user)s," if dn_template else
            "CORVEL_LDAP_USER_FILTER must hold (ATTRIBUTE=%(user)s), e.g. (uid=%(user)s)")
    group_class, group_object_class = DIRECTORY_GROUP_TYPES[env.read("CORVEL_LDAP_GROUP_TYPE").lower()]
    require_group = env.read("CORVEL_LDAP_REQUIRE_GROUP") or None
    admin_group = env.read("CORVEL_LDAP_ADMIN_GROUP") or None
    group_base = env.read("CORVEL_LDAP_GROUP_BASE")
    if (require_group or admin_group) and not group_base:
        raise ImproperlyConfigured("CORVEL_LDAP_REQUIRE_GROUP and CORVEL_LDAP_ADMIN_GROUP need CORVEL_LDAP_GROUP_BASE")
    timeout = env.read("CORVEL_LDAP_TIMEOUT")
    # sync_directory --apply deactivates at most this share of the directory's
    # accounts at once without --force (a single one always).
    deactivate_max_percent = env.read("CORVEL_LDAP_DEACTIVATE_MAX_PERCENT")
    # Sign-ins that may wait on the directory at once on this machine; the
    # others are refused at once (local accounts use their local passwords),
    # so that a directory that does not answer leaves workers to the client
    # protocol. Half of gunicorn's workers (server/gunicorn_conf.py tells
    # each worker how many there are), at least one.
    workers = env.read("CORVEL_GUNICORN_WORKERS")
    max_concurrent = env.read("CORVEL_LDAP_MAX_CONCURRENT", max(1, workers // 2))
    start_tls = env.read("CORVEL_LDAP_START_TLS")
    ca_file = env.read("CORVEL_LDAP_CA_FILE")
    # Per connection, not process-wide: the connect and every operation end
    # within the timeout, a certificate the CA did not sign is refused, and
    # Active Directory's referrals are not chased (with no credentials).
    # The connection is opened asynchronously: libldap then waits for the
    # TLS handshake (of ldaps:// and of StartTLS) within the network timeout
    # too, where on the blocking socket of an ordinary connect it waits
    # without end for a server that never answers it.
    options = {ldap.OPT_NETWORK_TIMEOUT: timeout, ldap.OPT_TIMEOUT: timeout, ldap.OPT_REFERRALS: 0,
               ldap.OPT_CONNECT_ASYNC: 1}
    if start_tls or any(one.lower().startswith("ldaps://") for one in uris):
        options[ldap.OPT_X_TLS_REQUIRE_CERT] = ldap.OPT_X_TLS_DEMAND
        if ca_file:
            options[ldap.OPT_X_TLS_CACERTFILE] = ca_file
        # Last: the TLS options above take effect in a new context.
        options[ldap.OPT_X_TLS_NEWCTX] = 0
    local = backends.index("django.contrib.auth.backends.ModelBackend")
    found = {
        "CORVEL_LDAP_ENABLED": True,
        "CORVEL_LDAP_TIMEOUT": timeout,
        "CORVEL_LDAP_MAX_CONCURRENT": max_concurrent,
        "CORVEL_LDAP_DEACTIVATE_MAX_PERCENT": deactivate_max_percent,
        "AUTHENTICATION_BACKENDS": backends[:local] + ["api.directory.DirectoryBackend"] + backends[local:],
        "AUTH_LDAP_SERVER_URI": uri,
        "CORVEL_LDAP_URIS": uris,
        "AUTH_LDAP_START_TLS": start_tls,
        "AUTH_LDAP_CONNECTION_OPTIONS": options,
        "AUTH_LDAP_BIND_DN": env.read("CORVEL_LDAP_BIND_DN"),
        "AUTH_LDAP_BIND_PASSWORD": env.read("CORVEL_LDAP_BIND_PASSWORD"),
        # After the person's own bind, their groups are read on that
        # connection: no second bind as the service account.
        "AUTH_LDAP_BIND_AS_AUTHENTICATING_USER": True,
        # The account is found by, and named with, the directory's spelling.
        "AUTH_LDAP_USER_QUERY_FIELD": "username",
        "AUTH_LDAP_USER_ATTR_MAP": {"username": name_attribute[1]},
        # posixGroup lists members by uid; Active Directory lists a primary
        # group's members by their SID and primaryGroupID, and marks a
        # disabled account in userAccountControl.
        "AUTH_LDAP_USER_ATTRLIST": [name_attribute[1]] + {
            "posixGroup": ["uid"], "group": ["objectSid", "primaryGroupID", "userAccountControl"],
        }.get(group_object_class, []),
        "AUTH_LDAP_ALWAYS_UPDATE_USER": True,
        "AUTH_LDAP_REQUIRE_GROUP": require_group,
        "AUTH_LDAP_USER_FLAGS_BY_GROUP": {"is_admin": admin_group} if admin_group else {},
        "AUTH_LDAP_GROUP_TYPE": group_type(group_class),
        # A sign-in refused because the directory could not be asked is no
        # wrong password: the lockout does not count it.
        "AXES_WHITELIST_CALLABLE": "api.directory.refused_unasked",
    }
    if group_base:
        found["AUTH_LDAP_GROUP_SEARCH"] = config.LDAPSearch(group_base, ldap.SCOPE_SUBTREE,
                                                            f"(objectClass={group_object_class})")
    if dn_template:
        found["AUTH_LDAP_USER_DN_TEMPLATE"] = dn_template
    else:
        found["AUTH_LDAP_USER_SEARCH"] = config.LDAPSearch(user_base, ldap.SCOPE_SUBTREE, user_filter)
    return found


# The organisation's directory (LDAP, Active Directory), when
# CORVEL_LDAP_URI is set: it decides the sign-ins of its own people
# (api.directory.DirectoryBackend); local accounts keep their passwords.
CORVEL_LDAP_ENABLED = False
if env.read("CORVEL_LDAP_URI"):
    globals().update(directory_settings(AUTHENTICATION_BACKENDS))

# Sign-in attempts (client, web and admin together) one address may make in a
# minute; beyond, 429 before any password is checked (api.accounts
# SignInRateMiddleware). The lockout counts (address, name) pairs, which a
# stream of fresh names never fills, and every attempt costs a password hash.
# 60 is far above what a person, or an office behind one address, makes.
# 0 turns the limit off (a front that limits the rate itself).
CORVEL_SIGNIN_RATE_PER_MINUTE = env.read("CORVEL_SIGNIN_RATE_PER_MINUTE")
AXES_COOLOFF_TIME = timedelta(minutes=env.read("CORVEL_LOGIN_LOCKOUT_MINUTES"))
AXES_LOCK_OUT_BY_COMBINATION_USER_AND_IP = True
# The name of a pair is folded as a directory compares names (case, blanks
# around it, Unicode's compatibility forms): `Bob` and ` bob` are one count.
AXES_USERNAME_CALLABLE = "api.accounts.lockout_username"
# Its log lines name the attempt as it was given.
AXES_CLIENT_STR_CALLABLE = "api.accounts.lockout_client_str"
AXES_RESET_ON_SUCCESS = True
# Attempts made while locked are refused without being counted, so the lock
# ends at its set time instead of moving forward with every try.
AXES_RESET_COOL_OFF_ON_FAILURE_DURING_LOCKOUT = False
# Only failures are kept (`manage.py axes_list_attempts` and `axes_reset`
# show and clear locks).
AXES_DISABLE_ACCESS_LOG = True
# The admin lists the locked pairs itself (api.backoffice LockoutAdmin, with
# "unlock").
AXES_ENABLE_ADMIN = False
# Failed attempts keep what was posted, passwords masked; second-factor codes
# (recovery codes among them) are masked as well.
AXES_SENSITIVE_PARAMETERS = ["otp_token"]
# axes' middleware would replace the views' own refusal replies with its
# lockout page; the views answer a locked pair themselves.
SILENCED_SYSTEM_CHECKS = ["axes.W002"]

# Where login_required sends a browser that is not signed in.
LOGIN_URL = "/api/user_action?action=login"
# Where the admin's sign-in goes when its `next` is missing or off-site (the
# admin's sign-in is the project's only LoginView).
LOGIN_REDIRECT_URL = "admin:index"

# Days the sign-in log keeps its entries (`manage.py purge_audit` removes
# older ones).
CORVEL_AUDIT_DAYS = env.read("CORVEL_AUDIT_DAYS")

# Two-factor sign-in (TOTP) for the web front and the admin site. With
# CORVEL_REQUIRE_2FA_ADMIN=1 administrators must turn it on before they may use
# the admin site; the client's sign-in stays password-only.
CORVEL_REQUIRE_2FA_ADMIN = env.read("CORVEL_REQUIRE_2FA_ADMIN")
OTP_TOTP_ISSUER = "Corvel"
# django-otp's own throttle of wrong codes is kept per factor, whoever sends
# them: a stranger holding the password could keep its owner out with it. Off;
# wrong codes count in the sign-in lockout per (address, user name) instead.
OTP_TOTP_THROTTLE_FACTOR = 0
# Wrong codes (of the app or recovery codes) an account may get from
# addresses it never signed in from with a browser, from all of them
# together, before its code step is held for such addresses: for
# CORVEL_LOGIN_LOCKOUT_MINUTES, twice that after the next round of tries, up
# to a day (api.accounts). Its owner at a known address is not held.
CORVEL_2FA_FAILURE_LIMIT = env.read("CORVEL_2FA_FAILURE_LIMIT")

# Behind a reverse proxy every connection comes from the proxy, so the
# lockout would lump all clients together under its address. The proxies
# named here (addresses, or `unix` for connections on gunicorn's unix socket)
# are trusted to put the client's address in X-Forwarded-For, which axes then
# reads (axes.helpers.get_client_ip_address). Off by default: a server that
# clients reach directly must not believe a header they send.
# server.middleware.ForwardedForMiddleware (listed in MIDDLEWARE, on only
# when this is set) replaces the header of a request that did not come from a
# trusted proxy with the connection's own address.
CORVEL_TRUSTED_PROXY = env.read("CORVEL_TRUSTED_PROXY")
# Entries may be networks (10.0.0.0/8); addresses are compared as addresses,
# so a server bound on [::] knows 127.0.0.1 in its mapped form. The scheme a
# trusted proxy sends in X-Forwarded-Proto is believed by Django (the
# middleware drops the header from anyone else), not by gunicorn.
if CORVEL_TRUSTED_PROXY:
    AXES_META_PRECEDENCE_ORDER = ("HTTP_X_FORWARDED_FOR",)
    SECURE_PROXY_SSL_HEADER = ("HTTP_X_FORWARDED_PROTO", "https")

# The languages of the pages and the admin site. Chinese is the source
# language (the texts are written in it); locale/ holds the English catalog,
# compiled by `./corvel build`. A request gets the language of Django's
# language cookie (the switch on every page), else the first of its
# Accept-Language that is listed here, else CORVEL_LANGUAGE. The client's
# JSON replies are the same in every language.
LANGUAGES = [("zh-hans", "中文"), ("en", "English")]
LANGUAGE_CODE = env.read("CORVEL_LANGUAGE")
LOCALE_PATHS = [BASE_DIR / "locale"]
# Stored times are naive local times of this zone.
TIME_ZONE = env.read("TIME_ZONE")
USE_I18N = True
USE_L10N = True
USE_TZ = False

STATIC_URL = "/static/"
STATICFILES_DIRS = [BASE_DIR / "static"]
STATIC_ROOT = DATA_DIR / "static"

# Bound as api.clientgate.salt (its digest helper getStrMd5 keeps it for
# time-based digests); access tokens themselves are random.
CORVEL_TOKEN_SALT = env.read("CORVEL_TOKEN_SALT")

# A device is online while its last heartbeat (update_time) is at most this
# many seconds old (docs/console.md, "Fleet console").
CORVEL_ONLINE_SECONDS = env.read("CORVEL_ONLINE_SECONDS")

# Alerts (api.alerts, docs/alerts.md): a device alerted less than this many
# minutes ago is held back; more than this many changes of one rule in one
# cycle of run_alerts make one summary message.
CORVEL_ALERT_REPEAT_MINUTES = env.read("CORVEL_ALERT_REPEAT_MINUTES")
CORVEL_ALERT_BATCH = env.read("CORVEL_ALERT_BATCH")
# Messages of one kind of event to one channel in a minute; the further
# events of that kind in that minute go into one summary, sent when it ends.
CORVEL_ALERT_RATE_PER_MINUTE = env.read("CORVEL_ALERT_RATE_PER_MINUTE")
# Webhooks reach public addresses only, unless an address is in one of these
# networks: loopback, link-local and private addresses reach this machine's
# and the network's own services, which a channel must not talk to.
CORVEL_ALERT_ALLOWED_NETWORKS = env.read("CORVEL_ALERT_ALLOWED_NETWORKS")
# Alerts by e-mail go through this relay (api.alerts, with Django's SMTP
# backend); without CORVEL_SMTP_HOST an e-mail channel's deliveries fail
# and say so. STARTTLS checks the relay's certificate against the system's
# CAs, or CORVEL_SMTP_CA_FILE's.
EMAIL_HOST = env.read("CORVEL_SMTP_HOST")
EMAIL_PORT = env.read("CORVEL_SMTP_PORT")
EMAIL_HOST_USER = env.read("CORVEL_SMTP_USER")
EMAIL_HOST_PASSWORD = env.read("CORVEL_SMTP_PASSWORD")
if EMAIL_HOST_USER and not EMAIL_HOST_PASSWORD:
    raise ImproperlyConfigured("CORVEL_SMTP_USER needs CORVEL_SMTP_PASSWORD_FILE (or CORVEL_SMTP_PASSWORD)")
EMAIL_USE_TLS = env.read("CORVEL_SMTP_STARTTLS")
CORVEL_SMTP_CA_FILE = env.read("CORVEL_SMTP_CA_FILE")
DEFAULT_FROM_EMAIL = SERVER_EMAIL = env.read("CORVEL_MAIL_FROM", f"corvel@{socket.gethostname()}")
# Seconds a webhook request (connecting, sending, the reply's status) or an
# e-mail (connecting to the relay, each command and reply) may take in all
# before the delivery counts as failed (and is tried again later).
CORVEL_ALERT_TIMEOUT = env.read("CORVEL_ALERT_TIMEOUT")
EMAIL_TIMEOUT = CORVEL_ALERT_TIMEOUT

# The administrators' API (api.restapi): every view sets its own keys,
# permissions, rate and refusals; the framework's defaults only describe the
# schema.
REST_FRAMEWORK = {
    "DEFAULT_SCHEMA_CLASS": "drf_spectacular.openapi.AutoSchema",
    "UNAUTHENTICATED_USER": "django.contrib.auth.models.AnonymousUser",
}
SPECTACULAR_SETTINGS = {
    "TITLE": "Corvel API",
    "DESCRIPTION": "The administrators' API: devices, accounts, tokens, address books, the sign-in log.",
    "VERSION": "1",
    "SERVE_INCLUDE_SCHEMA": False,
}


# Requests one API key (or one administrator's session) may make; beyond,
# 429 with Retry-After. Counted in the "api_rate" cache: files in the data
# directory, which every worker of this machine shares (a local-memory cache
# would count per worker), counted atomically (api.restapi.RateCountCache).
CORVEL_API_RATE = env.read("CORVEL_API_RATE")
CACHES = {
    "default": {"BACKEND": "django.core.cache.backends.locmem.LocMemCache"},
    "api_rate": {"BACKEND": "api.restapi.RateCountCache",
                 "LOCATION": str(DATA_DIR / "api-rate"), "OPTIONS": {"MAX_ENTRIES": 10_000}},
}

# Request bodies larger than this are refused before they are read (413 from
# server.middleware.BodyLimitMiddleware; Django's own check answers 400 for a
# body read past it). 2.5 MiB holds an address book of some ten thousand peers.
CORVEL_MAX_BODY_BYTES = env.read("CORVEL_MAX_BODY_BYTES")
DATA_UPLOAD_MAX_MEMORY_SIZE = CORVEL_MAX_BODY_BYTES

# The addresses that may read /metrics (the connection's, or the client's that
# a trusted proxy sends, see CORVEL_TRUSTED_PROXY); others get 404. Empty:
# nobody.
CORVEL_METRICS_ALLOW = env.read("CORVEL_METRICS_ALLOW")

# Deployment behind TLS. CORVEL_HTTPS=1 says that browsers and clients reach
# the server only over HTTPS (gunicorn's own TLS, or a reverse proxy that
# sets X-Forwarded-Proto, which gunicorn trusts from FORWARDED_ALLOW_IPS):
# cookies are then sent only over HTTPS, plain HTTP is redirected, and
# browsers are told to keep to HTTPS (HSTS).
CORVEL_HTTPS = env.read("CORVEL_HTTPS")
if CORVEL_HTTPS:
    SECURE_SSL_REDIRECT = True
    # A load balancer's health probe, and a Prometheus server on the same
    # machine, may come over plain HTTP.
    SECURE_REDIRECT_EXEMPT = [r"^healthz$", r"^metrics$"]
    SESSION_COOKIE_SECURE = True
    CSRF_COOKIE_SECURE = True
    SECURE_HSTS_SECONDS = env.read("CORVEL_HSTS_SECONDS")
    SECURE_HSTS_INCLUDE_SUBDOMAINS = env.read("CORVEL_HSTS_INCLUDE_SUBDOMAINS")
    SECURE_HSTS_PRELOAD = env.read("CORVEL_HSTS_PRELOAD")
    # HSTS for every subdomain, and the browsers' preload list, bind the
    # whole domain; only its owner can promise that (docs/security.md, "Deployment").
    if not SECURE_HSTS_INCLUDE_SUBDOMAINS:
        SILENCED_SYSTEM_CHECKS.append("security.W005")
    if not SECURE_HSTS_PRELOAD:
        SILENCED_SYSTEM_CHECKS.append("security.W021")
else:
    # Served over plain HTTP (a trusted network): HSTS, the HTTPS redirect and
    # secure-only cookies cannot work there (docs/security.md, "Deployment").
    SILENCED_SYSTEM_CHECKS += ["security.W004", "security.W008", "security.W012", "security.W016"]

# Every server error (Django logs each 500 with its traceback on
# django.request) and every warning goes to standard error, which gunicorn
# and the service manager keep. A refused request is logged as its line.
LOGGING = {
    "version": 1,
    "disable_existing_loggers": False,
    "formatters": {
        "plain": {"format": "%(asctime)s [%(process)d] %(levelname)s %(name)s: %(message)s"},
    },
    "filters": {
        "refusals_without_traceback": {"()": "server.log.RefusalsWithoutTraceback"},
        "readable_refusals": {"()": "server.log.ReadableRefusals"},
        "control_characters_escaped": {"()": "server.log.ControlCharactersEscaped"},
    },
    # Every line the server logs passes this handler (gunicorn's own log
    # gets the same filter in server/gunicorn_conf.py).
    "handlers": {"console": {"class": "logging.StreamHandler", "formatter": "plain",
                             "filters": ["control_characters_escaped"]}},
    "root": {"handlers": ["console"], "level": "WARNING"},
    "loggers": {
        "django": {"handlers": ["console"], "level": "INFO", "propagate": False},
        "django.request": {"filters": ["readable_refusals", "refusals_without_traceback"]},
    },
}
