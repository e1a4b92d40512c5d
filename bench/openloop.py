"""An open-loop HTTP load: requests sent on a schedule, whatever the server's
replies are doing, each on a new connection, and each one's latency counted
from when it was due. A server that falls behind so shows its queue in the
latencies, which a closed loop (a connection that waits for its reply
before it sends the next request) hides by sending less.

One process sends one schedule from one event loop (epoll, non-blocking
sockets: a few system calls and no thread per request); a benchmark that
needs more than a process holds runs several, each with its share. The
process also notes how late it sent each request (its own lag): when that
grows, the generator, not the server, is the limit.
"""
import collections
import os
import resource
import selectors
import socket
import time
from pathlib import Path


def request_bytes(host, port, method, path, body=b"", headers=None):
    """An HTTP/1.1 request that asks the server to close the connection
    after its reply."""
    lines = [f"{method} {path} HTTP/1.1", f"Host: {host}:{port}", "Connection: close"]
    if body or method == "POST":
        lines += ["Content-Type: application/json", f"Content-Length: {len(body)}"]
    lines += [f"{name}: {value}" for name, value in (headers or {}).items()]
    return ("\r\n".join(lines) + "\r\n\r\n").encode() + body


class Tally:
    """Per kind of request: latencies in ms (from due time) of the replies
    that count as served (2xx with the expected text), failures by cause,
    and how late each request was sent."""

    def __init__(self):
        self.latencies = collections.defaultdict(list)
        self.failures = collections.Counter()
        self.samples = []
        self.lags = []

    def fail(self, kind, cause, detail=""):
        self.failures[f"{kind}: {cause}"] += 1
        if len(self.samples) < 5:
            self.samples.append(f"{kind}: {cause} {detail}"[:300])

    def as_dict(self):
        return {"latencies": self.latencies, "failures": self.failures, "samples": self.samples,
                "lags": self.lags}


class Exchange:
    """One request on its own connection; its reply is what the server sent
    until it closed the connection."""

    __slots__ = ("sock", "due", "kind", "request", "expected", "chunks", "sent", "open")

    def __init__(self, sock, due, kind, request, expected):
        self.sock, self.due, self.kind, self.request, self.expected = sock, due, kind, request, expected
        self.chunks = []
        self.sent = 0
        self.open = True


# Source addresses of the loopback that the connections take in turn: each
# has its own range of ephemeral ports, which one address alone runs out of
# at some thousands of new connections a second.
SOURCE_ADDRESSES = 32


def send_all(address, schedule, timeout, max_in_flight, source_net):
    """Sends each (due, kind, request, expected) of `schedule` (in order of
    due time, on time.monotonic()'s clock) at its due time; the connections
    come from addresses of 127.`source_net`.0.0/16."""
    tally = Tally()
    poller = selectors.DefaultSelector()
    expiries = collections.deque()  # (due + timeout, exchange), in order of due time
    sources = [(f"127.{source_net}.0.{n + 1}", 0) for n in range(SOURCE_ADDRESSES)]
    in_flight = 0
    upcoming = 0

    def finish(exchange):
        nonlocal in_flight
        exchange.open = False
        in_flight -= 1
        poller.unregister(exchange.sock)
        exchange.sock.close()

    def failed(exchange, cause, detail=""):
        tally.fail(exchange.kind, cause, detail)
        finish(exchange)

    def replied(exchange):
        finished = time.monotonic()
        finish(exchange)
        head, _, body = b"".join(exchange.chunks).partition(b"\r\n\r\n")
        status = head[9:12]
        if not status:
            tally.fail(exchange.kind, "broken connection", "no reply")
        elif not status.startswith(b"2"):
            tally.fail(exchange.kind, f"HTTP {status.decode(errors='replace')}", body[:200].decode(errors="replace"))
        elif exchange.expected not in body:
            tally.fail(exchange.kind, "unexpected reply", body[:200].decode(errors="replace"))
        else:
            tally.latencies[exchange.kind].append(round((finished - exchange.due) * 1000, 2))

    while upcoming < len(schedule) or in_flight:
        now = time.monotonic()
        while upcoming < len(schedule) and schedule[upcoming][0] <= now:
            due, kind, request, expected = schedule[upcoming]
            upcoming += 1
            tally.lags.append(round((now - due) * 1000, 2))
            if in_flight >= max_in_flight:
                # The server holds this many of this process's requests: one
                # more would only wait longer for its reply.
                tally.fail(kind, f"not sent: {max_in_flight} requests of one generator process unanswered")
                continue
            sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            sock.setblocking(False)
            try:
                sock.bind(sources[upcoming % len(sources)])
                sock.connect_ex(address)
            except OSError as error:
                sock.close()
                tally.fail(kind, "no connection", repr(error))
                continue
            exchange = Exchange(sock, due, kind, request, expected.encode())
            in_flight += 1
            poller.register(sock, selectors.EVENT_WRITE, exchange)
            expiries.append((due + timeout, exchange))
        while expiries and (not expiries[0][1].open or expiries[0][0] <= now):
            _, exchange = expiries.popleft()
            if exchange.open:
                failed(exchange, f"no reply within {timeout:g} s" if exchange.sent
                       else f"no connection within {timeout:g} s")
        wake = min(schedule[upcoming][0] if upcoming < len(schedule) else now + 1,
                   expiries[0][0] if expiries else now + 1)
        for key, events in poller.select(max(0.0, wake - time.monotonic())):
            exchange = key.data
            if not exchange.open:
                continue
            sock = exchange.sock
            try:
                if events & selectors.EVENT_WRITE:
                    error = sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
                    if error:
                        failed(exchange, "no connection", os.strerror(error))
                        continue
                    exchange.sent += sock.send(exchange.request[exchange.sent:])
                    if exchange.sent == len(exchange.request):
                        poller.modify(sock, selectors.EVENT_READ, exchange)
                else:
                    data = sock.recv(65536)
                    if data:
                        exchange.chunks.append(data)
                    else:
                        replied(exchange)
            except OSError as error:
                failed(exchange, "broken connection", repr(error))
    poller.close()
    return tally


def run(address, schedule, timeout=10.0, process=0, max_in_flight=3000):
    """Sends `schedule` to `address` (host, port) as generator process
    `process` (which picks its source addresses); returns the tally as a
    dictionary, with this process's CPU seconds over the run."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    began_cpu, began = cpu_seconds(), time.monotonic()
    tally = send_all(address, schedule, timeout, min(max_in_flight, hard - 100), 10 + process % 200)
    result = tally.as_dict()
    result["cpu_seconds"] = cpu_seconds() - began_cpu
    result["seconds"] = time.monotonic() - began
    return result


CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid="self"):
    """User and system CPU seconds that process `pid` has used, from /proc."""
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    # utime and stime: the 14th and 15th fields, counted from the pid.
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS


