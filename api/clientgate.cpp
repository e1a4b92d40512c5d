// api.clientgate: the JSON endpoints of the remote-desktop client. Sign-in,
// sign-out and "who am I" with access tokens; the address-book download and
// upload; device reports and heartbeats; two fixed acknowledgements.
//
// Every endpoint is wrapped by `client_view`: input that an endpoint cannot
// act on (a body that is not a JSON object, a missing key, a value of the
// wrong type) is thrown as `BadRequest` and answered with HTTP 400
// {"error": text}; whatever the request wrote is then rolled back. Endpoints
// check their whole input before they write anything, the width of every
// text they store included: SQLite would keep a text longer than its column
// and PostgreSQL would fail on it, so both refuse it alike here.
#include "djglue.hpp"

#include <stdexcept>
#include <string>

namespace {

constexpr const char *kModule = "api.clientgate";

// Lifetime of an access token in seconds, counted from its create_time.
constexpr int kEffectiveSeconds = 7200;

// The device fields a report may write besides its identity; all but
// "username" are required in the first report of a device.
constexpr const char *kDeviceFields[] = {"cpu", "hostname", "memory", "os", "version", "username"};

constexpr const char *kNotUtf8 = "请求内容不是UTF-8编码的文本。";
constexpr const char *kBadEncoding = "请求内容的文本编码无效。";
constexpr const char *kNotJson = "请求内容不是有效的JSON。";
constexpr const char *kNotObject = "请求内容必须是JSON对象。";

py::object g(const char *name) { return djglue::module_global(kModule, name); }

py::object now() { return g("datetime").attr("datetime").attr("now")(); }

py::object builtin(const char *name) { return djglue::import_name("builtins", name); }

// Input the endpoint cannot act on; `client_view` answers it with HTTP 400.
class BadRequest : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The upload, checked whole: the new tag and peer records, built before
// anything is deleted.
struct Upload {
    py::list tags;
    py::list peers;
};

[[noreturn]] void refuse(const std::string &text) { throw BadRequest(text); }

std::string quoted(const std::string &field) { return "字段“" + field + "”"; }

// A view that answers BadRequest with 400 {"error": text}. Each request runs
// in one transaction (ATOMIC_REQUESTS); it is marked for rollback, so nothing
// the request wrote before the refusal stays.
template <py::object (*View)(py::object)>
py::object client_view(py::object request) {
    try {
        return View(request);
    } catch (const BadRequest &refusal) {
        py::object transaction = py::module_::import("django.db.transaction");
        if (py::bool_(transaction.attr("get_connection")().attr("in_atomic_block"))) {
            transaction.attr("set_rollback")(true);
        }
        return g("JsonResponse")(py::dict("error"_a = refusal.what()), "status"_a = 400);
    }
}

bool is_get(py::handle request) { return py::str(request.attr("method")).equal(py::str("GET")); }

// The body as a JSON object: decoded as UTF-8 first when `utf8`, else read
// from its bytes (the reader tells UTF-8, UTF-16 and UTF-32 apart).
py::dict object_body(py::handle request, bool utf8) {
    py::object value;
    try {
        value = utf8 ? djglue::json_body_utf8(request) : djglue::json_body_bytes(request);
    } catch (py::error_already_set &e) {
        if (e.matches(builtin("UnicodeDecodeError"))) {
            refuse(utf8 ? kNotUtf8 : kBadEncoding);
        }
        // Malformed JSON (a ValueError) or nesting too deep for the reader.
        if (e.matches(builtin("ValueError")) || e.matches(builtin("RecursionError"))) {
            refuse(kNotJson);
        }
        throw;
    }
    if (!py::isinstance<py::dict>(value)) {
        refuse(kNotObject);
    }
    return value;
}

// Text that the database can store: JSON's \u escapes can spell lone
// surrogates, which no UTF-8 column takes, and the NUL character, which
// PostgreSQL refuses in any text (even one it only compares).
bool is_storable_text(py::handle value) {
    if (!py::isinstance<py::str>(value) || py::bool_(value.attr("__contains__")(py::str("\0", 1)))) {
        return false;
    }
    try {
        value.attr("encode")("utf-8");
    } catch (py::error_already_set &e) {
        if (e.matches(builtin("UnicodeEncodeError"))) {
            return false;
        }
        throw;
    }
    return true;
}

// `data[key]` as text: `fallback` when the key is absent, refused when the
// value is not text. `name` is the key's place in the request, for the reply.
py::str text_member(const py::dict &data, const char *key, const char *fallback,
                    const std::string &name) {
    if (!data.contains(key)) {
        return py::str(fallback);
    }
    py::object value = data[key];
    if (!is_storable_text(value)) {
        refuse(quoted(name) + "必须是文本。");
    }
    return value;
}

py::str text_member(const py::dict &data, const char *key, const char *fallback = "") {
    return text_member(data, key, fallback, key);
}

py::str required_text(const py::dict &data, const char *key, const std::string &name) {
    if (!data.contains(key)) {
        refuse("缺少" + quoted(name) + "。");
    }
    return text_member(data, key, "", name);
}

py::str required_text(const py::dict &data, const char *key) {
    return required_text(data, key, key);
}

// The most characters that column `field` of record `model` holds, as the
// schema in api.models gives it.
size_t width(const char *model, const char *field) {
    return djglue::import_name("api.models", model).attr("_meta").attr("get_field")(field)
        .attr("max_length").cast<size_t>();
}

// Refuses `value` when it is longer than `limit` characters.
void check_width(py::handle value, size_t limit, const std::string &name) {
    if (py::len(value) > limit) {
        refuse(quoted(name) + "不能超过" + std::to_string(limit) + "个字符。");
    }
}

void check_width(py::handle value, const char *model, const char *field, const std::string &name) {
    check_width(value, width(model, field), name);
}

// A JSON array of texts.
py::list text_array(py::handle value, const std::string &name) {
    bool ok = py::isinstance<py::list>(value);
    for (size_t i = 0; ok && i < py::len(value); ++i) {
        ok = is_storable_text(value[py::int_(i)]);
    }
    if (!ok) {
        refuse(quoted(name) + "必须是文本数组。");
    }
    return py::reinterpret_borrow<py::list>(value);
}

// A text holding a JSON object (the address book's nested documents).
py::dict nested_object(py::handle text, const std::string &name) {
    if (!py::isinstance<py::str>(text)) {
        refuse(quoted(name) + "必须是文本。");
    }
    py::object value;
    try {
        value = g("json").attr("loads")(text);
    } catch (py::error_already_set &e) {
        if (e.matches(builtin("ValueError")) || e.matches(builtin("RecursionError"))) {
            refuse(quoted(name) + "不是有效的JSON。");
        }
        throw;
    }
    if (!py::isinstance<py::dict>(value)) {
        refuse(quoted(name) + "必须是JSON对象。");
    }
    return value;
}

// The access token that the Authorization header presents: the text after
// the last "Bearer ", or the whole header when it has no such prefix.
py::str bearer_token(py::handle request) {
    py::object header = request.attr("META").attr("get")("HTTP_AUTHORIZATION", "");
    py::list pieces = header.attr("split")("Bearer ");
    return pieces[py::len(pieces) - 1];
}

py::dict sign_in_reply(py::object token, py::handle account) {
    py::dict reply;
    if (!token.is_none()) {
        reply["access_token"] = token;
    }
    reply["type"] = "access_token";
    reply["user"] = py::dict("name"_a = account.attr("username"));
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
    py::object field = g("UserProfile").attr("_meta").attr("get_field")("autoLogin");
    try {
        return field.attr("to_python")(value);
    } catch (py::error_already_set &e) {
        if (e.matches(djglue::import_name("django.core.exceptions", "ValidationError"))) {
            refuse(quoted("autoLogin") + "必须是布尔值。");
        }
        throw;
    }
}

// The account's device: the first account whose rid and uuid are the body's
// "id" and "uuid".
py::object account_of_device(const py::dict &data) {
    py::str rid = text_member(data, "id");
    py::str uuid = text_member(data, "uuid");
    py::object Q = g("Q");
    return g("UserProfile").attr("objects").attr("filter")(Q("rid"_a = rid) & Q("uuid"_a = uuid))
        .attr("first")();
}

py::object device_token(py::handle account) {
    py::object Q = g("Q");
    return g("CorvelToken").attr("objects")
        .attr("filter")(Q("uid"_a = account.attr("id")) & Q("rid"_a = account.attr("rid")))
        .attr("first")();
}

py::object getStrMd5(py::object s) {
    py::str text(s);  // str(s) for anything that is not text already
    return g("hashlib").attr("md5")(text.attr("encode")("utf-8")).attr("hexdigest")();
}

py::object login(py::object request) {
    if (is_get(request)) {
        return g("JsonResponse")(py::dict("error"_a = "请求方式错误！请使用POST方式。"));
    }
    py::dict data = object_body(request, true);
    py::str username = text_member(data, "username");
    py::str password = text_member(data, "password");
    py::str rid = text_member(data, "id");
    py::str uuid = text_member(data, "uuid");
    py::bool_ auto_login = auto_login_value(data);
    py::str rtype = text_member(data, "type");
    py::object device_info = data.contains("deviceInfo") ? py::object(data["deviceInfo"]) : py::str("");
    // No account has a longer name; the lockout would store it as well.
    check_width(username, "UserProfile", "username", "username");
    check_width(rid, "UserProfile", "rid", "id");
    check_width(uuid, "UserProfile", "uuid", "uuid");
    check_width(rtype, "UserProfile", "rtype", "type");

    // The request lets the lockout backend count failures per address and
    // refuse a locked pair before its password is checked.
    py::object account = g("auth").attr("authenticate")("request"_a = request,
                                                        "username"_a = username,
                                                        "password"_a = password);
    if (account.is_none()) {
        return g("JsonResponse")(
            py::dict("error"_a = "帐号或密码错误！请重试，多次重试后将被锁定IP！"));
    }
    // The token record keeps the account's name in a narrower column than
    // the account's own; a longer name cannot get a token.
    check_width(account.attr("username"), "CorvelToken", "username", "username");
    // A successful sign-in clears the pair's failures, as the web sign-in's
    // auth.login does.
    djglue::import_name("axes.handlers.proxy", "AxesProxyHandler")
        .attr("user_logged_in")(py::none(), request, account);

    account.attr("rid") = rid;
    account.attr("uuid") = uuid;
    account.attr("autoLogin") = auto_login;
    account.attr("rtype") = rtype;
    account.attr("deviceInfo") = g("json").attr("dumps")(device_info);
    account.attr("save")();

    py::object Q = g("Q");
    py::object tokens = g("CorvelToken").attr("objects");
    py::object token = tokens.attr("filter")(Q("uid"_a = account.attr("id")) &
                                             Q("username"_a = account.attr("username")) &
                                             Q("rid"_a = account.attr("rid")))
                           .attr("first")();
    if (!token.is_none()) {
        py::object elapsed = now() - token.attr("create_time");
        if (elapsed.attr("total_seconds")().cast<double>() >= kEffectiveSeconds) {
            token.attr("delete")();
            token = py::none();
        }
    }
    if (token.is_none()) {
        // 128 bits from the operating system's secure random source.
        py::object text = djglue::import_name("secrets", "token_hex")(16);
        token = tokens.attr("create")("username"_a = account.attr("username"),
                                      "uid"_a = account.attr("id"),
                                      "uuid"_a = account.attr("uuid"),
                                      "rid"_a = account.attr("rid"), "access_token"_a = text);
    }
    return g("JsonResponse")(sign_in_reply(token.attr("access_token"), account));
}

py::object logout(py::object request) {
    if (is_get(request)) {
        return g("JsonResponse")(py::dict("error"_a = "请求方式错误！"));
    }
    py::object account = account_of_device(object_body(request, true));
    if (account.is_none()) {
        return g("JsonResponse")(py::dict("error"_a = "异常请求！"));
    }
    py::object token = device_token(account);
    if (!token.is_none()) {
        token.attr("delete")();
    }
    return g("JsonResponse")(py::dict("code"_a = 1));
}

py::object currentUser(py::object request) {
    if (is_get(request)) {
        return g("JsonResponse")(py::dict("error"_a = "错误的提交方式！"));
    }
    py::object account = account_of_device(object_body(request, false));
    if (account.is_none()) {
        return g("JsonResponse")(py::dict());
    }
    // The device's token is named only to a caller that already holds it.
    py::object token = device_token(account);
    py::object shown = py::none();
    if (!token.is_none() && bearer_token(request).equal(token.attr("access_token"))) {
        shown = token.attr("access_token");
    }
    return g("JsonResponse")(sign_in_reply(shown, account));
}

py::object download_book(py::handle uid) {
    py::object Q = g("Q");
    py::list tags;
    py::dict colours;
    py::object tag_rows = g("CorvelTag").attr("objects").attr("filter")(Q("uid"_a = uid))
                              .attr("values_list")("tag_name", "tag_color");
    for (auto row : tag_rows) {
        py::str name = row[py::int_(0)];
        py::str colour = row[py::int_(1)];
        tags.append(name);
        if (py::len(colour) == 0) {
            continue;
        }
        // A colour that is not integer text (typed on the admin site, say)
        // is left out; the tag itself is still listed.
        try {
            colours[name] = py::int_(colour);
        } catch (py::error_already_set &e) {
            if (!e.matches(builtin("ValueError"))) {
                throw;
            }
        }
    }
    py::list peers;
    py::object peer_rows =
        g("CorvelPeer").attr("objects").attr("filter")(Q("uid"_a = uid))
            .attr("values_list")("rid", "username", "hostname", "alias", "platform", "tags", "rhash");
    for (auto row : peer_rows) {
        py::dict peer;
        peer["id"] = row[py::int_(0)];
        peer["username"] = row[py::int_(1)];
        peer["hostname"] = row[py::int_(2)];
        peer["alias"] = row[py::int_(3)];
        peer["platform"] = row[py::int_(4)];
        peer["tags"] = row[py::int_(5)].attr("split")(",");
        peer["hash"] = row[py::int_(6)];
        peers.append(peer);
    }
    py::object dumps = g("json").attr("dumps");
    py::dict document("tags"_a = tags, "peers"_a = peers, "tag_colors"_a = dumps(colours));
    return g("JsonResponse")(py::dict("updated_at"_a = now(), "data"_a = dumps(document)));
}

Upload read_upload(py::handle request, py::handle uid) {
    py::dict body = object_body(request, true);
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
    py::object CorvelTag = g("CorvelTag");
    size_t name_width = width("CorvelTag", "tag_name");
    size_t colour_width = width("CorvelTag", "tag_color");
    size_t index = 0;
    for (auto name : names) {
        check_width(name, name_width, "tags[" + std::to_string(index++) + "]");
        py::str colour = colours.contains(name) ? py::str(colours[name]) : py::str("");
        check_width(colour, colour_width, "tag_colors." + py::str(name).cast<std::string>());
        upload.tags.append(CorvelTag("uid"_a = uid, "tag_name"_a = name, "tag_color"_a = colour));
    }
    py::object CorvelPeer = g("CorvelPeer");
    // Each stored peer field: the client's key ("id" and "hash" hold rid and
    // rhash), its column and the column's width.
    constexpr size_t kPeerFields = 7;
    const char *keys[kPeerFields] = {"id", "username", "hostname", "alias", "platform", "tags", "hash"};
    const char *columns[kPeerFields] = {"rid", "username", "hostname", "alias", "platform", "tags", "rhash"};
    size_t widths[kPeerFields];
    for (size_t i = 0; i < kPeerFields; ++i) {
        widths[i] = width("CorvelPeer", columns[i]);
    }
    index = 0;
    for (auto entry : entries) {
        std::string at = "peers[" + std::to_string(index++) + "]";
        if (!py::isinstance<py::dict>(entry)) {
            refuse(quoted(at) + "必须是JSON对象。");
        }
        py::dict peer = py::reinterpret_borrow<py::dict>(entry);
        py::str rid = required_text(peer, "id", at + ".id");
        py::str username = required_text(peer, "username", at + ".username");
        py::str hostname = required_text(peer, "hostname", at + ".hostname");
        py::str alias = required_text(peer, "alias", at + ".alias");
        py::str platform = required_text(peer, "platform", at + ".platform");
        if (!peer.contains("tags")) {
            refuse("缺少" + quoted(at + ".tags") + "。");
        }
        py::list peer_tags = text_array(peer["tags"], at + ".tags");
        py::str rhash = required_text(peer, "hash", at + ".hash");
        py::str joined_tags = py::str(",").attr("join")(peer_tags);
        py::str values[kPeerFields] = {rid, username, hostname, alias, platform, joined_tags, rhash};
        for (size_t i = 0; i < kPeerFields; ++i) {
            check_width(values[i], widths[i], at + "." + keys[i]);
        }
        upload.peers.append(CorvelPeer("uid"_a = uid, "rid"_a = rid, "username"_a = username,
                                       "hostname"_a = hostname, "alias"_a = alias,
                                       "platform"_a = platform, "tags"_a = joined_tags,
                                       "rhash"_a = rhash));
    }
    return upload;
}

py::object ab(py::object request) {
    py::object Q = g("Q");
    py::str bearer = bearer_token(request);
    // No token holds a text the database cannot store.
    py::object token = py::none();
    if (is_storable_text(bearer)) {
        token = g("CorvelToken").attr("objects").attr("filter")(Q("access_token"_a = bearer))
                    .attr("first")();
    }
    if (token.is_none()) {
        return g("JsonResponse")(py::dict("error"_a = "拉取列表错误！"));
    }
    py::object uid = token.attr("uid");
    if (is_get(request)) {
        return download_book(uid);
    }
    Upload upload = read_upload(request, uid);
    // Each kind that the upload brings replaces the stored one; both
    // replacements succeed or neither does.
    djglue::atomic([&] {
        if (py::len(upload.tags) > 0) {
            py::object tags = g("CorvelTag").attr("objects");
            tags.attr("filter")(Q("uid"_a = uid)).attr("delete")();
            tags.attr("bulk_create")(upload.tags);
        }
        if (py::len(upload.peers) > 0) {
            py::object peers = g("CorvelPeer").attr("objects");
            peers.attr("filter")(Q("uid"_a = uid)).attr("delete")();
            peers.attr("bulk_create")(upload.peers);
        }
        return 0;
    });
    return g("JsonResponse")(py::dict("code"_a = 102, "data"_a = "更新地址簿有误"));
}

py::object sysinfo(py::object request) {
    if (is_get(request)) {
        return g("JsonResponse")(py::dict("error"_a = "错误的提交方式！"));
    }
    py::dict report = object_body(request, false);
    py::str rid = required_text(report, "id");
    py::str uuid = required_text(report, "uuid");
    check_width(rid, "CorveDevice", "rid", "id");
    check_width(uuid, "CorveDevice", "uuid", "uuid");
    for (const char *field : kDeviceFields) {
        check_width(text_member(report, field), "CorveDevice", field, field);
    }
    py::object Q = g("Q");
    py::object CorveDevice = g("CorveDevice");
    py::object same_device = Q("rid"_a = rid) & Q("uuid"_a = uuid);
    py::object device = CorveDevice.attr("objects").attr("filter")(same_device).attr("first")();
    if (device.is_none()) {
        py::dict values("rid"_a = rid, "uuid"_a = uuid);
        for (const char *field : kDeviceFields) {
            values[field] = std::string(field) == "username" ? text_member(report, field, "-")
                                                             : required_text(report, field);
        }
        CorveDevice(**values).attr("save")();
    } else {
        // The report's "id" is the record's rid; one update statement writes
        // the known fields the report carries (update_time stays as it was).
        py::dict fields = g("copy").attr("copy")(report);
        fields["rid"] = fields.attr("pop")("id");
        py::dict changes("rid"_a = fields["rid"], "uuid"_a = fields["uuid"]);
        for (const char *field : kDeviceFields) {
            if (fields.contains(field)) {
                changes[field] = fields[field];
            }
        }
        CorveDevice.attr("objects").attr("filter")(same_device).attr("update")(**changes);
    }
    return g("JsonResponse")(py::dict("data"_a = "ok"));
}

py::object heartbeat(py::object request) {
    py::dict data = object_body(request, false);
    py::str rid = required_text(data, "id");
    py::str uuid = required_text(data, "uuid");
    py::object Q = g("Q");
    py::object device =
        g("CorveDevice").attr("objects").attr("filter")(Q("rid"_a = rid) & Q("uuid"_a = uuid))
            .attr("first")();
    if (!device.is_none()) {
        device.attr("save")();  // moves update_time: the device was seen now
    }
    py::object moved = now() + g("datetime").attr("timedelta")("seconds"_a = kEffectiveSeconds);
    g("CorvelToken").attr("objects").attr("filter")(Q("rid"_a = rid) & Q("uuid"_a = uuid))
        .attr("update")("create_time"_a = moved);
    return g("JsonResponse")(py::dict("data"_a = "在线"));
}

py::object users(py::object) { return g("JsonResponse")(py::dict("code"_a = 1, "data"_a = "好的")); }

py::object peers(py::object) { return g("JsonResponse")(py::dict("code"_a = 1, "data"_a = "ok")); }

}  // namespace

PYBIND11_MODULE(clientgate, m) {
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
    m.attr("salt") = djglue::import_name("django.conf", "settings").attr("CORVEL_TOKEN_SALT");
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
}
