"""The test settings without the metrics middleware: the other side of
scripts/metrics_overhead.py."""
from server.test_settings import *  # noqa: F401,F403

MIDDLEWARE = [m for m in MIDDLEWARE if m != "server.metrics.MetricsMiddleware"]  # noqa: F405
