// api.webpages: the web front. Registration and sign-in pages with their form
// actions; the work page (the account's peers, and for administrators every
// device and the overview) with the record conversion it uses; the person's
// account page and the password change.
#include "djglue.hpp"
#include "accounts/accounts.hpp"
#include "core/input.hpp"
#include "core/clock.hpp"
#include "core/devices.hpp"
#include "core/tokens.hpp"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <pybind11/stl.h>

namespace {

constexpr const char *kModule = "api.webpages";
constexpr const char *kLoginUrl = "/api/user_action?action=login";
constexpr const char *kAccountUrl = "/api/account";
constexpr const char *kRegistrationClosed = djglue::tr_noop("本服务器已关闭注册，请联系管理员开通帐号。");
// The transaction lock that registrations finding no account take (on
// PostgreSQL an advisory lock of this key; SQLite has one lock for all).
constexpr long long kFirstAccountLock = 0x436f7276656c0001;
// Dates on the pages are shown as days; the time of day is dropped.
constexpr const char *kDayFormat = "%Y-%m-%d";
// The last heartbeat is shown to the second.
constexpr const char *kMomentFormat = "%Y-%m-%d %H:%M:%S";
// Rows per page of the work page's tables, unless the `size` parameter asks
// for another number up to the maximum.
constexpr long kDefaultPageSize = 50;
constexpr long kMaxPageSize = 500;
// Bars of the overview per spread; the other values share one bar.
constexpr size_t kOverviewBars = 8;

constexpr const char *kModelToDictDoc =
    "\n"
    "    :params instance: 模型对象，不能是queryset数据集\n"
    "    :params fields: 指定要展示的字段数据，('字段1','字段2')\n"
    "    :params exclude: 指定排除掉的字段数据,('字段1','字段2')\n"
    "    :params replace: 将字段名字修改成需要的名字，{'数据库字段名':'前端展示名'}\n"
    "    :params default: 新增不存在的字段数据，{'字段':'数据'}\n"
    "    ";

// This module's own binding `name` (the init below binds them), read at call
// time as the module's Python code would read a global.
py::object bound(const char *name) { return djglue::global(kModule, name); }

// A JSON reply (the forms' scripts read them).
template <typename... Extra>
py::object json_reply(py::dict body, Extra &&...extra) {
    return bound("JsonResponse")(std::move(body), std::forward<Extra>(extra)...);
}


// A form's answer, {"code": code, "msg": msg}: the keys the pages' scripts read.
py::dict reply(int code, py::object msg) { return py::dict("code"_a = code, "msg"_a = msg); }

// --- record conversion (model_to_dict2) --------------------------------------

bool exact_type(py::handle obj, py::handle type) { return py::type::of(obj).is(type); }

bool is_plain_dict(py::handle obj) { return exact_type(obj, py::type::of(py::dict())); }

// `name in container`, with the interpreter's full membership protocol.
bool contains(py::handle container, py::handle name) {
    if (is_plain_dict(container)) {
        return py::reinterpret_borrow<py::dict>(container).contains(name);
    }
    return py::bool_(djglue::global("operator", "contains")(container, name));
}

// Blanks that the standard JSON reader skips around a document, and the
// constants it reads besides numbers, texts, arrays and objects.
constexpr std::string_view kJsonBlanks = " \t\n\r";
constexpr std::string_view kJsonWords[] = {"true", "false", "null", "NaN", "Infinity", "-Infinity"};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether `text` is blanks only, from `at` on.
bool only_blanks(std::string_view text, size_t at) {
    return text.find_first_not_of(kJsonBlanks, at) == std::string_view::npos;
}

// Whether `text` from `at` on is a JSON number followed by blanks only, read
// as the standard reader reads one: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][-+]?[0-9]+)?
bool is_json_number(std::string_view text, size_t at) {
    size_t end = text.size();
    if (at < end && text[at] == '-') {
        ++at;
    }
    if (at < end && text[at] == '0') {
        ++at;
    } else if (at < end && is_digit(text[at])) {
        while (at < end && is_digit(text[at])) {
            ++at;
        }
    } else {
        return false;
    }
    if (at + 1 < end && text[at] == '.' && is_digit(text[at + 1])) {
        at += 2;
        while (at < end && is_digit(text[at])) {
            ++at;
        }
    }
    if (at < end && (text[at] == 'e' || text[at] == 'E')) {
        size_t digits = at + 1;
        if (digits < end && (text[digits] == '-' || text[digits] == '+')) {
            ++digits;
        }
        if (digits < end && is_digit(text[digits])) {
            at = digits;
            while (at < end && is_digit(text[at])) {
                ++at;
            }
        }
    }
    return only_blanks(text, at);
}

// What a text field's value is to the standard JSON reader, judged without
// it: surely no document, surely a small whole number (written as -?digits
// with blanks around it, which the reader reads as int() does), or anything
// else, which is left to the reader. Most texts of a device are no JSON, and
// a refusal of the reader costs an exception: over HTTP, 16 connections, the
// work page (50 devices a page) serves 17% more pages a second with this
// judgement than with json.loads alone (SQLite, 3 rounds, 474 to 406
// requests/s).
enum class JsonGuess { NotJson, SmallInteger, Unknown };

JsonGuess guess_json(py::handle value) {
    if (!exact_type(value, py::type::of(py::str()))) {
        return JsonGuess::Unknown;
    }
    auto utf8 = djglue::utf8_view(value);
    if (!utf8) {
        return JsonGuess::Unknown;  // a lone surrogate: let the reader judge
    }
    std::string_view text = *utf8;
    size_t first = text.find_first_not_of(kJsonBlanks);
    if (first == std::string_view::npos) {
        return JsonGuess::NotJson;
    }
    char c = text[first];
    if (c == '"' || c == '{' || c == '[') {
        return JsonGuess::Unknown;
    }
    for (std::string_view word : kJsonWords) {
        if (text.compare(first, word.size(), word) == 0 && only_blanks(text, first + word.size())) {
            return JsonGuess::Unknown;
        }
    }
    if (!is_json_number(text, first)) {
        return JsonGuess::NotJson;
    }
    size_t digits = first + (c == '-' ? 1 : 0);
    size_t end = digits;
    while (end < text.size() && is_digit(text[end])) {
        ++end;
    }
    bool small = end - digits <= 18 && only_blanks(text, end);
    return small ? JsonGuess::SmallInteger : JsonGuess::Unknown;
}

// A text field's value: the JSON document it holds, or the value itself when
// it holds none (not a JSON text, empty, missing).
py::object decoded_or_raw(py::object value) {
    if (value.is_none()) {
        return value;
    }
    switch (guess_json(value)) {
    case JsonGuess::NotJson: return value;
    case JsonGuess::SmallInteger: return py::int_(value);
    case JsonGuess::Unknown: break;
    }
    try {
        return bound("json").attr("loads")(value);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) {
            throw;
        }
        return value;
    }
}

// A date or date-time as its day text, through the `strftime` of `type`
// ("datetime" or "date" of the datetime module: a date field holds a date,
// which the datetime method refuses); an empty (null) value stays None.
py::object day_text(const char *type, py::object value) {
    if (value.is_none()) {
        return value;
    }
    return bound("datetime").attr(type).attr("strftime")(value, kDayFormat);
}

