// api.clientgate: the JSON endpoints of the remote-desktop client. Sign-in,
// sign-out and "who am I" with access tokens; the address-book download and
// upload; device reports and heartbeats; two fixed acknowledgements.
//
// Input that an endpoint cannot act on (a body that is not a JSON object, a
// missing key, a value of the wrong type) is refused with Django's
// `BadRequest`, which the project's 400 handler answers {"error": text}; the
// exception leaves the request's transaction, so whatever the request wrote
// is rolled back. Endpoints check their whole input before they write
// anything, the width of every text they store included: SQLite would keep a
// text longer than its column and PostgreSQL would fail on it, so both
// refuse it alike here.
#include "djglue.hpp"
#include "core/input.hpp"
#include "core/clock.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace {

constexpr const char *kModule = "api.clientgate";

// Lifetime of an access token in seconds, counted from its create_time.
constexpr int kEffectiveSeconds = 7200;

// The most characters of a sign-in's "deviceInfo" as stored (its JSON text):
// a client's description of itself is a few hundred; the column itself has
// no limit, so without one a sign-in could store up to the body limit.
constexpr size_t kMaxDeviceInfoChars = 4096;

// The device fields a report may write besides its identity; all but
// "username" are required in the first report of a device.
constexpr const char *kDeviceFields[] = {"cpu", "hostname", "memory", "os", "version", "username"};

// The columns of a peer record as the address book exchanges them, in the
// order the download writes them and the upload checks them: the member's
// key (the client's names: "id" is the remote-desktop ID, "hash" its
// password hash), the record's field, and how the value travels. Both
// directions read this one table; the keys and their order are the client's
// (test_address_book.py::test_download_bytes_of_one_tag_and_peer, test_round_trip).
enum class PeerValue {
    Text,     // a JSON text, stored as it is
    TextList  // a JSON array of texts, stored joined by commas
};
struct PeerColumn {
    const char *key;
    const char *field;
    PeerValue value;
};
constexpr PeerColumn kPeerColumns[] = {
    {"id", "rid", PeerValue::Text},           {"username", "username", PeerValue::Text},
    {"hostname", "hostname", PeerValue::Text}, {"alias", "alias", PeerValue::Text},
    {"platform", "platform", PeerValue::Text}, {"tags", "tags", PeerValue::TextList},
    {"hash", "rhash", PeerValue::Text}};
constexpr size_t kPeerColumnCount = std::size(kPeerColumns);

// This module's own binding `name` (the init below binds them), read at call
// time as the module's Python code would read a global.
py::object bound(const char *name) { return djglue::global(kModule, name); }

// A JSON reply, the client's only kind of answer.
template <typename... Extra>
py::object json_reply(py::dict body, Extra &&...extra) {
    return bound("JsonResponse")(std::move(body), std::forward<Extra>(extra)...);
}

// A function of api.accounts, which owns tokens and the sign-in log.
py::object from_accounts(const char *name) { return djglue::global("api.accounts", name); }

// --- writes built ahead of the writers' lock ---------------------------------

// The hottest writes (a heartbeat's two updates, an upload's replacement of a
// book) are SQL statements written here from the records' schema, and built
// whole before the first of them runs. The ORM compiles each statement as it
// runs it, and SQLite holds its one writers' lock from a transaction's first
// write to its commit: every compiled statement after the first (bulk_create
// spends some 30 µs of Python per peer on it) is time that no other writer
// gets. The values are those that the fields would send (all text, and
// date-times through the backend's own adaptation).
struct Statement {
    std::string sql;
    py::list params;
};

py::object db_connection() { return djglue::global("django.db", "connection"); }

// The table of record `model` and the columns of its `fields`, quoted for
// the database of the request.
class TableOf {
  public:
    TableOf(const char *model, const std::vector<const char *> &fields)
        : connection_(db_connection()), meta_(bound(model).attr("_meta")) {
        table_ = quoted(meta_.attr("db_table"));
        for (const char *field : fields) {
            py::object object = meta_.attr("get_field")(field);
            fields_.append(object);
            columns_.push_back(quoted(object.attr("column")));
        }
    }

    const std::string &table() const { return table_; }
    const std::string &column(size_t i) const { return columns_.at(i); }

    // `value` as field `i` sends it to the database in a write.
    py::object prepared(size_t i, py::handle value) const {
        return fields_[i].attr("get_db_prep_save")(value, "connection"_a = connection_);
    }

    // `UPDATE table SET first column = %s WHERE the others = %s`, with the
    // new value and the others' values.
    Statement update(py::handle value, std::initializer_list<py::handle> where) const {
        Statement statement{"UPDATE " + table_ + " SET " + columns_.at(0) + " = %s WHERE " + this->where(1),
                            py::list()};
        statement.params.append(prepared(0, value));
        for (py::handle key : where) {
            statement.params.append(key);
        }
        return statement;
    }

    // `column = %s AND ...` of every column from `first` on.
    std::string where(size_t first) const {
        std::string text;
        for (size_t i = first; i < columns_.size(); ++i) {
            text += (i == first ? "" : " AND ") + columns_[i] + " = %s";
        }
        return text;
    }

