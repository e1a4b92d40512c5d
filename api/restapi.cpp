// api.restapi: the administrators' API under /api/v1/, for scripts. API keys
// (the record CorvelApiKey on django-rest-framework-api-key, made and revoked
// in the admin site), the key's authentication, scope and rate, and the
// views (django-rest-framework) over devices, accounts, tokens, address
// books, the sign-in log and the overview, with the serializers that
// describe them to drf-spectacular's OpenAPI schema.
//
// Replies are JSON with English keys; times are ISO 8601 with the offset of
// TIME_ZONE, in which the server keeps its naive local times. Refusals are
// {"error": text}. Every list pages by the record id (keyset: a page is one
// indexed query), `?limit=` (at most 1000) and the opaque `?cursor=` of the
// reply's "next".
#include "djglue.hpp"
#include "accounts/accounts.hpp"
#include "core/books.hpp"
#include "core/input.hpp"
#include "core/clock.hpp"
#include "core/devices.hpp"
#include "core/events.hpp"
#include "core/tokens.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {


// Days a key lives when none is given, and the most it may.
constexpr int kDefaultKeyDays = 90;
constexpr int kLongestKeyDays = 365;
// A key's last use is written at most this often: not a write per request.
constexpr int kLastUseSeconds = 60;
constexpr long kDefaultPage = 100;
constexpr long kLongestPage = 1000;
constexpr const char *kKeyHeader = "Api-Key ";
// The window of the sign-in rate per address (api.accounts), which refused
// keys count in.
constexpr int kSignInRateSeconds = 60;
constexpr const char *kHashPrefix = "sha256$";
// The transaction lock (hold_transaction_lock) of the changes that could
// leave the server without an active administrator.
constexpr long long kAdministratorsLock = 0x436f7276656c0002;

// A text with named values filled in after translation.
using djglue::tr_with;

// --- refusals -----------------------------------------------------------------

[[noreturn]] void refuse(py::handle text) {
    djglue::raise(djglue::global("rest_framework.exceptions", "ParseError"), text);
}

// `text` is the untranslated message and must hold the placeholder %(field)s; `field` is the
// parameter's name as the client writes it, not the database column.
[[noreturn]] void refuse_field(const char *field, const char *text) {
    refuse(tr_with(text, py::dict("field"_a = field)));
}

[[noreturn]] void not_found() {
    djglue::raise(djglue::global("rest_framework.exceptions", "NotFound"), djglue::tr("没有这条记录。"));
}

// 409: a name already taken, or a change the server refuses to make; the
// module translates it into its Conflict (an APIException of status 409).
class Conflict : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

[[noreturn]] void conflict(py::handle text) { throw Conflict(py::str(text).cast<std::string>()); }

// The refusal's text: a serializer's errors as "field: message", one after
// the other; a framework refusal's own detail.
std::string text_of(py::handle detail) {
    // For example {"name": ["a", "b"], "password": ["c"]} becomes "name: a b; password: c", while
    // {"detail": "x"} becomes plain "x". Subclasses of dict, such as the framework's ReturnDict,
    // pass this test too.
    if (py::isinstance<py::dict>(detail)) {
        std::string text;
        for (auto item : py::reinterpret_borrow<py::dict>(detail)) {
            // The key may be any object, so it is turned into text before the comparison with
            // "detail".
            std::string key = py::str(item.first);
            std::string value = text_of(item.second);
            text += (text.empty() ? "" : "; ") + (key == "detail" ? value : key + ": " + value);
        }
        return text;
    }
    // Several messages for one field are joined by a space. The items can themselves be dicts or
    // lists, as in the errors of nested fields, hence the recursion.
    if (py::isinstance<py::list>(detail) || py::isinstance<py::tuple>(detail)) {
        std::string text;
        for (py::handle item : detail) {
            text += (text.empty() ? "" : " ") + text_of(item);
        }
        return text;
    }
    // The innermost values are the framework's text objects or lazy translations; str() settles
    // them into plain text in the language now active.
    return py::str(detail);
}

// The framework's EXCEPTION_HANDLER for every view here: its reply, as
// {"error": text}. A BadRequest of the address-book upload (core::books::replace)
// is a 400 like the framework's own.
py::object exception_handler(py::object exc, py::object context) {
    if (py::isinstance(exc, djglue::global("django.core.exceptions", "BadRequest"))) {
        exc = djglue::global("rest_framework.exceptions", "ParseError")(py::str(exc));
    }
    py::object response = djglue::global("rest_framework.views", "exception_handler")(exc, context);
    if (response.is_none()) {
        return response;
    }
    response.attr("data") = py::dict("error"_a = text_of(response.attr("data")));
    return response;
}

// --- times ---------------------------------------------------------------------

// Stored (naive, local) times as ISO 8601 with TIME_ZONE's offset. The
// offset is looked up once per hour of the times written (zones change
// their offsets on the hour), not per time: for a page of a thousand, the
// zone's lookup would be a fifth of the page's cost.
class IsoTimes {
  public:
    py::object operator()(py::handle value) {
        if (value.is_none()) {
            return py::none();
        }
        py::object hour = value.attr("replace")("minute"_a = 0, "second"_a = 0, "microsecond"_a = 0);
        py::object offset = offsets_.attr("get")(hour);
        if (offset.is_none()) {
            py::object aware = djglue::global("django.utils.timezone", "make_aware")(hour, zone_, "is_dst"_a = false);
            py::str naive_text = hour.attr("isoformat")();
            offset = py::str(aware.attr("isoformat")())[py::slice(py::len(naive_text), py::len(aware.attr("isoformat")()), 1)];
            offsets_[hour] = offset;
        }
        return py::str(value.attr("isoformat")()) + py::str(offset);
    }

  private:
    py::object zone_ = djglue::global("django.utils.timezone", "get_default_timezone")();
    py::dict offsets_;
};

// Query parameter `name` as a stored time: ISO 8601, its offset (if any)
// turned into TIME_ZONE's naive local time; None when absent.
py::object time_parameter(py::handle params, const char *name) {
    py::object text = params.attr("get")(name);
    if (text.is_none()) {
        return text;
    }
    py::object value = py::none();
    try {
        value = djglue::global("django.utils.dateparse", "parse_datetime")(text);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ValueError)) {
            throw;
        }
    }
    if (value.is_none()) {
        refuse_field(name, "字段“%(field)s”须为ISO 8601时间，如 2026-12-25T14:03:07+08:00。");
    }
    if (py::bool_(djglue::global("django.utils.timezone", "is_aware")(value))) {
        // A time at the calendar's ends whose offset takes it past year 1
        // or 9999 in TIME_ZONE (9999-12-31T23:59:59-14:00) has no local time.
        try {
            value = djglue::global("django.utils.timezone", "make_naive")(
                value, djglue::global("django.utils.timezone", "get_default_timezone")());
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_OverflowError)) {
                throw;
            }
            refuse_field(name, "字段“%(field)s”超出可用的时间范围（1年至9999年）。");
        }
    }
    return value;
}

// Query parameter `name` as a yes/no, or None when absent.
py::object bool_parameter(py::handle params, const char *name) {
    // Gives three outcomes, and callers must test for None before reading the value, since False
    // is a real filter and not the lack of one.
    py::object text = params.attr("get")(name);
    if (text.is_none()) {
        return text;
    }
    std::string value = py::str(text);
    // The match is exact: "True", "1" and an empty value are refused rather than guessed at, so a
    // misspelt filter cannot silently select the wrong half of the records.
    if (value != "true" && value != "false") {
        refuse_field(name, "字段“%(field)s”须为 true 或 false。");
    }
    return py::bool_(value == "true");
}

// Query parameter `name` as text the database can compare, or None.
py::object text_parameter(py::handle params, const char *name) {
    py::object text = params.attr("get")(name);
    if (!text.is_none() && !core::input::is_storable_text(text)) {
        refuse_field(name, "字段“%(field)s”含有无法保存的字符。");
    }
    return text;
}

// `query` narrowed, for each (parameter, field) whose parameter is given,
// to the rows whose field equals it.
py::object with_exact_values(py::object query, py::handle params,
                             std::initializer_list<std::pair<const char *, const char *>> filters) {
    // The first name of a pair is what the client writes, the second the field it is compared
    // with; signins_get, for example, maps "name" to "username". The field names come from the
    // callers' code and not from the request. Conditions add up, so a row must meet all that are
    // given.
    for (auto [name, field] : filters) {
        py::object value = text_parameter(params, name);
        if (!value.is_none()) {
            py::dict condition;
            condition[field] = value;
            query = query.attr("filter")(**condition);
        }
    }
    return query;
}

// --- pages ---------------------------------------------------------------------

// One page of a query: its rows (the values of `fields`, the id first) and
// the cursor of the next page, or None.
struct Page {
    // Each row is a tuple with the id at index 0 and the requested fields from index 1 on, in the
    // order they were asked for; the functions that build replies rely on those positions.
    py::list rows;
    // A text for the client's next `?cursor=`, or None when this page is the last one.
    py::object next;
};

// The cursor is the last id's digits in URL-safe base64: 57 becomes "NTc=", sent as "NTc". The
// padding is dropped so that the cursor can stand in a query string without escaping; cursor_id
// puts it back.
py::str cursor_after(py::handle id) {
    py::bytes digits = py::str(id).attr("encode")("ascii");
    return djglue::global("base64", "urlsafe_b64encode")(digits).attr("decode")("ascii").attr("rstrip")("=");
}

// The id after which the page starts: 0 without a cursor.
py::object cursor_id(py::handle params) {
    py::object cursor = params.attr("get")("cursor");
    if (cursor.is_none()) {
        return py::int_(0);
    }
    py::object digits = py::none();
    if (core::input::is_storable_text(cursor) && py::bool_(cursor.attr("isascii")()) && py::len(cursor) <= 32) {
        try {
            py::str padded = py::str(cursor) + py::str(std::string((4 - py::len(cursor) % 4) % 4, '='));
            digits = djglue::global("base64", "urlsafe_b64decode")(padded).attr("decode")("ascii");
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_ValueError)) {
                throw;
            }
        }
    }
    if (digits.is_none() || !py::bool_(digits.attr("isdigit")()) || py::len(digits) > 18) {
        refuse_field("cursor", "字段“%(field)s”无效：请使用上一页回复中的 next。");
    }
    return py::int_(digits);
}