// Refuses, before anything is converted, new keys that would hide an
// attribute of the record. Only plain dictionaries are checked.
void refuse_taken_names(py::handle instance, py::handle names, const char *before,
                        const char *after) {
    // The built-in hasattr: a name that is not text is a TypeError.
    py::object hasattr = djglue::builtin("hasattr");
    for (py::handle name : names) {
        if (py::bool_(hasattr(instance, name))) {
            py::str message = py::str("{}{}{}").format(before, name, after);
            djglue::raise(PyExc_Exception, message);
        }
    }
}

py::dict model_to_dict2(py::object instance, py::object fields, py::object exclude,
                        py::object replace, py::object defaults) {
    if (!py::isinstance(instance, bound("Model"))) {
        djglue::raise(PyExc_Exception, "model_to_dict接收的参数必须是模型对象");
    }
    bool renaming = py::bool_(replace);
    bool adding = py::bool_(defaults);
    if (renaming && is_plain_dict(replace)) {
        refuse_taken_names(instance, replace.attr("values")(), "model_to_dict,要替换成",
                           "字段已经存在了");
    }
    if (adding && is_plain_dict(defaults)) {
        refuse_taken_names(instance, defaults.attr("keys")(), "model_to_dict,要新增默认值，但字段",
                           "已经存在了");
    }
    py::object DateTimeField = bound("DateTimeField");
    py::object DateField = bound("DateField");
    py::object CharField = bound("CharField");
    py::object TextField = bound("TextField");
    bool excluding = py::bool_(exclude);
    py::object opts = instance.attr("_meta");
    py::dict data;
    for (py::handle field : bound("chain")(opts.attr("concrete_fields"),
                                                             opts.attr("private_fields"),
                                                             opts.attr("many_to_many"))) {
        // Exact types: a subclass of one of these field classes is treated
        // like any other field.
        bool is_datetime = exact_type(field, DateTimeField);
        bool is_date = exact_type(field, DateField);
        // Automatically stamped times are not editable but are shown.
        if (!py::bool_(py::getattr(field, "editable", py::bool_(false))) && !is_datetime && !is_date) {
            continue;
        }
        py::object name = field.attr("name");
        if ((!fields.is_none() && !contains(fields, name)) || (excluding && contains(exclude, name))) {
            continue;
        }
        py::object value;
        if (is_datetime || is_date) {
            value = day_text(is_datetime ? "datetime" : "date", py::getattr(instance, name));
        } else if (exact_type(field, CharField) || exact_type(field, TextField)) {
            value = decoded_or_raw(py::getattr(instance, name));
        } else {
            value = field.attr("value_from_object")(instance);
        }
        py::object key = name;
        if (renaming && contains(replace.attr("keys")(), name)) {
            key = replace.attr("get")(name);
        }
        data[key] = value;
    }
    if (adding) {
        data.attr("update")(defaults);
    }
    return data;
}

// --- moments as the pages show them ------------------------------------------

// One way for every page to show a moment: its age in words ("3 分钟前"), the
// exact time, to the second and with the zone named, on hover, and the time
// with its UTC offset for programs (<time datetime>). The records hold naive
// local times of settings.TIME_ZONE (time-zone support is off); an aware
// time is shown in that zone too.

// An age in one unit: the unit's length in seconds and its words for a
// moment that many units ago and ahead (ngettext's msgids, the count named).
struct AgeUnit {
    long seconds;
    const char *ago;
    const char *ahead;
};

constexpr AgeUnit kAgeUnits[] = {
    {365L * 86400,
     djglue::tr_noop_plural("%(count)s 年前", "%(count)s 年前"),
     djglue::tr_noop_plural("%(count)s 年后", "%(count)s 年后")},
    {30L * 86400,
     djglue::tr_noop_plural("%(count)s 个月前", "%(count)s 个月前"),
     djglue::tr_noop_plural("%(count)s 个月后", "%(count)s 个月后")},
    {86400,
     djglue::tr_noop_plural("%(count)s 天前", "%(count)s 天前"),
     djglue::tr_noop_plural("%(count)s 天后", "%(count)s 天后")},
    {3600,
     djglue::tr_noop_plural("%(count)s 小时前", "%(count)s 小时前"),
     djglue::tr_noop_plural("%(count)s 小时后", "%(count)s 小时后")},
    {60,
     djglue::tr_noop_plural("%(count)s 分钟前", "%(count)s 分钟前"),
     djglue::tr_noop_plural("%(count)s 分钟后", "%(count)s 分钟后")},
};

// `text` in the request's language for `count` (its plural form where the
// language has several), with the count filled in.
py::object counted(const char *text, long count) {
    py::object translated = djglue::global("django.utils.translation", "ngettext")(text, text, count);
    return translated.attr("__mod__")(py::dict("count"_a = count));
}

// The age of a moment `seconds` ago (negative: ahead), in whole units of the
// largest unit it spans.
py::object age_in_words(double seconds) {
    bool ahead = seconds < 0;
    long span = static_cast<long>(ahead ? -seconds : seconds);
    for (const AgeUnit &unit : kAgeUnits) {
        if (span >= unit.seconds) {
            return counted(ahead ? unit.ahead : unit.ago, span / unit.seconds);
        }
    }
    return ahead ? djglue::tr("即将") : djglue::tr("刚刚");
}

// The zone's name at `moment` as its abbreviation (CST), or as UTC and the
// offset where the zone has no lettered abbreviation (the data names some
// zones "+04").
py::str zone_name(py::handle moment) {
    std::string name = py::str(moment.attr("strftime")("%Z"));
    if (!name.empty() && (name[0] == '+' || name[0] == '-')) {
        return py::str("UTC" + name);
    }
    return py::str(name);
}

py::object moment(py::object value) {
    if (value.is_none()) {
        return py::str("—");
    }
    py::object datetime = djglue::global("datetime", "datetime");
    if (!py::isinstance(value, datetime)) {
        return value;
    }
    py::object zone = djglue::global("zoneinfo", "ZoneInfo")(djglue::setting("TIME_ZONE"));
    py::object local = value.attr("tzinfo").is_none() ? value.attr("replace")("tzinfo"_a = zone)
                                                       : value.attr("astimezone")(zone);
    py::object now = core::clock::now().attr("replace")("tzinfo"_a = zone);
    double seconds = (now - local).attr("total_seconds")().cast<double>();
    py::str exact = py::str(local.attr("strftime")("%Y-%m-%d %H:%M:%S ")) + zone_name(local);
    return djglue::global("django.utils.html", "format_html")(
        "<time datetime=\"{}\" title=\"{}\">{}</time>", local.attr("isoformat")("timespec"_a = "seconds"),
        exact, age_in_words(seconds));
}

// --- sign-in and registration ------------------------------------------------

py::object index(py::object) { return bound("HttpResponseRedirect")(kLoginUrl); }

// An account name holds at most its column's width, and only text the
// database can store. Other names are answered before the database sees
// them, alike on every database.
size_t username_width() {
    return core::input::column_width(bound("UserProfile"), "username");
}

bool could_be_username(const py::str &username) {
    return py::len(username) <= username_width() && core::input::is_storable_text(username);
}

py::dict signed_in_reply(const char *url) { return py::dict("code"_a = 1, "url"_a = url); }

