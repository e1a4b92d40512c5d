"""gunicorn's master process and its workers: workers stop when their master
is killed, a killed master's metrics directory does not stay behind, and the
master and the workers write one log in one zone."""
import datetime
import os
import re
import signal
import threading
import time
import zoneinfo
from pathlib import Path

from django.db import connection

from harness import servers, web

# Far more than a worker needs to finish its request and exit.
ORPHAN_SECONDS = 5


def wait_until_gone(pids, seconds):
    """The processes of `pids` still running after `seconds`."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline and any(map(servers.process_running, pids)):
        time.sleep(0.05)
    return [pid for pid in pids if servers.process_running(pid)]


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
                web.request(self.address, "GET", "/healthz", timeout=5)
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

        restarted = servers.Server(tmp_path / "restarted.log", workers=2,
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
            if servers.process_running(pid):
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


# A zone of its own offset, no summer time, and far from the machine's (UTC).
LOG_ZONE = "Asia/Kathmandu"
GUNICORN_LINE = re.compile(r"^\[(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d) ([+-]\d{4})\] \[(\d+)\]", re.M)
DJANGO_LINE = re.compile(r"^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d),\d+ \[(\d+)\] WARNING", re.M)


def test_master_and_workers_log_in_one_zone(gunicorn):
    server = gunicorn(workers=2, env={"TIME_ZONE": LOG_ZONE, "TZ": "UTC"})
    # A refused request: the worker's Django logs a warning.
    assert server.request("POST", "/api/login", b"[]").status == 400
    server.stop()
    log = server.log()
    zone = zoneinfo.ZoneInfo(LOG_ZONE)
    offset = datetime.datetime.now(zone).strftime("%z")
    lines = GUNICORN_LINE.findall(log)
    masters = [line for line in lines if int(line[2]) == server.process.pid]
    assert masters and len(masters) < len(lines)  # the master's lines and the workers'
    assert {line[1] for line in lines} == {offset}, log
    # Django's lines carry no offset: their times are of the same zone.
    last = datetime.datetime.strptime(lines[-1][0], "%Y-%m-%d %H:%M:%S")
    warnings = [datetime.datetime.strptime(line[0], "%Y-%m-%d %H:%M:%S") for line in DJANGO_LINE.findall(log)]
    assert warnings and all(abs(last - when) < datetime.timedelta(minutes=10) for when in warnings), log