// Gives a number from 1 to kLongestPage or refuses. A limit that is too large is not quietly cut
// down, so a client does not take a shorter page for the one it asked for.
long page_limit(py::handle params) {
    py::object text = params.attr("get")("limit");
    if (text.is_none()) {
        return kDefaultPage;
    }
    py::str value(text);
    // The order matters. isdigit() also accepts signs such as a superscript two, which int() would
    // refuse, so isascii() goes first; and the length is checked before the cast, so the number
    // cannot overflow a long. "0" is refused, "0100" is read as 100.
    if (!py::bool_(value.attr("isascii")()) || !py::bool_(value.attr("isdigit")()) || py::len(value) > 4 ||
        py::int_(value).cast<long>() < 1 || py::int_(value).cast<long>() > kLongestPage) {
        refuse_field("limit", "字段“%(field)s”须为 1 到 1000 的整数。");
    }
    return py::int_(value).cast<long>();
}

// The page of `query` (ascending ids) that the request asks for.
Page page_of(py::object query, py::handle request, std::initializer_list<const char *> fields) {
    // `query` must be unsliced, because a filter and an order are still to be added to it.
    // Starting after an id rather than at a count means that records deleted between two requests
    // do not shift the later pages.
    py::object params = request.attr("query_params");
    long limit = page_limit(params);
    // The id goes first whatever the caller asks for: the cursor below and the functions that
    // build replies read it at index 0.
    py::list names;
    names.append("pk");
    for (const char *field : fields) {
        names.append(field);
    }
    // Reads one row more than the page holds, to learn whether another page follows without a
    // counting query. With limit 100 the database is asked for at most 101 rows.
    py::object rows = query.attr("filter")("pk__gt"_a = cursor_id(params))
                          .attr("order_by")("pk")
                          .attr("values_list")(*names)[djglue::builtin("slice")(0, limit + 1)];
    Page page{py::list(rows), py::none()};
    // Exactly `limit` rows or fewer means nothing follows, and `next` stays None.
    if (static_cast<long>(py::len(page.rows)) > limit) {
        // The extra row goes before the cursor is taken. The next page starts after the cursor's
        // id, so a cursor made from the extra row would skip that record. As the limit is at least
        // 1, a row is left to read the id from.
        page.rows.attr("pop")();
        page.next = cursor_after(page.rows[py::len(page.rows) - 1][py::int_(0)]);
    }
    return page;
}

py::object page_reply(py::list results, py::object next) {
    return djglue::global("rest_framework.response", "Response")(py::dict("results"_a = results, "next"_a = next));
}

// The record of `model` whose id is the path's `pk`, as a query; 404 for an
// id beyond any integer column.
py::object by_id(const char *model, py::handle pk) {
    py::object records = djglue::model(model);
    if (core::input::beyond_integer_column(records.attr("_meta").attr("pk"), py::str(pk))) {
        not_found();
    }
    return records.attr("objects").attr("filter")("pk"_a = pk);
}

// The account of the path's name, or 404.
py::object account_named(py::handle name) {
    py::object account = py::none();
    if (core::input::is_storable_text(name)) {
        account = djglue::model("UserProfile").attr("objects").attr("filter")("username"_a = name).attr("first")();
    }
    if (account.is_none()) {
        not_found();
    }
    return account;
}

// --- the change history ----------------------------------------------------------

bool is_key_request(py::handle request) { return py::isinstance(request.attr("auth"), djglue::model("CorvelApiKey")); }

// Records a write of the API in the admin's change history (LogEntry): by
// the signed-in administrator, or, for a key, by the administrator who made
// the key (a key works only while it has one); the message names the key.
void record_change(py::handle request, py::handle obj, py::object flag, py::str change) {
    py::object user_id;
    py::str message;
    if (is_key_request(request)) {
        py::object key = request.attr("auth");
        user_id = key.attr("created_by_id");
        message = tr_with("%(change)s（API，密钥“%(key)s”）", py::dict("change"_a = change, "key"_a = key.attr("name")));
    } else {
        user_id = request.attr("user").attr("pk");
        message = tr_with("%(change)s（API，网页会话）", py::dict("change"_a = change));
    }
    if (user_id.is_none()) {
        return;
    }
    py::object content_type =
        djglue::global("django.contrib.contenttypes.models", "ContentType").attr("objects").attr("get_for_model")(obj);
    djglue::global("django.contrib.admin.models", "LogEntry").attr("objects").attr("log_action")(
        "user_id"_a = user_id, "content_type_id"_a = content_type.attr("pk"), "object_id"_a = obj.attr("pk"),
        "object_repr"_a = py::str(obj)[py::slice(0, 200, 1)], "action_flag"_a = flag, "change_message"_a = message);
}

// --- API keys --------------------------------------------------------------------
//
// A key is "prefix.secret", 32 random letters and digits after the prefix
// (some 190 bits): far beyond guessing, so its stored hash is SHA-256 rather
// than the library's password hasher, which would cost every request of a
// script some 100 ms of CPU. A key hashed by the library's own generator
// still verifies.

py::str hash_key(py::object, py::str value) {
    // The same key gives the same text each time, which verify_key relies on. The result is the
    // mark "sha256$" followed by 64 hexadecimal digits.
    py::object digest = djglue::global("hashlib", "sha256")(value.attr("encode")("utf-8")).attr("hexdigest")();
    return py::str(kHashPrefix) + py::str(digest);
}

bool verify_key(py::object self, py::str key, py::str hashed) {
    if (!core::input::is_storable_text(key)) {
        return false;
    }
    if (py::bool_(hashed.attr("startswith")(kHashPrefix))) {
        return py::bool_(djglue::global("hmac", "compare_digest")(hash_key(self, key), hashed));
    }
    return py::bool_(djglue::global("django.contrib.auth.hashers", "check_password")(key, hashed));
}

// The key's longest life ends 365 days after it was made (now, for a new one).
void check_expiry(py::object key) {
    py::object start = key.attr("created").is_none() ? core::clock::now() : key.attr("created");
    py::object expiry = key.attr("expiry_date");
    if (!expiry.is_none() && expiry > start + djglue::global("datetime", "timedelta")("days"_a = kLongestKeyDays)) {
        djglue::raise(djglue::global("django.core.exceptions", "ValidationError"),
                      py::dict("expiry_date"_a = djglue::tr("API密钥的有效期最长为365天。")));
    }
}

void key_clean(py::object self) {
    djglue::builtin("super")(djglue::model("CorvelApiKey"), self).attr("clean")();
    check_expiry(self);
}

// A key made without an expiry lives 90 days.
void key_save(py::object self, py::args args, py::kwargs kwargs) {
    if (self.attr("expiry_date").is_none()) {
        py::object start = self.attr("created").is_none() ? core::clock::now() : self.attr("created");
        self.attr("expiry_date") = start + djglue::global("datetime", "timedelta")("days"_a = kDefaultKeyDays);
    }
    check_expiry(self);
    djglue::builtin("super")(djglue::model("CorvelApiKey"), self).attr("save")(*args, **kwargs);
}

void define_key_record(py::module_ &m) {
    py::object KeyGenerator = djglue::define_class(
        m, "KeyGenerator", py::make_tuple(djglue::global("rest_framework_api_key.crypto", "KeyGenerator")), py::dict());
    djglue::def_method(KeyGenerator, "hash", &hash_key, py::arg("value"));
    djglue::def_method(KeyGenerator, "verify", &verify_key, py::arg("key"), py::arg("hashed_key"));
    m.attr("KeyGenerator") = KeyGenerator;
    py::object manager = djglue::define_class(
        m, "CorvelApiKeyManager", py::make_tuple(djglue::global("rest_framework_api_key.models", "BaseAPIKeyManager")),
        py::dict("key_generator"_a = KeyGenerator()));
    m.attr("CorvelApiKeyManager") = manager;

    py::dict fields;
    fields["objects"] = manager();
    // The library's fields, with this site's labels.
    fields["name"] = djglue::global("django.db.models", "CharField")(
        "max_length"_a = 50, "verbose_name"_a = djglue::tr_lazy("名称"),
        "help_text"_a = djglue::tr_lazy("密钥的用途，如“夜间盘点”；不必唯一。"),
        "validators"_a =
            py::make_tuple(core::input::control_characters_refused(djglue::tr_lazy("名称含有控制字符。"))));
    fields["revoked"] = djglue::global("django.db.models", "BooleanField")(
        "default"_a = false, "blank"_a = true, "verbose_name"_a = djglue::tr_lazy("已吊销"),
        "help_text"_a = djglue::tr_lazy("吊销的密钥立即失效，且不能恢复。"));
    fields["expiry_date"] = djglue::global("django.db.models", "DateTimeField")(
        "null"_a = true, "blank"_a = true, "verbose_name"_a = djglue::tr_lazy("有效期至"),
        "help_text"_a = djglue::tr_lazy("留空为90天后；最长365天。"));
    fields["scope"] = djglue::global("django.db.models", "CharField")(
        "max_length"_a = 5, "default"_a = "read", "verbose_name"_a = djglue::tr_lazy("权限"),
        "choices"_a = py::make_tuple(py::make_tuple("read", djglue::tr_lazy("只读")),
                                     py::make_tuple("write", djglue::tr_lazy("读写"))),
        "help_text"_a = djglue::tr_lazy("只读密钥只能查询；读写密钥还能修改、删除。"));
    fields["created_by"] = djglue::global("django.db.models", "ForeignKey")(
        djglue::setting("AUTH_USER_MODEL"), "on_delete"_a = djglue::global("django.db.models", "SET_NULL"),
        "null"_a = true, "blank"_a = true, "editable"_a = false, "related_name"_a = "api_keys",
        "verbose_name"_a = djglue::tr_lazy("创建者"));
    fields["last_used"] = djglue::global("django.db.models", "DateTimeField")(
        "null"_a = true, "blank"_a = true, "editable"_a = false, "verbose_name"_a = djglue::tr_lazy("最后使用"));
    fields["Meta"] = djglue::define_meta(
        m, "CorvelApiKey",
        py::dict("ordering"_a = py::make_tuple("-created"), "verbose_name"_a = djglue::tr_lazy("API密钥"),
                 "verbose_name_plural"_a = djglue::tr_lazy("API密钥列表")));
    py::object CorvelApiKey = djglue::define_class(
        m, "CorvelApiKey", py::make_tuple(djglue::global("rest_framework_api_key.models", "AbstractAPIKey")),
        fields);
    djglue::def_method(CorvelApiKey, "clean", &key_clean);
    djglue::def_method(CorvelApiKey, "save", &key_save);
    m.attr("CorvelApiKey") = CorvelApiKey;
}

