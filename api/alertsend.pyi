"""One alert message to one channel."""
# Made by ./corvel stubs from the built module; do not edit.
from django.core.mail.backends.smtp import EmailBackend
from smtplib import SMTP

def send(channel: object, message: object) -> None:
    """Sends `message` to `channel`; raises DeliveryFailed when it does not arrive."""
def send_test(channel: object) -> None:
    """Sends a test message to `channel`."""
def url_refusal(url: object) -> object:
    """Why a webhook may not be sent to `url` (no http(s) URL, an address it may not reach), or None."""

class DeadlineLines:
    def close(self) -> None: ...
    def readline(self, size: int = ...) -> bytes: ...

class DeliveryFailed(Exception):
    """An alert message did not reach its channel; the text names the channel and why."""

class SmtpBackend(EmailBackend):
    connection_class: type[VerifiedSMTP]

class VerifiedSMTP(SMTP):
    def __init__(self, *args, **kwargs) -> None: ...
    def _get_socket(self, arg0: object, arg1: object, arg2: object) -> object: ...
    def getreply(self) -> object: ...
    def send(self, arg0: object) -> object: ...
    def starttls(self, **kwargs) -> object: ...
