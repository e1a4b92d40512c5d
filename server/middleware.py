"""Host middleware: the request-size limit and the body read whole before
anything touches the database; the client's address behind a trusted
reverse proxy; the view's transaction, run again when the database asks for
it, with the sign-in log written after it. Also the check of a kept database
connection when a request starts (docs/development/layout.md, "How a
request meets the database")."""
import copy
import gc
import ipaddress
import logging
import select

from django.conf import settings
from django.core.exceptions import ImproperlyConfigured, MiddlewareNotUsed
from django.core.signals import request_started
from django.db import DEFAULT_DB_ALIAS, DatabaseError, InterfaceError, OperationalError, connections, transaction

from api import accounts

from . import views
from .sqlite_backend.base import DatabaseUnavailable

logger = logging.getLogger(__name__)


class BodyLimitMiddleware:
    """Answers 413 to a request whose Content-Length exceeds
    CORVEL_MAX_BODY_BYTES, and 400 to one whose Content-Length is not a
    count of bytes, without reading the body.

    Django's DATA_UPLOAD_MAX_MEMORY_SIZE covers `request.body` and form
    fields but lets multipart file parts through to temporary files; this
    covers every body. A body sent without Content-Length (chunked) is not
    read by Django at all.
    """

    def __init__(self, get_response):
        self.get_response = get_response

    def __call__(self, request):
        declared = request.META.get("CONTENT_LENGTH") or "0"
        try:
            length = int(declared)
        except ValueError:
            length = -1
        if length < 0:
            logger.warning("Unreadable Content-Length %r on %s", declared, request.path)
            return views.bad_request(request, None)
        if length > settings.CORVEL_MAX_BODY_BYTES:
            logger.warning("Refused a body of %d bytes on %s", length, request.path)
            return views.too_large(request)
        if length:
            # Read whole before anything touches the database: a client that
            # sends its body slowly then holds no transaction and no lock.
            request.body
        return self.get_response(request)


class MethodNotAllowedPageMiddleware:
    """Gives a web page's bare 405 (a view that takes only POST, such as the
    sign-out) the site's page in the request's language; the client API's
    replies stay as they are."""

    def __init__(self, get_response):
        self.get_response = get_response

    def __call__(self, request):
        response = self.get_response(request)
        if response.status_code != 405 or views.is_api(request) or response.content:
            return response
        return views.method_not_allowed(request, response)


# Headers by which a proxy speaks for its client. From anyone but the trusted
# proxy they are forgeries (server.metrics refuses a request that carries one).
FORWARDING_HEADERS = ("HTTP_X_FORWARDED_FOR", "HTTP_X_FORWARDED_PROTO", "HTTP_X_FORWARDED_HOST",
                      "HTTP_X_REAL_IP", "HTTP_FORWARDED")
LOOPBACK_V6 = ipaddress.ip_address("::1")
LOOPBACK_V4 = ipaddress.ip_address("127.0.0.1")


def parse_address(text):
    """`text` as an IP address, one spelling per address: an IPv4 address
    that a server bound on [::] sees in its mapped form (::ffff:127.0.0.1)
    is the IPv4 address. None for anything that is not an address."""
    try:
        ip = ipaddress.ip_address(text.strip())
    except ValueError:
        return None
    if ip.version == 6 and ip.ipv4_mapped is not None:
        return ip.ipv4_mapped
    return ip


def in_networks(ip, networks):
    """Whether the address lies in one of the networks; ::1 and 127.0.0.1
    are both this machine, whichever of them a list names."""
    same = {LOOPBACK_V4: LOOPBACK_V6, LOOPBACK_V6: LOOPBACK_V4}.get(ip, ip)
    return any(ip in network or same in network for network in networks)


def trusted_proxies(entries):
    """CORVEL_TRUSTED_PROXY's entries as (networks, whether the unix socket
    is trusted); a bad entry is a configuration error."""
    networks = []
    for entry in entries:
        if entry == "unix":
            continue
        try:
            networks.append(ipaddress.ip_network(parse_address(entry) or entry, strict=False))
        except ValueError:
            raise ImproperlyConfigured(
                f"CORVEL_TRUSTED_PROXY: {entry!r} is not an address, a network or `unix`") from None
    return networks, "unix" in entries


def forwarded_by_stranger(request):
    """Whether the request carries a proxy's header that no trusted proxy
    vouches for: ForwardedForMiddleware's verdict, or, where no proxy is
    trusted (it is off), whether there is such a header at all."""
    verdict = getattr(request, "forwarded_by_stranger", None)
    if verdict is None:
        return any(name in request.META for name in FORWARDING_HEADERS)
    return verdict


