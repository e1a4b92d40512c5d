#!/usr/bin/python3
"""What the metrics middleware costs: wrk against /healthz (the barest endpoint:
the stack and one "SELECT 1") of two real gunicorn servers, one with the
middleware and one without (bench/settings.py with
CORVEL_BENCH_WITHOUT_METRICS=1), in alternating rounds so both see the same
machine; prints each round's requests per second and the median ratio.

    ./corvel bench --metrics [--workers 2] [--connections 8] [--seconds 5] [--rounds 3]
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))

from bench import http_load  # noqa: E402
from harness import servers  # noqa: E402


def wrk(server, script, connections, seconds):
    result = http_load.run_wrk(server.address, script, connections, seconds)
    if result.failed_share:
        raise SystemExit(f"{result.failed_share:.1%} of the requests failed: {result.statuses}")
    return result.rate


def middleware_cost(data_dir, rounds=20_000):
    """Microseconds the middleware adds to one request, in-process, in the
    multiprocess mode the servers run (a child process, so that the mode is
    set before prometheus_client is imported), with the data directory
    `data_dir`."""
    code = f"""
import os, sys, tempfile, timeit
os.environ["PROMETHEUS_MULTIPROC_DIR"] = tempfile.mkdtemp()
os.environ["DJANGO_SETTINGS_MODULE"] = "bench.settings"
os.environ["CORVEL_DATA_DIR"] = {str(data_dir)!r}
sys.path.insert(0, {str(ROOT)!r})
import django
django.setup()
from django.http import HttpResponse
from django.test import RequestFactory
from django.urls import resolve
from server.metrics import MetricsMiddleware
request = RequestFactory().get("/healthz")
response = HttpResponse()
def view(request):
    request.resolver_match = resolve("/healthz")
    return response
wrapped = MetricsMiddleware(view)
bare = min(timeit.repeat(lambda: view(request), number={rounds}, repeat=5))
full = min(timeit.repeat(lambda: wrapped(request), number={rounds}, repeat=5))
print((full - bare) / {rounds} * 1e6)
"""
    return float(subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True,
                                cwd=ROOT).stdout)


def main():
    parser = argparse.ArgumentParser(prog="./corvel bench --metrics", description=__doc__.split("\n\n")[0])
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--connections", type=int, default=8)
    parser.add_argument("--seconds", type=int, default=5)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    if not shutil.which("wrk"):
        sys.exit("wrk is not installed (apt-get install wrk)")

    scratch = Path(tempfile.mkdtemp(prefix="corvel-metrics-bench-"))
    # Both servers serve one database (without DATABASE_URL a SQLite file in
    # the scratch directory), migrated first: the production settings refuse
    # to start on a missing one.
    env = {"CORVEL_DATA_DIR": str(scratch), "DJANGO_SETTINGS_MODULE": "bench.settings",
           "CORVEL_BENCH_WITHOUT_METRICS": "0"}
    subprocess.run([sys.executable, "manage.py", "migrate", "--noinput", "-v", "0"], cwd=ROOT, check=True,
                   env={**os.environ, **env})
    pair = {
        "with metrics": servers.Server(scratch / "with.log", args.workers, env=env),
        "without": servers.Server(scratch / "without.log", args.workers,
                                  env={**env, "CORVEL_BENCH_WITHOUT_METRICS": "1"}),
    }
    script = http_load.write_script(scratch, "healthz", [("GET", "/healthz", {}, "")])
    rates = {name: [] for name in pair}
    try:
        try:
            for server in pair.values():
                server.start()
                wrk(server, script, args.connections, 1)  # warm-up
            for round_ in range(args.rounds):
                for name, server in pair.items():
                    rates[name].append(wrk(server, script, args.connections, args.seconds))
                    print(f"round {round_ + 1}, {name}: {rates[name][-1]:.0f} requests/s", flush=True)
        finally:
            for server in pair.values():
                server.stop()
        own_time = middleware_cost(scratch)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    with_, without = (statistics.median(rates[name]) for name in pair)
    print(f"/healthz, {args.workers} workers, {args.connections} connections: "
          f"{with_:.0f} requests/s with the metrics middleware, {without:.0f} without; "
          f"ratio {with_ / without:.3f} (per request {1e6 * (1 / with_ - 1 / without) * args.workers:+.0f} µs "
          f"of a worker's time)")
    print(f"the middleware's own time, in-process: {own_time:.1f} µs a request")


if __name__ == "__main__":
    main()
