"""Every statement a client endpoint issues finds its rows through an index,
on a fleet large enough that the database would otherwise scan: the cost of
a heartbeat, a sign-in or a sync must not grow with the fleet. The pages an
administrator opens (the work page, the account page, the admin's lists)
read a page of rows in an index's order and find filtered rows through an
index; only what a page counts or searches over the whole fleet reads it
whole, each such statement named below with its reason."""
import datetime
import json
import re

import pytest
from django.db import connection
from django.test.utils import CaptureQueriesContext

from api.models import CorveDevice, CorvelPeer, CorvelTag, CorvelToken, SignInEvent, UserProfile
from harness import factories

FLEET = 3000


def fleet_tables():
    return {model._meta.db_table for model in
            (CorveDevice, CorvelPeer, CorvelTag, CorvelToken, SignInEvent, UserProfile)}


@pytest.fixture
def fleet(db, account):
    """FLEET accounts, devices (a third of them offline), tokens, tags and
    peers beside alice's, and a sign-in log of as many lines; then the
    planner's statistics of them."""
    UserProfile.objects.bulk_create(
        UserProfile(username=f"user-{n}", password="!", rid=f"rid-{n}", uuid=f"uuid-{n}") for n in range(FLEET))
    systems = ("Linux", "Windows", "macOS")
    CorveDevice.objects.bulk_create(
        CorveDevice(rid=f"rid-{n}", uuid=f"uuid-{n}", os=systems[n % 3], version=f"1.2.{n % 5}",
                    username=f"user-{n}")
        for n in range(FLEET))
    # A third of the fleet is switched off, unseen for weeks.
    factories.seen_all(CorveDevice.objects.filter(os="Windows"), datetime.timedelta(days=40))
    CorvelToken.objects.bulk_create(
        CorvelToken(username=f"user-{n}", rid=f"rid-{n}", uid=str(n), uuid=f"uuid-{n}",
                    access_token=f"token-{n:032}") for n in range(FLEET))
    CorvelTag.objects.bulk_create(CorvelTag(uid=str(n), tag_name="work", tag_color="0") for n in range(FLEET))
    CorvelPeer.objects.bulk_create(
        CorvelPeer(uid=str(n % FLEET), rid=f"peer-{n}", username="u", hostname="h", alias="a", platform="Linux",
                   tags="[]", rhash="") for n in range(3 * FLEET))
    SignInEvent.objects.bulk_create(
        SignInEvent(kind=("client", "web", "admin")[n % 3], username=f"user-{n}",
                    address=f"10.0.{n // 250}.{n % 250}", result=("success", "wrong_credentials")[n % 2],
                    source=("local", "directory", "sso", "app_password")[n % 4])
        for n in range(FLEET))
    CorveDevice.objects.create(rid="dev-1", uuid="uuid-1", os="Linux", version="1.2.3", username="alice")
    with connection.cursor() as cursor:
        cursor.execute("ANALYZE")


def client_session(client_api):
    """Calls every client endpoint once, as one device does over its life."""
    token = client_api.login()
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
        replies[name, method] = client_api.call(name, body, method=method, token=token)
        assert replies[name, method].status_code == 200, name
    # The lookups found their rows: the account, and the book just stored.
    assert b"alice" in replies["currentUser", "POST"].content
    assert b"p-1" in replies["ab", "GET"].content


def plannable(sql):
    return sql.lstrip().split(None, 1)[0].upper() in ("SELECT", "UPDATE", "DELETE", "INSERT", "WITH")


def partial_indexes(cursor):
    """The names of the indexes that hold only the rows of a condition."""
    if connection.vendor == "sqlite":
        cursor.execute("SELECT name FROM sqlite_master WHERE type = 'index' AND sql LIKE '% WHERE %'")
    else:
        cursor.execute("SELECT indexname FROM pg_indexes WHERE indexdef LIKE '% WHERE %'")
    return {row[0] for row in cursor.fetchall()}


def scanned_tables(sql, ordered_pages=False):
    """The fleet tables that the database's plan for `sql` reads whole.
    With `ordered_pages`, a walk of an index in its order that a LIMIT ends
    (a page of a list) is not counted as reading the table whole. A walk of
    a partial index reads only the rows of its condition."""
    tables = fleet_tables()
    with connection.cursor() as cursor:
        partial = partial_indexes(cursor)
        if connection.vendor == "sqlite":
            cursor.execute("EXPLAIN QUERY PLAN " + sql)
            details = [row[-1] for row in cursor.fetchall()]
            # A SCAN visits every row, of the table or of one of its
            # indexes alike; only a SEARCH is bounded, and a SCAN in an
            # index's order that stops at the page's end, with no sort of
            # the whole result.
            paged = (ordered_pages and re.search(r"\bLIMIT\b", sql)
                     and "USE TEMP B-TREE FOR ORDER BY" not in details)
            scans = [detail.split() for detail in details if detail.startswith("SCAN ")]
            return {words[1] for words in scans if words[1] in tables
                    and not (paged and "INDEX" in words)
                    and not ("INDEX" in words and words[words.index("INDEX") + 1] in partial)}
        cursor.execute("EXPLAIN (FORMAT JSON) " + sql)
        plan = cursor.fetchone()[0]
        if isinstance(plan, str):
            plan = json.loads(plan)
        found, nodes = set(), [(plan[0]["Plan"], False)]
        while nodes:
            node, under_limit = nodes.pop()
            table = node.get("Relation Name")
            if table in tables and (
                    node["Node Type"] == "Seq Scan"
                    or (ordered_pages and node["Node Type"] in ("Index Scan", "Index Only Scan")
                        and "Index Cond" not in node and not under_limit and node["Index Name"] not in partial)):
                found.add(table)
            # A Limit ends the walk below it, unless a sort reads it all first.
            below_limit = (under_limit or node["Node Type"] == "Limit") and node["Node Type"] != "Sort"
            nodes.extend((child, below_limit) for child in node.get("Plans", ()))
        return found


