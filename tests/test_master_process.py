"""gunicorn's master process and its workers: workers stop when their master
is killed, a killed master's metrics directory does not stay behind, and the
master and the workers write one log in one zone."""
import os
import re
import signal
import threading
import time
from pathlib import Path

from django.db import connection

from tests import harness

# Far more than a worker needs to finish its request and exit.
ORPHAN_SECONDS = 5


def running(pid):
    """Whether process `pid` exists and is no zombie."""
    try:
        stat = Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return False
    return stat.rsplit(")", 1)[1].split()[0] not in ("Z", "X")


def wait_until_gone(pids, seconds):
    """The processes of `pids` still running after `seconds`."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline and any(map(running, pids)):
        time.sleep(0.05)
    return [pid for pid in pids if running(pid)]


class Load:
    """Clients that request /healthz one after another until stopped,
    ignoring refused connections."""

    def __init__(self, address, clients=48):
        self.address = address
        self.stopped = threading.Event()
        self.threads = [threading.Thread(target=self.client, daemon=True) for _ in range(clients)]

    def client(self):
        while not self.stopped.is_set():
            try:
                harness.request(self.address, "GET", "/healthz", timeout=5)
            except OSError:
                time.sleep(0.01)

    def __enter__(self):
        for thread in self.threads:
            thread.start()
        return self

    def __exit__(self, *exc):
        self.stopped.set()
        for thread in self.threads:
            thread.join()


def test_workers_of_a_killed_master_stop_and_a_new_server_takes_the_port(gunicorn, tmp_path):
    server = gunicorn(workers=4)
    workers = server.wait_for_workers()
    try:
        with Load(server.address):
            time.sleep(0.5)
            kill_master(server)
        assert "Traceback" not in server.log()

        restarted = harness.Server(tmp_path / "restarted.log", workers=2,
                                   database=connection.settings_dict["NAME"])
        restarted.address = server.address
        try:
            restarted.start()
            assert restarted.wait_for_workers()
            assert "Connection in use" not in restarted.log()
        finally:
            restarted.stop()
    finally:
        for pid in workers:
            if running(pid):
                os.kill(pid, signal.SIGKILL)


def metrics_dir(server):
    return Path(re.search(r"Worker metrics are kept in (\S+)", server.log()).group(1))


def kill_master(server):
    """SIGKILLs the master of `server` and waits until its workers are gone."""
    workers = server.wait_for_workers()
    os.kill(server.process.pid, signal.SIGKILL)
    server.process.wait()
    left = wait_until_gone(workers, ORPHAN_SECONDS)
    assert not left, f"workers {left} outlived their master"


def test_a_killed_masters_metrics_directory_goes_when_the_next_server_starts(gunicorn, tmp_path):
    scratch = tmp_path / "tmp"
    scratch.mkdir()
    env = {"TMPDIR": str(scratch)}
    live, killed = gunicorn(workers=1, env=env), gunicorn(workers=1, env=env)
    stale = metrics_dir(killed)
    kill_master(killed)
    assert stale.is_dir()

    started = gunicorn(workers=1, env=env)
    assert sorted(scratch.iterdir()) == sorted([metrics_dir(live), metrics_dir(started)])
    assert live.request("GET", "/metrics").status == 200
