"""Settings of every benchmark that needs its own: the production settings as
they are (password hashers, database, connection age, logging), with the
benchmarks' floor views (bench/urls.py). CORVEL_BENCH_WITHOUT_METRICS=1
leaves the metrics middleware out: the other side of
bench/metrics_overhead.py."""
from server.settings import *  # noqa: F401,F403

ROOT_URLCONF = "bench.urls"

if env_bool("CORVEL_BENCH_WITHOUT_METRICS"):  # noqa: F405
    MIDDLEWARE = [m for m in MIDDLEWARE if m != "server.metrics.MetricsMiddleware"]  # noqa: F405
