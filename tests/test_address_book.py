"""The address-book download and upload of the client API."""
import datetime
import json

import pytest
from django.db import DatabaseError, connection
from django.test.utils import CaptureQueriesContext

from api.models import CorvelPeer, CorvelTag, CorvelToken
from tests.support.client import peer, upload_body

NO_TOKEN = b'{"error": "\\u62c9\\u53d6\\u5217\\u8868\\u9519\\u8bef\\uff01"}'
UPDATED = b'{"code": 102, "data": "\\u66f4\\u65b0\\u5730\\u5740\\u7c3f\\u6709\\u8bef"}'


@pytest.fixture
def token(client_api, account):
    return client_api.login()


@pytest.fixture
def book(client_api, token):
    """Downloads the address book of `token`: (reply, document, colours)."""
    def download(with_token=token):
        response = client_api.call("ab", method="GET", token=with_token)
        assert response.status_code == 200
        document = json.loads(response.json()["data"])
        return response, document, json.loads(document["tag_colors"])
    return download


def stored(uid):
    tags = sorted(CorvelTag.objects.filter(uid=uid).values_list("tag_name", "tag_color"))
    peers = sorted(CorvelPeer.objects.filter(uid=uid).values_list("rid", "username", "hostname", "alias",
                                                                  "platform", "tags", "rhash"))
    return tags, peers


@pytest.mark.parametrize("method", ["GET", "POST"])
@pytest.mark.parametrize("header", [None, "Bearer no-such-token", "no-such-token", ""])
def test_unknown_token_is_refused(client_api, token, method, header):
    extra = {} if header is None else {"HTTP_AUTHORIZATION": header}
    response = client_api.call("ab", upload_body(tags=["x"]), method=method, **extra)
    assert (response.status_code, response.content) == (200, NO_TOKEN)
    assert not CorvelTag.objects.exists()


@pytest.mark.parametrize(
    "header_for, found",
    [
        (lambda t: "Bearer " + t, True),
        (lambda t: t, True),                   # no prefix: the whole header is the token
        (lambda t: "Bearer Bearer " + t, True),  # the text after the last prefix
        (lambda t: "bearer " + t, False),
        (lambda t: "Token " + t, False),
        (lambda t: "Bearer " + t + " ", False),
    ],
)
def test_authorization_header_forms(client_api, token, header_for, found):
    response = client_api.call("ab", method="GET", HTTP_AUTHORIZATION=header_for(token))
    assert (response.content != NO_TOKEN) is found


@pytest.mark.parametrize("header", [None, "", "Bearer "])
def test_no_token_finds_no_token_without_text(client_api, account, header):
    CorvelToken.objects.create(username="alice", uid=str(account.id), rid="r", uuid="u", access_token="")
    CorvelTag.objects.create(uid=str(account.id), tag_name="only", tag_color="")
    extra = {} if header is None else {"HTTP_AUTHORIZATION": header}
    assert client_api.call("ab", method="GET", **extra).content == NO_TOKEN
    assert client_api.call("ab", upload_body(tags=["new"]), **extra).content == NO_TOKEN
    assert list(CorvelTag.objects.values_list("tag_name", flat=True)) == ["only"]


@pytest.mark.parametrize(
    "moment, text",
    [
        (datetime.datetime(2024, 5, 6, 7, 8, 9, 123456), b"2024-05-06T07:08:09.123"),
        (datetime.datetime(2024, 5, 6, 7, 8, 9, 999), b"2024-05-06T07:08:09.000"),
        (datetime.datetime(2024, 12, 31, 23, 59, 1), b"2024-12-31T23:59:01"),
    ],
)
def test_empty_book_bytes_and_updated_at(client_api, token, clock, moment, text):
    clock.now = moment
    response = client_api.call("ab", method="GET", token=token)
    assert response["Content-Type"] == "application/json"
    assert response.content == (b'{"updated_at": "' + text +
                                b'", "data": "{\\"tags\\": [], \\"peers\\": [], \\"tag_colors\\": \\"{}\\"}"}')