// Whether web registration is turned off (CORVEL_REGISTRATION=closed):
// accounts are then made by administrators only.
bool registration_closed() {
    py::object mode = djglue::setting("CORVEL_REGISTRATION");
    return py::str(mode).equal(py::str("closed"));
}

// The reply to a refused password: a pair that the lockout holds is told so,
// and when to try again; anything else reads as a wrong password. A name no
// account could have was never counted.
py::dict refused_sign_in(py::object request, const py::str &username) {
    py::object locked = could_be_username(username) ? accounts::lockout_refusal(request, username)
                                                    : py::object(py::none());
    if (locked.is_none()) {
        return reply(0, djglue::tr("帐号或密码错误！"));
    }
    return py::dict("code"_a = 0, "msg"_a = locked);
}

// The second step of a sign-in whose password was right: the six-digit code
// of the account's second factor, or one of its recovery codes.
py::object second_sign_in_step(py::object request, py::object code) {
    py::object user = accounts::pending_sign_in(request);
    if (user.is_none()) {
        return json_reply(reply(0, djglue::tr("验证已超时，请重新登录。")));
    }
    py::object device = accounts::verify_second_factor(request, user, code);
    if (device.is_none()) {
        return json_reply(reply(0, request.attr("second_factor_refusal")));
    }
    accounts::end_second_step(request);
    // auth.login keeps the device in the session: it is verified.
    user.attr("otp_device") = device;
    bound("auth").attr("login")(request, user);
    return json_reply(signed_in_reply("/api/work"));
}

py::object user_login(py::object request) {
    if (djglue::is_get(request)) {
        // With registration closed the page offers no link to it.
        return bound("render")(request, "login.html",
                               py::dict("registration_open"_a = !registration_closed()));
    }
    py::object post = request.attr("POST");
    py::str code = post.attr("get")("otp_token", "");
    if (py::len(code) > 0) {
        return second_sign_in_step(request, code);
    }
    py::str username = post.attr("get")("account", "");
    py::str password = post.attr("get")("password", "");
    if (py::len(username) == 0 || py::len(password) == 0) {
        return json_reply(reply(0, djglue::tr("出了点问题。")));
    }
    py::object auth = bound("auth");
    py::object user = py::none();
    if (could_be_username(username)) {
        user = auth.attr("authenticate")("request"_a = request, "username"_a = username,
                                         "password"_a = password);
    }
    if (user.is_none()) {
        return json_reply(refused_sign_in(request, username));
    }
    if (accounts::has_second_factor(user)) {
        accounts::begin_second_step(request, user);
        return json_reply(py::dict("code"_a = 2, "msg"_a = djglue::tr("请输入六位动态验证码。")));
    }
    auth.attr("login")(request, user);
    // An administrator who must turn on a second factor is led to do it.
    return json_reply(
        signed_in_reply(accounts::must_enrol(user) ? kAccountUrl : "/api/work"));
}

// Whether the account about to be saved is the first one, which administers
// the server. Registrations that find no account decide one after another:
// they take a lock for the rest of their transaction and count again (the
// database wrapper's hold_transaction_lock, which both of the project's
// wrappers, server.sqlite_backend and server.postgresql_backend, have).
bool is_first_account(py::handle accounts) {
    if (!py::int_(accounts.attr("count")()).equal(py::int_(0))) {
        return false;
    }
    djglue::global("django.db", "connection").attr("hold_transaction_lock")(kFirstAccountLock);
    return py::int_(accounts.attr("count")()).equal(py::int_(0));
}

py::object user_register(py::object request) {
    bool closed = registration_closed();
    if (djglue::is_get(request)) {
        // The page shows the reason in place of the form.
        py::object notice = closed ? py::object(djglue::tr(kRegistrationClosed)) : py::object(py::none());
        return bound("render")(request, "reg.html", py::dict("registration_closed"_a = notice));
    }
    if (closed) {
        return json_reply(reply(0, djglue::tr(kRegistrationClosed)));
    }
    py::dict result = reply(0, py::str(""));
    py::object post = request.attr("POST");
    py::str username = post.attr("get")("user", "");
    py::str password = post.attr("get")("pwd", "");
    if (py::len(username) < 3) {
        result["msg"] = djglue::tr("用户名不得小于3位");
        return json_reply(result);
    }
    if (py::len(password) < 8 || py::len(password) > 20) {
        result["msg"] = djglue::tr("密码长度不符合要求, 应在8~20位。");
        return json_reply(result);
    }
    if (py::len(username) > username_width()) {
        result["msg"] = djglue::tr("用户名不得超过%(width)s位").attr("__mod__")(py::dict("width"_a = username_width()));
        return json_reply(result);
    }
    if (!core::input::is_storable_text(username)) {
        result["msg"] = djglue::tr("用户名含有无效字符。");
        return json_reply(result);
    }
    py::object UserProfile = bound("UserProfile");
    // The name field's own validators (control characters), as the admin's
    // account forms run them.
    try {
        UserProfile.attr("_meta").attr("get_field")("username").attr("run_validators")(username);
    } catch (py::error_already_set &e) {
        if (!e.matches(djglue::global("django.core.exceptions", "ValidationError"))) {
            throw;
        }
        result["msg"] = e.value().attr("messages")[py::int_(0)];
        return json_reply(result);
    }
    py::object accounts = UserProfile.attr("objects");
    if (!accounts.attr("filter")(bound("Q")("username"_a = username)).attr("first")().is_none()) {
        result["msg"] = djglue::tr("用户名已存在。");
        return json_reply(result);
    }
    // The first account ever registered administers the server.
    bool first = is_first_account(accounts);
    py::object account = UserProfile("username"_a = username,
                                     "password"_a = bound("make_password")(password),
                                     "is_admin"_a = first, "is_superuser"_a = first,
                                     "is_active"_a = true);
    // Another registration of the same name can win between the check above
    // and this save; the unique column then refuses it, and the person gets
    // the same answer as for a name taken earlier.
    try {
        djglue::atomic([&] { return account.attr("save")(); });
    } catch (py::error_already_set &e) {
        if (!e.matches(djglue::global("django.db", "IntegrityError"))) {
            throw;
        }
        result["msg"] = djglue::tr("用户名已存在。");
        return json_reply(result);
    }
    if (first) {
        // Told on the sign-in page the registration leads to.
        djglue::global("django.contrib", "messages").attr("success")(
            request, djglue::tr("你是本服务器的第一个帐号，已成为管理员：登录后可进入管理后台。"));
    }
    result["code"] = 1;
    return json_reply(result);
}

py::object user_action(py::object request) {
    py::str action = request.attr("GET").attr("get")("action", "");
    if (action.equal(py::str("login"))) {
        return user_login(request);
    }
    if (action.equal(py::str("register"))) {
        return user_register(request);
    }
    djglue::raise(djglue::global("django.http", "Http404"), "未知的操作。");
}

// --- the work page's entries: peers and devices ------------------------------

// Marks entries with their device's state: `online` (the last heartbeat is
// recent, settings.CORVEL_ONLINE_SECONDS) and `last_seen` (its date and time
// as text). For a page, `moments` (a dictionary, or None) gets the device's
// first report and last heartbeat as times, {"registered", "last_seen"},
// under the entry's id: the page shows them as it shows every moment, and
// the entries stay as get_single_info and get_all_info give them.
class LastSeen {
  public:
    explicit LastSeen(py::object moments = py::none())
        : since_(core::clock::online_since()), moments_(std::move(moments)) {}

