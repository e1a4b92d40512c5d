"""Filters for the server's log."""
import logging


class RefusalsWithoutTraceback(logging.Filter):
    """Django logs a refused request (a 4xx raised as BadRequest,
    PermissionDenied and the like) with the traceback of the exception that
    refused it. A malformed client request is the client's fault and not a
    fault of the server: its one line is enough, and a fleet sending bad
    requests would otherwise bury the server errors' tracebacks."""

    def filter(self, record):
        if 400 <= getattr(record, "status_code", 0) < 500:
            record.exc_info = None
            record.exc_text = None
        return True