// --- what a key needs to work -------------------------------------------------
//
// A key acts for the administrator who made it, and only while that account
// could still do what the key does. Every resource of the API is an
// administrator's (the accounts, the sign-in log): only active
// administrators hold any right here (UserProfile.has_perm), so a read key
// needs its creator to be one as much as a write key does. The creator's
// record is read at every request, so each path that deactivates or demotes
// an account (the admin, the API, sync_directory, a sign-in through the
// directory or single sign-on) stops its keys at once, and restoring the
// account's rights restores them; a key whose creator was deleted (or that
// was made without one) has nobody to act for.

enum class KeyState { usable, revoked, expired, creator_gone, creator_inactive, creator_not_admin };

// Each state with the sign-in log's result of its refusal, the refusal's
// text, and the key list's word for it.
struct KeyStateText {
    KeyState state;
    const char *result;
    const char *refusal;
    const char *shown;
};

constexpr KeyStateText kKeyStates[] = {
    {KeyState::usable, "", "", djglue::tr_noop("可用")},
    {KeyState::revoked, "revoked", djglue::tr_noop("API密钥已吊销。"), djglue::tr_noop("已吊销")},
    {KeyState::expired, "expired", djglue::tr_noop("API密钥已过期。"), djglue::tr_noop("已过期")},
    {KeyState::creator_gone, "not_allowed", djglue::tr_noop("API密钥的创建者已不存在。"),
     djglue::tr_noop("创建者已不存在")},
    {KeyState::creator_inactive, "not_allowed", djglue::tr_noop("API密钥的创建者已停用。"),
     djglue::tr_noop("创建者已停用")},
    {KeyState::creator_not_admin, "not_allowed", djglue::tr_noop("API密钥的创建者已不是管理员。"),
     djglue::tr_noop("创建者已不是管理员")},
};

const KeyStateText &state_text(KeyState state) {
    for (const KeyStateText &entry : kKeyStates) {
        if (entry.state == state) {
            return entry;
        }
    }
    return kKeyStates[0];
}

// Whether `key` works now, or why not.
KeyState key_state(py::handle key) {
    if (py::bool_(key.attr("revoked"))) {
        return KeyState::revoked;
    }
    if (py::bool_(key.attr("has_expired"))) {
        return KeyState::expired;
    }
    py::object creator = key.attr("created_by");
    if (creator.is_none()) {
        return KeyState::creator_gone;
    }
    if (!py::bool_(creator.attr("is_active"))) {
        return KeyState::creator_inactive;
    }
    if (!py::bool_(creator.attr("is_admin"))) {
        return KeyState::creator_not_admin;
    }
    return KeyState::usable;
}

// The admin's list of keys: the library's admin with the scope, the state,
// the creator and the last use; a new key is shown once, on the page that
// answers its add; a new key's form offers the default expiry.
void define_key_admin(py::module_ &m) {
    py::dict options;
    options["expired"] = djglue::with_attributes(
        py::cpp_function([](py::object key) { return py::bool_(key.attr("has_expired")); }, py::arg("key")),
        "expired", py::dict("short_description"_a = djglue::tr_lazy("已过期"), "boolean"_a = true));
    options["state"] = djglue::with_attributes(
        py::cpp_function([](py::object key) { return djglue::tr(state_text(key_state(key)).shown); },
                         py::arg("key")),
        "state", py::dict("short_description"_a = djglue::tr_lazy("状态")));
    options["list_display"] = py::make_tuple("prefix", "name", "scope", "state", "created_by", "created",
                                             "expiry_date", "expired", "last_used", "revoked");
    options["list_select_related"] = py::make_tuple("created_by");
    options["list_filter"] = py::make_tuple("scope", "revoked", "created");
    py::object KeyAdmin = djglue::define_class(
        m, "CorvelApiKeyAdmin", py::make_tuple(djglue::global("rest_framework_api_key.admin", "APIKeyModelAdmin")),
        options);
    djglue::def_method(
        KeyAdmin, "get_readonly_fields",
        [KeyAdmin](py::object self, py::object request, py::object obj) {
            py::tuple fields = djglue::builtin("super")(KeyAdmin, self).attr("get_readonly_fields")(request, obj);
            py::list shown(fields);
            shown.append("created_by");
            shown.append("last_used");
            if (!obj.is_none() && py::bool_(obj.attr("revoked"))) {
                shown.append("scope");
            }
            return py::tuple(shown);
        },
        py::arg("request"), py::arg("obj") = py::none());
    djglue::def_method(
        KeyAdmin, "save_model",
        [KeyAdmin](py::object self, py::object request, py::object obj, py::object form, py::object change) {
            if (py::bool_(change)) {
                djglue::builtin("super")(KeyAdmin, self).attr("save_model")(request, obj, form, change);
                return;
            }
            // A new key: only its hash is kept. The key goes to the page that
            // answers the add (response_add) on the request, never into a
            // message, which the messages framework keeps in a cookie.
            obj.attr("created_by") = request.attr("user");
            py::object key = self.attr("model").attr("objects").attr("assign_key")(obj);
            obj.attr("save")();
            core::events::send(core::events::Event::api_key_made,
                               py::dict("account"_a = request.attr("user"),
                                        "details"_a = py::dict("key"_a = obj.attr("name"))));
            request.attr("corvel_new_api_key") = key;
        },
        py::arg("request"), py::arg("obj"), py::arg("form") = py::none(), py::arg("change") = false);
    // The new key, shown this once on a page of its own (which the admin
    // serves uncached, as all its pages), in place of the redirect.
    djglue::def_method(
        KeyAdmin, "response_add",
        [KeyAdmin](py::object self, py::object request, py::object obj, py::object post_url_continue) {
            py::object key = py::getattr(request, "corvel_new_api_key", py::none());
            if (key.is_none()) {
                return djglue::builtin("super")(KeyAdmin, self).attr("response_add")(request, obj, post_url_continue);
            }
            py::object site = self.attr("admin_site");
            py::dict context(site.attr("each_context")(request));
            context["title"] = djglue::tr("API密钥已创建");
            context["opts"] = self.attr("model").attr("_meta");
            context["original"] = obj;
            context["key"] = key;
            request.attr("current_app") = site.attr("name");
            return djglue::global("django.template.response", "TemplateResponse")(
                request, "admin/corvel_api_key_made.html", context);
        },
        py::arg("request"), py::arg("obj"), py::arg("post_url_continue") = py::none());
    djglue::def_method(
        KeyAdmin, "get_changeform_initial_data",
        [KeyAdmin](py::object self, py::object request) {
            py::dict initial(djglue::builtin("super")(KeyAdmin, self).attr("get_changeform_initial_data")(request));
            if (!initial.contains("expiry_date")) {
                initial["expiry_date"] =
                    (core::clock::now() + djglue::global("datetime", "timedelta")("days"_a = kDefaultKeyDays))
                        .attr("replace")("microsecond"_a = 0);
            }
            return initial;
        },
        py::arg("request"));
    // Ids, filters and searches read as on the other lists.
    core::input::guard_admin_reads(KeyAdmin);
    m.attr("CorvelApiKeyAdmin") = KeyAdmin;
    py::object site = djglue::global("django.contrib.admin", "site");
    site.attr("register")(m.attr("CorvelApiKey"), KeyAdmin);
    // The library's own key record is not this server's.
    py::object library_key = djglue::global("rest_framework_api_key.models", "APIKey");
    if (py::bool_(site.attr("is_registered")(library_key))) {
        site.attr("unregister")(library_key);
    }
}

// --- authentication, scope and rate ------------------------------------------------

// A refused key in the sign-in log: kept after the request's transaction
// (server.middleware.RequestTransactionMiddleware), which the refusal rolls
// back. A refused key is a sign-in attempt of its address, and counts in its
// rate as the other sign-ins do (api.accounts): past the rate, the refusal
// is a 429 that writes nothing, so a flood of wrong keys costs a bounded
// read each rather than a row each.
void log_refused_key(py::object request, py::handle given, py::object key, const char *result) {
    py::object django_request = request.attr("_request");
    long limit = djglue::setting("CORVEL_SIGNIN_RATE_PER_MINUTE").cast<long>();
    py::object address = core::input::client_address(django_request);
    if (limit > 0 && accounts::sign_in_rate_reached(address, limit)) {
        // The sign-ins' own text, which says when; the wait set afterwards
        // gives Retry-After without the framework's sentence of it.
        py::object refusal = djglue::global("rest_framework.exceptions",
                                            "Throttled")("detail"_a = djglue::tr("登录尝试过于频繁，请一分钟后再试。"));
        refusal.attr("wait") = kSignInRateSeconds;
        PyErr_SetObject(refusal.get_type().ptr(), refusal.ptr());
        throw py::error_already_set();
    }
    py::dict fields;
    fields["kind"] = "api";
    fields["source"] = "api_key";
    fields["result"] = result;
    fields["username"] = key.is_none()
                             ? py::object(py::str(given).attr("partition")(".")[py::int_(0)][py::slice(0, 150, 1)])
                             : py::object(key.attr("name"));
    fields["account_id"] = key.is_none() ? py::object(py::none()) : py::object(key.attr("created_by_id"));
    fields["address"] = address;
    py::object entry = djglue::model("SignInEvent")(**fields);
    py::object pending = py::getattr(django_request, "sign_in_log", py::none());
    if (pending.is_none()) {
        entry.attr("save")();
    } else {
        pending.attr("append")(entry);
    }
}

