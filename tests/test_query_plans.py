"""Every statement a client endpoint issues finds its rows through an index,
on a fleet large enough that the database would otherwise scan: the cost of
a heartbeat, a sign-in or a sync must not grow with the fleet."""
import json

import pytest
from django.db import connection
from django.test.utils import CaptureQueriesContext

from api.models import CorveDevice, CorvelPeer, CorvelTag, CorvelToken, SignInEvent, UserProfile

FLEET = 3000


def fleet_tables():
    return {model._meta.db_table for model in
            (CorveDevice, CorvelPeer, CorvelTag, CorvelToken, SignInEvent, UserProfile)}


@pytest.fixture
def fleet(db, account):
    """FLEET accounts, devices, tokens, tags and peers beside alice's, and a
    sign-in log of as many lines; then the planner's statistics of them."""
    UserProfile.objects.bulk_create(
        UserProfile(username=f"user-{n}", password="!", rid=f"rid-{n}", uuid=f"uuid-{n}") for n in range(FLEET))
    CorveDevice.objects.bulk_create(
        CorveDevice(rid=f"rid-{n}", uuid=f"uuid-{n}", os="Linux", version="1.2.3", username=f"user-{n}")
        for n in range(FLEET))
    CorvelToken.objects.bulk_create(
        CorvelToken(username=f"user-{n}", rid=f"rid-{n}", uid=str(n), uuid=f"uuid-{n}",
                    access_token=f"token-{n:032}") for n in range(FLEET))
    CorvelTag.objects.bulk_create(CorvelTag(uid=str(n), tag_name="work", tag_color="0") for n in range(FLEET))
    CorvelPeer.objects.bulk_create(
        CorvelPeer(uid=str(n % FLEET), rid=f"peer-{n}", username="u", hostname="h", alias="a", platform="Linux",
                   tags="[]", rhash="") for n in range(3 * FLEET))
    SignInEvent.objects.bulk_create(
        SignInEvent(kind="client", username=f"user-{n}", address=f"10.0.{n // 250}.{n % 250}", result="success")
        for n in range(FLEET))
    CorveDevice.objects.create(rid="dev-1", uuid="uuid-1", os="Linux", version="1.2.3", username="alice")
    with connection.cursor() as cursor:
        cursor.execute("ANALYZE")


def client_session(api):
    """Calls every client endpoint once, as one device does over its life."""
    token = api.login()
    book = {"tags": ["work"], "peers": [{"id": "p-1", "username": "u", "hostname": "h", "alias": "a",
                                         "platform": "Linux", "tags": ["work"], "hash": ""}],
            "tag_colors": json.dumps({"work": 1})}
    calls = [("currentUser", {"id": "dev-1", "uuid": "uuid-1"}, "POST"),
             ("ab", {"data": json.dumps(book)}, "POST"),
             ("ab", b"", "GET"),
             ("sysinfo", {"id": "dev-1", "uuid": "uuid-1", "cpu": "i7", "hostname": "pc", "memory": "16GB",
                          "os": "Linux", "version": "1.2.4", "username": "alice"}, "POST"),
             ("heartbeat", {"id": "dev-1", "uuid": "uuid-1"}, "POST"),
             ("users", b"", "GET"),
             ("peers", b"", "GET"),
             ("logout", {"id": "dev-1", "uuid": "uuid-1"}, "POST")]
    replies = {}
    for name, body, method in calls:
        replies[name, method] = api.call(name, body, method=method, token=token)
        assert replies[name, method].status_code == 200, name
    # The lookups found their rows: the account, and the book just stored.
    assert b"alice" in replies["currentUser", "POST"].content
    assert b"p-1" in replies["ab", "GET"].content


def plannable(sql):
    return sql.lstrip().split(None, 1)[0].upper() in ("SELECT", "UPDATE", "DELETE", "INSERT", "WITH")


def scanned_tables(sql):
    """The fleet tables that the database's plan for `sql` reads whole."""
    tables = fleet_tables()
    with connection.cursor() as cursor:
        if connection.vendor == "sqlite":
            cursor.execute("EXPLAIN QUERY PLAN " + sql)
            details = [row[-1] for row in cursor.fetchall()]
            # A SCAN visits every row, of the table or of one of its
            # indexes alike; only a SEARCH is bounded.
            return {detail.split()[1] for detail in details
                    if detail.startswith("SCAN ") and detail.split()[1] in tables}
        cursor.execute("EXPLAIN (FORMAT JSON) " + sql)
        plan = cursor.fetchone()[0]
        if isinstance(plan, str):
            plan = json.loads(plan)
        found, nodes = set(), [plan[0]["Plan"]]
        while nodes:
            node = nodes.pop()
            if node["Node Type"] == "Seq Scan" and node.get("Relation Name") in tables:
                found.add(node["Relation Name"])
            nodes.extend(node.get("Plans", ()))
        return found


def test_client_statements_use_indexes(api, fleet):
    with CaptureQueriesContext(connection) as captured:
        client_session(api)
    # Statements sent together in one call are planned one by one.
    statements = [sql for query in captured.captured_queries for sql in query["sql"].split("; ")
                  if plannable(sql)]
    assert statements
    scans = [f"{', '.join(sorted(tables))}: {sql}" for sql in statements if (tables := scanned_tables(sql))]
    assert not scans, "statements that scan a fleet table:\n" + "\n".join(scans)