    // The rows (tuples in the order of the fields) as INSERT statements of as
    // many rows each as the database takes parameters for (Django's own
    // batch size, as bulk_create uses).
    std::vector<Statement> inserts(const py::list &rows) const {
        std::vector<Statement> statements;
        size_t total = py::len(rows);
        size_t batch = std::max<size_t>(
            1, connection_.attr("ops").attr("bulk_batch_size")(fields_, rows).cast<size_t>());
        std::string head = "INSERT INTO " + table_ + " (";
        std::string row = "(";
        for (size_t i = 0; i < columns_.size(); ++i) {
            head += (i ? ", " : "") + columns_[i];
            row += i ? ", %s" : "%s";
        }
        head += ") VALUES ";
        row += ")";
        for (size_t start = 0; start < total; start += batch) {
            Statement statement{head, py::list()};
            for (size_t k = start; k < std::min(total, start + batch); ++k) {
                statement.sql += (k == start ? "" : ", ") + row;
                for (auto value : rows[k]) {
                    statement.params.append(value);
                }
            }
            statements.push_back(std::move(statement));
        }
        return statements;
    }

  private:
    std::string quoted(py::handle name) const {
        return connection_.attr("ops").attr("quote_name")(name).cast<std::string>();
    }

    py::object connection_;
    py::object meta_;
    py::list fields_;
    std::string table_;
    std::vector<std::string> columns_;
};

// Runs the statements in order, on one cursor of the request's connection.
// PostgreSQL's driver takes them as one text (its parameters are filled in
// before sending), one round trip for all; SQLite's takes one statement a
// call. A heartbeat is then four round trips instead of five: over HTTP, 16
// connections, 0.61 against 0.43 of the floor on PostgreSQL (medians of five
// runs each, alternated); uploads gained less than the machine's noise.
void run(const std::vector<Statement> &statements) {
    py::object connection = db_connection();
    std::vector<Statement> joined;
    if (py::str(connection.attr("vendor")).equal(py::str("postgresql")) && !statements.empty()) {
        joined.push_back({"", py::list()});
        for (const Statement &statement : statements) {
            joined[0].sql += (joined[0].sql.empty() ? "" : "; ") + statement.sql;
            for (auto value : statement.params) {
                joined[0].params.append(value);
            }
        }
    }
    py::object cursor = connection.attr("cursor")();
    try {
        for (const Statement &statement : joined.empty() ? statements : joined) {
            cursor.attr("execute")(statement.sql, statement.params);
        }
    } catch (...) {
        cursor.attr("close")();
        throw;
    }
    cursor.attr("close")();
}

// JSON text written as the standard writer writes it with its defaults
// (json.dumps): ", " between items, ": " after keys, and every character
// outside printable ASCII as a \u escape, a surrogate pair beyond the Basic
// Multilingual Plane. The address-book download writes its large document
// here instead of building a dictionary per peer for json.dumps: over HTTP,
// 16 connections, a book of 100 peers, 11% more downloads a second on SQLite
// than the plain form (medians of 10 rounds side by side, about 3090 to 2790
// requests/s), 4% on PostgreSQL.
class JsonText {
  public:
    void raw(std::string_view text) { out_.append(text); }

    // A JSON string of `value`; a value that is not text (or text that has
    // no UTF-8 form, holding a lone surrogate) is written by json.dumps.
    void text(py::handle value) {
        if (auto utf8 = djglue::utf8_view(value)) {
            out_.push_back('"');
            escaped(*utf8);
            out_.push_back('"');
            return;
        }
        dumped(value);
    }

    // The text's pieces between commas, each a JSON string, as a JSON array:
    // what json.dumps writes for `value.split(",")`.
    void split_list(py::handle value) {
        auto utf8 = djglue::utf8_view(value);
        if (!utf8) {
            dumped(value.attr("split")(","));
            return;
        }
        std::string_view rest = *utf8;
        out_.push_back('[');
        // A comma is one byte in UTF-8 and never part of a longer sequence.
        for (bool first = true;; first = false) {
            size_t comma = rest.find(',');
            if (!first) {
                out_.append(", ");
            }
            out_.push_back('"');
            escaped(rest.substr(0, comma));
            out_.push_back('"');
            if (comma == std::string_view::npos) {
                break;
            }
            rest.remove_prefix(comma + 1);
        }
        out_.push_back(']');
    }

    // The text written so far as a Python text; the buffer is released.
    py::str take() {
        py::str result(out_);
        std::string().swap(out_);
        return result;
    }

  private:
    void dumped(py::handle value) {
        py::object text = bound("json").attr("dumps")(value);
        out_.append(py::cast<std::string_view>(text));
    }

    void hex4(unsigned unit) {
        static constexpr char digits[] = "0123456789abcdef";
        char escape[6] = {'\\', 'u', digits[(unit >> 12) & 15], digits[(unit >> 8) & 15],
                          digits[(unit >> 4) & 15], digits[unit & 15]};
        out_.append(escape, sizeof escape);
    }

