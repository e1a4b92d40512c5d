"""The host project's own replies: the health check and the error replies.

Replies to the client API (paths under /api/) are JSON objects {"error": text}
like the API's own refusals, in Chinese whatever the request's language;
everything else gets the site's own pages (templates/404.html and the
others, which Django's handlers render), in the request's language. None of
them carries a traceback or a file path, whatever failed.
"""
import functools
import logging
import os
import sys
from pathlib import Path

from django.conf import settings
from django.core.exceptions import BadRequest
from django.db import DatabaseError, InterfaceError, connection, transaction
from django.db.migrations.loader import MigrationLoader
from django.http import HttpResponse, JsonResponse
from django.shortcuts import render
from django.template import loader
from django.urls import reverse
from django.utils import translation
from django.views import defaults

from .sqlite_backend.base import DatabaseUnavailable

logger = logging.getLogger(__name__)

API_PREFIX = "/api/"
BAD_REQUEST = "错误的请求！"
TOO_LARGE = "请求内容过大！"
NOT_FOUND = "请求的地址不存在！"
SERVER_ERROR = "服务器错误！"
DATABASE_UNAVAILABLE = "数据库暂时不可用，请稍后再试。"
# Seconds after which a client refused with 503 may try again.
RETRY_AFTER_SECONDS = 5


def is_api(request):
    return request.path.startswith(API_PREFIX)


def api_error(text, status):
    return JsonResponse({"error": text}, status=status)


def bad_request(request, exception):
    if is_api(request):
        # A refusal of the API says what was wrong; the framework's own (a
        # bad Host header, an unreadable Content-Length) keep to the generic text.
        text = str(exception) if isinstance(exception, BadRequest) and exception.args else BAD_REQUEST
        return api_error(text, 400)
    return defaults.bad_request(request, exception)


def page_not_found(request, exception):
    if is_api(request):
        return api_error(NOT_FOUND, 404)
    return defaults.page_not_found(request, exception)


def server_error(request):
    # Django calls this while it handles the exception. A database that
    # cannot serve, met outside the view's transaction (by a page that a
    # middleware renders after the view, say), is a 503 as it is inside it.
    error = sys.exc_info()[1]
    if error is not None:
        from .middleware import answer_database_unavailable, database_unavailable as unavailable

        if isinstance(error, (DatabaseError, InterfaceError)) and unavailable(error):
            return answer_database_unavailable(request, error)
    if is_api(request):
        return api_error(SERVER_ERROR, 500)
    return defaults.server_error(request)


def too_large(request):
    if is_api(request):
        return api_error(TOO_LARGE, 413)
    # Refused before the language is chosen (BodyLimitMiddleware comes first).
    with translation.override(translation.get_language_from_request(request)):
        return HttpResponse(loader.render_to_string("413.html"), status=413)


def database_unavailable(request):
    """The reply to a request that the database could not serve for now (it
    is unreachable, read-only or full, or a stalled writer holds its lock)."""
    if is_api(request):
        response = api_error(DATABASE_UNAVAILABLE, 503)
    else:
        # Rendered without the request: its context would read the database.
        response = HttpResponse(loader.render_to_string("503.html"), status=503)
    response["Retry-After"] = str(RETRY_AFTER_SECONDS)
    return response


def method_not_allowed(request, refused):
    """The page for a web address opened with a method it does not take
    (`refused`: the view's bare 405): the sign-out address, opened as a link,
    offers its form."""
    template = "logout.html" if request.path == reverse("logout") else "405.html"
    response = render(request, template, status=405)
    response["Allow"] = refused["Allow"]
    # The refusal was logged already (django.request): once is enough.
    response._has_been_logged = getattr(refused, "_has_been_logged", False)
    return response


@functools.lru_cache(maxsize=None)
def latest_migrations():
    """The last migration of each app, read from the migration files once
    per process: the code does not change under a running worker."""
    return frozenset(MigrationLoader(None, ignore_no_migrations=True).graph.leaf_nodes())


def unapplied_migrations(cursor):
    """The latest migrations ("app.name") that the database has not recorded
    as applied; all of them when it has no record of migrations at all."""
    try:
        cursor.execute("SELECT app, name FROM django_migrations")
        applied = set(cursor.fetchall())
    except DatabaseError:
        if "django_migrations" in connection.introspection.table_names(cursor):
            raise  # there, but not readable: a fault of its own
        applied = set()
    return sorted(f"{app}.{name}" for app, name in latest_migrations() - applied)


