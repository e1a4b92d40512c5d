"""Values that people and devices send, with control characters in them: they
reach the log and the operator's listings escaped, one line per entry, and
account names refuse them."""
import re
from urllib.parse import urlencode

# C0, DEL and C1: what a terminal or a log reader takes for line breaks,
# cursor moves or screen clears.
RAW_CONTROL = re.compile("[\x00-\x09\x0b-\x1f\x7f-\x9f]")
FORGING_NAME = "eve\n2026-01-01 00:00:00,000 [1] WARNING forged\x1b[2J\r\t"


def test_log_lines_escape_what_clients_sent(gunicorn):
    """A failed admin sign-in logs the name it was given, and the User-Agent
    reaches gunicorn's access log: each stays on its own line."""
    server = gunicorn(workers=1, access_log="-")
    page = server.request("GET", "/admin/login/")
    csrf = page.cookies["csrftoken"]
    form = urlencode({"username": FORGING_NAME, "password": "wrong-pass", "csrfmiddlewaretoken": csrf})
    reply = server.request("POST", "/admin/login/", form, {
        "Content-Type": "application/x-www-form-urlencoded", "Cookie": f"csrftoken={csrf}",
        "User-Agent": "agent\x1b[31m\x9b"})
    assert reply.status == 200
    server.stop()
    log = server.log()
    assert not RAW_CONTROL.search(log)
    assert not any(line.startswith("2026-01-01") for line in log.splitlines())
    failures = [line for line in log.splitlines() if "login failure" in line]
    assert len(failures) == 1
    assert 'username: "eve\\n2026-01-01 00:00:00,000 [1] WARNING forged\\x1b[2J"' in failures[0]
    assert "agent\\x1b[31m\\x9b" in log