def test_download_bytes_of_one_tag_and_peer(client_api, account, token, clock):
    uid = str(account.id)
    CorvelTag.objects.create(uid=uid, tag_name="工作", tag_color="16711680")
    CorvelPeer.objects.create(uid=uid, rid="900", username="张三", hostname="pc", alias="办公室",
                              platform="Linux", tags="工作,家", rhash="h")
    document = ('{"tags": ["\\u5de5\\u4f5c"], "peers": [{"id": "900", "username": "\\u5f20\\u4e09", '
                '"hostname": "pc", "alias": "\\u529e\\u516c\\u5ba4", "platform": "Linux", '
                '"tags": ["\\u5de5\\u4f5c", "\\u5bb6"], "hash": "h"}], '
                '"tag_colors": "{\\"\\\\u5de5\\\\u4f5c\\": 16711680}"}')
    expected = json.dumps({"updated_at": "2024-05-06T07:08:09.123", "data": document}).encode()
    assert client_api.call("ab", method="GET", token=token).content == expected
    assert b"\\\\\\\\u5de5" in expected  # the colour keys are escaped at three levels


# Texts that the JSON writer must escape exactly as json.dumps does: quotes,
# backslashes, every control character, DEL, characters outside ASCII and
# beyond the Basic Multilingual Plane (written as surrogate pairs).
HOSTILE_TEXTS = [
    'say "hi"', "back\\slash\\", "\\u0041 \\n", "/</script>",
    "".join(chr(c) for c in range(1, 16)), "".join(chr(c) for c in range(16, 32)) + "\x7f",
    "é ß ñ", "工作,家", "😀 𝄞 \U0010ffff", "\u2028\u2029\ufeff\uffff", "\x80\x9f\xa0\xff",
    "", ",", ",,a,", "a,😀,\\", " \t ",
]


def expected_download(tags, peers, moment):
    """The reply bytes that the download must give, written with json.dumps
    from the stored rows (peers in their stored order)."""
    colours = {}
    for name, colour in tags:
        if colour:
            colours[name] = int(colour)
    document = {"tags": [name for name, _ in tags],
                "peers": [{"id": rid, "username": username, "hostname": hostname, "alias": alias,
                           "platform": platform, "tags": joined.split(","), "hash": rhash}
                          for rid, username, hostname, alias, platform, joined, rhash in peers],
                "tag_colors": json.dumps(colours)}
    return json.dumps({"updated_at": moment, "data": json.dumps(document)}).encode()


@pytest.mark.parametrize("text", HOSTILE_TEXTS)
def test_download_bytes_of_hostile_texts(client_api, account, token, clock, text):
    uid = str(account.id)
    tags = [(text, "7"), ("plain", "1"), (text, "8")]
    for name, colour in tags:
        CorvelTag.objects.create(uid=uid, tag_name=name, tag_color=colour)
    # user names fix the order: descending
    peers = [(text, "u3" + text, text, text, text, text, text), ("1", "u2", "h", "a", "p", "t", text),
             (text[::-1], "u1", text[::-1], "", text[:3], text[::-1], "")]
    for rid, username, hostname, alias, platform, joined, rhash in peers:
        CorvelPeer.objects.create(uid=uid, rid=rid, username=username, hostname=hostname, alias=alias,
                                  platform=platform, tags=joined, rhash=rhash)
    reply = client_api.call("ab", method="GET", token=token)
    assert reply.content == expected_download(tags, peers, "2024-05-06T07:08:09.123")


def test_download_bytes_of_a_large_book(client_api, account, token, clock):
    """Thousands of peers, written as they are read."""
    uid = str(account.id)
    peers = [(f"{i:09d}", f"user{i:05d}", f"host-{i}", f"机器{i}", "Linux", f"t{i % 7},x", f"hash{i}")
             for i in range(4999, -1, -1)]
    CorvelPeer.objects.bulk_create([CorvelPeer(uid=uid, rid=r, username=u, hostname=h, alias=a, platform=p,
                                               tags=t, rhash=x) for r, u, h, a, p, t, x in peers])
    reply = client_api.call("ab", method="GET", token=token)
    assert reply.content == expected_download([], peers, "2024-05-06T07:08:09.123")


def test_round_trip(client_api, account, token, book):
    peers = [peer("1", "zed", ["工作", "家"]), peer("2", "amy", []), peer("3", "mike", ["a,b"], hash="")]
    response = client_api.call("ab", upload_body(["工作", "家", "a,b"], {"工作": 16711680, "a,b": 0}, peers), token=token)
    assert (response.status_code, response.content) == (200, UPDATED)

    uid = str(account.id)
    assert stored(uid) == (
        [("a,b", "0"), ("家", ""), ("工作", "16711680")],
        [("1", "zed", "host", "alias", "Windows", "工作,家", "hash-1"),
         ("2", "amy", "host", "alias", "Windows", "", "hash-2"),
         ("3", "mike", "host", "alias", "Windows", "a,b", "")],
    )
    reply, document, colours = book()
    assert list(reply.json()) == ["updated_at", "data"]
    assert list(document) == ["tags", "peers", "tag_colors"]
    assert sorted(document["tags"]) == sorted(["工作", "家", "a,b"])
    assert colours == {"工作": 16711680, "a,b": 0}  # a tag without colour is listed only
    # peers by user name, descending; a tag with "," comes back split, no tags as one empty text
    assert document["peers"] == [peer("1", "zed", ["工作", "家"]), peer("3", "mike", ["a", "b"], hash=""),
                                 peer("2", "amy", [""])]
    assert [list(p) for p in document["peers"]][0] == ["id", "username", "hostname", "alias", "platform",
                                                      "tags", "hash"]


