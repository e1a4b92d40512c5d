"""Host middleware: the request-size limit, applied before anything reads
the body, and the writing of the sign-in log."""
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