// ApiKeyAuthentication.authenticate: `Authorization: Api-Key KEY`. A
// request without it is left to the session; a wrong key, or one that does
// not work now (key_state), is refused (401) and logged. The request's user
// is the key's creator, for the change history. The creator comes with the
// key, in the same query: its record as it is at this request.
py::object authenticate_key(py::object, py::object request) {
    py::str header = request.attr("META").attr("get")("HTTP_AUTHORIZATION", "");
    if (!py::bool_(header.attr("startswith")(kKeyHeader))) {
        return py::none();
    }
    py::str given = header[py::slice(static_cast<py::ssize_t>(std::string(kKeyHeader).size()), py::len(header), 1)]
                        .attr("strip")();
    py::object Keys = djglue::model("CorvelApiKey");
    py::object prefix = given.attr("partition")(".")[py::int_(0)];
    py::object key = py::none();
    if (core::input::is_storable_text(given) && py::len(prefix) <= core::input::column_width(Keys, "prefix")) {
        key = Keys.attr("objects").attr("select_related")("created_by").attr("filter")("prefix"_a = prefix)
                  .attr("first")();
    }
    py::object AuthenticationFailed = djglue::global("rest_framework.exceptions", "AuthenticationFailed");
    if (key.is_none() || !py::bool_(key.attr("is_valid")(given))) {
        log_refused_key(request, given, py::none(), "wrong_credentials");
        djglue::raise(AuthenticationFailed, djglue::tr("API密钥无效。"));
    }
    const KeyStateText &state = state_text(key_state(key));
    if (state.state != KeyState::usable) {
        log_refused_key(request, given, key, state.result);
        djglue::raise(AuthenticationFailed, djglue::tr(state.refusal));
    }
    py::object now = core::clock::now();
    py::object last_used = key.attr("last_used");
    if (last_used.is_none() ||
        now - last_used >= djglue::global("datetime", "timedelta")("seconds"_a = kLastUseSeconds)) {
        Keys.attr("objects").attr("filter")("pk"_a = key.attr("pk")).attr("update")("last_used"_a = now);
    }
    return py::make_tuple(key.attr("created_by"), key);
}

// ApiAccess.has_permission: a key reads, and writes when its scope is
// "write"; a session must be an administrator's, as the admin site asks it
// (second factor included). Neither: 401.
bool api_access(py::object, py::object request, py::object) {
    if (is_key_request(request)) {
        if (py::bool_(py::tuple(djglue::global("rest_framework.permissions", "SAFE_METHODS"))
                          .attr("__contains__")(request.attr("method"))) ||
            py::str(request.attr("auth").attr("scope")).equal(py::str("write"))) {
            return true;
        }
        djglue::raise(djglue::global("rest_framework.exceptions", "PermissionDenied"),
                      djglue::tr("只读API密钥不能修改数据。"));
    }
    if (!py::bool_(request.attr("user").attr("is_authenticated"))) {
        return false;
    }
    if (!py::bool_(djglue::global("django.contrib.admin", "site").attr("has_permission")(request.attr("_request")))) {
        djglue::raise(djglue::global("rest_framework.exceptions", "PermissionDenied"),
                      djglue::tr("只有管理员可以使用API。"));
    }
    return true;
}

// --- the rate's count -------------------------------------------------------------
//
// The "api_rate" cache keeps its entries in files that every worker of the
// machine shares. Django's file cache reads and then writes in add and incr
// (as the framework's throttle reads a history and writes it back), so two
// workers counting at once both read 4 and both write 5: a request more gets
// through for each such pair. RateCountCache makes the two atomic
// between the processes: each holds an exclusive flock of the directory's
// lock file while it reads and writes. Its incr also keeps the entry's
// expiry (the base class's writes the value again with the default
// timeout, which would keep a count beyond its window).

[[noreturn]] void raise_os_error(const std::string &path) {
    int error = errno;
    djglue::raise(py::handle(PyExc_OSError), error, std::strerror(error), path);
}

// The exclusive flock of `path`, held for the scope. The wait runs without
// the interpreter's lock, so another thread can finish and let it go; a
// signal that interrupts it runs its Python handler, which may end the wait.
class ExclusiveFileLock {
  public:
    explicit ExclusiveFileLock(const std::string &path) : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
        if (fd_ < 0) {
            raise_os_error(path);
        }
        for (;;) {
            int taken;
            {
                py::gil_scoped_release unlocked;
                taken = ::flock(fd_, LOCK_EX);
            }
            if (taken == 0) {
                return;
            }
            if (errno != EINTR) {
                ::close(fd_);
                raise_os_error(path);
            }
            if (PyErr_CheckSignals() != 0) {
                ::close(fd_);
                throw py::error_already_set();
            }
        }
    }
    ~ExclusiveFileLock() { ::close(fd_); }
    ExclusiveFileLock(const ExclusiveFileLock &) = delete;
    ExclusiveFileLock &operator=(const ExclusiveFileLock &) = delete;

  private:
    int fd_;
};

// The lock of the cache `cache`'s directory (made again if it was removed).
// The file is no cache entry (those end in .djcache): culls and clears
// leave it.
ExclusiveFileLock cache_lock(py::handle cache) {
    cache.attr("_createdir")();
    return ExclusiveFileLock(py::str(djglue::global("os.path", "join")(cache.attr("_dir"), "rate.lock")));
}

bool counting_add(py::handle cls, py::object self, py::object key, py::object value, py::object timeout,
                  py::object version) {
    ExclusiveFileLock held = cache_lock(self);
    return py::bool_(djglue::builtin("super")(cls, self).attr("add")(key, value, timeout, version));
}

py::object counting_incr(py::object self, py::object key, py::object delta, py::object version) {
    ExclusiveFileLock held = cache_lock(self);
    py::handle missing = PyExc_ValueError;
    py::str not_found = py::str("Key '{}' not found").format(key);
    py::object stored;
    try {
        stored = djglue::global("io", "BytesIO")(
            djglue::global("pathlib", "Path")(self.attr("_key_to_file")(key, version)).attr("read_bytes")());
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_FileNotFoundError)) {
            throw;
        }
        djglue::raise(missing, not_found);
    }
    // An entry is its expiry (a time, or None for never), then its value; an
    // empty file, as the base class reads it, has expired.
    py::object expiry;
    try {
        expiry = djglue::global("pickle", "load")(stored);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_EOFError)) {
            throw;
        }
        djglue::raise(missing, not_found);
    }
    py::object timeout = py::none();
    if (!expiry.is_none()) {
        timeout = expiry - djglue::global("time", "time")();
        if (timeout <= py::float_(0.0)) {
            djglue::raise(missing, not_found);
        }
    }
    py::object value = djglue::global("pickle", "loads")(djglue::global("zlib", "decompress")(stored.attr("read")()));
    py::object counted = value + delta;
    self.attr("set")(key, counted, timeout, version);
    return counted;
}

void define_rate_cache(py::module_ &m) {
    py::object RateCountCache = djglue::define_class(
        m, "RateCountCache", py::make_tuple(djglue::global("django.core.cache.backends.filebased", "FileBasedCache")),
        py::dict());
    py::object default_timeout = djglue::global("django.core.cache.backends.base", "DEFAULT_TIMEOUT");
    djglue::def_method(
        RateCountCache, "add",
        [RateCountCache](py::object self, py::object key, py::object value, py::object timeout, py::object version) {
            return counting_add(RateCountCache, self, key, value, timeout, version);
        },
        py::arg("key"), py::arg("value"), py::arg("timeout") = default_timeout, py::arg("version") = py::none());
    djglue::def_method(RateCountCache, "incr", &counting_incr, py::arg("key"), py::arg("delta") = 1,
                       py::arg("version") = py::none());
    m.attr("RateCountCache") = RateCountCache;
}

// ApiRateThrottle: CORVEL_API_RATE per key (or per administrator's session),
// counted in the "api_rate" cache, which every worker of the machine shares.
// A window of the rate's period starts with the first request after the last
// one ended; within it, the count is the cache's add and incr, atomic as the
// cache makes them (RateCountCache; memcached's and Redis's are too), so no
// two workers can both let the last allowed request through.
py::object rate_cache(py::object) { return djglue::global("django.core.cache", "caches")["api_rate"]; }

// The words in front keep a key's prefix and an account's id from sharing a counter. A key is
// counted by its prefix, so its secret does not get into the cache. The framework checks
// permissions before the rate, so a session that arrives here has a signed-in user.
py::object rate_cache_key(py::object self, py::object request, py::object) {
    py::str ident = is_key_request(request) ? py::str("key-") + py::str(request.attr("auth").attr("prefix"))
                                            : py::str("session-") + py::str(request.attr("user").attr("pk"));
    return self.attr("cache_format").attr("__mod__")(py::dict("scope"_a = "api", "ident"_a = ident));
}