def test_upload_is_per_account(client_api, account, token, django_user_model, book):
    django_user_model.objects.create_user("bob", password="bob-password")
    bobs = client_api.login("bob", "bob-password", rid="bob-dev")
    client_api.call("ab", upload_body(["mine"], peers=[peer("1")]), token=token)
    client_api.call("ab", upload_body(["his"], peers=[peer("2")]), token=bobs)
    assert book()[1]["tags"] == ["mine"]
    assert book(bobs)[1]["tags"] == ["his"]


@pytest.mark.parametrize(
    "second, tags_after, peer_ids_after",
    [
        (upload_body(tags=[], peers=[peer("new")]), ["old"], ["new"]),
        (upload_body(tags=["new"], peers=[]), ["new"], ["old"]),
        ({"data": ""}, ["old"], ["old"]),
        ({}, ["old"], ["old"]),
        ({"data": "{}", "other": 1}, ["old"], ["old"]),
    ],
)
def test_partial_uploads_keep_the_other_kind(client_api, token, book, second, tags_after, peer_ids_after):
    client_api.call("ab", upload_body(["old"], {"old": 1}, [peer("old")]), token=token)
    assert client_api.call("ab", second, method="PUT", token=token).content == UPDATED
    _, document, _ = book()
    assert document["tags"] == tags_after
    assert [p["id"] for p in document["peers"]] == peer_ids_after


def test_uploads_replace_the_whole_kind(client_api, token, book):
    client_api.call("ab", upload_body(["a", "b"], {"a": 1, "b": 2}, [peer("1"), peer("2")]), token=token)
    client_api.call("ab", upload_body(["c"], {"c": 3}, [peer("3")]), token=token)
    _, document, colours = book()
    assert (document["tags"], colours, [p["id"] for p in document["peers"]]) == (["c"], {"c": 3}, ["3"])


def test_stored_colours_that_are_not_integers_are_left_out(client_api, account, token, book):
    uid = str(account.id)
    for name, colour in [("red", "red"), ("half", "1.5"), ("num", "-12"), ("none", ""), ("spaced", " 7 ")]:
        CorvelTag.objects.create(uid=uid, tag_name=name, tag_color=colour)
    _, document, colours = book()
    assert sorted(document["tags"]) == ["half", "none", "num", "red", "spaced"]
    assert colours == {"num": -12, "spaced": 7}


def test_duplicate_tag_names_keep_the_later_colour(client_api, account, token, book):
    uid = str(account.id)
    CorvelTag.objects.create(uid=uid, tag_name="x", tag_color="1")
    CorvelTag.objects.create(uid=uid, tag_name="x", tag_color="2")
    later = CorvelTag.objects.filter(uid=uid).values_list("tag_color", flat=True)[1]
    _, document, colours = book()
    assert document["tags"] == ["x", "x"]
    assert colours == {"x": int(later)}


