"""A load generator: many clients at once, each a thread with its own HTTP
connection and cookies, for a bounded time and a bounded number of requests.

`run(address, clients, seconds, max_requests, behaviour)` starts the clients
together; `behaviour(session, index)` plays one client and returns when
`session.alive()` turns false. Every reply and every broken connection is
counted in the returned Tally.
"""
import collections
import http.client
import threading
import time

from harness import web


def percentile_ms(seconds, share):
    """The `share` percentile (0.99: the 99th) of latencies in seconds, in
    milliseconds; NaN for none."""
    times = sorted(seconds)
    return times[min(len(times) - 1, int(len(times) * share))] * 1000 if times else float("nan")


class Tally:
    def __init__(self):
        self.lock = threading.Lock()
        self.statuses = collections.Counter()
        self.latencies = collections.defaultdict(list)
        self.server_errors = []
        self.broken = []
        self.seconds = 0.0

    def record(self, action, status, seconds, body):
        with self.lock:
            self.statuses[action, status] += 1
            self.latencies[action].append(seconds)
            if status >= 500:
                self.server_errors.append((action, status, body[:300]))

    def record_broken(self, action, error):
        with self.lock:
            self.broken.append((action, repr(error)))

    @property
    def requests(self):
        return sum(self.statuses.values())

    def summary(self):
        """Figures: requests, rate, and per action the count, statuses and
        the median and 99th percentile latency in milliseconds."""
        lines = [f"{self.requests} requests in {self.seconds:.1f} s "
                 f"({self.requests / max(self.seconds, 1e-9):.0f}/s), "
                 f"{len(self.server_errors)} 5xx, {len(self.broken)} broken connections"]
        for action in sorted(self.latencies):
            times = self.latencies[action]
            statuses = {s: n for (a, s), n in sorted(self.statuses.items()) if a == action}
            lines.append(f"  {action:<12} {len(times):>6}  statuses {statuses}  "
                         f"p50 {percentile_ms(times, 0.5):.1f} ms  p99 {percentile_ms(times, 0.99):.1f} ms")
        return "\n".join(lines)


class Session:
    """One client: its connection, its cookies, its budget."""

    def __init__(self, address, tally, deadline, max_requests):
        self.address = address
        self.tally = tally
        self.deadline = deadline
        self.max_requests = max_requests
        self.sent = 0
        self.cookies = {}
        self.connection = None

    def alive(self):
        return self.sent < self.max_requests and time.monotonic() < self.deadline

    def request(self, action, method, path, body=None, headers=None):
        """The reply, or None when the connection broke (counted as such)."""
        headers = dict(headers or {})
        if self.cookies:
            headers["Cookie"] = "; ".join(f"{k}={v}" for k, v in self.cookies.items())
        self.sent += 1
        started = time.monotonic()
        try:
            if self.connection is None:
                self.connection = http.client.HTTPConnection(*self.address, timeout=60)
            self.connection.request(method, path, body=body, headers=headers)
            response = self.connection.getresponse()
            data = response.read()
        except (OSError, http.client.HTTPException) as error:
            self.tally.record_broken(action, error)
            self.close()
            return None
        self.tally.record(action, response.status, time.monotonic() - started, data)
        self.cookies.update(web.set_cookies(response))
        if response.getheader("Connection", "").lower() == "close":
            self.close()
        return web.Reply(response.status, dict(response.getheaders()), data)

    def close(self):
        if self.connection is not None:
            self.connection.close()
            self.connection = None


def run(address, clients, seconds, max_requests, behaviour):
    tally = Tally()
    start = threading.Barrier(clients + 1)
    failures = []

    def play(index):
        start.wait()
        session = Session(address, tally, time.monotonic() + seconds, max_requests)
        try:
            behaviour(session, index)
        except Exception as error:  # a client's own fault, reported by the caller
            failures.append((index, repr(error)))
        finally:
            session.close()

    threads = [threading.Thread(target=play, args=(i,), daemon=True) for i in range(clients)]
    for thread in threads:
        thread.start()
    start.wait()
    began = time.monotonic()
    for thread in threads:
        thread.join(seconds + 120)
    tally.seconds = time.monotonic() - began
    tally.client_failures = failures
    return tally