bool allow_request(py::object self, py::object request, py::object view) {
    if (self.attr("rate").is_none()) {
        return true;
    }
    py::object key = self.attr("get_cache_key")(request, view);
    if (key.is_none()) {
        return true;
    }
    py::object cache = self.attr("cache");
    py::object duration = self.attr("duration");
    py::object now = djglue::global("time", "time")();
    // The window's start, the same for every worker: the first to find none
    // stores its time. An entry culled or expired between the add and the
    // get is stored again.
    py::str start_key = py::str(key) + py::str(":start");
    py::object start = py::none();
    for (int tries = 0; tries < 3 && start.is_none(); ++tries) {
        cache.attr("add")(start_key, now, duration);
        start = cache.attr("get")(start_key);
    }
    if (start.is_none()) {
        start = now;
    }
    py::str counter = py::str("{}:{!r}").format(key, start);
    cache.attr("add")(counter, 0, duration);
    py::object count;
    try {
        count = cache.attr("incr")(counter);
    } catch (py::error_already_set &e) {
        // The count ended with its window between the add and the incr.
        if (!e.matches(PyExc_ValueError)) {
            throw;
        }
        count = py::int_(1);
    }
    self.attr("now") = now;
    self.attr("window_end") = start + duration;
    return count <= self.attr("num_requests");
}

// The seconds until the window ends (at least one, so that Retry-After is sent).
py::object wait_seconds(py::object self) {
    py::object left = self.attr("window_end") - self.attr("now");
    return left < py::float_(1.0) ? py::object(py::float_(1.0)) : left;
}

void define_access(py::module_ &m) {
    py::object Authentication = djglue::define_class(
        m, "ApiKeyAuthentication",
        py::make_tuple(djglue::global("rest_framework.authentication", "BaseAuthentication")), py::dict());
    djglue::def_method(Authentication, "authenticate", &authenticate_key, py::arg("request"));
    // Named in a 401's WWW-Authenticate (and the framework answers 401, not 403).
    djglue::def_method(Authentication, "authenticate_header", [](py::object, py::object) { return py::str("Api-Key"); },
                       py::arg("request"));
    m.attr("ApiKeyAuthentication") = Authentication;

    py::object Access = djglue::define_class(
        m, "ApiAccess", py::make_tuple(djglue::global("rest_framework.permissions", "BasePermission")), py::dict());
    djglue::def_method(Access, "has_permission", &api_access, py::arg("request"), py::arg("view"));
    m.attr("ApiAccess") = Access;

    py::object Throttle = djglue::define_class(
        m, "ApiRateThrottle", py::make_tuple(djglue::global("rest_framework.throttling", "SimpleRateThrottle")),
        py::dict("scope"_a = "api"));
    py::setattr(Throttle, "cache",
                djglue::builtin("property")(py::cpp_function(&rate_cache, py::name("cache"), py::is_method(Throttle))));
    djglue::def_method(Throttle, "get_rate", [](py::object) { return djglue::setting("CORVEL_API_RATE"); });
    djglue::def_method(Throttle, "get_cache_key", &rate_cache_key, py::arg("request"), py::arg("view"));
    djglue::def_method(Throttle, "allow_request", &allow_request, py::arg("request"), py::arg("view"));
    djglue::def_method(Throttle, "wait", &wait_seconds);
    m.attr("ApiRateThrottle") = Throttle;

    // 409: a name already taken (Conflict, thrown in C++).
    py::object conflict_class =
        py::register_exception<Conflict>(m, "Conflict", djglue::global("rest_framework.exceptions", "APIException"));
    conflict_class.attr("status_code") = 409;
    conflict_class.attr("default_detail") = djglue::tr_lazy("与现有记录冲突。");
    conflict_class.attr("default_code") = "conflict";

    // The key's place in the OpenAPI document.
    py::object extension = djglue::global("drf_spectacular.extensions", "OpenApiAuthenticationExtension");
    py::object scheme = djglue::define_class(
        m, "ApiKeyScheme", py::make_tuple(extension),
        py::dict("target_class"_a = "api.restapi.ApiKeyAuthentication", "name"_a = "ApiKey"));
    djglue::def_method(scheme, "get_security_definition", [](py::object, py::object) {
        return py::dict("type"_a = "apiKey", "in"_a = "header", "name"_a = "Authorization",
                        "description"_a = "An API key made in the admin site, sent in the Authorization header as "
                                          "`Api-Key <key>`: the word Api-Key, one space, then the key "
                                          "(`Authorization: Api-Key AbCd1234.…`).");
    }, py::arg("auto_schema"));
    // The method came after the class: the abstract base learns it has one.
    djglue::global("abc", "update_abstractmethods")(scheme);
    m.attr("ApiKeyScheme") = scheme;
}

// --- serializers: the replies' and requests' fields -----------------------------------

py::object serializer(py::module_ &m, const char *name, py::dict fields) {
    py::object cls = djglue::define_class(
        m, name, py::make_tuple(djglue::global("rest_framework.serializers", "Serializer")), std::move(fields));
    m.attr(name) = cls;
    return cls;
}

py::object text_field(bool nullable = false) {
    return djglue::global("rest_framework.serializers", "CharField")("allow_null"_a = nullable, "allow_blank"_a = true);
}
py::object int_field() { return djglue::global("rest_framework.serializers", "IntegerField")(); }
py::object bool_field() { return djglue::global("rest_framework.serializers", "BooleanField")(); }

py::object time_field() { return djglue::global("rest_framework.serializers", "DateTimeField")("allow_null"_a = true); }

// A yes or no of a request: JSON's true or false alone. The framework's
// BooleanField also reads "yes", "on", "1" and 1 as true, so that a script's
// stray string would make an administrator.
py::object strict_bool_field(const py::module_ &m, py::dict options) {
    return m.attr("StrictBooleanField")(**options);
}

void define_strict_boolean(py::module_ &m) {
    py::object StrictBooleanField = djglue::define_class(
        m, "StrictBooleanField", py::make_tuple(djglue::global("rest_framework.serializers", "BooleanField")),
        py::dict("default_error_messages"_a = py::dict("invalid"_a = djglue::tr_lazy("须为 true 或 false。"))));
    djglue::def_method(
        StrictBooleanField, "to_internal_value",
        [](py::object self, py::object data) -> py::object {
            if (!py::isinstance<py::bool_>(data)) {
                self.attr("fail")("invalid");
            }
            return data;
        },
        py::arg("data"));
    m.attr("StrictBooleanField") = StrictBooleanField;
}

// A page of `item`: {"results": [...], "next": cursor or null}.
py::object page_serializer(py::module_ &m, const char *name, py::object item) {
    // `item` is a serializer class, and many=True makes it a list of such objects. The cursor may
    // be null, as on the last page.
    return serializer(m, name, py::dict("results"_a = item("many"_a = true), "next"_a = text_field(true)));
}

void define_serializers(py::module_ &m) {
    define_strict_boolean(m);
    py::dict device("id"_a = int_field(), "device_id"_a = text_field(), "uuid"_a = text_field(),
                    "hostname"_a = text_field(), "os"_a = text_field(), "version"_a = text_field(),
                    "cpu"_a = text_field(), "memory"_a = text_field(), "username"_a = text_field(),
                    "online"_a = bool_field(), "last_seen"_a = time_field(),
                    "owners"_a = djglue::global("rest_framework.serializers", "ListField")("child"_a = text_field()));
    page_serializer(m, "DevicePageSerializer", serializer(m, "DeviceSerializer", device));
    py::dict account("id"_a = int_field(), "name"_a = text_field(), "active"_a = bool_field(),
                     "admin"_a = bool_field(), "last_login"_a = time_field(), "second_factor"_a = bool_field(),
                     "clients"_a = int_field());
    page_serializer(m, "AccountPageSerializer", serializer(m, "AccountSerializer", account));
    py::object password =
        djglue::global("rest_framework.serializers", "CharField")("trim_whitespace"_a = false, "max_length"_a = 4096);
    serializer(m, "NewAccountSerializer",
               py::dict("name"_a = djglue::global("rest_framework.serializers", "CharField")(
                            "trim_whitespace"_a = false, "max_length"_a = 50),
                        "password"_a = password, "admin"_a = strict_bool_field(m, py::dict("default"_a = false))));
    serializer(m, "AccountChangeSerializer",
               py::dict("active"_a = strict_bool_field(m, py::dict("required"_a = false)),
                        "admin"_a = strict_bool_field(m, py::dict("required"_a = false))));
    serializer(m, "PasswordSerializer",
               py::dict("password"_a = djglue::global("rest_framework.serializers", "CharField")(
                            "trim_whitespace"_a = false, "max_length"_a = 4096)));
    serializer(m, "SignedOutSerializer", py::dict("signed_out"_a = int_field()));
    py::dict token("id"_a = int_field(), "account"_a = text_field(), "device_id"_a = text_field(),
                   "uuid"_a = text_field(), "issued"_a = time_field(), "valid_until"_a = time_field());
    page_serializer(m, "TokenPageSerializer", serializer(m, "TokenSerializer", token));
    serializer(m, "BookSerializer", py::dict("updated_at"_a = time_field(), "data"_a = text_field()));
    serializer(m, "BookUploadSerializer", py::dict("data"_a = text_field()));
    serializer(m, "BookCountsSerializer", py::dict("peers"_a = int_field(), "tags"_a = int_field()));
    py::dict sign_in("id"_a = int_field(), "time"_a = time_field(), "name"_a = text_field(),
                     "address"_a = text_field(true), "kind"_a = text_field(), "result"_a = text_field(),
                     "source"_a = text_field());
    page_serializer(m, "SignInPageSerializer", serializer(m, "SignInSerializer", sign_in));
    py::object spread = serializer(m, "SpreadSerializer", py::dict("value"_a = text_field(), "count"_a = int_field()));
    serializer(m, "OverviewSerializer",
               py::dict("devices"_a = int_field(), "online"_a = int_field(), "offline"_a = int_field(),
                        "accounts"_a = int_field(), "peers"_a = int_field(),
                        "signins_failed_today"_a = int_field(), "versions"_a = spread("many"_a = true),
                        "systems"_a = spread("many"_a = true)));
    serializer(m, "ErrorSerializer", py::dict("error"_a = text_field()));
}

// The request's body checked by the serializer of its method (the view's
// request_serializers): its values, or 400 naming the fields.
py::dict validated(py::handle view, py::object request) {
    py::object checked = view.attr("request_serializers")[request.attr("method")]("data"_a = request.attr("data"));
    checked.attr("is_valid")("raise_exception"_a = true);
    return checked.attr("validated_data");
}