    // `utf8` is valid UTF-8 (the interpreter's own encoding of a text).
    void escaped(std::string_view utf8) {
        const auto *at = reinterpret_cast<const unsigned char *>(utf8.data());
        const auto *end = at + utf8.size();
        while (at < end) {
            const auto *run = at;
            while (at < end && *at >= 0x20 && *at <= 0x7e && *at != '"' && *at != '\\') {
                ++at;
            }
            out_.append(reinterpret_cast<const char *>(run), static_cast<size_t>(at - run));
            if (at == end) {
                break;
            }
            unsigned c = *at++;
            switch (c) {
            case '"': out_.append("\\\""); continue;
            case '\\': out_.append("\\\\"); continue;
            case '\b': out_.append("\\b"); continue;
            case '\f': out_.append("\\f"); continue;
            case '\n': out_.append("\\n"); continue;
            case '\r': out_.append("\\r"); continue;
            case '\t': out_.append("\\t"); continue;
            default: break;
            }
            if (c >= 0x80) {
                int more = c >= 0xf0 ? 3 : c >= 0xe0 ? 2 : 1;
                c &= more == 3 ? 0x07 : more == 2 ? 0x0f : 0x1f;
                for (; more > 0 && at < end; --more) {
                    c = (c << 6) | (*at++ & 0x3f);
                }
            }
            if (c >= 0x10000) {
                c -= 0x10000;
                hex4(0xd800 | (c >> 10));
                hex4(0xdc00 | (c & 0x3ff));
            } else {
                hex4(c);
            }
        }
    }

    std::string out_;
};

// --- refusals and requests from other sites ----------------------------------

// Schemes of web origins and the port an origin of each leaves out.
constexpr std::pair<std::string_view, std::string_view> kDefaultPorts[] = {{"http://", ":80"},
                                                                          {"https://", ":443"}};

// An origin ("scheme://host[:port]") in one spelling: lowercase, without the
// scheme's default port.
std::string normal_origin(std::string origin) {
    for (char &c : origin) {
        c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    for (auto [scheme, port] : kDefaultPorts) {
        if (origin.compare(0, scheme.size(), scheme) == 0 && origin.size() > scheme.size() + port.size() &&
            origin.compare(origin.size() - port.size(), port.size(), port) == 0) {
            origin.resize(origin.size() - port.size());
        }
    }
    return origin;
}

// Whether a browser marks the request as sent by a page of another site:
// Sec-Fetch-Site says "cross-site" or "same-site", or the Origin header names
// another origin than this server's own. The remote-desktop client sends
// neither header. Such a request could otherwise sign in with a visitor's
// browser and lock that person's address out, whatever its Content-Type.
bool is_cross_site(py::handle request) {
    py::object meta = request.attr("META");
    py::object fetch_site = meta.attr("get")("HTTP_SEC_FETCH_SITE");
    if (!fetch_site.is_none()) {
        std::string site = py::str(fetch_site).attr("lower")().cast<std::string>();
        if (site == "cross-site" || site == "same-site") {
            return true;
        }
    }
    py::object origin = meta.attr("get")("HTTP_ORIGIN");
    if (origin.is_none()) {
        return false;
    }
    // Behind TLS (CORVEL_HTTPS) the server's own pages are https ones,
    // whatever scheme the connection to the server has.
    bool https = py::bool_(djglue::settings().attr("CORVEL_HTTPS"));
    std::string scheme = https ? "https" : py::str(request.attr("scheme")).cast<std::string>();
    std::string own = scheme + "://" + py::str(request.attr("get_host")()).cast<std::string>();
    auto sent = djglue::utf8_view(origin);
    return !sent || normal_origin(std::string(*sent)) != normal_origin(own);
}

// The one place where the client endpoints refuse a request from another
// site: HTTP 403 {"error": text}, before anything is read, counted or written.
py::object cross_site_refusal(py::object request) {
    // A refused sign-in or sign-out is kept in the sign-in log.
    if (core::input::is_client_endpoint(request, "login") || core::input::is_client_endpoint(request, "logout")) {
        from_accounts("record_refused")(request, "cross_site");
    }
    return json_reply(py::dict("error"_a = "拒绝跨站请求！"), "status"_a = 403);
}

// --- refusals in the server's log ---------------------------------------------

// The most characters of a device's id or uuid that a log line repeats: a
// refused one can be as long as the body.
constexpr py::ssize_t kLoggedIdentityChars = 64;

py::str logged_identity(py::handle value) {
    py::str text(value);
    if (py::len(text) <= static_cast<size_t>(kLoggedIdentityChars)) {
        return text;
    }
    return py::str(text[py::slice(0, kLoggedIdentityChars, 1)]) + py::str("…");
}

// The device a refused request came from, as a log line names it
// (", device ID (uuid UUID)"), or nothing: the one the endpoint had
// identified (`corvel_device`: a sign-in's, an address book's token's), else
// the body's "id" and "uuid" when it is a JSON object that has them as text.
py::str refused_device(py::handle request) {
    py::object device = py::getattr(request, "corvel_device", py::none());
    py::object rid = py::none();
    py::object uuid = py::none();
    if (!device.is_none()) {
        rid = device[py::int_(0)];
        uuid = device[py::int_(1)];
    } else {
        try {
            py::object body = bound("json").attr("loads")(request.attr("body"));
            if (py::isinstance<py::dict>(body)) {
                rid = body.attr("get")("id");
                uuid = body.attr("get")("uuid");
            }
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) {
                throw;
            }
        }
    }
    if (!py::isinstance<py::str>(rid) || py::len(rid) == 0) {
        return py::str("");
    }
    // Formatted as texts: what a request sent need not have a UTF-8 form.
    if (!py::isinstance<py::str>(uuid) || py::len(uuid) == 0) {
        return py::str(", device {}").format(logged_identity(rid));
    }
    return py::str(", device {} (uuid {})").format(logged_identity(rid), logged_identity(uuid));
}