class ForwardedForMiddleware:
    """Leaves in X-Forwarded-For only the client address that a trusted
    proxy (CORVEL_TRUSTED_PROXY) vouches for, which the sign-in lockout reads,
    and X-Forwarded-Proto (SECURE_PROXY_SSL_HEADER) only from that proxy.

    A request from a trusted proxy keeps the header's last entry: the one
    the proxy itself wrote (the shipped nginx site writes only that one;
    a proxy that appends puts the client's own claims before it). Any other
    request, and a proxied one without the header, gets the connection's
    address instead, so a client that reaches the server directly cannot
    choose the address it is counted under. Addresses are compared as
    addresses (parse_address), not as the texts the socket reports.

    The scheme is decided here rather than by gunicorn's
    forwarded_allow_ips, which takes only exact addresses as the socket
    spells them (server/gunicorn_conf.py turns gunicorn's own off).

    Off (MiddlewareNotUsed) while CORVEL_TRUSTED_PROXY is empty: the
    client's connection then is the address, and the headers are left as
    they came for server.metrics to refuse.
    """

    def __init__(self, get_response):
        if not settings.CORVEL_TRUSTED_PROXY:
            raise MiddlewareNotUsed
        self.get_response = get_response
        self.networks, self.unix = trusted_proxies(settings.CORVEL_TRUSTED_PROXY)

    def from_trusted_proxy(self, peer):
        # gunicorn leaves REMOTE_ADDR empty on a unix socket, whose file
        # permissions decide who may connect.
        if peer == "":
            return self.unix
        ip = parse_address(peer)
        return ip is not None and in_networks(ip, self.networks)

    def __call__(self, request):
        meta = request.META
        peer = meta.get("REMOTE_ADDR", "")
        trusted = self.from_trusted_proxy(peer)
        request.forwarded_by_stranger = not trusted and any(name in meta for name in FORWARDING_HEADERS)
        forwarded = parse_address(meta.get("HTTP_X_FORWARDED_FOR", "").rsplit(",", 1)[-1]) if trusted else None
        if forwarded is None:
            forwarded = parse_address(peer) or peer
            if not trusted:
                meta.pop("HTTP_X_FORWARDED_PROTO", None)
        meta["HTTP_X_FORWARDED_FOR"] = str(forwarded)
        return self.get_response(request)


# SQLite's "busy" and "locked" result codes (the low byte of an extended code).
SQLITE_BUSY, SQLITE_LOCKED = 5, 6
# PostgreSQL's serialization failure and deadlock: the transaction was
# rolled back and may simply run again.
PG_RETRY_CODES = {"40001", "40P01"}
ATTEMPTS = 3
# SQLite's result codes of a database that cannot be used for now, whatever
# the request: no file can be opened, an I/O error, read-only, full, a
# damaged page ("database disk image is malformed"), not a database at all.
SQLITE_UNAVAILABLE_CODES = {14, 10, 8, 13, 11, 26}
# PostgreSQL's connection exceptions (class 08) and its server shutting
# down or not yet started (57P01-57P03).
PG_UNAVAILABLE_CLASSES = ("08", "57P")


def sqlite_lock_conflict(error):
    """Whether the error is SQLite's "busy" or "locked": a transaction that
    met a newer write than its reads."""
    code = getattr(error.__cause__, "sqlite_errorcode", None)
    return code is not None and code & 0xFF in (SQLITE_BUSY, SQLITE_LOCKED)


def must_retry(error):
    """Whether a database error means "run the transaction again" rather
    than a fault of the request."""
    return sqlite_lock_conflict(error) or getattr(error.__cause__, "pgcode", None) in PG_RETRY_CODES


def database_unavailable(error):
    """Whether a database error means "the database cannot serve now" (the
    503 of server.views.database_unavailable) rather than a fault of the
    request or of the code."""
    if isinstance(error, DatabaseUnavailable):
        return True
    cause = error.__cause__
    code = getattr(cause, "sqlite_errorcode", None)
    if code is not None:
        return code & 0xFF in SQLITE_UNAVAILABLE_CODES
    # psycopg2's own refusals of a query (a value it cannot send) have no
    # SQLSTATE either: only a connection's errors are the database's.
    if not isinstance(error, (OperationalError, InterfaceError)) or not hasattr(cause, "pgcode"):
        return False
    # psycopg2 gives a connection that failed or broke no SQLSTATE.
    return cause.pgcode is None or cause.pgcode.startswith(PG_UNAVAILABLE_CLASSES)


def check_kept_connection(connection):
    """Closes a connection kept from an earlier request that no longer works
    (its server restarted, say), so that this request opens a new one
    instead of failing on it. An idle PostgreSQL connection has nothing to
    read unless its server has spoken (it says goodbye when it shuts down)
    or gone: only then is it asked to answer a query. An SQLite connection
    whose file was deleted or replaced since it was opened is closed: the
    new one opens the file now at the path, or answers 503 when there is
    none."""
    if connection.connection is None or connection.in_atomic_block:
        return
    if connection.vendor == "sqlite":
        changed = connection.database_file_changed()
        if changed:
            logger.warning("Closed a kept database connection: %s", changed)
            connection.close()
        return
    if connection.vendor != "postgresql":
        return
    try:
        readable, _, _ = select.select([connection.connection.fileno()], [], [], 0)
    except (OSError, ValueError):
        readable = True
    if (readable or connection.errors_occurred) and not connection.is_usable():
        logger.warning("Closed a kept database connection that no longer answers")
        connection.close()