    void mark(py::handle entry, py::handle device) const {
        py::object update_time = device.attr("update_time");
        mark_online(entry, update_time);
        bool known = !update_time.is_none();
        entry[last_seen_] = known ? update_time.attr("strftime")(kMomentFormat) : py::none();
        if (!moments_.is_none()) {
            moments_[entry["id"]] =
                py::dict("registered"_a = device.attr("create_time"), "last_seen"_a = update_time);
        }
    }

    // The online state alone, without the moment of the last heartbeat.
    void mark_online(py::handle entry, py::handle update_time) const {
        entry[online_] = py::bool_(core::clock::is_online(update_time, since_));
    }

  private:
    py::object since_;
    py::object moments_;
    py::str online_{"online"}, last_seen_{"last_seen"};
};

py::object account_peers(py::handle uid) {
    return bound("CorvelPeer").attr("objects").attr("filter")(bound("Q")("uid"_a = uid));
}

// The entries of the peers selected by `peers`, by rid: one per rid, at the
// first peer's position with the last peer's values, each the framework's
// model_to_dict of the peer.
py::dict peer_entries(py::handle peers) {
    py::dict entries;
    py::object model_to_dict = bound("model_to_dict");
    for (py::handle peer : peers) {
        entries[peer.attr("rid")] = model_to_dict(peer);
    }
    return entries;
}

// Completes the entries with what their devices reported; the last of
// several `devices` with one rid wins. With `own_devices` (a set of (rid,
// uuid)), a device outside it adds its online state only: what a device
// reports is shown to the account it is signed in to, and an address book
// can name any device.
py::list completed_peer_entries(const py::dict &entries, py::handle devices,
                                py::object own_devices = py::none(), py::object moments = py::none()) {
    py::dict device_of;
    for (py::handle device : devices) {
        device_of[device.attr("rid")] = device;
    }
    LastSeen seen(moments);
    for (auto item : device_of) {
        py::object entry = entries[item.first];
        py::handle device = item.second;
        if (!own_devices.is_none() &&
            !own_devices.contains(py::make_tuple(device.attr("rid"), device.attr("uuid")))) {
            seen.mark_online(entry, device.attr("update_time"));
            continue;
        }
        entry["create_time"] = day_text("datetime", device.attr("create_time"));
        entry["update_time"] = day_text("datetime", device.attr("update_time"));
        for (const char *field : {"version", "memory", "cpu", "os"}) {
            entry[field] = device.attr(field);
        }
        seen.mark(entry, device);
    }
    for (auto item : entries) {
        py::object entry = py::reinterpret_borrow<py::object>(item.second);
        entry["has_rhash"] = py::len(entry["rhash"]) > 1 ? djglue::tr("是") : djglue::tr("否");
    }
    return py::list(entries.attr("values")());
}

// The peers of account `uid`, each completed with what the device of the same
// remote-desktop ID last reported.
py::list get_single_info(py::object uid) {
    py::object peers = account_peers(uid);
    py::dict entries = peer_entries(peers);
    // The devices of the peers' rids: the peers' own query as a subquery.
    py::object devices = bound("CorveDevice").attr("objects")
                             .attr("filter")("rid__in"_a = peers.attr("values")("rid"));
    return completed_peer_entries(entries, devices);
}

// Every device of `devices`, each as model_to_dict2 gives it, marked with its
// online state and last heartbeat, its owners (the accounts signed in on it,
// core::devices::owners_of) and with the user name of an account whose
// address book lists it (the last such peer decides). `peers_of_devices`
// selects the peers that may name the devices.
py::list device_entries(py::handle devices, py::object peers_of_devices, const py::dict &owners,
                        py::object moments = py::none()) {
    py::dict entries;
    LastSeen seen(moments);
    for (py::handle device : devices) {
        py::dict entry = model_to_dict2(py::reinterpret_borrow<py::object>(device), py::none(),
                                        py::none(), py::none(), py::none());
        seen.mark(entry, device);
        py::tuple pair = py::make_tuple(device.attr("rid"), device.attr("uuid"));
        entry["owners"] = owners.contains(pair) ? py::object(owners[pair]) : py::object(py::list());
        entries[device.attr("rid")] = entry;
    }
    py::list peers(peers_of_devices.attr("values_list")("uid", "rid"));

    // The accounts are read in one query, whatever the number of peers. A
    // peer's uid is converted to an account id as the id field converts it;
    // a uid that is no id names no account.
    py::object UserProfile = bound("UserProfile");
    py::object to_id = UserProfile.attr("_meta").attr("pk").attr("get_prep_value");
    py::dict account_id_of;
    py::list wanted;
    for (py::handle peer : peers) {
        py::object uid = peer[py::int_(0)];
        if (account_id_of.contains(uid)) {
            continue;
        }
        py::object id = py::none();
        try {
            id = to_id(uid);
            wanted.append(id);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_ValueError)) {
                throw;
            }
        }
        account_id_of[uid] = id;
    }
    py::dict username_of(UserProfile.attr("objects")
                             .attr("filter")(bound("Q")("id__in"_a = wanted))
                             .attr("values_list")("id", "username"));

    // A peer whose uid names no account, or whose rid no device has, marks
    // nothing.
    for (py::handle peer : peers) {
        py::object username = username_of.attr("get")(account_id_of[peer[py::int_(0)]]);
        py::object entry = entries.attr("get")(peer[py::int_(1)]);
        if (username.is_none() || entry.is_none()) {
            continue;
        }
        // The key show_work.html and the callers of get_all_info read; its
        // spelling is theirs (test_work_page.py::test_all_info_marks_devices_with_accounts).
        entry["corv_user"] = username;
    }
    return py::list(entries.attr("values")());
}

// Every device, each marked with its owners and the user name of an account
// whose address book lists it (the last such peer decides).
py::list get_all_info() {
    py::object devices = djglue::model("CorveDevice").attr("objects").attr("all")();
    return device_entries(devices, djglue::model("CorvelPeer").attr("objects").attr("all")(),
                          core::devices::owners_of(devices));
}

// --- the work page's tables: search and pages --------------------------------

// The `size` parameter: rows per page, the default when absent or not a
// whole number, at most kMaxPageSize.
long page_size(py::handle query) {
    std::string text = py::str(query.attr("get")("size", ""));
    char *end = nullptr;
    long size = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || size < 1) {
        return kDefaultPageSize;
    }
    return std::min(size, kMaxPageSize);
}

// One page of `items` (a query set or a list), as the `page` query parameter
// names it; a page number past the end gives the last page.
py::object page_of(py::handle query, const char *page_parameter, py::object items, long size) {
    py::object paginator = djglue::global("django.core.paginator", "Paginator")(items, size);
    return paginator.attr("get_page")(query.attr("get")(page_parameter));
}

// The parameters of one table on the work page: its search, its page, the
// filters its search form sets beside the search (cleared with it), and the
// id of its section, which every link and form of the table leads back to.
struct Table {
    const char *search;
    const char *page;
    std::initializer_list<const char *> filters;
    const char *anchor;