// Logs a refusal (BadRequest) as one readable line that names the address
// and the device: Django's own line for it writes every non-ASCII character
// as a \u escape and names neither, and is left out for a request marked
// `refusal_logged` (server/log.py). Control characters in what the request
// sent are escaped by the log's handler, as in every line.
void log_refusal(py::handle request, py::handle refusal) {
    py::object address = core::input::client_address(request);
    djglue::global("logging", "getLogger")(kModule).attr("warning")(
        "Refused %s %s from %s%s: %s", request.attr("method"), request.attr("path"),
        address.is_none() ? py::object(py::str("an unknown address")) : address,
        refused_device(request), py::str(refusal));
    request.attr("refusal_logged") = true;
}

// A view that refuses requests from other sites (cross_site_refusal) and
// logs the refusals of its input.
template <py::object (*View)(py::object)>
py::object client_view(py::object request) {
    if (is_cross_site(request)) {
        return cross_site_refusal(request);
    }
    try {
        return View(request);
    } catch (py::error_already_set &e) {
        if (e.matches(djglue::global("django.core.exceptions", "BadRequest"))) {
            log_refusal(request, e.value());
        }
        throw;
    }
}

// --- reading and checking the request's body ---------------------------------

using core::input::check_width;
using core::input::is_text_array;
using core::input::nested_object;
using core::input::object_body;
using core::input::quoted;
using core::input::refuse;
using core::input::required_text;
using core::input::text_array;
using core::input::text_member;
using core::input::utf8_object_body;
using core::input::width;

// --- sign-in, sign-out and "who am I" ----------------------------------------

// The access token that the Authorization header presents: the text after
// the last "Bearer ", or the whole header when it has no such prefix.
py::str bearer_token(py::handle request) {
    py::object header = request.attr("META").attr("get")("HTTP_AUTHORIZATION", "");
    py::list pieces = header.attr("split")("Bearer ");
    return pieces[py::len(pieces) - 1];
}

// The sign-in reply's keys are the client's, byte for byte
// (test_client_signin.py::signed_in_reply and the tests that compare with it).
py::dict sign_in_reply(py::object token, py::handle username) {
    py::dict reply;
    if (!token.is_none()) {
        reply["access_token"] = token;
    }
    reply["type"] = "access_token";
    reply["user"] = py::dict("name"_a = username);
    return reply;
}

// How a sign-in's "autoLogin" is stored: absent (or the empty text) means
// false; anything else goes through the boolean field's own conversion
// (true/false, 1/0, "1"/"0", "t"/"f", "True"/"False").
py::bool_ auto_login_value(const py::dict &data) {
    if (!data.contains("autoLogin")) {
        return py::bool_(false);
    }
    py::object value = data["autoLogin"];
    if (py::isinstance<py::str>(value) && py::len(value) == 0) {
        return py::bool_(false);
    }
    py::object field = bound("UserProfile").attr("_meta").attr("get_field")("autoLogin");
    try {
        return field.attr("to_python")(value);
    } catch (py::error_already_set &e) {
        if (e.matches(djglue::global("django.core.exceptions", "ValidationError"))) {
            refuse(quoted("autoLogin") + "必须是布尔值。");
        }
        throw;
    }
}

// Whether the pair names a device: an empty (or missing) id or uuid names
// none, not the accounts and devices that never reported one.
bool names_device(const py::str &rid, const py::str &uuid) { return py::len(rid) > 0 && py::len(uuid) > 0; }

// The account's device: the first account whose rid and uuid are the
// request's "id" and "uuid", as a dictionary of its id, rid, username and
// is_active, or None.
py::object account_of_device(const py::str &rid, const py::str &uuid) {
    if (!names_device(rid, uuid)) {
        return py::none();
    }
    py::object Q = bound("Q");
    return bound("UserProfile").attr("objects").attr("filter")(Q("rid"_a = rid) & Q("uuid"_a = uuid))
        .attr("values")("id", "rid", "username", "is_active").attr("first")();
}

// The first token of the account's device, as a dictionary of its id and
// access_token, or None; `account` is what account_of_device gives.
py::object device_token(py::handle account) {
    py::object Q = bound("Q");
    return bound("CorvelToken").attr("objects")
        .attr("filter")(Q("uid"_a = account["id"]) & Q("rid"_a = account["rid"]))
        .attr("values")("id", "access_token").attr("first")();
}

// The module's published digest function (the client endpoints' camel-case
// naming); tokens are no longer made from it (test_client_signin.py::
// test_get_str_md5, test_tokens_are_unpredictable_under_a_fixed_clock).
py::object getStrMd5(py::object s) {
    py::str text(s);  // str(s) for anything that is not text already
    return bound("hashlib").attr("md5")(text.attr("encode")("utf-8")).attr("hexdigest")();
}

