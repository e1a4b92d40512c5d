"""HTTP to a running server as the client and a browser speak it: one
request on a new connection (TCP, a unix socket, or TLS), requests that
arrive at the same moment, and a sign-in on the web front."""
import http.client
import http.cookies
import json
import socket
import threading
from pathlib import Path
from urllib.parse import urlencode

SIGN_IN = "/api/user_action?action=login"


class Reply:
    def __init__(self, status, headers, body, cookies=None):
        self.status = status
        self.headers = headers
        self.body = body
        # Every Set-Cookie of the reply, by name (`headers` keeps only one).
        self.cookies = cookies or {}

    def json(self):
        return json.loads(self.body)

    def __repr__(self):
        return f"<Reply {self.status} {self.body[:200]!r}>"


def set_cookies(response):
    """The cookies an http.client response sets, by name (every Set-Cookie
    header, where the response's headers keep only one)."""
    cookies = {}
    for header in response.msg.get_all("Set-Cookie") or ():
        cookies.update((name, morsel.value) for name, morsel in http.cookies.SimpleCookie(header).items())
    return cookies


class UnixHTTPConnection(http.client.HTTPConnection):
    """HTTP on a unix socket (gunicorn started by socket activation)."""

    def __init__(self, path, timeout):
        super().__init__("localhost", timeout=timeout)
        self.path = str(path)

    def connect(self):
        self.sock = socket.socket(socket.AF_UNIX)
        self.sock.settimeout(self.timeout)
        self.sock.connect(self.path)


def connect(address, timeout=30, source_address=None, tls=None):
    """A connection to `address`: (host, port), or a unix socket's path;
    from `source_address` (a loopback address other than 127.0.0.1 makes a
    second client machine); over TLS with the SSLContext `tls`."""
    if isinstance(address, (str, Path)):
        return UnixHTTPConnection(address, timeout)
    source = (source_address, 0) if source_address else None
    if tls is not None:
        return http.client.HTTPSConnection(*address, timeout=timeout, source_address=source, context=tls)
    return http.client.HTTPConnection(*address, timeout=timeout, source_address=source)


def request(address, method, path, body=None, headers=None, timeout=30, source_address=None, tls=None):
    """One request on a new connection; the reply read whole."""
    connection = connect(address, timeout, source_address, tls)
    try:
        connection.request(method, path, body=body, headers=headers or {})
        response = connection.getresponse()
        return Reply(response.status, dict(response.getheaders()), response.read(), set_cookies(response))
    finally:
        connection.close()


def at_once(address, posts, timeout=30):
    """POSTs that arrive at the same moment: each of `posts` (path, body
    bytes, headers, and optionally the loopback address it comes from) on
    its own connection sends its headers first (so each holds a worker),
    then all send their bodies together. The replies, in order."""
    start = threading.Barrier(len(posts))
    replies = [None] * len(posts)

    def post(index, path, body, headers, source_address=None):
        connection = connect(address, timeout, source_address)
        try:
            connection.putrequest("POST", path)
            for name, value in {**headers, "Content-Length": str(len(body))}.items():
                connection.putheader(name, value)
            connection.endheaders()
            start.wait()
            connection.send(body)
            response = connection.getresponse()
            replies[index] = Reply(response.status, dict(response.getheaders()), response.read(),
                                   set_cookies(response))
        finally:
            connection.close()

    threads = [threading.Thread(target=post, args=(i, *p)) for i, p in enumerate(posts)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return replies


def web_sign_in(server, username, password, headers=None):
    """Signs in on the web front of `server` (a Server or an Nginx) as a
    browser does: the sign-in page's CSRF cookie, then the form posted with
    it and its token (and `headers`). The sign-in's reply; its session is
    `.cookies["sessionid"]`."""
    page = server.request("GET", SIGN_IN)
    assert page.status == 200 and b"csrfmiddlewaretoken" in page.body
    csrf = page.cookies["csrftoken"]
    form = urlencode({"account": username, "password": password, "csrfmiddlewaretoken": csrf})
    reply = server.request("POST", SIGN_IN, form, {
        "Content-Type": "application/x-www-form-urlencoded", "Cookie": f"csrftoken={csrf}", **(headers or {})})
    assert reply.json() == {"code": 1, "url": "/api/work"}
    return reply
