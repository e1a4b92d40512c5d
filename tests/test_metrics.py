"""Prometheus metrics at /metrics: who may read them, the request counts and
latencies, the fleet's figures, and counts of the whole server under a real
gunicorn with several workers."""
import datetime
import ipaddress
import re
import threading
from pathlib import Path

import pytest
from django.core.exceptions import ImproperlyConfigured
from prometheus_client.parser import text_string_to_metric_families

from api.models import CorveDevice, CorvelPeer, UserProfile
from harness import factories
from server import env


def samples(text):
    """{(sample name, sorted label pairs): value} of a scrape."""
    return {(s.name, tuple(sorted(s.labels.items()))): s.value
            for family in text_string_to_metric_families(text) for s in family.samples}


def scrape(client):
    response = client.get("/metrics")
    assert response.status_code == 200
    assert response["Content-Type"].startswith("text/plain; version=0.0.4")
    return samples(response.content.decode())


def requests_of(metrics, view, method="GET", status="200"):
    return metrics.get(("corvel_http_requests_total",
                        (("method", method), ("status", status), ("view", view))), 0)


@pytest.mark.parametrize("allow, address, status", [
    (None, "127.0.0.1", 200),
    (None, "::1", 200),
    (None, "::ffff:127.0.0.1", 200),
    (None, "10.0.0.5", 404),
    (None, "127.0.0.2", 404),
    ("10.0.0.0/8,192.168.1.7", "10.200.3.4", 200),
    ("10.0.0.0/8,192.168.1.7", "192.168.1.7", 200),
    ("10.0.0.0/8,192.168.1.7", "192.168.1.8", 404),
    ("10.0.0.0/8,192.168.1.7", "127.0.0.1", 404),
    ("", "127.0.0.1", 404),
    ("fd00::/8", "fd12::1", 200),
])
def test_only_allowed_addresses_read_metrics(client, db, settings, monkeypatch, allow, address, status):
    if allow is not None:
        monkeypatch.setenv("CORVEL_METRICS_ALLOW", allow)
    else:
        monkeypatch.delenv("CORVEL_METRICS_ALLOW", raising=False)
    settings.CORVEL_METRICS_ALLOW = env.read("CORVEL_METRICS_ALLOW")
    response = client.get("/metrics", REMOTE_ADDR=address)
    assert response.status_code == status
    if status == 404:
        assert b"corvel_" not in response.content


@pytest.mark.parametrize("peer, forwarded, status", [
    ("127.0.0.1", None, 200),            # a scraper on this machine, straight to the server
    ("127.0.0.1", "127.0.0.1", 200),     # ... or through the proxy
    ("127.0.0.1", "203.0.113.9", 404),   # anyone else through the proxy
    ("127.0.0.1", "127.0.0.1, 203.0.113.9", 404),  # the proxy wrote the last entry
    ("203.0.113.9", "127.0.0.1", 404),   # a claim from outside the proxy is not believed
])
def test_behind_a_trusted_proxy_the_client_counts(client, db, settings, peer, forwarded, status):
    # The listed ForwardedForMiddleware is on once a proxy is trusted.
    settings.CORVEL_TRUSTED_PROXY = ["127.0.0.1"]
    headers = {} if forwarded is None else {"HTTP_X_FORWARDED_FOR": forwarded}
    assert client.get("/metrics", REMOTE_ADDR=peer, **headers).status_code == status


@pytest.mark.parametrize("value", ["localhost", "10.0.0.0/33", "1.2.3.4,nope"])
def test_unreadable_allow_list_stops_the_start(monkeypatch, value):
    monkeypatch.setenv("CORVEL_METRICS_ALLOW", value)
    with pytest.raises(ImproperlyConfigured, match="CORVEL_METRICS_ALLOW"):
        env.read("CORVEL_METRICS_ALLOW")


def test_allow_list_takes_host_bits_as_the_network():
    assert env.env_networks("UNSET_VARIABLE", "10.1.2.3/8, ::1") == [
        ipaddress.ip_network("10.0.0.0/8"), ipaddress.ip_network("::1")]


