"""The host project's own replies: the health check and the error replies.

Replies to the client API (paths under /api/) are JSON objects {"error": text}
like the API's own refusals; everything else gets Django's plain pages. None
of them carries a traceback or a file path, whatever failed.
"""
import logging

from django.core.exceptions import BadRequest
from django.db import DatabaseError, connection, transaction
from django.http import HttpResponse, JsonResponse
from django.views import defaults

logger = logging.getLogger(__name__)

API_PREFIX = "/api/"
BAD_REQUEST = "错误的请求！"
TOO_LARGE = "请求内容过大！"
NOT_FOUND = "请求的地址不存在！"
SERVER_ERROR = "服务器错误！"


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
    if is_api(request):
        return api_error(SERVER_ERROR, 500)
    return defaults.server_error(request)


def too_large(request):
    if is_api(request):
        return api_error(TOO_LARGE, 413)
    return HttpResponse(f"<h1>{TOO_LARGE}</h1>", status=413)


# Outside the request transaction: opening one is what fails when the
# database is gone, and that must answer 503 here, not 500.
@transaction.non_atomic_requests
def healthz(request):
    """200 when the database answers a query, 503 when it does not."""
    try:
        with connection.cursor() as cursor:
            cursor.execute("SELECT 1")
            cursor.fetchone()
    except DatabaseError:
        logger.exception("Health check: the database does not answer")
        return JsonResponse({"status": "database unavailable"}, status=503)
    return JsonResponse({"status": "ok"})