py::object login(py::object request) {
    if (djglue::is_get(request)) {
        return json_reply(py::dict("error"_a = "请求方式错误！请使用POST方式。"));
    }
    py::dict data = utf8_object_body(request);
    py::str username = text_member(data, "username");
    py::str password = text_member(data, "password");
    py::str rid = text_member(data, "id");
    py::str uuid = text_member(data, "uuid");
    py::bool_ auto_login = auto_login_value(data);
    py::str rtype = text_member(data, "type");
    py::object device_info = data.contains("deviceInfo") ? py::object(data["deviceInfo"]) : py::str("");
    py::str device_info_text = bound("json").attr("dumps")(device_info);
    // No account has a longer name; the lockout would store it as well.
    check_width(username, "UserProfile", "username", "username");
    check_width(rid, "UserProfile", "rid", "id");
    check_width(uuid, "UserProfile", "uuid", "uuid");
    check_width(rtype, "UserProfile", "rtype", "type");
    check_width(device_info_text, kMaxDeviceInfoChars, "deviceInfo");

    // The sign-in log records the device of the attempt.
    request.attr("corvel_device") = py::make_tuple(rid, uuid);
    // The request lets the lockout backend count failures per address and
    // refuse a locked pair before its password is checked.
    py::object account = bound("auth").attr("authenticate")("request"_a = request,
                                                        "username"_a = username,
                                                        "password"_a = password);
    if (account.is_none()) {
        return json_reply(
            py::dict("error"_a = "帐号或密码错误！请重试，多次重试后将被锁定IP！"));
    }
    // Announced as auth.login announces a web sign-in: the lockout clears the
    // pair's failures, the account's last_login is set and the sign-in log
    // records it. The client holds a token, not a session.
    djglue::global("django.contrib.auth.signals", "user_logged_in")
        .attr("send")("sender"_a = account.attr("__class__"), "request"_a = request,
                      "user"_a = account);

    account.attr("rid") = rid;
    account.attr("uuid") = uuid;
    account.attr("autoLogin") = auto_login;
    account.attr("rtype") = rtype;
    account.attr("deviceInfo") = device_info_text;
    account.attr("save")();

    py::object Q = bound("Q");
    py::object tokens = bound("CorvelToken").attr("objects");
    // The app password the sign-in used, when one did (its backend names it).
    py::object app_password = py::getattr(request, "sign_in_app_password", py::none());
    py::object app_password_id = py::none();
    if (!app_password.is_none()) {
        app_password_id = app_password.attr("pk");
    }
    // The reusable token as a dictionary of its id, access_token, create_time
    // and app password.
    py::object token = tokens.attr("filter")(Q("uid"_a = account.attr("id")) &
                                             Q("username"_a = account.attr("username")) &
                                             Q("rid"_a = account.attr("rid")))
                           .attr("values")("id", "access_token", "create_time", "app_password_id")
                           .attr("first")();
    py::object access_token = py::none();
    if (!token.is_none()) {
        py::object elapsed = core::clock::now() - token["create_time"];
        // A token issued with other credentials (the password, another app
        // password) is replaced, so that revoking an app password reaches
        // every client that signed in with it.
        if (elapsed.attr("total_seconds")().cast<double>() >= kEffectiveSeconds ||
            !py::object(token["app_password_id"]).equal(app_password_id)) {
            tokens.attr("filter")("pk"_a = token["id"]).attr("delete")();
        } else {
            access_token = token["access_token"];
        }
    }
    if (access_token.is_none()) {
        // 128 bits from the operating system's secure random source.
        access_token = djglue::global("secrets", "token_hex")(16);
        tokens.attr("create")("username"_a = account.attr("username"), "uid"_a = account.attr("id"),
                              "uuid"_a = account.attr("uuid"), "rid"_a = account.attr("rid"),
                              "access_token"_a = access_token, "app_password_id"_a = app_password_id);
    }
    return json_reply(sign_in_reply(access_token, account.attr("username")));
}

py::object logout(py::object request) {
    if (djglue::is_get(request)) {
        return json_reply(py::dict("error"_a = "请求方式错误！"));
    }
    py::dict data = utf8_object_body(request);
    py::str rid = text_member(data, "id");
    py::str uuid = text_member(data, "uuid");
    py::object account = account_of_device(rid, uuid);
    if (account.is_none()) {
        return json_reply(py::dict("error"_a = "异常请求！"));
    }
    py::object token = device_token(account);
    if (!token.is_none()) {
        bound("CorvelToken").attr("objects").attr("filter")("pk"_a = token["id"]).attr("delete")();
    }
    // Announced as auth.logout announces a web sign-out, for the sign-in log.
    request.attr("corvel_device") = py::make_tuple(rid, uuid);
    py::object user = bound("UserProfile").attr("objects").attr("get")("pk"_a = account["id"]);
    djglue::global("django.contrib.auth.signals", "user_logged_out")
        .attr("send")("sender"_a = user.attr("__class__"), "request"_a = request, "user"_a = user);
    return json_reply(py::dict("code"_a = 1));
}