def test_requests_are_counted_by_view_method_and_status(client, db):
    before = scrape(client)
    client.get("/healthz")
    client.get("/healthz")
    client.get("/no/such/page")
    client.generic("BREW", "/healthz")
    client.post("/api/sysinfo", b"x" * 10, content_type="application/json", CONTENT_LENGTH="999999999")
    after = scrape(client)
    for view, method, status, added in [("healthz", "GET", "200", 2), ("<unresolved>", "GET", "404", 1),
                                        ("healthz", "other", "200", 1),
                                        ("<unresolved>", "POST", "413", 1)]:
        assert requests_of(after, view, method, status) - requests_of(before, view, method, status) == added
    count = ("corvel_http_request_duration_seconds_count", (("view", "healthz"),))
    assert after[count] - before.get(count, 0) == 3
    bucket = ("corvel_http_request_duration_seconds_bucket", (("le", "+Inf"), ("view", "healthz")))
    assert after[bucket] == after[count]


def test_fleet_figures(client, db, client_api, settings):
    settings.CORVEL_ONLINE_SECONDS = 60
    UserProfile.objects.create_user("alice", password="secret-pass-1")
    UserProfile.objects.create_user("bob", password="other-pass-1")
    for i, ago in enumerate([0, 30, 90, 86_400]):
        factories.device(str(i), str(i), cpu="c", hostname="h", memory="m", os="o", version="v",
                         seen_ago=datetime.timedelta(seconds=ago))
    for password in ["wrong-1", "wrong-2", "wrong-3"]:
        client_api.call("login", {"username": "alice", "password": password, "id": "1", "uuid": "1"})
    client_api.call("login", {"username": "bob", "password": "wrong", "id": "1", "uuid": "1"})
    for rid in ["p1", "p2", "p3"]:
        CorvelPeer.objects.create(uid="1", rid=rid)
    metrics = scrape(client)
    names = ["corvel_devices", "corvel_devices_online", "corvel_accounts", "corvel_peers",
             "corvel_signin_failures_today"]
    assert [metrics[(name, ())] for name in names] == [4, 2, 2, 3, 4]


def concurrently(count, threads, call):
    """`call()` `count` times from `threads` threads at once; the results."""
    results, lock = [], threading.Lock()
    share = [count // threads + (i < count % threads) for i in range(threads)]

    def run(n):
        for _ in range(n):
            value = call()
            with lock:
                results.append(value)

    workers = [threading.Thread(target=run, args=(n,)) for n in share]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    return results


def test_counts_are_of_the_whole_server(gunicorn):
    for i in range(3):
        CorveDevice.objects.create(rid=str(i), uuid=str(i), cpu="c", hostname="h", memory="m", os="o", version="v")
    server = gunicorn(workers=4)
    pids = server.wait_for_workers()
    directory = Path(re.search(r"Worker metrics are kept in (\S+)", server.log()).group(1))
    assert directory.is_dir() and (directory.stat().st_mode & 0o777) == 0o700

    requests = 200
    statuses = concurrently(requests, 16, lambda: server.request("GET", "/api/users").status)
    assert statuses == [200] * requests
    # the requests were spread over several workers, each with its own files
    writers = {int(m.group(1)) for m in (re.search(r"_(\d+)\.db$", f.name) for f in directory.iterdir()) if m}
    assert len(writers & set(pids)) >= 2

    def counted():
        metrics = samples(server.request("GET", "/metrics").body.decode())
        return requests_of(metrics, "client_users"), metrics[("corvel_devices", ())]

    # whichever worker answers the scrape, it reports the whole server
    assert set(concurrently(12, 6, counted)) == {(requests, 3)}
    # a worker that dies takes none of the counts with it
    server.kill_worker(pids[0])
    server.wait_for_workers()
    assert set(concurrently(8, 4, counted)) == {(requests, 3)}

    server.stop()
    assert not directory.exists()
