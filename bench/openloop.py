"""An open-loop HTTP load: requests sent on a schedule, whatever the server's
replies are doing, each on a new connection, and each one's latency counted
from when it was due. A server that falls behind so shows its queue in the
latencies, which a closed loop (a connection that waits for its reply
before it sends the next request) hides by sending less.

One process sends one schedule on one asyncio loop; a benchmark that needs
more than a process holds runs several, each with its share. The process
also notes how late it sent each request (its own lag): when that grows, the
generator, not the server, is the limit.
"""
import asyncio
import collections
import os
import resource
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


class Exchange(asyncio.Protocol):
    """One request on its own connection; the reply is what the server sent
    until it closed the connection."""

    def __init__(self, request, done):
        self.request = request
        self.done = done
        self.chunks = []

    def connection_made(self, transport):
        transport.write(self.request)

    def data_received(self, data):
        self.chunks.append(data)

    def connection_lost(self, error):
        if not self.done.done():
            self.done.set_result((b"".join(self.chunks), error))


class Tally:
    """Per kind of request: latencies in ms (from due time), replies that
    count as served (2xx with the expected text), and failures by cause."""

    def __init__(self):
        self.latencies = collections.defaultdict(list)
        self.failures = collections.Counter()
        self.samples = []
        self.lags = []
        self.skipped = 0

    def fail(self, kind, cause, detail=""):
        self.failures[f"{kind}: {cause}"] += 1
        if len(self.samples) < 5:
            self.samples.append(f"{kind}: {cause} {detail}"[:300])

    def as_dict(self):
        return {"latencies": self.latencies, "failures": self.failures, "samples": self.samples,
                "lags": self.lags, "skipped": self.skipped}


async def exchange(loop, address, due, kind, request, expected, timeout, tally):
    done = loop.create_future()
    try:
        transport, _ = await asyncio.wait_for(
            loop.create_connection(lambda: Exchange(request, done), *address), timeout)
    except (OSError, asyncio.TimeoutError) as error:
        tally.fail(kind, "no connection", repr(error))
        return
    try:
        reply, error = await asyncio.wait_for(asyncio.shield(done), max(0.001, due + timeout - loop.time()))
    except asyncio.TimeoutError:
        tally.fail(kind, f"no reply within {timeout:g} s")
        return
    finally:
        transport.close()
    finished = loop.time()
    head, _, body = reply.partition(b"\r\n\r\n")
    status = head[9:12]
    if error is not None or not status:
        tally.fail(kind, "broken connection", repr(error))
    elif not status.startswith(b"2"):
        tally.fail(kind, f"HTTP {status.decode(errors='replace')}", body[:200].decode(errors="replace"))
    elif expected.encode() not in body:
        tally.fail(kind, "unexpected reply", body[:200].decode(errors="replace"))
    else:
        tally.latencies[kind].append(round((finished - due) * 1000, 2))


async def send_all(address, schedule, timeout, max_in_flight):
    """Sends each (due, kind, request, expected) of `schedule` (in order of
    due time, on time.monotonic()'s clock) at its due time."""
    loop = asyncio.get_running_loop()
    tally = Tally()
    in_flight = set()
    for due, kind, request, expected in schedule:
        wait = due - loop.time()
        if wait > 0:
            await asyncio.sleep(wait)
        tally.lags.append(round((loop.time() - due) * 1000, 2))
        if len(in_flight) >= max_in_flight:
            # The server holds this many of this process's requests: one
            # more would only wait longer than the timeout for its reply.
            tally.skipped += 1
            tally.fail(kind, f"not sent: {max_in_flight} requests of one generator process unanswered")
            continue
        task = loop.create_task(exchange(loop, address, due, kind, request, expected, timeout, tally))
        in_flight.add(task)
        task.add_done_callback(in_flight.discard)
    if in_flight:
        await asyncio.wait(set(in_flight))
    return tally


CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid="self"):
    """User and system CPU seconds that process `pid` has used, from /proc."""
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    # utime and stime: the 14th and 15th fields, counted from the pid.
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS


def run(address, schedule, timeout=10.0):
    """Sends `schedule` to `address` (host, port); returns the tally as a
    dictionary, with this process's CPU seconds over the run."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    max_in_flight = max(100, hard - 100)
    began_cpu, began = cpu_seconds(), time.monotonic()
    tally = asyncio.run(send_all(address, schedule, timeout, max_in_flight))
    result = tally.as_dict()
    result["cpu_seconds"] = cpu_seconds() - began_cpu
    result["seconds"] = time.monotonic() - began
    return result