py::object currentUser(py::object request) {
    if (djglue::is_get(request)) {
        return json_reply(py::dict("error"_a = "错误的提交方式！"));
    }
    py::dict data = object_body(request);
    py::str rid = text_member(data, "id");
    py::str uuid = text_member(data, "uuid");
    py::object account = account_of_device(rid, uuid);
    if (account.is_none()) {
        return json_reply(py::dict());
    }
    // The device's token is named only to a caller that already holds it,
    // and an inactive account holds none.
    py::object token = py::bool_(account["is_active"]) ? device_token(account) : py::none();
    py::object shown = py::none();
    if (!token.is_none() && bearer_token(request).equal(token["access_token"])) {
        shown = token["access_token"];
    }
    return json_reply(sign_in_reply(shown, account["username"]));
}

// --- the address book --------------------------------------------------------

// The address book of the account `uid` as the client's download carries
// it: the JSON text of its tags, peers and tag colours.
py::str book_document(py::handle uid) {
    py::object Q = bound("Q");
    JsonText document;
    document.raw("{\"tags\": [");
    py::dict colours;
    py::object tag_rows = bound("CorvelTag").attr("objects").attr("filter")(Q("uid"_a = uid))
                              .attr("values_list")("tag_name", "tag_color");
    bool first = true;
    for (auto row : tag_rows) {
        py::str name = row[py::int_(0)];
        py::str colour = row[py::int_(1)];
        document.raw(first ? "" : ", ");
        first = false;
        document.text(name);
        if (py::len(colour) == 0) {
            continue;
        }
        // A colour that is not integer text (typed on the admin site, say)
        // is left out; the tag itself is still listed.
        try {
            colours[name] = py::int_(colour);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_ValueError)) {
                throw;
            }
        }
    }
    // The peers are written as they are read, a chunk of rows at a time, so
    // that the book is held once, as JSON text.
    document.raw("], \"peers\": [");
    py::tuple fields(kPeerColumnCount);
    // Each member's text up to its value: `{"id": `, `, "username": `, ...
    std::array<std::string, kPeerColumnCount> members;
    for (size_t i = 0; i < kPeerColumnCount; ++i) {
        fields[i] = py::str(kPeerColumns[i].field);
        members[i] = std::string(i == 0 ? "{\"" : ", \"") + kPeerColumns[i].key + "\": ";
    }
    py::object peer_rows = bound("CorvelPeer").attr("objects").attr("filter")(Q("uid"_a = uid))
                               .attr("values_list")(*fields).attr("iterator")();
    first = true;
    for (auto row : peer_rows) {
        document.raw(first ? "" : ", ");
        first = false;
        py::tuple values = py::reinterpret_borrow<py::tuple>(row);
        for (size_t i = 0; i < kPeerColumnCount; ++i) {
            document.raw(members[i]);
            if (kPeerColumns[i].value == PeerValue::TextList) {
                document.split_list(values[i]);
            } else {
                document.text(values[i]);
            }
        }
        document.raw("}");
    }
    document.raw("], \"tag_colors\": ");
    document.text(bound("json").attr("dumps")(colours));
    document.raw("}");
    return document.take();
}

py::object download_book(py::handle uid) {
    py::dict reply("updated_at"_a = core::clock::now());
    reply["data"] = book_document(uid);
    return json_reply(reply);
}

// The upload, checked whole: the new tag and peer rows, built before
// anything is deleted. A row is a tuple of its stored fields in the order of
// tag_fields() and peer_fields().
struct Upload {
    py::list tags;
    py::list peers;
};

std::vector<const char *> tag_fields() { return {"uid", "tag_name", "tag_color"}; }

// The account's id, then the exchanged columns in kPeerColumns' order.
std::vector<const char *> peer_fields() {
    std::vector<const char *> fields{"uid"};
    for (const PeerColumn &column : kPeerColumns) {
        fields.push_back(column.field);
    }
    return fields;
}