// --- devices -------------------------------------------------------------------------

// The devices the request's filters select.
py::object devices_filtered(py::object request) {
    py::object params = request.attr("query_params");
    py::object query = djglue::model("CorveDevice").attr("objects").attr("all")();
    py::object online = bool_parameter(params, "online");
    if (!online.is_none()) {
        query = query.attr(py::bool_(online) ? "online" : "offline")();
    }
    for (auto [name, lookup] : {std::pair("seen_before", "update_time__lt"), std::pair("seen_after", "update_time__gt")}) {
        py::object moment = time_parameter(params, name);
        if (!moment.is_none()) {
            py::dict condition;
            condition[lookup] = moment;
            query = query.attr("filter")(**condition);
        }
    }
    query = with_exact_values(query, params, {{"os", "os"}, {"version", "version"}});
    py::object owner = text_parameter(params, "owner");
    if (!owner.is_none()) {
        py::object id = djglue::model("UserProfile")
                            .attr("objects")
                            .attr("filter")("username"_a = owner)
                            .attr("values_list")("pk", "flat"_a = true)
                            .attr("first")();
        if (id.is_none()) {
            return query.attr("none")();
        }
        py::object OuterRef = djglue::global("django.db.models", "OuterRef");
        py::object tokens = core::tokens::naming(OuterRef("rid"), OuterRef("uuid")).attr("filter")("uid"_a = py::str(id));
        query = query.attr("filter")(djglue::global("django.db.models", "Exists")(tokens));
    }
    py::object search = text_parameter(params, "q");
    if (!search.is_none()) {
        py::object refusal = core::input::search_refusal(search);
        if (!refusal.is_none()) {
            refuse(refusal);
        }
        query = query.attr("searched")(search);
    }
    return query;
}

// The device objects of `rows` (id, rid, uuid, hostname, os, version, cpu,
// memory, username, update_time), the rows of `devices` from the first id
// of `rows` to the last. The owners of the whole page are read in one query
// (core::devices::owners_of), which finds the page's devices again by that
// id range rather than by a parameter per device: a thousand parameters
// cost the ORM more than the query.
py::list device_objects(const py::list &rows, py::object devices) {
    py::dict owners_of;  // (rid, uuid) -> [account name]
    if (py::len(rows) > 0) {
        owners_of = core::devices::owners_of(devices.attr("filter")(
            "pk__gte"_a = rows[0][py::int_(0)], "pk__lte"_a = rows[py::len(rows) - 1][py::int_(0)]));
    }
    py::object since = core::clock::online_since();
    IsoTimes iso;
    py::list objects;
    for (py::handle row : rows) {
        py::tuple values = py::reinterpret_borrow<py::tuple>(row);
        py::list owners = owners_of.attr("get")(py::make_tuple(values[1], values[2]), py::list());
        py::object seen = values[9];
        py::dict device;
        device["id"] = values[0];
        device["device_id"] = values[1];
        device["uuid"] = values[2];
        device["hostname"] = values[3];
        device["os"] = values[4];
        device["version"] = values[5];
        device["cpu"] = values[6];
        device["memory"] = values[7];
        device["username"] = values[8];
        device["online"] = py::bool_(core::clock::is_online(seen, since));
        device["last_seen"] = iso(seen);
        device["owners"] = owners;
        objects.append(device);
    }
    return objects;
}

#define DEVICE_FIELDS "rid", "uuid", "hostname", "os", "version", "cpu", "memory", "username", "update_time"

// The same filtered query goes to page_of, which cuts a page from it, and to device_objects, which
// finds that page's devices in it again.
py::object devices_get(py::object, py::object request) {
    py::object devices = devices_filtered(request);
    Page page = page_of(devices, request, {DEVICE_FIELDS});
    return page_reply(device_objects(page.rows, devices), page.next);
}

py::object device_get(py::object, py::object, py::kwargs path) {
    py::object device = by_id("CorveDevice", path["pk"]);
    py::list rows(device.attr("values_list")("pk", DEVICE_FIELDS));
    if (py::len(rows) == 0) {
        not_found();
    }
    return djglue::global("rest_framework.response", "Response")(device_objects(rows, device)[0]);
}

// Removes the device and its tokens, as the admin's action does.
py::object device_delete(py::object, py::object request, py::kwargs path) {
    py::object query = by_id("CorveDevice", path["pk"]);
    py::object device = query.attr("first")();
    if (device.is_none()) {
        not_found();
    }
    core::devices::Removed removed = core::devices::remove_devices(query);
    record_change(request, device, djglue::global("django.contrib.admin.models", "DELETION"),
                  tr_with("删除设备及其 %(tokens)s 个令牌", py::dict("tokens"_a = removed.tokens)));
    return djglue::global("rest_framework.response", "Response")("status"_a = 204);
}

// --- accounts --------------------------------------------------------------------------

// The account objects of `accounts` rows (id, username, is_active, is_admin,
// last_login); their clients and second factors are read at once.
py::list account_objects(const py::list &rows) {
    py::list ids, uids;
    for (py::handle row : rows) {
        ids.append(row[py::int_(0)]);
        uids.append(py::str(row[py::int_(0)]));
    }
    py::dict clients;
    py::set factors;
    if (py::len(ids) > 0) {
        for (py::handle count : djglue::model("CorvelToken")
                                    .attr("objects")
                                    .attr("filter")("uid__in"_a = uids)
                                    .attr("order_by")()
                                    .attr("values_list")("uid")
                                    .attr("annotate")("n"_a = djglue::global("django.db.models", "Count")("id"))) {
            clients[count[py::int_(0)]] = count[py::int_(1)];
        }
        for (py::handle user : djglue::global("django_otp.plugins.otp_totp.models", "TOTPDevice").attr("objects")
                                   .attr("filter")("user_id__in"_a = ids, "confirmed"_a = true)
                                   .attr("values_list")("user_id", "flat"_a = true)) {
            factors.add(user);
        }
    }
    IsoTimes iso;
    py::list objects;
    for (py::handle row : rows) {
        py::tuple values = py::reinterpret_borrow<py::tuple>(row);
        py::dict account;
        account["id"] = values[0];
        account["name"] = values[1];
        account["active"] = values[2];
        account["admin"] = values[3];
        account["last_login"] = iso(values[4]);
        account["second_factor"] = py::bool_(factors.contains(values[0]));
        account["clients"] = clients.attr("get")(py::str(values[0]), 0);
        objects.append(account);
    }
    return objects;
}

#define ACCOUNT_FIELDS "username", "is_active", "is_admin", "last_login"

py::object account_reply(py::object account, int status = 200) {
    py::list rows(djglue::model("UserProfile")
                      .attr("objects")
                      .attr("filter")("pk"_a = account.attr("pk"))
                      .attr("values_list")("pk", ACCOUNT_FIELDS));
    return djglue::global("rest_framework.response", "Response")(account_objects(rows)[0], "status"_a = status);
}

py::object accounts_get(py::object, py::object request) {
    Page page = page_of(djglue::model("UserProfile").attr("objects").attr("all")(), request, {ACCOUNT_FIELDS});
    return page_reply(account_objects(page.rows), page.next);
}

// The password validators' verdict on `password` for `account`: 400 with
// their reasons.
void check_password(py::object password, py::object account) {
    // The validators may compare the password with the account's own values, such as its name, so
    // the account is passed along; it need not be saved yet.
    try {
        djglue::global("django.contrib.auth.password_validation", "validate_password")(password, account);
    } catch (py::error_already_set &e) {
        if (!e.matches(djglue::global("django.core.exceptions", "ValidationError"))) {
            throw;
        }
        // Written as "password: ..." to look like the serializer errors that text_of produces.
        py::list messages = e.value().attr("messages");
        refuse(py::str("password: ") + py::str(" ").attr("join")(messages));
    }
}

py::object accounts_post(py::object view, py::object request) {
    py::dict data = validated(view, request);
    py::object name = data["name"];
    py::object UserProfile = djglue::model("UserProfile");
    try {
        UserProfile.attr("_meta").attr("get_field")("username").attr("run_validators")(name);
    } catch (py::error_already_set &e) {
        if (!e.matches(djglue::global("django.core.exceptions", "ValidationError"))) {
            throw;
        }
        refuse(py::str("name: ") + py::str(" ").attr("join")(e.value().attr("messages")));
    }
    py::object taken = djglue::tr("帐号名已被使用。");
    if (py::bool_(UserProfile.attr("objects").attr("filter")("username"_a = name).attr("exists")())) {
        conflict(taken);
    }
    py::object account = UserProfile("username"_a = name, "is_admin"_a = data["admin"]);
    check_password(data["password"], account);
    account.attr("set_password")(data["password"]);
    try {
        djglue::atomic([&] { return account.attr("save")(); });
    } catch (py::error_already_set &e) {
        // Made by another request meanwhile.
        if (!e.matches(djglue::global("django.db", "IntegrityError"))) {
            throw;
        }
        conflict(taken);
    }
    record_change(request, account, djglue::global("django.contrib.admin.models", "ADDITION"), djglue::tr("新建帐号"));
    return account_reply(account, 201);
}

py::object account_get(py::object, py::object, py::kwargs path) { return account_reply(account_named(path["name"])); }

// Whether saving `account`, an active administrator as stored, with its
// new values would leave no active administrator: nobody could then
// administer the server, nor make or use an API key. Changes that would
// decide it one after another: each takes the lock for the rest of its
// transaction and counts the others after it.
bool leaves_no_administrator(py::handle account, bool was_administrator) {
    if (!was_administrator || (py::bool_(account.attr("is_active")) && py::bool_(account.attr("is_admin")))) {
        return false;
    }
    djglue::global("django.db", "connection").attr("hold_transaction_lock")(kAdministratorsLock);
    return !py::bool_(djglue::model("UserProfile")
                          .attr("objects")
                          .attr("filter")("is_active"_a = true, "is_admin"_a = true)
                          .attr("exclude")("pk"_a = account.attr("pk"))
                          .attr("exists")());
}

