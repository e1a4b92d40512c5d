"""Real gunicorn servers on the loopback, for the tests (and the load
benchmark) that need several server processes: load, faults, the health
check of a server whose database is gone.

A server runs the production gunicorn configuration (server/gunicorn_conf.py)
with the test settings and serves the database named by the caller, usually
the test database pytest-django made. Its standard error (gunicorn's log and
every error Django logs) goes to a file that the tests read.
"""
import http.client
import json
import os
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
START_SECONDS = 30


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Reply:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers
        self.body = body

    def json(self):
        return json.loads(self.body)

    def __repr__(self):
        return f"<Reply {self.status} {self.body[:200]!r}>"


def request(address, method, path, body=None, headers=None, timeout=30):
    """One request on a new connection; the reply read whole."""
    connection = http.client.HTTPConnection(*address, timeout=timeout)
    try:
        connection.request(method, path, body=body, headers=headers or {})
        response = connection.getresponse()
        return Reply(response.status, dict(response.getheaders()), response.read())
    finally:
        connection.close()


class Server:
    def __init__(self, log_path, workers=4, database=None, env=None):
        self.address = ("127.0.0.1", free_port())
        self.log_path = Path(log_path)
        self.workers = workers
        self.env = {**os.environ, "DJANGO_SETTINGS_MODULE": "server.test_settings", **(env or {})}
        if database is not None:
            self.env["CORVEL_TEST_DATABASE"] = str(database)
        self.process = None

    @property
    def url(self):
        return "http://%s:%d" % self.address

    def start(self, expect_status=200):
        """Starts gunicorn and waits until /healthz answers `expect_status`."""
        command = [
            sys.executable, "-m", "gunicorn", "--config", "server/gunicorn_conf.py",
            "--bind", "%s:%d" % self.address, "--workers", str(self.workers),
            "--access-logfile", "/dev/null",
        ]
        with open(self.log_path, "ab") as log:
            self.process = subprocess.Popen(command, cwd=ROOT, env=self.env, stdout=log,
                                            stderr=subprocess.STDOUT, start_new_session=True)
        deadline = time.monotonic() + START_SECONDS
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise RuntimeError(f"gunicorn exited with {self.process.returncode}:\n{self.log()}")
            try:
                reply = self.request("GET", "/healthz", timeout=5)
                if reply.status == expect_status:
                    return self
            except OSError:
                pass
            time.sleep(0.1)
        self.stop()
        raise RuntimeError(f"gunicorn did not answer within {START_SECONDS} s:\n{self.log()}")

    def request(self, method, path, body=None, headers=None, timeout=30):
        return request(self.address, method, path, body, headers, timeout)

    def worker_pids(self):
        """The live worker processes of the master, read from /proc."""
        pids = []
        for entry in Path("/proc").iterdir():
            if not entry.name.isdigit():
                continue
            try:
                stat = (entry / "stat").read_text()
            except OSError:
                continue
            # pid (comm) state ppid ...; comm may hold blanks and parentheses.
            state, ppid = stat.rsplit(")", 1)[1].split()[:2]
            # A killed worker stays a zombie until the master reaps it.
            if int(ppid) == self.process.pid and state not in ("Z", "X"):
                pids.append(int(entry.name))
        return pids

    def wait_for_workers(self, count=None, timeout=START_SECONDS):
        """Waits until the master runs `count` workers (all of them by default)."""
        count = self.workers if count is None else count
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            pids = self.worker_pids()
            if len(pids) >= count:
                return pids
            time.sleep(0.05)
        raise RuntimeError(f"gunicorn runs {len(self.worker_pids())} of {count} workers")

    def kill_worker(self, pid, timeout=START_SECONDS):
        """SIGKILLs worker `pid` and waits until it is dead."""
        os.kill(pid, signal.SIGKILL)
        deadline = time.monotonic() + timeout
        while pid in self.worker_pids():
            if time.monotonic() > deadline:
                raise RuntimeError(f"worker {pid} outlived SIGKILL")
            time.sleep(0.01)

    def log(self):
        try:
            return self.log_path.read_text(errors="replace")
        except FileNotFoundError:
            return ""

    def stop(self):
        if self.process is None or self.process.poll() is not None:
            return
        self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(timeout=15)
        except subprocess.TimeoutExpired:
            os.killpg(self.process.pid, signal.SIGKILL)
            self.process.wait()