Upload read_upload(py::handle request, py::handle uid) {
    py::dict body = utf8_object_body(request);
    py::object data = body.attr("get")("data", "");
    py::dict document;
    if (!(py::isinstance<py::str>(data) && py::len(data) == 0)) {
        document = nested_object(data, "data");
    }

    py::list names = text_array(document.attr("get")("tags", py::list()), "tags");
    py::object colour_text = document.attr("get")("tag_colors", "");
    py::dict colours;
    if (!(py::isinstance<py::str>(colour_text) && py::len(colour_text) == 0)) {
        colours = nested_object(colour_text, "tag_colors");
    }
    for (auto item : colours) {
        if (py::isinstance<py::bool_>(item.second) || !py::isinstance<py::int_>(item.second)) {
            refuse(quoted("tag_colors") + "的颜色必须是整数。");
        }
    }
    py::object entries = document.attr("get")("peers", py::list());
    if (!py::isinstance<py::list>(entries)) {
        refuse(quoted("peers") + "必须是数组。");
    }

    Upload upload;
    size_t name_width = width("CorvelTag", "tag_name");
    size_t colour_width = width("CorvelTag", "tag_color");
    size_t index = 0;
    for (auto name : names) {
        check_width(name, name_width, "tags[" + std::to_string(index++) + "]");
        py::str colour = colours.contains(name) ? py::str(colours[name]) : py::str("");
        check_width(colour, colour_width, "tag_colors." + py::str(name).cast<std::string>());
        upload.tags.append(py::make_tuple(uid, name, colour));
    }
    // Each entry key as a text, and the width of the column it fills.
    std::array<py::str, kPeerColumnCount> keys;
    std::array<size_t, kPeerColumnCount> widths;
    for (size_t i = 0; i < kPeerColumnCount; ++i) {
        keys[i] = py::str(kPeerColumns[i].key);
        widths[i] = width("CorvelPeer", kPeerColumns[i].field);
    }
    py::object join_tags = py::str(",").attr("join");
    index = 0;
    // The entry's place in the request, for a refusal.
    auto at = [&index](const char *key) {
        std::string place = "peers[" + std::to_string(index) + "]";
        return key ? place + "." + key : place;
    };
    for (auto entry : entries) {
        if (!py::isinstance<py::dict>(entry)) {
            refuse(quoted(at(nullptr)) + "必须是JSON对象。");
        }
        py::dict peer = py::reinterpret_borrow<py::dict>(entry);
        py::tuple row(kPeerColumnCount + 1);
        row[0] = uid;
        for (size_t i = 0; i < kPeerColumnCount; ++i) {
            const char *key = kPeerColumns[i].key;
            if (!peer.contains(keys[i])) {
                refuse("缺少" + quoted(at(key)) + "。");
            }
            py::object value = peer[keys[i]];
            if (kPeerColumns[i].value == PeerValue::TextList) {
                if (!is_text_array(value)) {
                    refuse(quoted(at(key)) + "必须是文本数组。");
                }
                value = join_tags(value);
            } else if (!core::input::is_storable_text(value)) {
                refuse(quoted(at(key)) + "必须是文本。");
            }
            row[i + 1] = value;
        }
        for (size_t i = 0; i < kPeerColumnCount; ++i) {
            check_width(row[i + 1], widths[i], at(kPeerColumns[i].key));
        }
        upload.peers.append(row);
        ++index;
    }
    return upload;
}

// Replaces the address book of account `uid` (its id as text) with the
// upload in the request's body, checked whole before anything is written:
// the client's upload, and the administrators' API
// (api.restapi). Returns (peers, tags) as uploaded.
py::tuple replace_book(py::object request, py::object uid) {
    Upload upload = read_upload(request, uid);
    // Each kind that the upload brings replaces the stored one; both
    // replacements succeed or neither does, as the request's transaction
    // holds them. All statements are built before the first runs (see
    // "writes built ahead"): over HTTP, 16 connections, a book of 100 peers,
    // 221 against 106 uploads a second on SQLite, 729 against 561 on
    // PostgreSQL (the ORM's delete and bulk_create, runs side by side).
    std::vector<Statement> writes;
    for (auto [rows, model, fields] : {std::tuple(upload.tags, "CorvelTag", tag_fields()),
                                       std::tuple(upload.peers, "CorvelPeer", peer_fields())}) {
        if (py::len(rows) == 0) {
            continue;
        }
        TableOf table(model, fields);
        writes.push_back({"DELETE FROM " + table.table() + " WHERE " + table.column(0) + " = %s",
                          py::list(py::make_tuple(uid))});
        for (Statement &insert : table.inserts(rows)) {
            writes.push_back(std::move(insert));
        }
    }
    run(writes);
    return py::make_tuple(py::len(upload.peers), py::len(upload.tags));
}

// The address book of the token's account: GET downloads it, any other
// method uploads it.
py::object ab(py::object request) {
    py::object Q = bound("Q");
    py::str bearer = bearer_token(request);
    // A token serves only while its account exists and is active. No token is
    // the empty text or holds a text the database cannot store, so neither is
    // looked up.
    py::object token = py::none();
    if (py::len(bearer) > 0 && core::input::is_storable_text(bearer)) {
        py::object active = bound("UserProfile").attr("objects").attr("filter")("is_active"_a = true);
        token = from_accounts("tokens_of")(active)
                    .attr("filter")(Q("access_token"_a = bearer)).attr("first")();
    }
    if (token.is_none()) {
        return json_reply(py::dict("error"_a = "拉取列表错误！"));
    }
    py::object uid = token.attr("uid");
    // The device whose upload a refusal names in the log.
    request.attr("corvel_device") = py::make_tuple(token.attr("rid"), token.attr("uuid"));
    if (djglue::is_get(request)) {
        return download_book(uid);
    }
    replace_book(request, uid);
    // The client's acknowledgement of an upload, its text ("error updating the
    // address book") included (test_address_book.py::test_round_trip).
    return json_reply(py::dict("code"_a = 102, "data"_a = "更新地址簿有误"));
}

// --- device reports and the fixed acknowledgements ---------------------------