// Changes active and admin; a deactivated account's tokens are dropped (its
// save does that), so its clients stop at once. The last active
// administrator stays one: 409.
py::object account_patch(py::object view, py::object request, py::kwargs path) {
    py::object account = account_named(path["name"]);
    py::dict data = validated(view, request);
    bool was_administrator = py::bool_(account.attr("is_active")) && py::bool_(account.attr("is_admin"));
    py::list changed;
    for (auto [key, field] : {std::pair("active", "is_active"), std::pair("admin", "is_admin")}) {
        if (data.contains(key)) {
            account.attr(field) = data[key];
            changed.append(py::str("{}={}").format(key, py::bool_(data[key]) ? "true" : "false"));
        }
    }
    if (leaves_no_administrator(account, was_administrator)) {
        conflict(djglue::tr("不能停用最后一位启用的管理员，也不能取消其管理员身份。"));
    }
    if (py::len(changed) > 0) {
        account.attr("save")();
        record_change(request, account, djglue::global("django.contrib.admin.models", "CHANGE"),
                      tr_with("修改 %(fields)s", py::dict("fields"_a = py::str(", ").attr("join")(changed))));
    }
    return account_reply(account);
}

// A new password, checked by the validators; setting it drops the tokens.
py::object account_reset_password(py::object view, py::object request, py::kwargs path) {
    py::object account = account_named(path["name"]);
    py::dict data = validated(view, request);
    check_password(data["password"], account);
    account.attr("set_password")(data["password"]);
    account.attr("save")();
    record_change(request, account, djglue::global("django.contrib.admin.models", "CHANGE"), djglue::tr("重设密码"));
    return account_reply(account);
}

py::object account_sign_out(py::object, py::object request, py::kwargs path) {
    py::object account = account_named(path["name"]);
    py::object accounts = djglue::model("UserProfile").attr("objects").attr("filter")("pk"_a = account.attr("pk"));
    py::object count = core::tokens::tokens_of(accounts).attr("delete")()[py::int_(0)];
    record_change(request, account, djglue::global("django.contrib.admin.models", "CHANGE"),
                  tr_with("注销 %(count)s 个客户端", py::dict("count"_a = count)));
    return djglue::global("rest_framework.response", "Response")(py::dict("signed_out"_a = count));
}

py::object account_remove_second_factor(py::object, py::object request, py::kwargs path) {
    py::object account = account_named(path["name"]);
    accounts::remove_second_factor(account.attr("username"));
    record_change(request, account, djglue::global("django.contrib.admin.models", "CHANGE"),
                  djglue::tr("移除两步验证"));
    return djglue::global("rest_framework.response", "Response")("status"_a = 204);
}

// --- tokens ------------------------------------------------------------------------------

py::object tokens_get(py::object, py::object request) {
    py::object params = request.attr("query_params");
    py::object query = djglue::model("CorvelToken").attr("objects").attr("all")();
    py::object name = text_parameter(params, "account");
    if (!name.is_none()) {
        py::object id = djglue::model("UserProfile")
                            .attr("objects")
                            .attr("filter")("username"_a = name)
                            .attr("values_list")("pk", "flat"_a = true)
                            .attr("first")();
        query = id.is_none() ? query.attr("none")() : query.attr("filter")("uid"_a = py::str(id));
    }
    py::object device = text_parameter(params, "device");
    if (!device.is_none()) {
        query = query.attr("filter")("rid"_a = device);
    }
    Page page = page_of(query, request, {"username", "rid", "uuid", "create_time"});
    IsoTimes iso;
    py::list results;
    for (py::handle row : page.rows) {
        py::tuple values = py::reinterpret_borrow<py::tuple>(row);
        py::object issued = values[4];
        py::dict token;
        token["id"] = values[0];
        token["account"] = values[1];
        token["device_id"] = values[2];
        token["uuid"] = values[3];
        token["issued"] = iso(issued);
        token["valid_until"] = iso(core::tokens::valid_until(issued));
        results.append(token);
    }
    return page_reply(results, page.next);
}

// Deletes one token: its client signs in again.
py::object token_delete(py::object, py::object request, py::kwargs path) {
    py::object query = by_id("CorvelToken", path["pk"]);
    py::object token = query.attr("first")();
    if (token.is_none()) {
        not_found();
    }
    query.attr("delete")();
    record_change(request, token, djglue::global("django.contrib.admin.models", "DELETION"), djglue::tr("删除令牌"));
    return djglue::global("rest_framework.response", "Response")("status"_a = 204);
}

// --- address books ---------------------------------------------------------------------

// The account's book exactly as the client's download gives it, the time
// it was read with its offset, as every time of the API's.
py::object book_get(py::object, py::object, py::kwargs path) {
    py::object account = account_named(path["name"]);
    py::dict reply = core::books::download(py::str(account.attr("pk")));
    reply["updated_at"] = IsoTimes()(reply["updated_at"]);
    return djglue::global("rest_framework.response", "Response")(reply);
}

// Replaces the book with the client's own upload body, checked whole and
// written as the client's upload is (core::books).
py::object book_put(py::object, py::object request, py::kwargs path) {
    py::object account = account_named(path["name"]);
    core::books::Counts counts = core::books::replace(request.attr("_request"), py::str(account.attr("pk")));
    py::dict held("peers"_a = counts.peers, "tags"_a = counts.tags);
    record_change(request, account, djglue::global("django.contrib.admin.models", "CHANGE"),
                  tr_with("替换地址簿：%(peers)s 个设备，%(tags)s 个标签", held));
    return djglue::global("rest_framework.response", "Response")(held);
}

// --- the sign-in log and the overview ----------------------------------------------------

py::object signins_get(py::object, py::object request) {
    py::object params = request.attr("query_params");
    py::object query = djglue::model("SignInEvent").attr("objects").attr("all")();
    py::object since = time_parameter(params, "since");
    if (!since.is_none()) {
        query = query.attr("filter")("time__gte"_a = since);
    }
    query = with_exact_values(query, params, {{"result", "result"}, {"kind", "kind"}, {"name", "username"}});
    py::object address = text_parameter(params, "address");
    if (!address.is_none()) {
        try {
            djglue::global("ipaddress", "ip_address")(address);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_ValueError)) {
                throw;
            }
            refuse_field("address", "字段“%(field)s”须为IP地址。");
        }
        query = query.attr("filter")("address"_a = address);
    }
    Page page = page_of(query, request, {"time", "username", "address", "kind", "result", "source"});
    IsoTimes iso;
    py::list results;
    for (py::handle row : page.rows) {
        py::tuple values = py::reinterpret_borrow<py::tuple>(row);
        results.append(py::dict("id"_a = values[0], "time"_a = iso(values[1]), "name"_a = values[2],
                                "address"_a = values[3], "kind"_a = values[4], "result"_a = values[5],
                                "source"_a = values[6]));
    }
    return page_reply(results, page.next);
}

// The overview page's figures (core::devices::fleet_figures).
py::object overview_get(py::object, py::object) {
    py::dict figures = core::devices::fleet_figures();
    auto spread = [](py::handle pairs) {
        py::list items;
        for (py::handle pair : pairs) {
            items.append(py::dict("value"_a = pair[py::int_(0)], "count"_a = pair[py::int_(1)]));
        }
        return items;
    };
    py::dict reply;
    reply["devices"] = figures["devices"];
    reply["online"] = figures["online"];
    reply["offline"] = figures["devices"] - figures["online"];
    reply["accounts"] = figures["accounts"];
    reply["peers"] = figures["peers"];
    reply["signins_failed_today"] = figures["sign_in_failures_today"];
    reply["versions"] = spread(figures["versions"]);
    reply["systems"] = spread(figures["systems"]);
    return djglue::global("rest_framework.response", "Response")(reply);
}

// --- the views and their place in the schema -------------------------------------------

// The options every view of the API shares.
py::dict view_options(const py::module_ &m) {
    py::dict options;
    options["authentication_classes"] = py::make_tuple(
        m.attr("ApiKeyAuthentication"), djglue::global("rest_framework.authentication", "SessionAuthentication"));
    options["permission_classes"] = py::make_tuple(m.attr("ApiAccess"));
    options["throttle_classes"] = py::make_tuple(m.attr("ApiRateThrottle"));
    options["renderer_classes"] = py::make_tuple(djglue::global("rest_framework.renderers", "JSONRenderer"));
    options["parser_classes"] = py::make_tuple(djglue::global("rest_framework.parsers", "JSONParser"));
    options["schema"] = m.attr("ApiSchema")();
    return options;
}

// For the schema alone. Nothing is checked here, so a parameter described this way still has to be
// read and checked by the view.
py::object parameter(const char *name, py::object type, const char *description) {
    py::object OpenApiParameter = djglue::global("drf_spectacular.utils", "OpenApiParameter");
    return OpenApiParameter(name, type, "location"_a = OpenApiParameter.attr("QUERY"), "required"_a = false,
                            "description"_a = description);
}


py::list paging_parameters(py::list more) {
    more.append(parameter("limit", djglue::builtin("int"), "Records per page: 1 to 1000 (100)."));
    more.append(parameter("cursor", djglue::builtin("str"), "The \"next\" of the page before."));
    return more;
}

// What one method of a view takes and gives, for the schema.
struct Operation {
    const char *method;
    const char *summary;
    const char *description;
    py::object request;  // a serializer, or None
    int status;
    py::object reply;  // a serializer, or None for an empty reply
    py::list parameters;
    // Adds 409 to the refusals the schema lists for the method; it does not affect who may call
    // it.
    bool writes;
};