    bool owns(const py::str &name) const {
        if (name.equal(py::str(search)) || name.equal(py::str(page))) {
            return true;
        }
        return std::any_of(filters.begin(), filters.end(),
                           [&](const char *filter) { return name.equal(py::str(filter)); });
    }
};

// The address of the work page with `query`, at the table's section.
py::str table_link(const Table &table, py::handle query) {
    return py::str("?") + py::str(query.attr("urlencode")()) + py::str("#") + py::str(table.anchor);
}

// What the template shows around one table: the search text, the page, the
// query strings of the neighbouring pages, the other parameters of the page
// (kept by the table's search form), and while a search or filter is on,
// the link that clears them.
py::dict table_state(py::handle query, const Table &table, py::object page, py::object refusal) {
    auto link = [&](const char *has, const char *number) -> py::object {
        if (!py::bool_(page.attr(has)())) {
            return py::none();
        }
        py::object changed = query.attr("copy")();
        changed[table.page] = page.attr(number)();
        return table_link(table, changed);
    };
    py::list kept;
    py::object cleared = query.attr("copy")();
    bool searching = false;
    for (py::handle item : query.attr("items")()) {
        py::str name = py::reinterpret_borrow<py::tuple>(item)[0];
        if (!table.owns(name)) {
            kept.append(item);
        } else if (!name.equal(py::str(table.page))) {
            searching = searching || py::len(py::reinterpret_borrow<py::tuple>(item)[1]) > 0;
        }
        if (table.owns(name)) {
            cleared.attr("pop")(name);
        }
    }
    py::dict state;
    state["search_parameter"] = table.search;
    state["search"] = query.attr("get")(table.search, "");
    state["anchor"] = table.anchor;
    state["number"] = page.attr("number");
    state["num_pages"] = page.attr("paginator").attr("num_pages");
    state["count"] = page.attr("paginator").attr("count");
    state["previous"] = link("has_previous", "previous_page_number");
    state["next"] = link("has_next", "next_page_number");
    state["kept"] = kept;
    state["clear"] = searching ? py::object(table_link(table, cleared)) : py::object(py::none());
    // The message that answers a search beyond the limits (None within them).
    state["refused"] = refusal;
    return state;
}

// --- the device table's filter and order -------------------------------------

constexpr Table kPeerTable{"q", "page", {}, "my-peers"};
// The account page's signed-in clients.
constexpr Table kClientTable{"q", "page", {}, "devices"};
constexpr const char *kStateParameter = "dstate";
constexpr const char *kSortParameter = "dsort";
constexpr Table kDeviceTable{"dq", "dpage", {kStateParameter}, "all-devices"};

// The columns the device table may be ordered by (the `dsort` parameter: a
// name, or a name after "-" for descending order), each an indexed field of
// the device: only these names reach order_by. The state sorts by the last
// heartbeat.
constexpr const char *kSortableDeviceFields[] = {"rid", "hostname", "username", "os", "version",
                                                 "create_time", "update_time"};

// The devices in the state that `dstate` asks for (online, offline: as the
// admin's filter of the state selects them, through the index of the last
// heartbeat); any other value, or none, keeps them all.
py::object in_state(py::object devices, py::handle query) {
    py::str state = query.attr("get")(kStateParameter, "");
    if (state.equal(py::str("online"))) {
        return devices.attr("online")();
    }
    if (state.equal(py::str("offline"))) {
        return devices.attr("offline")();
    }
    return devices;
}

// The sortable field that `dsort` names and whether it asks for descending
// order; no field (nullptr) when it names none.
std::pair<const char *, bool> device_sort(py::handle query) {
    std::string asked = py::str(query.attr("get")(kSortParameter, ""));
    bool descending = !asked.empty() && asked.front() == '-';
    std::string name = descending ? asked.substr(1) : asked;
    for (const char *field : kSortableDeviceFields) {
        if (name == field) {
            return {field, descending};
        }
    }
    return {nullptr, false};
}

// The order of the device table: the asked column, ties broken by the record
// id in the same direction (so that one index serves both); by default the
// record's own order, ties broken as the admin's lists do.
py::tuple device_order(py::handle query) {
    auto [field, descending] = device_sort(query);
    if (field == nullptr) {
        return py::tuple(bound("CorveDevice").attr("_meta").attr("ordering")) + py::make_tuple("-pk");
    }
    std::string sign = descending ? "-" : "";
    return py::make_tuple(sign + field, sign + "pk");
}

// The links of the device table's column headings, by field: `url` orders
// by the column (the other way round when it is the order already; back to
// the first page), `order` is "ascending" or "descending" for the column the
// table is ordered by and None for the others.
py::dict sort_links(py::handle query) {
    auto [current, descending] = device_sort(query);
    py::dict links;
    for (const char *field : kSortableDeviceFields) {
        bool is_current = current != nullptr && std::string_view(current) == field;
        py::object changed = query.attr("copy")();
        changed.attr("pop")(kDeviceTable.page, py::none());
        changed[kSortParameter] = (is_current && !descending ? "-" : "") + std::string(field);
        py::object order = py::none();
        if (is_current) {
            order = py::str(descending ? "descending" : "ascending");
        }
        links[field] = py::dict("url"_a = table_link(kDeviceTable, changed), "order"_a = order);
    }
    return links;
}

// --- the administrators' overview --------------------------------------------

// The admin's sign-in log filtered to today's failures, the list behind the
// overview's figure: every result of the log but those of kNotSignInFailures.
py::str sign_in_failures_link() {
    py::list failures;
    for (py::handle choice : djglue::model("SignInEvent").attr("_meta").attr("get_field")("result").attr("choices")) {
        py::str value = choice[py::int_(0)];
        if (std::none_of(std::begin(core::devices::kNotSignInFailures), std::end(core::devices::kNotSignInFailures),
                         [&](const char *kept) { return value.equal(py::str(kept)); })) {
            failures.append(value);
        }
    }
    py::dict filters("result__in"_a = py::str(",").attr("join")(failures),
                     "time__gte"_a = core::clock::today_midnight().attr("strftime")(kMomentFormat));
    return py::str(djglue::global("django.urls", "reverse")("admin:api_signinevent_changelist")) +
           py::str("?") + py::str(djglue::global("urllib.parse", "urlencode")(filters));
}

// Bars of one spread: the largest values, then the rest together; each with
// its share of all devices in whole percent (the bar's width).
py::list overview_bars(const py::list &spread, long devices) {
    py::list bars;
    long rest = 0;
    size_t at = 0;
    auto bar = [&](py::object label, long count) {
        long percent = devices > 0 ? (count * 100 + devices / 2) / devices : 0;
        bars.append(py::dict("label"_a = label, "count"_a = count, "percent"_a = percent));
    };
    for (py::handle item : spread) {
        long count = item[py::int_(1)].cast<long>();
        if (at++ < kOverviewBars) {
            py::object value = item[py::int_(0)];
            bar(py::len(value) > 0 ? value : py::object(djglue::tr("（未上报）")), count);
        } else {
            rest += count;
        }
    }
    if (rest > 0) {
        bar(djglue::tr("其他"), rest);
    }
    return bars;
}

