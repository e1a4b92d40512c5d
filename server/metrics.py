"""Prometheus metrics: what every worker counts of the requests it serves, and
the page /metrics that serves them with the fleet's figures.

Under gunicorn (server/gunicorn_conf.py) each worker keeps its counts in files
of the directory named by PROMETHEUS_MULTIPROC_DIR, and the page adds up the
files of every worker, those that have exited included: the counts are of the
whole server, whichever worker answers the scrape. Without that variable (the
test client, manage.py) the counts are the process's own.
"""
import os
import time

from django.conf import settings
from django.http import Http404, HttpResponse
from prometheus_client import (CONTENT_TYPE_LATEST, REGISTRY, CollectorRegistry, Counter,
                               Histogram, generate_latest, multiprocess)

from api import backoffice

from .middleware import forwarded_by_stranger, in_networks, parse_address

REQUESTS = Counter("corvel_http_requests", "Requests answered, by view, method and status.",
                   ["view", "method", "status"])
LATENCY = Histogram("corvel_http_request_duration_seconds",
                    "Seconds from a request reaching Django to its reply, by view.", ["view"])

# Any other method is counted as "other", so that requests cannot make new
# series without end; likewise every path that no view serves is one view.
METHODS = {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"}
UNRESOLVED = "<unresolved>"


class MetricsMiddleware:
    """Counts every request and times it, by the name of the view that
    answered it. First in the chain, so refusals by later middleware (the
    body limit, say) are counted too."""

    def __init__(self, get_response):
        self.get_response = get_response

    def __call__(self, request):
        start = time.perf_counter()
        response = self.get_response(request)
        match = request.resolver_match
        view = match.view_name if match is not None else UNRESOLVED
        LATENCY.labels(view).observe(time.perf_counter() - start)
        method = request.method if request.method in METHODS else "other"
        REQUESTS.labels(view, method, response.status_code).inc()
        return response


def client_address(request):
    """The address a request is judged by: behind a trusted proxy the one it
    vouches for (server.middleware.ForwardedForMiddleware has left only that
    in X-Forwarded-For, or the connection's own), else the connection's.
    Otherwise everyone reaching the proxy would come from its address."""
    if settings.CORVEL_TRUSTED_PROXY:
        return request.META.get("HTTP_X_FORWARDED_FOR", "")
    return request.META.get("REMOTE_ADDR", "")


def allowed(address):
    """Whether the address lies in CORVEL_METRICS_ALLOW."""
    ip = parse_address(address)
    return ip is not None and in_networks(ip, settings.CORVEL_METRICS_ALLOW)


def metrics(request):
    """The metrics in Prometheus's text format; 404 to any address that is
    not allowed, as if there were no such page, and to a request that
    carries a proxy's header from a peer that is not the trusted proxy: it
    came through some proxy that the server does not know, so the
    connection's address is the proxy's, not the asker's."""
    if forwarded_by_stranger(request) or not allowed(client_address(request)):
        raise Http404
    registry = CollectorRegistry()
    if "PROMETHEUS_MULTIPROC_DIR" in os.environ:
        multiprocess.MultiProcessCollector(registry)
    else:
        registry.register(REGISTRY)
    registry.register(backoffice.FleetCollector())
    return HttpResponse(generate_latest(registry), content_type=CONTENT_TYPE_LATEST)