// Describes `operation` of `view` (drf-spectacular's extend_schema, scoped
// to the method): the reply, and the refusals it may meet.
void describe(const py::module_ &m, py::object view, const Operation &operation) {
    py::object error = m.attr("ErrorSerializer");
    py::dict responses;
    responses[py::int_(operation.status)] = operation.reply;
    for (int status : {400, 401, 403, 404, 429}) {
        responses[py::int_(status)] = error;
    }
    if (operation.writes) {
        responses[py::int_(409)] = error;
    }
    // A description of its own: the generator would take the handler's
    // docstring, which for a compiled function is its signature.
    py::dict options("methods"_a = py::make_tuple(operation.method), "summary"_a = operation.summary,
                     "description"_a = operation.description, "responses"_a = responses,
                     "parameters"_a = operation.parameters);
    options["request"] = operation.request.is_none() ? py::object(py::none()) : operation.request;
    djglue::global("drf_spectacular.utils", "extend_schema")(**options)(view);
}

// Refusals of the view as {"error": text} (the module's exception_handler).
void with_error_replies(const py::module_ &m, py::object view) {
    py::object handler = m.attr("exception_handler");
    djglue::def_method(view, "get_exception_handler", [handler](py::object) { return handler; });
}

template <typename... Handlers>
py::object api_view(py::module_ &m, const char *name, std::initializer_list<Operation> operations,
                    Handlers... handlers) {
    py::object view = djglue::define_class(m, name, py::make_tuple(djglue::global("rest_framework.views", "APIView")),
                                           view_options(m));
    with_error_replies(m, view);
    (handlers(view), ...);
    // The serializer that checks each method's body (validated).
    py::dict request_serializers;
    for (const Operation &operation : operations) {
        describe(m, view, operation);
        if (!operation.request.is_none()) {
            request_serializers[operation.method] = operation.request;
        }
    }
    view.attr("request_serializers") = request_serializers;
    m.attr(name) = view;
    return view;
}

// A handler of method `name`: f(self, request) or f(self, request, **path).
template <typename F>
auto method(const char *name, F f) {
    // Returns a function that attaches the handler once api_view has made the class. Only
    // `request` is named; the values in the path, such as pk or name, arrive as keywords and are
    // gathered in the handler's kwargs.
    return [name, f](py::object view) { djglue::def_method(view, name, f, py::arg("request")); };
}

// The schema's operation ids: the view's and the method's names
// ("DeviceList_get"), which the paths alone do not tell apart.
py::object operation_id(py::object self) {
    // Needs one view class per path to stay unique, since the path itself is not part of the id.
    return py::str("{}_{}").format(self.attr("view").attr("__class__").attr("__name__"),
                                   py::str(self.attr("method")).attr("lower")());
}

void define_views(py::module_ &m) {
    py::object ApiSchema = djglue::define_class(
        m, "ApiSchema", py::make_tuple(djglue::global("drf_spectacular.openapi", "AutoSchema")), py::dict());
    djglue::def_method(ApiSchema, "get_operation_id", &operation_id);
    m.attr("ApiSchema") = ApiSchema;
    py::object none = py::none();
    py::list device_filters;
    device_filters.append(parameter("online", djglue::builtin("bool"), "true: online devices; false: offline ones."));
    device_filters.append(parameter("seen_before",
                                    djglue::global("drf_spectacular.types", "OpenApiTypes").attr("DATETIME"),
                                    "Last seen before this time."));
    device_filters.append(parameter("seen_after",
                                    djglue::global("drf_spectacular.types", "OpenApiTypes").attr("DATETIME"),
                                    "Last seen after this time."));
    device_filters.append(parameter("os", djglue::builtin("str"), "Operating system, exactly."));
    device_filters.append(parameter("version", djglue::builtin("str"), "Client version, exactly."));
    device_filters.append(parameter("owner", djglue::builtin("str"), "Account whose tokens name the device."));
    device_filters.append(parameter("q", djglue::builtin("str"),
                                    "Words searched in ID, uuid, host and user names, system, version, and the names "
                                    "of the accounts signed in on it."));
    api_view(m, "DeviceList",
             {{"GET", "Devices",
               "The devices that have reported to the server, in pages by id, narrowed by every filter given.", none,
               200, m.attr("DevicePageSerializer"), paging_parameters(device_filters), false}},
             method("get", &devices_get));
    api_view(m, "DeviceDetail",
             {{"GET", "One device", "One device by its id, with the accounts whose client tokens name it.", none, 200,
               m.attr("DeviceSerializer"), py::list(), false},
              {"DELETE", "Remove a device and its tokens",
               "Removes the device's record and every client token issued on it, as the admin's action does; the "
               "device reports again the next time its client runs.",
               none, 204, none, py::list(), true}},
             method("get", &device_get), method("delete", &device_delete));
    api_view(m, "AccountList",
             {{"GET", "Accounts",
               "Every account, in pages by id: whether it is active and an administrator, its last sign-in, whether "
               "it has a second factor and how many clients are signed in with it.",
               none, 200, m.attr("AccountPageSerializer"), paging_parameters(py::list()), false},
              {"POST", "Make an account",
               "Makes an account with the password given, which the server's password rules check; 409 when the "
               "name is taken.",
               m.attr("NewAccountSerializer"), 201, m.attr("AccountSerializer"), py::list(), true}},
             method("get", &accounts_get), method("post", &accounts_post));
    api_view(m, "AccountDetail",
             {{"GET", "One account", "One account by its name.", none, 200, m.attr("AccountSerializer"), py::list(),
               false},
              {"PATCH", "Activate, deactivate (tokens dropped), make or unmake administrator",
               "Sets `active`, `admin` or both. Deactivating deletes the account's client tokens, so its clients stop "
               "at once; 409 when the change would leave no active administrator.",
               m.attr("AccountChangeSerializer"), 200, m.attr("AccountSerializer"), py::list(), true}},
             method("get", &account_get), method("patch", &account_patch));
    api_view(m, "AccountPassword",
             {{"POST", "Set a new password (tokens dropped)",
               "Sets a new password, which the server's password rules check; the account's clients must sign in "
               "again.",
               m.attr("PasswordSerializer"), 200, m.attr("AccountSerializer"), py::list(), true}},
             method("post", &account_reset_password));
    api_view(m, "AccountSignOut",
             {{"POST", "Sign every client of the account out",
               "Deletes every client token of the account; the reply says how many.", none, 200,
               m.attr("SignedOutSerializer"), py::list(), true}},
             method("post", &account_sign_out));
    api_view(m, "AccountSecondFactor",
             {{"DELETE", "Remove the account's second factor",
               "Removes the account's second factor, its recovery codes included: it signs in with its password "
               "alone until it sets one up again.",
               none, 204, none, py::list(), true}},
             method("delete", &account_remove_second_factor));
    py::list token_filters;
    token_filters.append(parameter("account", djglue::builtin("str"), "Account name."));
    token_filters.append(parameter("device", djglue::builtin("str"), "Device ID."));
    api_view(m, "TokenList",
             {{"GET", "Client tokens",
               "The clients' sign-in tokens, in pages by id, with the time each was issued and until when it is "
               "valid.",
               none, 200, m.attr("TokenPageSerializer"), paging_parameters(token_filters), false}},
             method("get", &tokens_get));
    api_view(m, "TokenDetail",
             {{"DELETE", "Delete a token (its client signs in again)",
               "Deletes one client token: the client that holds it must sign in again.", none, 204, none, py::list(),
               true}},
             method("delete", &token_delete));
    api_view(m, "Book",
             {{"GET", "The account's address book, as the client downloads it",
               "The account's address book as its client downloads it: `data` is the book's JSON text (tags, peers "
               "and tag colours); `updated_at` is when it was read.",
               none, 200, m.attr("BookSerializer"), py::list(), false},
              {"PUT", "Replace the address book with the client's upload body",
               "Replaces the account's address book with `data`, the body of the client's upload, checked whole "
               "before anything changes; the reply counts the peers and tags it holds.",
               m.attr("BookUploadSerializer"), 200, m.attr("BookCountsSerializer"), py::list(), true}},
             method("get", &book_get), method("put", &book_put));
    py::list sign_in_filters;
    sign_in_filters.append(parameter("since", djglue::global("drf_spectacular.types", "OpenApiTypes").attr("DATETIME"),
                                     "At or after this time."));
    sign_in_filters.append(parameter("result", djglue::builtin("str"), "success, wrong_credentials, locked_out, ..."));
    sign_in_filters.append(parameter("kind", djglue::builtin("str"), "client, web, admin or api."));
    sign_in_filters.append(parameter("name", djglue::builtin("str"), "User name as given."));
    sign_in_filters.append(parameter("address", djglue::builtin("str"), "IP address."));
    api_view(m, "SignInList",
             {{"GET", "The sign-in log",
               "The sign-in log, oldest first in pages by id: every sign-in attempt and sign-out of the clients, the "
               "web front, the admin site and the API's keys.",
               none, 200, m.attr("SignInPageSerializer"), paging_parameters(sign_in_filters), false}},
             method("get", &signins_get));
    api_view(m, "Overview",
             {{"GET", "The overview's figures",
               "The figures of the overview page: devices online and offline, accounts, peers, failed sign-ins "
               "today, and how the clients' versions and systems are spread.",
               none, 200, m.attr("OverviewSerializer"), py::list(), false}},
             method("get", &overview_get));
    // The OpenAPI document, behind the same keys.
    py::dict schema_options = view_options(m);
    schema_options["renderer_classes"] = py::make_tuple(
        djglue::global("drf_spectacular.renderers", "OpenApiJsonRenderer"));
    py::object schema = djglue::define_class(
        m, "Schema", py::make_tuple(djglue::global("drf_spectacular.views", "SpectacularAPIView")), schema_options);
    with_error_replies(m, schema);
    m.attr("Schema") = schema;
}

}  // namespace

PYBIND11_MODULE(restapi, m) {
    define_key_record(m);
    define_rate_cache(m);
    m.def("exception_handler", &exception_handler, py::arg("exc"), py::arg("context"));
    define_access(m);
    define_serializers(m);
    define_views(m);
    // Called by api.admin, once the records are registered with the admin site.
    m.def("register_admin", [m]() mutable { define_key_admin(m); });
}