py::dict overview() {
    py::dict figures = core::devices::fleet_figures();
    long devices = figures["devices"].cast<long>();
    figures["version_bars"] = overview_bars(figures["versions"], devices);
    figures["system_bars"] = overview_bars(figures["systems"], devices);
    figures["sign_in_failures_link"] = sign_in_failures_link();
    return figures;
}

// --- the work page -----------------------------------------------------------

// The (rid, uuid) of the devices among `rids` that are signed in to
// account `u`: those of its client tokens.
py::set own_devices(py::handle u, const py::list &rids) {
    py::object tokens = bound("CorvelToken").attr("objects")
                            .attr("filter")(bound("Q")("uid"_a = py::str(u.attr("pk"))),
                                            "rid__in"_a = rids);
    py::set pairs;
    for (py::handle pair : tokens.attr("values_list")("rid", "uuid")) {
        pairs.add(pair);
    }
    return pairs;
}

py::object work(py::object request) {
    py::object u = bound("UserProfile").attr("objects").attr("get")("username"_a = request.attr("user"));
    if (accounts::must_enrol(u)) {
        return bound("HttpResponseRedirect")(kAccountUrl);
    }
    py::object query = request.attr("GET");
    long size = page_size(query);
    bool is_admin = py::bool_(u.attr("is_admin"));

    // The account's peers, one entry per rid, searched, then one page of
    // them completed with their devices' reports.
    py::object peers = account_peers(u.attr("id"));
    py::object peer_refusal = core::input::search_refusal(query.attr("get")("q", ""));
    peers = peer_refusal.is_none()
                ? core::devices::searched(peers, query.attr("get")("q", ""),
                           {"rid", "alias", "hostname", "username", "platform", "tags"})
                : peers.attr("none")();
    py::dict entries = peer_entries(peers);
    py::object peer_page = page_of(query, "page", py::list(entries.attr("items")()), size);
    py::dict shown;
    for (py::handle item : peer_page.attr("object_list")) {
        shown[item[py::int_(0)]] = item[py::int_(1)];
    }
    py::list shown_rids(shown.attr("keys")());
    py::object reports = bound("CorveDevice").attr("objects")
                             .attr("filter")("rid__in"_a = shown_rids);
    py::dict peer_moments;
    py::list single_info = completed_peer_entries(
        shown, reports, is_admin ? py::object(py::none()) : own_devices(u, shown_rids), peer_moments);

    py::dict context;
    context["single_info"] = single_info;
    // The table of all devices is an administrator's: it is neither read nor
    // printed for anyone else.
    py::list all_info;
    py::dict device_moments;
    py::object device_table = py::none();
    if (is_admin) {
        // One page of all devices, searched; the peers read are those naming
        // them.
        py::object all = in_state(bound("CorveDevice").attr("objects").attr("all")(), query);
        py::object device_refusal = core::input::search_refusal(query.attr("get")("dq", ""));
        all = device_refusal.is_none() ? all.attr("searched")(query.attr("get")("dq", "")) : all.attr("none")();
        py::object device_page = page_of(query, "dpage", all.attr("order_by")(*device_order(query)), size);
        py::list devices(device_page.attr("object_list"));
        py::list rids, pks;
        for (py::handle device : devices) {
            rids.append(device.attr("rid"));
            pks.append(device.attr("pk"));
        }
        py::object shown_devices = djglue::model("CorveDevice").attr("objects").attr("filter")("pk__in"_a = pks);
        all_info = device_entries(devices, bound("CorvelPeer").attr("objects").attr("filter")("rid__in"_a = rids),
                                  core::devices::owners_of(shown_devices), device_moments);
        device_table = table_state(query, kDeviceTable, device_page, device_refusal);
        device_table["sort"] = sort_links(query);
        device_table["state"] = query.attr("get")(kStateParameter, "");
    }
    // Not debris: the work view has always printed the device table it shows
    // to standard output, and operators read it in the server's log
    // (test_fleet_console.py::test_stdout_gets_the_devices_shown).
    djglue::builtin("print")(all_info);

    context["all_info"] = all_info;
    context["u"] = u;
    // The times of each entry's device, by the entry's id (LastSeen).
    context["peer_moments"] = peer_moments;
    context["device_moments"] = device_moments;
    context["peer_table"] = table_state(query, kPeerTable, peer_page, peer_refusal);
    context["device_table"] = device_table;
    context["page_size"] = size;
    // The address a client enters to reach this server: the one this page
    // was asked for.
    context["server_address"] = py::str(request.attr("build_absolute_uri")("/")).attr("rstrip")("/");
    if (is_admin) {
        context["overview"] = overview();
    }
    return bound("render")(request, "show_work.html", context);
}

// --- the account page --------------------------------------------------------

// Rows per page of the account page's list of signed-in clients.
constexpr long kClientsPerPage = 20;

// The first row of `rows` (values of one field), as a subquery of another
// query's row.
py::object first_as_subquery(py::object rows) {
    return djglue::global("django.db.models", "Subquery")(rows[djglue::builtin("slice")(0, 1)]);
}

// The latest `field` of the device that a token's (rid, uuid) names, as a
// subquery of the token's row (no column is unique: the device seen last).
py::object of_token_device(const char *field) {
    py::object OuterRef = djglue::global("django.db.models", "OuterRef");
    py::object device = bound("CorveDevice").attr("objects")
                            .attr("filter")("rid"_a = OuterRef("rid"), "uuid"_a = OuterRef("uuid"))
                            .attr("order_by")("-update_time", "-id")
                            .attr("values")(field);
    return first_as_subquery(device);
}

// The address of the account's latest client sign-in from a token's device,
// as the sign-in log holds it, as a subquery of the token's row.
py::object last_sign_in_address(py::handle user) {
    py::object OuterRef = djglue::global("django.db.models", "OuterRef");
    py::object events = djglue::model("SignInEvent")
                            .attr("objects")
                            .attr("filter")("account"_a = user, "kind"_a = "client", "result"_a = "success",
                                            "device_id"_a = OuterRef("rid"), "device_uuid"_a = OuterRef("uuid"))
                            .attr("order_by")("-time", "-id")
                            .attr("values")("address");
    return first_as_subquery(events);
}

// The person's signed-in clients, one per token of the account, searched by
// device ID and host name (`q`), one page of them (`page`) newest first:
// (the page's rows, the list's table state). Each row holds the token's id,
// rid, uuid, issue_time and create_time, the name of the app password it was
// issued with (None: the password), `valid_until` (a sign-in reuses the token
// until then), and what its device last reported (hostname, os, last_seen:
// its last heartbeat) and where it last signed in from (address); None where
// the device never reported or the log has no sign-in. The same queries
// however many clients the account has.
std::pair<py::list, py::dict> signed_in_clients(py::handle query, py::object user) {
    py::object tokens = bound("CorvelToken").attr("objects")
                            .attr("filter")(bound("Q")("uid"_a = py::str(user.attr("pk"))))
                            .attr("annotate")("hostname"_a = of_token_device("hostname"),
                                              "os"_a = of_token_device("os"),
                                              "last_seen"_a = of_token_device("update_time"),
                                              "address"_a = last_sign_in_address(user));
    py::object refusal = core::input::search_refusal(query.attr("get")("q", ""));
    tokens = refusal.is_none() ? core::devices::searched(tokens, query.attr("get")("q", ""), {"rid", "hostname"})
                               : tokens.attr("none")();
    py::object rows = tokens.attr("order_by")("-create_time", "-id")
                          .attr("values")("id", "rid", "uuid", "issue_time", "create_time",
                                          "app_password__name", "hostname", "os", "last_seen", "address");
    py::object page = page_of(query, "page", rows, kClientsPerPage);
    py::list clients(page.attr("object_list"));
    for (py::handle client : clients) {
        client["valid_until"] = core::tokens::valid_until(client["create_time"]);
    }
    return {clients, table_state(query, kClientTable, page, refusal)};
}

