"""Filters for the server's log."""
import logging

from django.core.exceptions import BadRequest

# Control characters (C0, DEL, C1) as escapes: a value someone sent (a user
# name, a header, a path) can then neither start a line of its own in the
# log nor drive the terminal that shows it.
CONTROL_ESCAPES = {code: f"\\x{code:02x}" for code in (*range(0x20), 0x7F, *range(0x80, 0xA0))}
CONTROL_ESCAPES.update({ord("\n"): "\\n", ord("\r"): "\\r", ord("\t"): "\\t"})


def without_control_characters(text):
    return text.translate(CONTROL_ESCAPES)


def lines_without_control_characters(text):
    """Escapes within each line, keeping the line breaks (a traceback's)."""
    return "\n".join(without_control_characters(line) for line in text.split("\n"))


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


class ReadableRefusals(logging.Filter):
    """Django writes a refusal's text (a BadRequest's) and the path with every
    character outside ASCII as a \\u escape, so that neither can forge a log
    line; the handler escapes control characters itself
    (ControlCharactersEscaped), so they are logged here as written. The
    client endpoints log their refusals themselves, with the device and the
    address (api.clientgate): Django's own line for those is left out."""

    def filter(self, record):
        request = getattr(record, "request", None)
        if getattr(request, "refusal_logged", False):
            return False
        refusal = record.exc_info[1] if record.exc_info else None
        if isinstance(refusal, BadRequest) and request is not None and record.msg == "%s: %s":
            record.args = (str(refusal), request.path)
        return True


class ControlCharactersEscaped(logging.Filter):
    """Makes each record one line of the log: control characters in its
    message (arguments included) escaped; a traceback keeps its own line
    breaks, with the other control characters in it escaped."""

    def filter(self, record):
        try:
            message = record.getMessage()
        except Exception:
            # A call whose arguments do not fit its format: the handler
            # reports that itself when it formats the record.
            return True
        record.msg, record.args = without_control_characters(message), None
        if record.exc_info and not record.exc_text:
            record.exc_text = logging.Formatter().formatException(record.exc_info)
        if record.exc_text:
            record.exc_text = lines_without_control_characters(record.exc_text)
        if record.stack_info:
            record.stack_info = lines_without_control_characters(record.stack_info)
        return True


# gunicorn's own loggers (its error log and access log) have their own
# handlers, outside Django's LOGGING; server/gunicorn_conf.py gives them this
# filter. One instance, so that a reload of that file adds it only once.
GUNICORN_FILTER = ControlCharactersEscaped()