def first_line(error):
    """A database error in one line, for the log."""
    return (str(error).strip().splitlines() or [type(error).__name__])[0]


def sqlite_write_fault(path):
    """Why a write to the SQLite database at `path` would fail, or None: the
    file, its write-ahead log or its directory (where SQLite makes the log
    and its index) not writable, or its file system (nearly) full."""
    for name, what in ((path, "the database file"), (f"{path}-wal", "its write-ahead log"),
                       (f"{path}-shm", "its write-ahead log's index"), (Path(path).parent, "its directory")):
        # access() also says no on a read-only mount (and yes to root).
        if not os.access(name, os.W_OK) and os.path.exists(name):
            return f"{what} is not writable"
    if settings.CORVEL_MIN_FREE_MB:
        try:
            stats = os.statvfs(Path(path).parent)
        except OSError:
            return None  # no directory: connecting fails and says so
        free_mib = stats.f_bavail * stats.f_frsize // (1024 * 1024)
        if free_mib < settings.CORVEL_MIN_FREE_MB:
            return f"{free_mib} MiB free on its file system, less than {settings.CORVEL_MIN_FREE_MB}"
    return None


def postgresql_write_fault(cursor):
    cursor.execute("SELECT pg_is_in_recovery(), current_setting('transaction_read_only')")
    in_recovery, read_only = cursor.fetchone()
    if in_recovery:
        return "the server is a standby in recovery"
    if read_only == "on":
        return "the server's transactions are read-only"
    return None


def postgresql_stalled_write(cursor):
    """Why writes cannot get their locks: a statement of this database has
    waited for a row or advisory lock for longer than
    CORVEL_WRITE_LOCK_TIMEOUT (a transaction that a frozen worker left open
    holds it); None while none has."""
    cursor.execute(
        "SELECT pid, extract(epoch FROM clock_timestamp() - query_start), pg_blocking_pids(pid) "
        "FROM pg_stat_activity WHERE datname = current_database() AND wait_event_type = 'Lock' "
        "AND query_start < clock_timestamp() - %s * interval '1 second' ORDER BY query_start LIMIT 1",
        [settings.CORVEL_WRITE_LOCK_TIMEOUT])
    row = cursor.fetchone()
    if row is None:
        return None
    pid, waited, holders = row
    return (f"a statement of server process {pid}, running for {waited:.0f} s, waits for a lock that server "
            f"process {', '.join(map(str, holders)) or 'unknown'} holds")


def unhealthy(status, reason):
    logger.warning("Health check: %s: %s", status, reason)
    return JsonResponse({"status": status, "reason": reason}, status=503)


# Outside the request transaction: opening one is what fails when the
# database is gone, and that must answer 503 here, not 500.
@transaction.non_atomic_requests
def healthz(request):
    """200 when the database answers, has every migration applied and can
    be written; 503 with the reason when not. Writes cannot be made while a
    writer has waited for a lock longer than CORVEL_WRITE_LOCK_TIMEOUT (on
    SQLite: while the writers' lock has been held that long). Polled often:
    a query or two and, on SQLite, a few system calls."""
    on_sqlite_file = connection.vendor == "sqlite" and not connection.is_in_memory_db()
    # Before connecting: a read-only WAL database cannot even be opened.
    fault = sqlite_write_fault(connection.settings_dict["NAME"]) if on_sqlite_file else None
    if fault:
        return unhealthy("database not writable", fault)
    try:
        with connection.cursor() as cursor:
            if on_sqlite_file:
                connection.check_database_file()
            missing = unapplied_migrations(cursor)
            if connection.vendor == "postgresql":
                fault = postgresql_write_fault(cursor) or postgresql_stalled_write(cursor)
            elif on_sqlite_file:
                fault = connection.stalled_write_lock()
    except DatabaseError as error:
        if isinstance(error, DatabaseUnavailable):
            # The next request connects anew, to the file the path names then.
            connection.close()
        logger.warning("Health check: the database does not answer: %s", first_line(error))
        return JsonResponse({"status": "database unavailable"}, status=503)
    if missing:
        more = f" and {len(missing) - 3} more" if len(missing) > 3 else ""
        return unhealthy("migrations not applied", f"not applied: {', '.join(missing[:3])}{more}")
    if fault:
        return unhealthy("database not writable", fault)
    return JsonResponse({"status": "ok"})