def check_kept_connection_at_request_start(**kwargs):
    check_kept_connection(connections[DEFAULT_DB_ALIAS])


# Where Django itself looks at kept connections: after its own
# close_old_connections (connected when django.db was imported, before this
# module), which closes one that is too old or broken by an error.
request_started.connect(check_kept_connection_at_request_start, dispatch_uid="check_kept_connection")


def answer_database_unavailable(request, error):
    """The 503 for a request that met an unavailable database, logged in one
    line: an outage would otherwise log a traceback per request."""
    logger.error("Database unavailable, answered 503 to %s: %s", request.path, views.first_line(error))
    # The next request connects anew: an SQLite connection opened on a
    # read-only file stays read-only after the file is writable again.
    connections[DEFAULT_DB_ALIAS].close()
    response = views.database_unavailable(request)
    # Logged here: Django's handler would log it again, with the traceback.
    response._has_been_logged = True
    return response


class RequestState:
    """What a run of the view may change on the request, kept as it came so
    that a failed run's marks go with its writes: the request's attributes
    (the one that says a sign-in failure was logged, the signed-in user),
    its pending sign-in log entries and its session (a sign-in gives it a
    new key and a user). RequestTransactionMiddleware's."""

    def __init__(self, request):
        self.request = request
        self.attributes = dict(vars(request))
        self.sign_in_log = list(request.sign_in_log)
        self.session = getattr(request, "session", None)
        self.session_state = copy.deepcopy(vars(self.session)) if self.session is not None else None

    def restore(self):
        vars(self.request).clear()
        vars(self.request).update(self.attributes)
        # The same list: entries are appended to it wherever it was handed.
        self.request.sign_in_log[:] = self.sign_in_log
        if self.session is not None:
            vars(self.session).clear()
            vars(self.session).update(copy.deepcopy(self.session_state))


class RequestTransactionMiddleware:
    """Everything around the view's transaction.

    It runs the view in one transaction of the default database (what
    ATOMIC_REQUESTS does), and runs it again when the database gives up on
    it for a reason that another attempt cures: on SQLite a write that met a
    newer write than its reads (the second attempt takes the write lock at
    BEGIN and cannot meet one), on PostgreSQL a serialization failure or a
    deadlock. A failed attempt has rolled back, so a retried request writes
    once; a request that fails in the end writes nothing. The request's own
    state goes back to how it came before each new attempt (RequestState).

    It gives the request its list of pending sign-in log entries
    (`request.sign_in_log`, which api.accounts fills) and writes them after
    the transaction: a refused attempt is kept even when its request writes
    nothing else or is rolled back, while the entries of a run that is run
    again or answered 503 go with that run.

    It must be the last middleware: its process_view calls the view, after
    every other middleware's process_view (the CSRF check, the sign-in rate)
    has passed, and its __call__ then holds nothing but those and the view.
    """

    def __init__(self, get_response):
        self.get_response = get_response

    def __call__(self, request):
        request.sign_in_log = []
        response = self.get_response(request)
        try:
            accounts.save_sign_in_log(request)
        except DatabaseError as error:
            # The reply stands (a token may already be issued); the loss is
            # logged, in one line when the database cannot serve.
            if database_unavailable(error):
                logger.error("Could not write the sign-in log of %s: %s", request.path, views.first_line(error))
            else:
                logger.exception("Could not write the sign-in log of %s", request.path)
        return response

    def process_view(self, request, view, args, kwargs):
        connection = connections[DEFAULT_DB_ALIAS]
        if (not connection.settings_dict["ATOMIC_REQUESTS"]
                or DEFAULT_DB_ALIAS in getattr(view, "_non_atomic_requests", set())):
            return None
        arrived = RequestState(request)
        try:
            return self.run_view(request, view, args, kwargs, connection, arrived)
        except (DatabaseError, InterfaceError) as error:
            if not database_unavailable(error):
                raise
            arrived.restore()  # the failed run's sign-in log entries go with it
            return answer_database_unavailable(request, error)

    def run_view(self, request, view, args, kwargs, connection, arrived):
        for attempt in range(1, ATTEMPTS + 1):
            try:
                with transaction.atomic(using=DEFAULT_DB_ALIAS):
                    return view(request, *args, **kwargs)
            except OperationalError as error:
                if attempt == ATTEMPTS or not must_retry(error):
                    raise
                logger.warning("Running %s again: %s", request.path, str(error))
                # Only SQLite's writers' lock can be taken at BEGIN; a
                # PostgreSQL conflict is cured by running again as such.
                if sqlite_lock_conflict(error):
                    connection.take_write_lock_at_next_begin()
            # The failed run's objects live on in reference cycles through
            # its traceback, an open cursor among them, whose read would
            # keep SQLite's old snapshot: free them before the next run.
            gc.collect()
            arrived.restore()