BAD_UPLOADS = [
    ({"data": "not json"}, "字段“data”不是有效的JSON。"),
    ({"data": "[1]"}, "字段“data”必须是JSON对象。"),
    ({"data": {"tags": ["x"]}}, "字段“data”必须是文本。"),
    ({"data": json.dumps({"tags": "x"})}, "字段“tags”必须是文本数组。"),
    ({"data": json.dumps({"tags": ["x", 1]})}, "字段“tags”必须是文本数组。"),
    ({"data": json.dumps({"tags": ["x"], "tag_colors": "{"})}, "字段“tag_colors”不是有效的JSON。"),
    ({"data": json.dumps({"tags": ["x"], "tag_colors": "[1]"})}, "字段“tag_colors”必须是JSON对象。"),
    ({"data": json.dumps({"tags": ["x"], "tag_colors": {"x": 1}})}, "字段“tag_colors”必须是文本。"),
    (upload_body(["x"], {"x": "red"}), "字段“tag_colors”的颜色必须是整数。"),
    (upload_body(["x"], {"x": 1.5}), "字段“tag_colors”的颜色必须是整数。"),
    (upload_body(["x"], {"x": True}), "字段“tag_colors”的颜色必须是整数。"),
    ({"data": json.dumps({"tags": ["x"], "peers": {}})}, "字段“peers”必须是数组。"),
    (upload_body(["x"], peers=[peer("1"), "2"]), "字段“peers[1]”必须是JSON对象。"),
    (upload_body(["x"], peers=[peer("1"), {k: v for k, v in peer("2").items() if k != "hash"}]),
     "缺少字段“peers[1].hash”。"),
    (upload_body(["x"], peers=[{k: v for k, v in peer("1").items() if k != "tags"}]), "缺少字段“peers[0].tags”。"),
    (upload_body(["x"], peers=[{**peer("1"), "tags": "a,b"}]), "字段“peers[0].tags”必须是文本数组。"),
    (upload_body(["x"], peers=[{**peer("1"), "tags": [None]}]), "字段“peers[0].tags”必须是文本数组。"),
    (upload_body(["x"], peers=[{**peer("1"), "alias": None}]), "字段“peers[0].alias”必须是文本。"),
    (upload_body(["x"], peers=[{**peer("1"), "id": 5}]), "字段“peers[0].id”必须是文本。"),
    (upload_body(["x"], peers=[{**peer("1"), "tags": ["\ud800"]}]), "字段“peers[0].tags”必须是文本数组。"),
]


@pytest.mark.parametrize("body, error", BAD_UPLOADS)
def test_bad_upload_leaves_the_old_book_whole(client_api, account, token, body, error):
    client_api.call("ab", upload_body(["old"], {"old": 5}, [peer("old")]), token=token)
    before = stored(str(account.id))
    response = client_api.call("ab", body, token=token)
    assert (response.status_code, response.json()) == (400, {"error": error})
    assert stored(str(account.id)) == before


def test_replacement_is_one_transaction(account, token, client_api, client):
    """A failure while the new peers are inserted takes the tag replacement
    back as well: the request fails whole."""
    client_api.call("ab", upload_body(["old"], {"old": 5}, [peer("old")]), token=token)
    before = stored(str(account.id))

    def broken_insert(execute, sql, params, many, context):
        if 'INSERT INTO "api_corvelpeer"' in sql:
            raise DatabaseError("disk full")
        return execute(sql, params, many, context)

    client.raise_request_exception = False
    with connection.execute_wrapper(broken_insert):
        response = client_api.call("ab", upload_body(["new"], peers=[peer("new")]), token=token)
    assert (response.status_code, response.json()) == (500, {"error": "服务器错误！"})
    assert stored(str(account.id)) == before


def count_queries(callable_):
    with CaptureQueriesContext(connection) as queries:
        callable_()
    return len(queries)


def test_query_count_does_not_grow_with_the_book(client_api, token):
    def upload(n):
        body = upload_body([f"t{i}" for i in range(n)], {f"t{i}": i for i in range(n)},
                           [peer(str(i), tags=["t0"]) for i in range(n)])
        return count_queries(lambda: client_api.call("ab", body, token=token))

    def download():
        return count_queries(lambda: client_api.call("ab", method="GET", token=token))

    small_upload, small_download = upload(1), download()
    assert (upload(60), download()) == (small_upload, small_download)


def test_an_upload_replaces_the_book_in_four_statements(client_api, account, token):
    """The tags' and the peers' delete and insert, whatever the book's size
    (within the database's parameters per statement), and no read after the
    first write; PostgreSQL gets all four in one call (one round trip)."""
    body = upload_body(["a", "b"], {"a": 1}, [peer(str(i), tags=["a"]) for i in range(100)])
    with CaptureQueriesContext(connection) as queries:
        assert client_api.call("ab", body, token=token).content == UPDATED
    calls = [[" ".join(part.split()[:3]) for part in query["sql"].split("; ")] for query in queries.captured_queries
             if not query["sql"].startswith(("SAVEPOINT", "RELEASE"))]
    while calls[0][0].startswith("SELECT"):  # the token's lookup
        calls.pop(0)
    writes = ['DELETE FROM "api_corveltag"', 'INSERT INTO "api_corveltag"',
              'DELETE FROM "api_corvelpeer"', 'INSERT INTO "api_corvelpeer"']
    assert calls == ([writes] if connection.vendor == "postgresql" else [[write] for write in writes])
    assert len(stored(str(account.id))[1]) == 100
