"""Host middleware: the request-size limit, applied before anything reads
the body; the client's address behind a trusted reverse proxy; the writing
of the sign-in log."""
import logging

from django.conf import settings
from django.db import DatabaseError

from api import accounts

from . import views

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
        return self.get_response(request)


class SignInLogMiddleware:
    """Writes the sign-in log entries that a request's sign-ins and
    sign-outs left on it, after the view and its transaction: a failed
    attempt is kept even when its request writes nothing else or is rolled
    back."""

    def __init__(self, get_response):
        self.get_response = get_response

    def __call__(self, request):
        request.sign_in_log = []
        response = self.get_response(request)
        try:
            accounts.save_sign_in_log(request)
        except DatabaseError:
            # The reply stands (a token may already be issued); the loss is logged.
            logger.exception("Could not write the sign-in log of %s", request.path)
        return response


class ForwardedForMiddleware:
    """Leaves in X-Forwarded-For only the client address that a trusted
    proxy (CORVEL_TRUSTED_PROXY) vouches for, which the sign-in lockout reads.

    A request from a trusted proxy keeps the header's last entry: the one
    the proxy itself wrote (the shipped nginx site writes only that one;
    a proxy that appends puts the client's own claims before it). Any other
    request, and a proxied one without the header, gets the connection's
    address instead, so a client that reaches the server directly cannot
    choose the address it is counted under.
    """

    def __init__(self, get_response):
        self.get_response = get_response
        self.trusted = set(settings.CORVEL_TRUSTED_PROXY)

    def from_trusted_proxy(self, peer):
        # gunicorn leaves REMOTE_ADDR empty on a unix socket, whose file
        # permissions decide who may connect.
        return ("unix" if peer == "" else peer) in self.trusted

    def __call__(self, request):
        meta = request.META
        peer = meta.get("REMOTE_ADDR", "")
        forwarded = meta.get("HTTP_X_FORWARDED_FOR", "").rsplit(",", 1)[-1].strip()
        if not (forwarded and self.from_trusted_proxy(peer)):
            forwarded = peer
        meta["HTTP_X_FORWARDED_FOR"] = forwarded
        return self.get_response(request)