// The secret of a second factor being set up, as the authenticator apps take
// it: as text (base32) and as a QR code of its otpauth:// address (inline SVG);
// `id` names it in the session that was offered it.
py::dict enrolment(py::object id, py::object device) {
    py::object secret = djglue::global("base64", "b32encode")(device.attr("bin_key"))
                            .attr("decode")("ascii");
    py::object code = djglue::global("segno", "make")(device.attr("config_url"), "error"_a = "m");
    py::object svg = code.attr("svg_inline")("scale"_a = 4, "title"_a = djglue::tr("两步验证二维码"));
    return py::dict("id"_a = id, "secret"_a = secret,
                    "qr_svg"_a = djglue::global("django.utils.safestring", "mark_safe")(svg));
}

// The recovery codes' part of the account page: how many are left, and the
// new ones when they were just made (shown in that reply only).
void add_recovery_codes(py::dict &context, py::object user, py::object new_codes) {
    context["recovery_codes_left"] = accounts::recovery_codes_left(user);
    context["new_recovery_codes"] = new_codes;
}

// The account page as `user` sees it; `new_app_password` is the one just
// made, with its secret, or None; `new_recovery_codes` the recovery codes
// just made, or None.
py::object account_page(py::object request, py::object user, py::object new_app_password,
                        py::object new_recovery_codes = py::none()) {
    py::dict context;
    context["u"] = user;
    auto [clients, client_table] = signed_in_clients(request.attr("GET"), user);
    context["devices"] = clients;
    context["device_table"] = client_table;
    context["app_passwords"] = djglue::model("AppPassword").attr("objects").attr("of_account")(user);
    context["new_app_password"] = new_app_password;
    py::object second_factor = accounts::second_factor_of(user);
    context["second_factor"] = second_factor;
    context["must_enrol"] = accounts::must_enrol(user);
    add_recovery_codes(context, user, new_recovery_codes);
    if (second_factor.is_none()) {
        // A fresh secret each time the page offers one.
        py::tuple offer = accounts::offer_enrolment(request, user);
        context["enrolment"] = enrolment(offer[0], offer[1]);
    }
    return bound("render")(request, "account.html", context);
}

// The account page's actions on the second factor: turning it on, which makes
// the first recovery codes, and new recovery codes in place of the old. Both
// answer with the page itself, which shows the codes once. None for another
// action.
py::object second_factor_action(py::object request, py::object user, const py::str &action) {
    py::object messages = djglue::global("django.contrib", "messages");
    py::object post = request.attr("POST");
    if (action.equal(py::str("enrol"))) {
        if (!accounts::confirm_factor(
                request, user, post.attr("get")("enrolment", ""), post.attr("get")("otp_token", ""))) {
            messages.attr("error")(request, djglue::tr("动态验证码错误，请重试。"));
            return bound("HttpResponseRedirect")(kAccountUrl);
        }
        messages.attr("success")(request, djglue::tr("两步验证已开启。"));
    } else if (action.equal(py::str("new_recovery_codes"))) {
        if (!accounts::has_second_factor(user)) {
            djglue::raise(djglue::global("django.core.exceptions", "BadRequest"), "未开启两步验证。");
        }
        messages.attr("success")(request, djglue::tr("已生成新的恢复码，原有的恢复码已失效。"));
    } else {
        return py::none();
    }
    return account_page(request, user, py::none(), accounts::make_recovery_codes(user));
}

// The person's own page: their second factor, their signed-in client devices
// and their app passwords. Changes are posted (with the CSRF token) and
// answered with a redirect back to the page; a new app password's secret and
// new recovery codes are shown once, in the reply to the post that made them
// (the secret is kept nowhere else).
py::object account(py::object request) {
    py::object user = request.attr("user");
    py::object messages = djglue::global("django.contrib", "messages");
    if (!djglue::is_get(request)) {
        py::object post = request.attr("POST");
        py::str action = post.attr("get")("action", "");
        if (action.equal(py::str("make_app_password"))) {
            py::object name = post.attr("get")("name", "");
            py::object secret;
            try {
                secret = djglue::model("AppPassword").attr("objects").attr("make_for")(user, name);
            } catch (py::error_already_set &e) {
                if (!e.matches(djglue::global("django.core.exceptions", "ValidationError"))) {
                    throw;
                }
                messages.attr("error")(request, djglue::tr("；").attr("join")(e.value().attr("messages")));
                return bound("HttpResponseRedirect")(kAccountUrl);
            }
            messages.attr("success")(request, djglue::tr("应用密码已生成。它只显示这一次，请现在复制到客户端。"));
            return account_page(request, user,
                                py::dict("name"_a = py::str(name).attr("strip")(), "secret"_a = secret));
        }
        py::object tokens = bound("CorvelToken").attr("objects")
                                .attr("filter")(bound("Q")("uid"_a = py::str(user.attr("pk"))));
        if (action.equal(py::str("sign_out_device"))) {
            py::str token = post.attr("get")("token", "");
            py::object token_id = bound("CorvelToken").attr("_meta").attr("pk");
            if (core::input::beyond_integer_column(token_id, token)) {
                djglue::raise(djglue::global("django.core.exceptions", "BadRequest"), "未知的设备。");
            }
            if (py::bool_(token.attr("isdigit")()) && py::bool_(token.attr("isascii")())) {
                tokens.attr("filter")("pk"_a = py::int_(token)).attr("delete")();
            }
            messages.attr("success")(request, djglue::tr("该设备已退出登录，需在客户端重新登录。"));
        } else if (action.equal(py::str("revoke_app_password"))) {
            // Only the person's own: another account's id is not found.
            if (!py::bool_(djglue::model("AppPassword").attr("objects").attr("revoke")(user, post.attr("get")("app_password", "")))) {
                djglue::raise(djglue::global("django.http", "Http404"), "未知的应用密码。");
            }
            messages.attr("success")(request, djglue::tr("应用密码已撤销，用它登录的客户端已退出登录。"));
        } else if (action.equal(py::str("sign_out_all"))) {
            tokens.attr("delete")();
            messages.attr("success")(request, djglue::tr("全部设备已退出登录，需在客户端重新登录。"));
        } else if (py::object page = second_factor_action(request, user, action); !page.is_none()) {
            return page;
        } else {
            djglue::raise(djglue::global("django.core.exceptions", "BadRequest"), "未知的操作。");
        }
        // Back to the page of the list that the form was on (its search
        // and page number are the query of the address posted to).
        return bound("HttpResponseRedirect")(request.attr("get_full_path")());
    }
    return account_page(request, user, py::none());
}

// --- the password change -----------------------------------------------------