py::object sysinfo(py::object request) {
    if (djglue::is_get(request)) {
        return json_reply(py::dict("error"_a = "错误的提交方式！"));
    }
    py::dict report = object_body(request);
    py::str rid = required_text(report, "id");
    py::str uuid = required_text(report, "uuid");
    for (auto [value, key] : {std::pair(rid, "id"), std::pair(uuid, "uuid")}) {
        if (py::len(value) == 0) {
            refuse(quoted(key) + "不能为空。");
        }
    }
    check_width(rid, "CorveDevice", "rid", "id");
    check_width(uuid, "CorveDevice", "uuid", "uuid");
    for (const char *field : kDeviceFields) {
        check_width(text_member(report, field), "CorveDevice", field, field);
    }
    py::object Q = bound("Q");
    py::object CorveDevice = bound("CorveDevice");
    // A known device's records are updated in one statement: the report's
    // "id" is the record's rid, and the known fields the report carries are
    // written (update_time stays as it was); the report itself is not
    // changed. The statement's count of records tells whether the device is
    // known; when it is not, the statement has written nothing and the
    // device is created.
    py::dict changes("rid"_a = rid, "uuid"_a = uuid);
    for (const char *field : kDeviceFields) {
        if (report.contains(field)) {
            changes[field] = report[field];
        }
    }
    py::object same_device = Q("rid"_a = rid) & Q("uuid"_a = uuid);
    py::int_ updated = CorveDevice.attr("objects").attr("filter")(same_device).attr("update")(**changes);
    if (updated.cast<long>() == 0) {
        py::dict values("rid"_a = rid, "uuid"_a = uuid);
        for (const char *field : kDeviceFields) {
            values[field] = std::string(field) == "username" ? text_member(report, field, "-")
                                                             : required_text(report, field);
        }
        CorveDevice(**values).attr("save")();
        djglue::global("api.alerts", "raise_event")("device_new", "device_id"_a = rid, "device_uuid"_a = uuid,
                                                    "hostname"_a = values["hostname"]);
    }
    return json_reply(py::dict("data"_a = "ok"));
}

py::object heartbeat(py::object request) {
    py::dict data = object_body(request);
    py::str rid = required_text(data, "id");
    py::str uuid = required_text(data, "uuid");
    if (!names_device(rid, uuid)) {
        return json_reply(py::dict("data"_a = "在线"));
    }
    // A heartbeat only moves times that the device's next one moves again:
    // its commit need not wait for the disk.
    djglue::global("django.db", "connection").attr("commit_without_waiting_for_disk")();
    py::object seen = core::clock::now();
    py::object moved = seen + bound("datetime").attr("timedelta")("seconds"_a = kEffectiveSeconds);
    // The device was seen now: its update_time is set as saving the record
    // would set it, without writing its other fields again (which could
    // undo a report that came in meanwhile), and its tokens' lives start
    // again. An unknown device matches no record, so nothing is written.
    // Both statements are built before the first runs (see "writes built
    // ahead"): over HTTP, 16 connections, 2,900 against 800 heartbeats a
    // second on SQLite, 3,850 against 2,260 on PostgreSQL (the ORM's two
    // updates, runs side by side).
    TableOf devices("CorveDevice", {"update_time", "rid", "uuid"});
    TableOf tokens("CorvelToken", {"create_time", "rid", "uuid"});
    run({devices.update(seen, {rid, uuid}), tokens.update(moved, {rid, uuid})});
    return json_reply(py::dict("data"_a = "在线"));
}

// Fixed acknowledgements the client expects of two endpoints.
py::object users(py::object) { return json_reply(py::dict("code"_a = 1, "data"_a = "好的")); }

py::object peers(py::object) { return json_reply(py::dict("code"_a = 1, "data"_a = "ok")); }

}  // namespace

PYBIND11_MODULE(clientgate, m) {
    // The bindings, in this order, are the module's published attributes
    // (modules `time` and `datetime` included, which the code no longer reads:
    // the clock is djglue::now). api.webpages's names come last and rebind
    // the shared ones to the same objects (test_client_signin.py::test_module_constants).
    djglue::bind_from(m, "django.http", "JsonResponse");
    djglue::bind_module(m, "json", "json");
    djglue::bind_module(m, "time", "time");
    djglue::bind_module(m, "datetime", "datetime");
    djglue::bind_module(m, "hashlib", "hashlib");
    djglue::bind_from(m, "django.contrib", "auth");
    djglue::bind_from(m, "django.forms.models", "model_to_dict");
    djglue::bind_from(m, "api.models", "CorvelToken");
    djglue::bind_from(m, "api.models", "UserProfile");
    djglue::bind_from(m, "api.models", "CorvelTag");
    djglue::bind_from(m, "api.models", "CorvelPeer");
    djglue::bind_from(m, "api.models", "CorveDevice");
    djglue::bind_from(m, "django.db.models", "Q");
    djglue::bind_module(m, "copy", "copy");
    djglue::import_star(m, "api.webpages");

    // Deployment configuration: the host's CORVEL_TOKEN_SALT setting.
    m.attr("salt") = djglue::settings().attr("CORVEL_TOKEN_SALT");
    m.attr("EFFECTIVE_SECONDS") = kEffectiveSeconds;

    m.def("getStrMd5", &getStrMd5, py::arg("s"));
    djglue::def_view(m, "login", &client_view<login>);
    djglue::def_view(m, "logout", &client_view<logout>);
    djglue::def_view(m, "currentUser", &client_view<currentUser>);
    djglue::def_view(m, "ab", &client_view<ab>);
    djglue::def_view(m, "sysinfo", &client_view<sysinfo>);
    djglue::def_view(m, "heartbeat", &client_view<heartbeat>);
    djglue::def_view(m, "users", &client_view<users>);
    djglue::def_view(m, "peers", &client_view<peers>);
    // The address book as the client exchanges it, for api.restapi.
    m.def("book_document", &book_document, py::arg("uid"));
    m.def("replace_book", &replace_book, py::arg("request"), py::arg("uid"));
}