def test_client_statements_use_indexes(client_api, fleet):
    with CaptureQueriesContext(connection) as captured:
        client_session(client_api)
    # Statements sent together in one call are planned one by one.
    statements = [sql for query in captured.captured_queries for sql in query["sql"].split("; ")
                  if plannable(sql)]
    assert statements
    scans = [f"{', '.join(sorted(tables))}: {sql}" for sql in statements if (tables := scanned_tables(sql))]
    assert not scans, "statements that scan a fleet table:\n" + "\n".join(scans)


# The statements that read a fleet table whole on purpose, and why.
WHOLE_READS = [
    (r'^SELECT COUNT\(\*\) AS "__count" FROM "\w+"$',
     "how many rows the table holds (the overview's figures, the total beside an admin list and its "
     "paginator's page count): a count of every row reads every row"),
    (r" LIKE (UPPER\()?'%",
     "a search for text anywhere in a column (icontains): no b-tree index orders text by what it contains"),
    (r'^SELECT DISTINCT "(\w+)"\."\w+" FROM "\1" ORDER BY',
     "an admin filter's links, one per value the column holds: the values are read from the whole column"),
    (r'^SELECT "api_corvedevice"\."(version|os)", COUNT\("api_corvedevice"\."id"\) AS "n" FROM "api_corvedevice" '
     r'GROUP BY',
     "the overview's spread of client versions and operating systems counts every device"),
]


def whole_read_reason(sql):
    return next((reason for pattern, reason in WHOLE_READS if re.search(pattern, sql)), None)


def admin_list(model, *queries):
    """The admin's list of `model` as each query string asks for it."""
    return [f"/admin/api/{model}/{query}" for query in queries]


def date_filter(field):
    """The admin's date filter of `field`, spanning the whole fleet."""
    return f"?{field}__gte=2000-01-01+00:00:00&{field}__lt=2100-01-01+00:00:00"


# What an administrator opens: the work page (its overview, a page of each
# table, searched, further pages), the account page, and each admin list's
# first page, a search, a sort and a filter (`o` numbers the list's columns,
# the selection box first where the list has actions).
PAGES = [
    "/api/work", "/api/work?q=peer-1&dq=rid-1", "/api/work?page=2&dpage=3&size=20", "/api/account",
    "/api/account?q=rid-1&page=2",
    *(f"/api/work?dsort={field}" for field in ("hostname", "-username", "os", "-version", "create_time",
                                                "-update_time", "rid")),
    "/api/work?dstate=online", "/api/work?dstate=offline&dq=user-1",
    *admin_list("corvedevice", "", "?q=rid-1", "?o=2", "?os__exact=Linux", "?online=no", "?seen=older",
                "?rid__exact=rid-5"),
    *admin_list("corveltoken", "", "?q=user-1", "?o=1", date_filter("create_time")),
    *admin_list("userprofile", "", "?q=user-1", "?o=-1", "?is_admin__exact=1", "?from_directory__exact=1"),
    *admin_list("corvelpeer", "", "?q=peer-1", "?o=1", "?platform__exact=Linux", "?uid__exact=5"),
    *admin_list("signinevent", "", "?q=user-1", "?o=0", "?kind__exact=web", "?result__exact=wrong_credentials",
                "?source__exact=directory", date_filter("time")),
]


@pytest.fixture
def planner_prefers_indexes():
    """On PostgreSQL, plans that read a table whole only when no index
    serves the statement: at this test's fleet size the planner rightly
    reads small tables whole, where at a real fleet's it would not."""
    if connection.vendor == "postgresql":
        with connection.cursor() as cursor:
            cursor.execute("SET enable_seqscan = off")
        yield
        with connection.cursor() as cursor:
            cursor.execute("RESET enable_seqscan")
    else:
        yield


@pytest.mark.slow
def test_page_statements_use_indexes(staff, fleet, planner_prefers_indexes):
    scans = []
    for path in PAGES:
        with CaptureQueriesContext(connection) as captured:
            response = staff.get(path)
        assert response.status_code == 200, path
        statements = [query["sql"] for query in captured.captured_queries if plannable(query["sql"])]
        scans += [f"{path}: {', '.join(sorted(tables))}: {sql}" for sql in statements
                  if not whole_read_reason(sql) and (tables := scanned_tables(sql, ordered_pages=True))]
    assert not scans, "statements that read a fleet table whole:\n" + "\n".join(scans)