// The password change: Django's form and view, with the old password checked
// as a sign-in is (api.accounts.check_old_password: counted in the lockout and
// the sign-in log, refused unchecked while the pair is locked). The view hands
// the form its request.
py::object super_of(const char *cls, py::handle self) {
    return djglue::builtin("super")(bound(cls), self);
}

py::object clean_old_password(py::object self) {
    py::object password = self.attr("cleaned_data").attr("get")("old_password");
    if (!accounts::check_old_password(self.attr("request"), self.attr("user"),
                                                                        password)) {
        djglue::raise(djglue::global("django.forms", "ValidationError"),
                      self.attr("error_messages")["password_incorrect"], "code"_a = "password_incorrect");
    }
    return password;
}

py::object password_change_form(py::object self, py::object form_class) {
    py::object form = super_of("PasswordChangeView", self).attr("get_form")(form_class);
    form.attr("request") = self.attr("request");
    return form;
}

// A directory account has no local password to change (the directory signs
// it in): the page says so instead of offering the form, and a posted form
// is refused.
bool password_kept_by_directory(py::handle view) {
    return py::bool_(py::getattr(view.attr("request").attr("user"), "from_directory", py::bool_(false)));
}

py::object kept_by_directory_page(py::handle view, int status) {
    return bound("render")(view.attr("request"), "password_change_form.html",
                           py::dict("kept_by_directory"_a = true), "status"_a = status);
}

py::object password_change_get(py::object self, py::args args, py::kwargs kwargs) {
    if (password_kept_by_directory(self)) {
        return kept_by_directory_page(self, 200);
    }
    return super_of("PasswordChangeView", self).attr("get")(*args, **kwargs);
}

py::object password_change_post(py::object self, py::args args, py::kwargs kwargs) {
    if (password_kept_by_directory(self)) {
        return kept_by_directory_page(self, 403);
    }
    return super_of("PasswordChangeView", self).attr("post")(*args, **kwargs);
}

// The admin's password change, in the admin's pages, with this module's
// form and view (`view_class`): the old password is checked as a sign-in
// (the lockout and the sign-in log count a wrong one).
py::object admin_password_change(py::handle view_class, py::object request, py::object extra_context) {
    py::object site = djglue::global("django.contrib.admin", "site");
    py::dict context(site.attr("each_context")(request));
    if (!extra_context.is_none()) {
        context.attr("update")(extra_context);
    }
    request.attr("current_app") = site.attr("name");
    py::object view = view_class.attr("as_view")(
        "template_name"_a = "registration/password_change_form.html", "extra_context"_a = context,
        "success_url"_a = djglue::global("django.urls", "reverse")("admin:password_change_done",
                                                                   "current_app"_a = site.attr("name")));
    return view(request);
}

}  // namespace

PYBIND11_MODULE(webpages, m) {
    // Every name bound here is a published attribute of the module: the views
    // below read them at call time (bound), api.clientgate takes them all
    // (import_star), and a test may replace one. CorveDevice is the stored
    // device model's own name, not a misspelling of the Corvel* ones.
    djglue::bind_from(m, "django.shortcuts", "render");
    djglue::bind_from(m, "django.http", "HttpResponseRedirect");
    djglue::bind_from(m, "django.contrib.auth.hashers", "make_password");
    djglue::bind_from(m, "django.http", "JsonResponse");
    djglue::bind_from(m, "django.db.models", "Q");
    djglue::bind_from(m, "django.contrib.auth.decorators", "user_passes_test");
    djglue::bind_from(m, "django.contrib", "auth");
    djglue::bind_from(m, "api.models", "CorvelPeer");
    djglue::bind_from(m, "api.models", "CorveDevice");
    djglue::bind_from(m, "api.models", "CorvelToken");
    djglue::bind_from(m, "api.models", "UserProfile");
    djglue::bind_from(m, "django.forms.models", "model_to_dict");
    djglue::bind_from(m, "itertools", "chain");
    djglue::bind_from(m, "django.db.models.fields", "DateTimeField");
    djglue::bind_from(m, "django.db.models.fields", "DateField");
    djglue::bind_from(m, "django.db.models.fields", "CharField");
    djglue::bind_from(m, "django.db.models.fields", "TextField");
    djglue::bind_module(m, "datetime", "datetime");
    djglue::bind_from(m, "django.db.models", "Model");
    djglue::bind_module(m, "json", "json");

    {
        // The documentation text is the whole of `__doc__`.
        py::options options;
        options.disable_function_signatures();
        m.def("model_to_dict2", &model_to_dict2, kModelToDictDoc, py::arg("instance"),
              py::arg("fields") = py::none(), py::arg("exclude") = py::none(),
              py::arg("replace") = py::none(), py::arg("default") = py::none());
    }
    // The cast picks this module's view: `index` also names the C library's
    // index(3).
    djglue::def_view(m, "index", static_cast<py::object (*)(py::object)>(&index));
    // The one way the pages show a moment (the template filter `moment`).
    m.def("moment", &moment, py::arg("value"));
    djglue::def_view(m, "user_action", &user_action);
    djglue::def_view(m, "user_login", &user_login);
    djglue::def_view(m, "user_register", &user_register);
    m.def("get_single_info", &get_single_info, py::arg("uid"));
    m.def("get_all_info", &get_all_info);
    m.def("fleet_figures", &core::devices::fleet_figures);
    // Signed in, and verified by the second factor when the account has one.
    py::object signed_in = m.attr("user_passes_test")(
        py::cpp_function(&accounts::is_verified_session), "login_url"_a = kLoginUrl);
    m.attr("signed_in_page") = signed_in;

    py::object PasswordChangeForm = djglue::define_class(
        m, "PasswordChangeForm", py::make_tuple(djglue::global("django.contrib.auth.forms", "PasswordChangeForm")),
        py::dict());
    djglue::def_method(PasswordChangeForm, "clean_old_password", &clean_old_password);
    m.attr("PasswordChangeForm") = PasswordChangeForm;
    py::object PasswordChangeView = djglue::define_class(
        m, "PasswordChangeView", py::make_tuple(djglue::global("django.contrib.auth.views", "PasswordChangeView")),
        py::dict("form_class"_a = PasswordChangeForm, "template_name"_a = "password_change_form.html"));
    djglue::def_method(PasswordChangeView, "get_form", &password_change_form,
                       py::arg("form_class") = py::none());
    djglue::def_method(PasswordChangeView, "get", &password_change_get);
    djglue::def_method(PasswordChangeView, "post", &password_change_post);
    m.attr("PasswordChangeView") = PasswordChangeView;
    // Called by api.admin with the other modules' registrations: the admin
    // site's own password change is this module's view in the admin's pages.
    m.def("register_admin", [m, PasswordChangeView]() {
        djglue::global("django.contrib.admin", "site").attr("password_change") = py::cpp_function(
            [PasswordChangeView](py::object request, py::object extra_context) {
                return admin_password_change(PasswordChangeView, std::move(request), std::move(extra_context));
            },
            py::name("password_change"), py::scope(m), py::arg("request"), py::arg("extra_context") = py::none());
    });
    // The signed-in pages replace the plain views of their name.
    m.attr("work") = signed_in(djglue::def_view(m, "work", &work));
    m.attr("account") = signed_in(djglue::def_view(m, "account", &account));
}
