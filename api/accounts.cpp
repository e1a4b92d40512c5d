// api.accounts: the account record UserProfile (the project's user model) and
// its manager; the sign-in log and the receivers that fill it; a person's
// second factor (a TOTP device). Importing it also defines every work record
// of api.fleet.
#include "djglue.hpp"
#include "core/input.hpp"
#include "core/clock.hpp"
#include "core/events.hpp"
#include "core/tokens.hpp"
#include "core/text.hpp"

#include <algorithm>
#include <cstddef>
#include <string>
#include <tuple>
#include <utility>

namespace {

constexpr const char *kModule = "api.accounts";

// --- what this module reads from outside ------------------------------------

// This module's own records (UserProfile, SignInEvent, and CorvelToken as
// re-exported from api.fleet), read through the module at call time as
// Python code reads a global.
py::object record(const char *name) { return djglue::global(kModule, name); }

// The second-factor devices of django-otp's TOTP plugin.
py::object otp_totp(const char *name) {
    return djglue::global("django_otp.plugins.otp_totp.models", name);
}

// --- glue this module alone needs -------------------------------------------

// A read-only property `name` on `cls`.
template <typename F>
void def_property(py::object cls, const char *name, F &&fget) {
    py::cpp_function getter(std::forward<F>(fget), py::name(name), py::is_method(cls));
    py::setattr(cls, name, djglue::builtin("property")(getter));
}

// --- the account record and its manager -------------------------------------

py::object create_user(py::object self, py::object username, py::object password) {
    if (!py::bool_(username)) {
        // The wording is held by tests/test_accounts.py::test_create_user_needs_a_name.
        throw py::value_error("Users must have an username");
    }
    py::object user = self.attr("model")("username"_a = username);
    user.attr("set_password")(password);
    user.attr("save")("using"_a = self.attr("_db"));
    return user;
}

py::object create_superuser(py::object self, py::object username, py::object password) {
    py::object user = self.attr("create_user")(username, "password"_a = password);
    user.attr("is_admin") = true;
    user.attr("save")("using"_a = self.attr("_db"));
    return user;
}

// Saves the account. A password set anew (set_password, which the admin's
// password form and `manage.py changepassword` call; a hash upgrade at
// sign-in does not count) and an inactive account both end every client
// session of the account: its tokens are deleted.
void save_account(py::object self, py::args args, py::kwargs kwargs) {
    bool adding = py::bool_(self.attr("_state").attr("adding"));
    bool password_set = !self.attr("_password").is_none();
    py::object UserProfile = record("UserProfile");
    djglue::builtin("super")(UserProfile, self).attr("save")(*args, **kwargs);
    if (!adding && (password_set || !py::bool_(self.attr("is_active")))) {
        core::tokens::of_account(self).attr("delete")();
    }
}

// Administrators that are active hold every permission; nobody else holds any.
bool is_active_admin(py::handle user) {
    return py::bool_(user.attr("is_active")) && py::bool_(user.attr("is_admin"));
}

// --- the sign-in log --------------------------------------------------------

// What the sign-in log stores for its kind and result, with the texts shown
// (stored values, as tests/test_signin_log.py reads them), translated where shown.
using core::text::Choice;
using core::text::choices;
constexpr Choice kSignInKinds[] = {{"client", djglue::tr_noop("客户端")},
                                   {"web", djglue::tr_noop("网页")},
                                   {"admin", djglue::tr_noop("管理后台")},
                                   {"api", djglue::tr_noop("接口")}};
constexpr Choice kSignInResults[] = {{"success", djglue::tr_noop("登录成功")},
                                     {"wrong_credentials", djglue::tr_noop("帐号或密码错误")},
                                     {"locked_out", djglue::tr_noop("已锁定")},
                                     {"cross_site", djglue::tr_noop("跨站请求被拒绝")},
                                     {"wrong_code", djglue::tr_noop("动态验证码错误")},
                                     {"throttled", djglue::tr_noop("动态验证码尝试过于频繁")},
                                     {"directory_down", djglue::tr_noop("目录服务不可用")},
                                     {"not_allowed", djglue::tr_noop("不在允许范围内")},
                                     {"sign_out", djglue::tr_noop("退出登录")},
                                     // An API key past its expiry, or revoked.
                                     {"expired", djglue::tr_noop("已过期")},
                                     {"revoked", djglue::tr_noop("已吊销")}};
// Which source of credentials accepted or refused an attempt: the account's
// own password, the organisation's directory, single sign-on, one of the
// account's app passwords, or an API key (api.restapi).
constexpr Choice kSignInSources[] = {{"local", djglue::tr_noop("本地帐号")},
                                     {"directory", djglue::tr_noop("目录")},
                                     {"sso", djglue::tr_noop("单点登录")},
                                     {"app_password", djglue::tr_noop("应用密码")},
                                     {"api_key", djglue::tr_noop("API密钥")}};

// Width of the log's user-name column: a name as given may be longer than
// any account's.
constexpr std::size_t kGivenNameWidth = 150;


// The kind of sign-in a request makes: the one it names as `sign_in_kind`
// (single sign-on returns to one page for the web front and the admin site),
// else from the view it was routed to: the admin site's, a client endpoint's
// (server/urls.py names them "client_<endpoint>"), or else the web front's.
const char *sign_in_kind(py::handle request) {
    py::object named = py::getattr(request, "sign_in_kind", py::none());
    if (!named.is_none()) {
        return py::str(named).equal(py::str("admin")) ? "admin" : "web";
    }
    py::object match = py::getattr(request, "resolver_match", py::none());
    if (!match.is_none()) {
        if (py::str(match.attr("namespace")).equal(py::str("admin"))) {
            return "admin";
        }
        if (core::input::is_client_endpoint(request)) {
            return "client";
        }
    }
    return "web";
}

// A name as given, in a form every database stores: no NUL, at most the
// column's width.
py::str given_name(py::handle username) {
    if (username.is_none()) {
        return py::str("");
    }
    py::str name = py::str(username).attr("replace")(py::str("\0", 1), "");
    return name[py::slice(0, kGivenNameWidth, 1)];
}

// A new (unsaved) log entry for the request. The client endpoints put the
// device's (id, uuid) on the request as `corvel_device`; the source that
// decided the attempt names itself on the request as `sign_in_source` (an
// account's own password when none did).
py::object sign_in_entry(py::handle request, const char *result, py::handle username,
                         py::object account_id) {
    py::dict fields;
    fields["kind"] = sign_in_kind(request);
    fields["username"] = given_name(username);
    fields["account_id"] = std::move(account_id);
    fields["address"] = core::input::client_address(request);
    py::object device = py::getattr(request, "corvel_device", py::none());
    if (!device.is_none()) {
        fields["device_id"] = device[py::int_(0)];
        fields["device_uuid"] = device[py::int_(1)];
    }
    fields["result"] = result;
    fields["source"] = py::getattr(request, "sign_in_source", py::str("local"));
    return record("SignInEvent")(**fields);
}

// Keeps the entry of a refused attempt: in the request's pending list when
// RequestTransactionMiddleware gave it one (written after the request's
// transaction, so that a rolled-back request keeps its record), else at once.
void keep(py::handle request, py::object entry) {
    py::object pending = py::getattr(request, "sign_in_log", py::none());
    if (pending.is_none()) {
        entry.attr("save")();
    } else {
        pending.attr("append")(entry);
    }
}

// The id of the account of that name, or None (a name that is not text names
// none).
py::object account_id_named(py::handle username) {
    if (username.is_none() || !py::isinstance<py::str>(username)) {
        return py::none();
    }
    return record("UserProfile").attr("objects").attr("filter")("username"_a = username)
        .attr("values_list")("pk", "flat"_a = true).attr("first")();
}

// An administrator's sign-in from an address the account never signed in
// from before (its sign-in log, whose entry of this sign-in is written just
// before) is an event.
void announce_new_address(py::handle user, py::object address) {
    if (!py::bool_(py::getattr(user, "is_admin", py::bool_(false))) || address.is_none()) {
        return;
    }
    long seen = record("SignInEvent").attr("objects")
                    .attr("filter")("account_id"_a = user.attr("pk"), "address"_a = address, "result"_a = "success")
                    .attr("count")().cast<long>();
    if (seen <= 1) {
        core::events::send(core::events::Event::admin_new_address,
                           py::dict("account"_a = user, "details"_a = py::dict("address"_a = address)));
    }
}

// The lockout's signal is sent for the failure that locks a pair, which axes
// counts (request.axes_failures_since_start), and again for each attempt
// refused while it is locked, which is no news. Only an account's lockout is
// an event: anyone can lock out names that are no account, as many as they
// like.
void announce_lockout(py::handle request, py::handle username) {
    if (py::getattr(request, "axes_failures_since_start", py::none()).is_none() ||
        !core::input::is_storable_text(username)) {
        return;
    }
    py::object account = record("UserProfile").attr("objects").attr("filter")("username"_a = username).attr("first")();
    if (account.is_none()) {
        return;
    }
    py::str name = py::str(username);
    core::events::send(core::events::Event::account_locked,
                       py::dict("account"_a = account,
                                "details"_a = py::dict("address"_a = core::input::client_address(request),
                                                       "account_name"_a = name[py::slice(0, 150, 1)])));
}

void on_logged_in(py::object, py::kwargs kwargs) {
    py::object request = kwargs.attr("get")("request");
    py::object user = kwargs.attr("get")("user");
    if (request.is_none() || user.is_none()) {
        return;
    }
    // Written with the sign-in's own writes: a sign-in rolled back did not happen.
    py::object entry = sign_in_entry(request, "success", user.attr("username"), user.attr("pk"));
    entry.attr("save")();
    announce_new_address(user, entry.attr("address"));
}

void on_logged_out(py::object, py::kwargs kwargs) {
    py::object request = kwargs.attr("get")("request");
    py::object user = kwargs.attr("get")("user");
    if (request.is_none() || user.is_none()) {
        return;  // signing out a browser that was not signed in
    }
    sign_in_entry(request, "sign_out", user.attr("username"), user.attr("pk")).attr("save")();
}

// A failed attempt is one entry, whichever of the failure and the lockout
// signals comes first; the request carries it as `sign_in_failure`.
void on_login_failed(py::object, py::kwargs kwargs) {
    py::object request = kwargs.attr("get")("request");
    if (request.is_none() || py::hasattr(request, "sign_in_failure")) {
        return;
    }
    py::object credentials = kwargs.attr("get")("credentials", py::dict());
    py::object username = credentials.attr("get")("username");
    // The second-factor check names its result before it reports the failure;
    // the lockout marks a request it refused as axes_locked_out.
    py::object named = py::getattr(request, "sign_in_result", py::none());
    std::string stored = "wrong_credentials";
    if (!named.is_none()) {
        stored = py::str(named);
    } else if (py::bool_(py::getattr(request, "axes_locked_out", py::bool_(false)))) {
        stored = "locked_out";
    }
    py::object entry = sign_in_entry(request, stored.c_str(), username, account_id_named(username));
    request.attr("sign_in_failure") = entry;
    keep(request, entry);
}

void on_locked_out(py::object, py::kwargs kwargs) {
    py::object request = kwargs.attr("get")("request");
    if (request.is_none()) {
        return;
    }
    // The signal names the pair as the lockout counts it; the log and the
    // alert keep the name as it was given, from the attempt's credentials.
    py::object credentials = py::getattr(request, "axes_credentials", py::none());
    py::object username = credentials.is_none() || !py::bool_(credentials)
                              ? kwargs.attr("get")("username")
                              : credentials.attr("get")("username");
    announce_lockout(request, username);
    py::object entry = py::getattr(request, "sign_in_failure", py::none());
    if (!entry.is_none()) {
        entry.attr("result") = "locked_out";
        if (!py::bool_(entry.attr("_state").attr("adding"))) {
            entry.attr("save")("update_fields"_a = py::make_tuple("result"));
        }
        return;
    }
    entry = sign_in_entry(request, "locked_out", username, account_id_named(username));
    request.attr("sign_in_failure") = entry;
    keep(request, entry);
}

// Records a client sign-in or sign-out refused before it was looked at (a
// request from another site): the user name and device as the body gives
// them, when it is a JSON object that does.
void record_refused(py::object request, py::str result) {
    py::object username = py::none();
    try {
        py::object body = djglue::global("json", "loads")(request.attr("body"));
        if (py::isinstance<py::dict>(body)) {
            py::object name = body.attr("get")("username");
            username = py::isinstance<py::str>(name) ? name : py::none();
            py::object rid = body.attr("get")("id", "");
            py::object uuid = body.attr("get")("uuid", "");
            if (py::isinstance<py::str>(rid) && py::isinstance<py::str>(uuid)) {
                py::object SignInEvent = record("SignInEvent");
                auto fitted = [&](py::object value, const char *field) {
                    auto width = static_cast<py::ssize_t>(core::input::column_width(SignInEvent, field));
                    return given_name(value)[py::slice(0, width, 1)];
                };
                request.attr("corvel_device") =
                    py::make_tuple(fitted(rid, "device_id"), fitted(uuid, "device_uuid"));
            }
        }
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) {
            throw;
        }
    }
    keep(request, sign_in_entry(request, py::str(result).cast<std::string>().c_str(), username,
                                account_id_named(username)));
}

// Writes the entries that the request's sign-ins and sign-outs left pending.
void save_sign_in_log(py::object request) {
    py::object pending = py::getattr(request, "sign_in_log", py::none());
    if (!pending.is_none() && py::len(pending) > 0) {
        record("SignInEvent").attr("objects").attr("bulk_create")(pending);
        pending.attr("clear")();
    }
}

// Removes the log entries older than `days` (CORVEL_AUDIT_DAYS when None);
// returns how many were removed.
long purge_sign_in_log(py::object days) {
    if (days.is_none()) {
        days = djglue::settings().attr("CORVEL_AUDIT_DAYS");
    }
    py::object cutoff = core::clock::now() - djglue::global("datetime", "timedelta")("days"_a = days);
    py::tuple removed = record("SignInEvent").attr("objects")
                            .attr("filter")("time__lt"_a = cutoff).attr("delete")();
    return removed[0].cast<long>();
}

// --- the second factor -----------------------------------------------------

py::object totp_devices() { return otp_totp("TOTPDevice").attr("objects"); }

// The ids and keys of the person's confirmed second factors, read once per
// account object (AuthenticationMiddleware's user lives for one request):
// the session check (get_session_auth_hash) and the verified-session test of
// the signed-in pages share the query.
constexpr const char *kFactorKeysAttr = "_corvel_factor_keys";

py::list factor_keys(py::object user) {
    py::object cached = py::getattr(user, kFactorKeysAttr, py::none());
    if (cached.is_none()) {
        cached = py::list(totp_devices().attr("filter")("user_id"_a = user.attr("pk"), "confirmed"_a = true)
                              .attr("order_by")("pk").attr("values_list")("pk", "key"));
        py::setattr(user, kFactorKeysAttr, cached);
    }
    return cached;
}

void forget_factor_keys(py::object user) {
    if (py::hasattr(user, kFactorKeysAttr)) {
        py::delattr(user, kFactorKeysAttr);
    }
}

bool has_second_factor(py::object user) { return py::len(factor_keys(user)) > 0; }

// Changes to the person's factors made at the same moment (a form sent
// twice, a page open in several tabs) take turns: each locks the account's
// row for the rest of its transaction (on PostgreSQL; SQLite's writers take
// turns anyway), and then reads the factors anew, the cached ones having
// been read before the lock, by the session check.
void take_turns_on_factors(py::object user) {
    py::list(record("UserProfile").attr("objects").attr("select_for_update")()
                 .attr("filter")("pk"_a = user.attr("pk")).attr("values_list")("pk"));
    forget_factor_keys(user);
}

// The person's confirmed second factor, or None.
py::object second_factor_of(py::object user) {
    if (!has_second_factor(user)) {
        return py::none();
    }
    return totp_devices().attr("filter")("user"_a = user, "confirmed"_a = true).attr("first")();
}

// What a browser session of the account is bound to (Django's session check
// compares it on every request): the password, as Django has it, and the
// account's confirmed second factors. Turning a factor on or removing it
// therefore ends every other session of the account, as a new password does.
// An account without a factor keeps the hash it always had.
py::str session_auth_hash(py::object user, py::object algorithm) {
    py::str bound = py::str(user.attr("password"));
    for (py::handle factor : factor_keys(user)) {
        bound = py::str("{}\n{}:{}").format(bound, factor[py::int_(0)], factor[py::int_(1)]);
    }
    // Django's own salt, so that a hash without factors is Django's and the
    // sessions of such accounts outlive a change of server
    // (tests/test_accounts.py::test_session_hash_without_a_factor_is_djangos).
    py::object salted_hmac = djglue::global("django.utils.crypto", "salted_hmac");
    return salted_hmac("django.contrib.auth.models.AbstractBaseUser.get_session_auth_hash", bound,
                       "algorithm"_a = algorithm).attr("hexdigest")();
}

// Whether the browser session may use the signed-in pages: an account with a
// second factor must have proved it in this session (django-otp's
// OTPMiddleware marks the session's user verified).
bool is_verified_session(py::object user) {
    if (!py::bool_(user.attr("is_authenticated"))) {
        return false;
    }
    if (!has_second_factor(user)) {
        return true;
    }
    py::object is_verified = py::getattr(user, "is_verified", py::none());
    return !is_verified.is_none() && py::bool_(is_verified());
}

// The secrets offered for enrolment live in the session that showed them,
// each for ten minutes: no other session (another browser of the account, a
// session opened with a stolen password) can see or confirm them, and none
// is stored with the account before its first code proves it. The key is
// stored data, as sessions outlive a restart
// (tests/test_second_factor.py::test_enrolment_secret_belongs_to_the_session_that_shows_it).
constexpr const char *kEnrolmentsKey = "corvel_enrolments";
constexpr double kEnrolmentSeconds = 600;
// Secrets one session keeps offered at once (a page opened in a few tabs).
constexpr std::size_t kEnrolmentsKept = 5;

// The sessions' timestamps ("at") are seconds since the epoch, a float as
// sessions written by earlier servers hold them, read from the one clock.
// The clock gives a naive local time and timestamp() reads such a time in the
// process's zone, the one Django set from TIME_ZONE and datetime.now() read;
// the fold that now() sets keeps the hour repeated at a clock change right.
double seconds_now() { return core::clock::now().attr("timestamp")().cast<double>(); }

// The session's offered secrets that are still fresh, oldest first.
py::dict fresh_enrolments(py::object request) {
    py::object stored = request.attr("session").attr("get")(kEnrolmentsKey, py::dict());
    py::dict fresh;
    double now = seconds_now();
    for (auto item : py::dict(stored)) {
        if (now - item.second["at"].cast<double>() <= kEnrolmentSeconds) {
            fresh[item.first] = item.second;
        }
    }
    return fresh;
}

// An unsaved factor of `user` with the given secret (hex).
py::object factor_with_key(py::object user, py::object key) {
    return otp_totp("TOTPDevice")("user"_a = user, "name"_a = "default", "key"_a = key,
                                  "confirmed"_a = false);
}

// A fresh secret offered to this session for enrolment: (its id in the
// session, the unsaved factor that holds it).
py::tuple offer_enrolment(py::object request, py::object user) {
    py::dict offered = fresh_enrolments(request);
    py::list ids(offered.attr("keys")());
    for (std::size_t oldest = 0; oldest + kEnrolmentsKept <= ids.size(); ++oldest) {
        offered.attr("pop")(ids[oldest]);
    }
    py::str id = djglue::global("secrets", "token_hex")(8);
    py::object key = otp_totp("default_key")();
    offered[id] = py::dict("key"_a = key, "at"_a = seconds_now());
    request.attr("session")[kEnrolmentsKey] = offered;
    return py::make_tuple(id, factor_with_key(user, key));
}

// Whether `text` is six ASCII digits.
bool is_six_digits(const py::str &text) {
    return py::len(text) == 6 && py::bool_(text.attr("isdigit")()) && py::bool_(text.attr("isascii")());
}

// The codes of the factor `device` (django-otp's TOTP over its secret),
// counted from the current time.
py::object factor_codes(py::handle device) {
    return djglue::global("django_otp.oath", "TOTP")(device.attr("bin_key"), device.attr("step"),
                                                     device.attr("t0"), device.attr("digits"),
                                                     device.attr("drift"));
}

// Takes `code` when it is one of `device`'s codes (six ASCII digits) from a
// step after the last one taken. The step is taken by one conditional update
// of the factor's row, so of the requests that send one code at once exactly
// one gets it: TOTPDevice.verify_token reads the last step, checks and saves
// the whole row, which lets each of them in (and a wrong code's save could
// put an older step back).
bool take_code(py::handle device, py::object code) {
    py::str text(code);
    if (!is_six_digits(text)) {
        return false;
    }
    py::object totp = factor_codes(device);
    totp.attr("time") = djglue::global("time", "time")();
    py::object factor = totp_devices().attr("filter")("pk"_a = device.attr("pk"));
    if (!py::bool_(totp.attr("verify")(py::int_(text), device.attr("tolerance"),
                                       py::int_(device.attr("last_t")) + py::int_(1)))) {
        // django-otp's own throttle, when an operator turns it on, counts the
        // wrong code as verify_token would.
        if (py::bool_(device.attr("throttling_enabled"))) {
            py::object F = djglue::global("django.db.models", "F");
            factor.attr("update")("throttling_failure_count"_a = F("throttling_failure_count") + py::int_(1),
                                  "throttling_failure_timestamp"_a = core::clock::now());
        }
        return false;
    }
    py::object step = totp.attr("t")();
    py::int_ taken = factor.attr("filter")("last_t__lt"_a = step)
                         .attr("update")("last_t"_a = step, "drift"_a = totp.attr("drift"),
                                         "throttling_failure_count"_a = 0,
                                         "throttling_failure_timestamp"_a = py::none());
    return taken.cast<long>() == 1;
}

// Turns on the factor whose secret this session was offered as `enrolment`,
// when `code` is one of its codes (as TOTPDevice.verify_token checks it,
// without its throttle, which would store the unconfirmed factor). The
// session's other offers and any unconfirmed factor of the account go; the
// session that proved the code counts as verified and stays signed in while
// the account's other sessions end.
bool confirm_factor(py::object request, py::object user, py::object enrolment, py::object code) {
    py::dict offered = fresh_enrolments(request);
    py::str text(code);
    if (!offered.contains(enrolment) || !is_six_digits(text) || has_second_factor(user)) {
        return false;
    }
    py::object device = factor_with_key(user, offered[enrolment]["key"]);
    py::object totp = factor_codes(device);
    if (!py::bool_(totp.attr("verify")(py::int_(text), device.attr("tolerance")))) {
        return false;
    }
    // The code just used does not sign in again.
    device.attr("last_t") = totp.attr("t")();
    device.attr("drift") = totp.attr("drift");
    device.attr("confirmed") = true;
    bool confirmed = djglue::atomic([&] {
        take_turns_on_factors(user);
        if (has_second_factor(user)) {
            return false;  // another confirmation came first
        }
        totp_devices().attr("filter")("user"_a = user, "confirmed"_a = false).attr("delete")();
        device.attr("save")();
        return true;
    });
    if (!confirmed) {
        return false;
    }
    request.attr("session").attr("pop")(kEnrolmentsKey, py::none());
    djglue::global("django_otp", "login")(request, device);
    forget_factor_keys(user);
    djglue::global("django.contrib.auth", "update_session_auth_hash")(request, user);
    return true;
}

// Whether the account must turn on a second factor before it may use the
// admin site (CORVEL_REQUIRE_2FA_ADMIN, administrators only).
bool must_enrol(py::object user) {
    return py::bool_(djglue::settings().attr("CORVEL_REQUIRE_2FA_ADMIN")) && py::bool_(user.attr("is_admin")) &&
           !has_second_factor(user);
}

// Reports a refused sign-in step of `user` as a failed sign-in: the lockout
// counts it (unless the pair is locked already, as the lockout backend marks
// a refused attempt) and the sign-in log records it, as `result` when given.
void report_failed_sign_in(py::object request, py::object user, bool allowed, const char *result) {
    if (!allowed) {
        request.attr("axes_locked_out") = true;
    } else if (result != nullptr) {
        request.attr("sign_in_result") = result;
    }
    djglue::global("django.contrib.auth.signals", "user_login_failed")
        .attr("send")("sender"_a = user.attr("__class__"),
                      "credentials"_a = py::dict("username"_a = user.attr("username")), "request"_a = request);
}

// Whether the sign-in lockout lets this request's address try `user`'s name.
bool sign_in_allowed(py::object request, py::object user) {
    py::object lockout = djglue::global("axes.handlers.proxy", "AxesProxyHandler");
    return py::bool_(lockout.attr("is_allowed")(request, py::dict("username"_a = user.attr("username"))));
}

// --- the names the lockout counts ------------------------------------------
//
// The lockout counts failures per (address, name), with the name folded as a
// directory compares names: in Unicode's compatibility form (a full-width
// "ｂｏｂ" is "bob"), without case, without surrounding blanks and with runs
// of blanks inside made one. `bob`, `Bob`, ` bob` and `ｂｏｂ` reach the same
// directory person, so guesses under each spelling are one count. Local
// names are folded alike: accounts whose names differ only so share their
// counts, which merges counters and never accounts.

// The width of the lockout's name column (axes' AccessAttempt.username).
constexpr py::ssize_t kLockoutNameWidth = 255;

// `username` as the lockout counts it; a value that is no text (None: no
// name) as it is.
py::object lockout_name(py::handle username) {
    if (!py::isinstance<py::str>(username)) {
        return py::reinterpret_borrow<py::object>(username);
    }
    py::object normalize = djglue::global("unicodedata", "normalize");
    // Folding the case can leave text outside the compatibility form, which
    // the second normalisation restores.
    py::str folded = normalize("NFKC", normalize("NFKC", username).attr("casefold")());
    folded = py::str(" ").attr("join")(folded.attr("split")());
    return folded[py::slice(0, kLockoutNameWidth, 1)];
}

// Where lockout_username leaves the name as it was given, for the lockout's
// log lines (lockout_client_str).
constexpr const char *kGivenNameAttr = "lockout_given_name";

// AXES_USERNAME_CALLABLE: the attempt's name where axes finds it (the
// credentials' `username`, else the posted one), as the lockout counts it.
// Every count, check and reset of axes goes through it.
py::object lockout_username(py::object request, py::object credentials) {
    py::object given = py::none();
    if (!credentials.is_none() && py::bool_(credentials)) {
        given = credentials.attr("get")("username");
    } else if (!request.is_none()) {
        py::object posted = py::getattr(request, "data", py::none());
        given = (posted.is_none() ? request.attr("POST") : posted).attr("get")("username");
    }
    if (!request.is_none()) {
        py::setattr(request, kGivenNameAttr, given);
    }
    return lockout_name(given);
}

// AXES_CLIENT_STR_CALLABLE: an attempt as the lockout's log lines name it,
// in axes' own form, with the name as it was given rather than as counted:
// the log shows what was sent.
py::str lockout_client_str(py::object username, py::object ip_address, py::object user_agent,
                           py::object path_info, py::object request) {
    py::object given = py::getattr(request, kGivenNameAttr, py::none());
    if (py::isinstance<py::tuple>(path_info) || py::isinstance<py::list>(path_info)) {
        path_info = path_info[py::int_(0)];
    }
    return py::str("{{username: \"{}\", ip_address: \"{}\", user_agent: \"{}\", path_info: \"{}\"}}")
        .format(given.is_none() ? username : given, ip_address, user_agent, path_info);
}

// --- the lockout as the locked person and the administrators see it --------

// The lockout's records of failed attempts (django-axes' database handler).
py::object access_attempts() { return djglue::global("axes.models", "AccessAttempt").attr("objects"); }

// How long a locked pair stays locked (AXES_COOLOFF_TIME as axes reads it),
// or None: locked until an administrator unlocks it.
py::object cool_off() { return djglue::global("axes.helpers", "get_cool_off")(); }

// The moment shown for the end of a lock, as the account page shows its
// times.
py::str moment_text(py::handle moment) { return moment.attr("strftime")("%Y-%m-%d %H:%M:%S"); }

// What a locked (address, `username`) pair is told: that there were too many
// failures, and when it may try again (the last counted failure and the
// cool-off: attempts while locked are not counted, so the end does not move).
// None when the pair is not locked.
py::object lockout_refusal(py::object request, py::object username) {
    py::object lockout = djglue::global("axes.handlers.proxy", "AxesProxyHandler");
    if (py::bool_(lockout.attr("is_allowed")(request, py::dict("username"_a = username)))) {
        return py::none();
    }
    py::object last = access_attempts()
                          .attr("filter")("username"_a = lockout_name(username),
                                          "ip_address"_a = core::input::client_address(request))
                          .attr("aggregate")("last"_a = djglue::global("django.db.models", "Max")("attempt_time"))
                          .attr("get")("last");
    py::object duration = cool_off();
    if (last.is_none() || duration.is_none()) {
        return djglue::tr("登录失败次数过多，已被锁定，请联系管理员解除锁定。");
    }
    return djglue::tr("登录失败次数过多，已暂时锁定，请在 %(until)s 之后再试。")
        .attr("__mod__")(py::dict("until"_a = moment_text(last + duration)));
}

// --- recovery codes ----------------------------------------------------------
//
// Ten one-time codes (django-otp's static tokens) made when the person turns
// the second factor on, and anew on request: each signs in once in place of a
// code of the app. The unused ones are a confirmed static device of the
// account; a used one moves to a second, unconfirmed device, which no check
// accepts, so that a code typed again is told apart from a wrong one.
constexpr const char *kRecoveryDevice = "recovery";
constexpr const char *kUsedRecoveryDevice = "recovery-used";
constexpr int kRecoveryCodes = 10;

py::object otp_static(const char *name) {
    return djglue::global("django_otp.plugins.otp_static.models", name);
}

py::object new_recovery_device(py::object user, const char *name, bool confirmed) {
    return otp_static("StaticDevice").attr("objects").attr("create")("user"_a = user, "name"_a = name,
                                                                     "confirmed"_a = confirmed);
}

// The device that holds the person's spent codes. It is made with the codes;
// one is made here only for codes of an account that has none (a database
// repaired by hand, say). Nothing makes the pair (user, name) unique, so the
// oldest is taken rather than relying on there being one.
py::object spent_codes_device(py::object user) {
    py::object spent = otp_static("StaticDevice").attr("objects")
                           .attr("filter")("user"_a = user, "name"_a = kUsedRecoveryDevice)
                           .attr("order_by")("pk").attr("first")();
    return spent.is_none() ? new_recovery_device(user, kUsedRecoveryDevice, false) : spent;
}

// Replaces the person's recovery codes with ten new ones, returned (shown
// once: they are not shown again).
py::list make_recovery_codes(py::object user) {
    return djglue::atomic([&] {
        take_turns_on_factors(user);
        otp_static("StaticDevice").attr("objects").attr("filter")("user"_a = user).attr("delete")();
        py::object device = new_recovery_device(user, kRecoveryDevice, true);
        new_recovery_device(user, kUsedRecoveryDevice, false);
        py::object StaticToken = otp_static("StaticToken");
        py::list codes, tokens;
        while (py::len(codes) < kRecoveryCodes) {
            py::str code = StaticToken.attr("random_token")();
            if (!codes.contains(code)) {
                codes.append(code);
                tokens.append(StaticToken("device"_a = device, "token"_a = code));
            }
        }
        StaticToken.attr("objects").attr("bulk_create")(tokens);
        return codes;
    });
}

// How many unused recovery codes the person has.
long recovery_codes_left(py::object user) {
    return py::int_(otp_static("StaticToken").attr("objects")
                        .attr("filter")("device__user"_a = user, "device__name"_a = kRecoveryDevice,
                                        "device__confirmed"_a = true)
                        .attr("count")())
        .cast<long>();
}

// A recovery code as the person may type it: blanks and dashes dropped, in
// lower case (the codes are base32).
py::str recovery_code_typed(py::handle code) {
    py::str text(code);
    for (const char *dropped : {" ", "-", "\t"}) {
        text = text.attr("replace")(dropped, "");
    }
    return text.attr("lower")();
}

// Whether `typed` (as recovery_code_typed leaves it) could be a recovery
// code: base32 letters and digits, no longer than a static token's column.
// Nothing else is looked up (a NUL, say, which PostgreSQL refuses in a query).
bool could_be_recovery_code(const py::str &typed) {
    auto utf8 = djglue::utf8_view(typed);
    if (!utf8 || utf8->empty() || utf8->size() > 16) {
        return false;
    }
    return std::all_of(utf8->begin(), utf8->end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'); });
}

// The token of the person's recovery codes that `code` names: unused
// (`used` false) or used, or None.
py::object recovery_token(py::object user, py::handle code, bool used) {
    py::str typed = recovery_code_typed(code);
    if (!could_be_recovery_code(typed)) {
        return py::none();
    }
    return otp_static("StaticToken").attr("objects")
        .attr("filter")("device__user"_a = user, "device__name"_a = used ? kUsedRecoveryDevice : kRecoveryDevice,
                        "device__confirmed"_a = !used, "token"_a = typed)
        .attr("first")();
}

// Spends the recovery code `code`: returns the device it signs in with, or
// None when it is none of the unused ones. The code moves to the spent ones
// in one conditional update, so of the requests that send it at once exactly
// one spends it.
py::object use_recovery_code(py::object user, py::handle code) {
    py::object token = recovery_token(user, code, false);
    if (token.is_none()) {
        return token;
    }
    py::int_ moved = otp_static("StaticToken").attr("objects")
                         .attr("filter")("pk"_a = token.attr("pk"), "device_id"_a = token.attr("device_id"))
                         .attr("update")("device"_a = spent_codes_device(user));
    return moved.cast<long>() == 1 ? py::object(token.attr("device")) : py::object(py::none());
}

// Whether `code`, refused, is one that signed in already: a code of the app
// from the current window that the factor took before (its last_t), or a
// recovery code spent.
bool code_used_before(py::object user, py::handle device, py::handle code) {
    py::str text(code);
    if (!is_six_digits(text)) {
        return !recovery_token(user, code, true).is_none();
    }
    return py::bool_(factor_codes(device).attr("verify")(py::int_(text), device.attr("tolerance")));
}

// --- wrong codes per account -------------------------------------------------
//
// The lockout counts wrong codes per (address, name), so a stranger who has
// the password and many addresses (or one session cookie sent from each)
// would guess on without end. The account's wrong codes are also counted
// together, from every address the account has not signed in from with a
// browser: after CORVEL_2FA_FAILURE_LIMIT of them its code step is held for
// such addresses (their codes are not checked) for CORVEL_LOGIN_LOCKOUT_MINUTES,
// then opens for another round of as many tries, each hold twice the one
// before, up to a day. Its owner at an address the account signed in from
// before is not held, so a stranger cannot keep them out; a code that signs
// in, from anywhere, ends the count.

constexpr long kLongestHoldMinutes = 24 * 60;

// Whether the request's address is one the account signed in from with a
// browser (the web front or the admin site: with its second factor once it
// has one), as far back as the sign-in log keeps. The client's sign-in
// proves the password only, so it does not count.
bool known_address(py::handle request, py::object user) {
    py::object address = core::input::client_address(request);
    if (address.is_none() || !py::bool_(address)) {
        return false;
    }
    return py::bool_(record("SignInEvent").attr("objects")
                         .attr("filter")("account_id"_a = user.attr("pk"), "address"_a = address,
                                         "result"_a = "success", "kind__in"_a = py::make_tuple("web", "admin"))
                         .attr("exists")());
}

// How long the round `round` of strangers' tries (from 1) holds the code
// step once its tries are spent: the lockout's time, doubled each round, at
// most a day.
py::object hold_after(long round) {
    py::object lockout_time = cool_off();
    long minutes = lockout_time.is_none() ? kLongestHoldMinutes
                                          : py::int_(lockout_time.attr("total_seconds")()).cast<long>() / 60;
    for (long doubled = 1; doubled < round && minutes < kLongestHoldMinutes; ++doubled) {
        minutes *= 2;
    }
    return djglue::global("datetime", "timedelta")("minutes"_a = std::min(minutes, kLongestHoldMinutes));
}

// Takes one of the account's tries for strangers: whether a code from such
// an address may be checked now. A try is taken by one conditional update,
// so requests at the same moment from many addresses take no more than
// there are; once a round's are spent and its hold has passed, one request
// opens the next round (also a conditional update) and takes from it.
bool take_strangers_try(py::object user) {
    long limit = djglue::settings().attr("CORVEL_2FA_FAILURE_LIMIT").cast<long>();
    py::object F = djglue::global("django.db.models", "F");
    py::object CodeFailures = record("CodeFailures");
    py::object counts = CodeFailures.attr("objects").attr("filter")("account_id"_a = user.attr("pk"));
    for (int pass = 0; pass < 2; ++pass) {
        py::int_ taken = counts.attr("filter")("failures__lt"_a = F("rounds") * py::int_(limit))
                             .attr("update")("failures"_a = F("failures") + py::int_(1), "last_try"_a = core::clock::now());
        if (taken.cast<long>() == 1) {
            return true;
        }
        py::object seen = counts.attr("values")("rounds", "last_try").attr("first")();
        if (seen.is_none()) {
            CodeFailures.attr("objects").attr("bulk_create")(
                py::make_tuple(CodeFailures("account_id"_a = user.attr("pk"))), "ignore_conflicts"_a = true);
            continue;
        }
        long round = seen["rounds"].cast<long>();
        py::object last_try = seen["last_try"];
        if (!last_try.is_none() && core::clock::now() < last_try + hold_after(round)) {
            return false;
        }
        counts.attr("filter")("rounds"_a = round).attr("update")("rounds"_a = round + 1);
    }
    return false;
}

// A code that signed in ends the count of the account's wrong codes, and
// so does the removal of its factors.
void forget_code_failures(py::object user) {
    record("CodeFailures").attr("objects").attr("filter")("account_id"_a = user.attr("pk")).attr("delete")();
}

// Removes every second factor of `user`, recovery codes included; returns
// how many factors of the app were removed.
long remove_factors_of(py::object user) {
    py::tuple codes = otp_static("StaticDevice").attr("objects").attr("filter")("user"_a = user).attr("delete")();
    py::tuple removed = totp_devices().attr("filter")("user"_a = user).attr("delete")();
    forget_factor_keys(user);
    forget_code_failures(user);
    if (removed[0].cast<long>() + codes[0].cast<long>() > 0) {
        core::events::send(core::events::Event::second_factor_removed, py::dict("account"_a = user));
    }
    return removed[0].cast<long>();
}

constexpr const char *kWrongCode = djglue::tr_noop("动态验证码错误！");
constexpr const char *kThrottledCode = djglue::tr_noop("动态验证码尝试过于频繁，请稍后再试。");
constexpr const char *kUsedCode = djglue::tr_noop("此验证码已使用过。");

// Checks a six-digit code of the person's second factor; returns the device
// that accepted it, or None, with the refusal's text in
// `request.second_factor_refusal`. A wrong code (or any code while the
// sign-in lockout holds the person's address and name) is reported as a
// failed sign-in, which the lockout counts like a wrong password. A code held
// back unchecked, from a stranger's address while the account's tries for
// strangers are spent or by the factor's own throttle (OTP_TOTP_THROTTLE_FACTOR,
// off by default: one address could drive it against everyone), is said to
// be so, is logged as such and counts against nobody's lockout.
py::object verify_second_factor(py::object request, py::object user, py::object code) {
    py::object device = second_factor_of(user);
    py::object locked = lockout_refusal(request, user.attr("username"));
    bool allowed = locked.is_none();
    request.attr("second_factor_refusal") = allowed ? djglue::tr(kWrongCode) : locked;
    if (allowed && !device.is_none() &&
        (!py::bool_(device.attr("verify_is_allowed")()[py::int_(0)]) ||
         (!known_address(request, user) && !take_strangers_try(user)))) {
        request.attr("second_factor_refusal") = djglue::tr(kThrottledCode);
        keep(request, sign_in_entry(request, "throttled", user.attr("username"), user.attr("pk")));
        return py::none();
    }
    if (allowed && !device.is_none()) {
        if (take_code(device, code)) {
            forget_code_failures(user);
            return device;
        }
        py::object recovery = use_recovery_code(user, code);
        if (!recovery.is_none()) {
            forget_code_failures(user);
            return recovery;
        }
        // Counted like a wrong code, but said to be what it is.
        if (code_used_before(user, device, code)) {
            request.attr("second_factor_refusal") = djglue::tr(kUsedCode);
        }
    }
    report_failed_sign_in(request, user, allowed, "wrong_code");
    return py::none();
}

// The password change's check of the old password, a sign-in like the
// others: a wrong one counts in the lockout and the sign-in log, and a locked
// pair is refused without the password being checked.
bool check_old_password(py::object request, py::object user, py::object password) {
    bool allowed = sign_in_allowed(request, user);
    if (allowed && py::bool_(user.attr("check_password")(password))) {
        return true;
    }
    report_failed_sign_in(request, user, allowed, nullptr);
    return false;
}

// A sign-in whose password was right and whose code is still to come is kept
// in the session (the account, the backend that accepted the password and
// the source it named for the sign-in log), for a few minutes; the key is
// stored data, as kEnrolmentsKey is.
constexpr const char *kPendingKey = "corvel_pending_sign_in";
constexpr double kPendingSeconds = 300;

void begin_second_step(py::object request, py::object user) {
    request.attr("session")[kPendingKey] =
        py::dict("user"_a = user.attr("pk"), "backend"_a = user.attr("backend"), "at"_a = seconds_now(),
                 "source"_a = py::getattr(request, "sign_in_source", py::str("local")));
}

void end_second_step(py::object request) {
    request.attr("session").attr("pop")(kPendingKey, py::none());
}

// The account of the sign-in waiting for its code, ready for auth.login, or
// None (none waits, it took too long, or the account was deactivated).
py::object pending_sign_in(py::object request) {
    py::object pending = request.attr("session").attr("get")(kPendingKey);
    if (pending.is_none()) {
        return pending;
    }
    if (seconds_now() - pending["at"].cast<double>() > kPendingSeconds) {
        end_second_step(request);
        return py::none();
    }
    py::object user = record("UserProfile").attr("objects")
                          .attr("filter")("pk"_a = pending["user"], "is_active"_a = true).attr("first")();
    if (!user.is_none()) {
        user.attr("backend") = pending["backend"];
        // The code's step is logged as the password's source decided it.
        request.attr("sign_in_source") = pending.attr("get")("source", "local");
    }
    return user;
}

// Removes every second factor of the named account; returns how many were
// removed, or -1 when no account has that name.
long remove_second_factor(py::str username) {
    py::object user = record("UserProfile").attr("objects")
                          .attr("filter")("username"_a = username).attr("first")();
    if (user.is_none()) {
        return -1;
    }
    return remove_factors_of(user);
}

// --- the sign-in rate per address -------------------------------------------
//
// Every password check costs a worker some 100 ms of CPU, and the lockout
// counts (address, user name) pairs, so fresh names from one address are
// never locked. The sign-in log already holds every attempt with its address
// and time, on every worker and app server alike: attempts from this address
// in the last minute are one count on its (address, time) index. A refused
// request writes nothing, so a flood costs one bounded read each.

// The client reads it as it is; the web front and the admin site in their language.
constexpr const char *kTooManySignIns = djglue::tr_noop("登录尝试过于频繁，请一分钟后再试。");
constexpr int kRateWindowSeconds = 60;

enum class SignInRoute { none, client, web, admin };

// Which of the three sign-ins a routed request is (a POST to the client's
// /api/login, the web front's sign-in, the admin site's), if any.
SignInRoute sign_in_route(py::handle request) {
    if (!py::str(request.attr("method")).equal(py::str("POST"))) {
        return SignInRoute::none;
    }
    py::object match = py::getattr(request, "resolver_match", py::none());
    if (match.is_none() || match.attr("url_name").is_none()) {
        return SignInRoute::none;
    }
    py::str name = match.attr("url_name");
    if (py::str(match.attr("namespace")).equal(py::str("admin"))) {
        return name.equal(py::str("login")) ? SignInRoute::admin : SignInRoute::none;
    }
    if (core::input::is_client_endpoint(request, "login")) {
        return SignInRoute::client;
    }
    if (name.equal(py::str("user_action")) &&
        py::str(request.attr("GET").attr("get")("action", "")).equal(py::str("login"))) {
        return SignInRoute::web;
    }
    return SignInRoute::none;
}

// Whether the address (the one the log and the lockout record) has made
// `limit` sign-in attempts in the last minute. The count stops at the limit
// (a slice without a step, which the queryset keeps as LIMIT).
bool sign_in_rate_reached(py::object address, long limit) {
    py::object since =
        core::clock::now() - djglue::global("datetime", "timedelta")("seconds"_a = kRateWindowSeconds);
    py::dict same_address;
    if (address.is_none() || !py::bool_(address)) {
        same_address["address__isnull"] = true;
    } else {
        same_address["address"] = address;
    }
    py::object recent = record("SignInEvent").attr("objects")
                            .attr("filter")("time__gte"_a = since, **same_address)
                            .attr("exclude")("result"_a = "sign_out")
                            .attr("values")("id")[djglue::builtin("slice")(0, limit)];
    return py::int_(recent.attr("count")()).cast<long>() >= limit;
}

// The refusal in the style of each sign-in: the client's {"error": text},
// the web front's {code, msg}, a page for the admin site.
py::object too_many_sign_ins(SignInRoute route) {
    py::object reply;
    if (route == SignInRoute::client) {
        reply = djglue::global("django.http", "JsonResponse")(py::dict("error"_a = kTooManySignIns),
                                                            "status"_a = 429);
    } else if (route == SignInRoute::web) {
        reply = djglue::global("django.http", "JsonResponse")(
            py::dict("code"_a = 0, "msg"_a = djglue::tr(kTooManySignIns)), "status"_a = 429);
    } else {
        py::str page = py::str("<!DOCTYPE html><html lang=\"{}\"><head><meta charset=\"utf-8\">"
                               "<title>{}</title></head><body><h1>{}</h1><p>{}</p></body></html>")
                           .attr("format")(djglue::global("django.utils.translation", "get_language")(),
                                           djglue::tr("登录尝试过于频繁"), djglue::tr("登录尝试过于频繁"),
                                           djglue::tr(kTooManySignIns));
        reply = djglue::global("django.http", "HttpResponse")(page, "status"_a = 429);
    }
    reply[py::str("Retry-After")] = py::str(std::to_string(kRateWindowSeconds));
    return reply;
}

// SignInRateMiddleware.process_view: before the view (and its transaction),
// so that a refused sign-in checks no password and writes nothing.
py::object limit_sign_in_rate(py::object, py::object request, py::object, py::object,
                              py::object) {
    long limit = djglue::settings().attr("CORVEL_SIGNIN_RATE_PER_MINUTE").cast<long>();
    SignInRoute route = sign_in_route(request);
    if (limit <= 0 || route == SignInRoute::none) {
        return py::none();
    }
    py::object address = core::input::client_address(request);
    if (!sign_in_rate_reached(address, limit)) {
        return py::none();
    }
    djglue::global("logging", "getLogger")(kModule).attr("info")(
        "Sign-in refused: %s made %d attempts within a minute", address, limit);
    return too_many_sign_ins(route);
}

// --- the module's steps, in the order of binding ---------------------------

// The framework's names that the module binds and api.fleet's public names
// (every record of api.fleet is defined here, before UserProfile). Callers and
// tests read them as the module's (tests/test_records.py::test_module_namespaces).
void bind_outside_names(py::module_ &m) {
    djglue::bind_from(m, "django.db", "models");
    for (const char *name : {"BaseUserManager", "AbstractBaseUser", "PermissionsMixin"}) {
        djglue::bind_from(m, "django.contrib.auth.models", name);
    }
    djglue::import_star(m, "api.fleet");
}

// "MyUserManager" is the name the project has always had; held by
// tests/test_records.py::test_module_namespaces.
void define_account_manager(py::module_ &m) {
    py::object MyUserManager =
        djglue::define_class(m, "MyUserManager", py::make_tuple(m.attr("BaseUserManager")), py::dict());
    djglue::def_method(MyUserManager, "create_user", &create_user, py::arg("username"),
                       py::arg("password") = py::none());
    djglue::def_method(MyUserManager, "create_superuser", &create_superuser,
                       py::arg("username"), py::arg("password"));
    m.attr("MyUserManager") = MyUserManager;
}

// UserProfile: its fields and options are the stored schema (api/migrations).
// The camel-case fields autoLogin and deviceInfo hold the client's sign-in
// fields of those names (tests/test_client_signin.py).
void define_account_record(py::module_ &m) {
    py::object models = m.attr("models");
    py::object CharField = models.attr("CharField");
    py::object BooleanField = models.attr("BooleanField");
    py::dict account;
    // Every form that names an account (web registration, the admin's
    // account forms, createsuperuser) runs the field's validators.
    py::object refuse_control_characters =
        core::input::control_characters_refused(djglue::tr_lazy("用户名含有控制字符。"));
    account["username"] = CharField("max_length"_a = 50, "verbose_name"_a = djglue::tr_lazy("用户名"), "unique"_a = true,
                                    "validators"_a = py::make_tuple(refuse_control_characters));
    account["rid"] = CharField("max_length"_a = 16, "verbose_name"_a = "Corvel ID");
    account["uuid"] = CharField("max_length"_a = 60, "verbose_name"_a = "uuid");
    account["autoLogin"] = BooleanField("verbose_name"_a = "autoLogin", "default"_a = true);
    account["rtype"] = CharField("max_length"_a = 20, "verbose_name"_a = "rtype");
    account["deviceInfo"] = models.attr("TextField")("verbose_name"_a = djglue::tr_lazy("登录信息:"), "blank"_a = true);
    account["is_active"] = BooleanField("verbose_name"_a = djglue::tr_lazy("是否激活"), "default"_a = true);
    account["is_admin"] = BooleanField("verbose_name"_a = djglue::tr_lazy("是否管理员"), "default"_a = false);
    // Made by a sign-in through the organisation's directory, which decides
    // its sign-ins and, at each of them, its administrator's rights (api.directory).
    account["from_directory"] = BooleanField("verbose_name"_a = djglue::tr_lazy("目录帐号"), "default"_a = false);
    account["objects"] = m.attr("MyUserManager")();
    account["USERNAME_FIELD"] = "username";
    account["REQUIRED_FIELDS"] = py::list();
    // Nothing checks these three: they are stored permissions (the first
    // migration creates them), held by
    // tests/test_accounts.py::test_meta_and_permissions_stored.
    py::list permissions;
    permissions.append(py::make_tuple("view_task", "Can see available tasks"));
    permissions.append(py::make_tuple("change_task_status", "Can change the status of tasks"));
    permissions.append(py::make_tuple("close_task", "Can remove a task by setting its status as closed"));
    account["Meta"] = djglue::define_meta(
        m, "UserProfile",
        py::dict("verbose_name"_a = djglue::tr_lazy("用户"), "verbose_name_plural"_a = djglue::tr_lazy("用户列表"),
                 "permissions"_a = permissions,
                 // currentUser and logout find the device's account by (rid, uuid);
                 // core::tokens::tokens_of matches a token's uid to the account's id as text.
                 "indexes"_a = py::make_tuple(
                     models.attr("Index")("fields"_a = py::make_tuple("rid", "uuid"),
                                          "name"_a = "api_account_rid_uuid"),
                     models.attr("Index")(djglue::global("django.db.models.functions", "Cast")(
                                              "id", "output_field"_a = models.attr("CharField")()),
                                          "name"_a = "api_account_id_text"),
                     // The admin's list of administrators, by name: a
                     // partial index, since SQLite uses none for a bare
                     // boolean column.
                     models.attr("Index")("fields"_a = py::make_tuple("username"),
                                          "condition"_a = models.attr("Q")("is_admin"_a = true),
                                          "name"_a = "api_account_admins"),
                     // The admin's list of directory accounts and
                     // sync_directory's walk through them, by name.
                     models.attr("Index")("fields"_a = py::make_tuple("username"),
                                          "condition"_a = models.attr("Q")("from_directory"_a = true),
                                          "name"_a = "api_account_directory"))));
    py::object UserProfile = djglue::define_class(
        m, "UserProfile", py::make_tuple(m.attr("AbstractBaseUser"), m.attr("PermissionsMixin")), account);

    auto username_of = [](py::object self) -> py::object { return self.attr("username"); };
    djglue::def_method(UserProfile, "get_full_name", username_of);
    djglue::def_method(UserProfile, "get_short_name", username_of);
    djglue::def_method(UserProfile, "__str__", username_of);
    djglue::def_method(
        UserProfile, "has_perm",
        [](py::object self, py::object, py::object) { return is_active_admin(self); },
        py::arg("perm"), py::arg("obj") = py::none());
    djglue::def_method(
        UserProfile, "has_module_perms",
        [](py::object self, py::object) { return is_active_admin(self); }, py::arg("app_label"));
    djglue::def_method(UserProfile, "save", &save_account);
    djglue::def_method(UserProfile, "get_session_auth_hash", [](py::object self) {
        return session_auth_hash(self, djglue::settings().attr("DEFAULT_HASHING_ALGORITHM"));
    });
    // Django 3.2 still accepts a session whose hash has the pre-3.1 form; it
    // is bound to the factors as well.
    djglue::def_method(UserProfile, "_legacy_get_session_auth_hash",
                       [](py::object self) { return session_auth_hash(self, py::str("sha1")); });
    def_property(UserProfile, "is_staff", [](py::object self) -> py::object { return self.attr("is_admin"); });
    m.attr("UserProfile") = UserProfile;
}

// SignInEvent refers to UserProfile, so it comes after the account record.
void define_sign_in_log(py::module_ &m) {
    py::object models = m.attr("models");
    py::object CharField = models.attr("CharField");
    py::dict event;
    event["time"] = models.attr("DateTimeField")("verbose_name"_a = djglue::tr_lazy("时间"), "auto_now_add"_a = true,
                                                  "db_index"_a = true);
    event["kind"] = CharField("max_length"_a = 10, "verbose_name"_a = djglue::tr_lazy("类型"),
                              "choices"_a = choices(kSignInKinds));
    event["username"] = CharField("max_length"_a = kGivenNameWidth, "verbose_name"_a = djglue::tr_lazy("用户名"),
                                  "blank"_a = true);
    event["account"] = models.attr("ForeignKey")(
        m.attr("UserProfile"), "on_delete"_a = models.attr("SET_NULL"), "null"_a = true, "blank"_a = true,
        "related_name"_a = "sign_in_events", "verbose_name"_a = djglue::tr_lazy("帐号"));
    event["address"] = models.attr("GenericIPAddressField")("verbose_name"_a = djglue::tr_lazy("地址"),
                                                            "null"_a = true, "blank"_a = true);
    event["device_id"] = CharField("max_length"_a = 60, "verbose_name"_a = djglue::tr_lazy("客户端ID"), "blank"_a = true);
    event["device_uuid"] = CharField("max_length"_a = 60, "verbose_name"_a = "uuid", "blank"_a = true);
    event["result"] = CharField("max_length"_a = 20, "verbose_name"_a = djglue::tr_lazy("结果"),
                                "choices"_a = choices(kSignInResults));
    event["source"] = CharField("max_length"_a = 20, "verbose_name"_a = djglue::tr_lazy("来源"), "default"_a = "local",
                                "choices"_a = choices(kSignInSources));
    event["Meta"] = djglue::define_meta(
        m, "SignInEvent",
        py::dict("ordering"_a = py::make_tuple("-time", "-id"), "verbose_name"_a = djglue::tr_lazy("登录记录"),
                 "verbose_name_plural"_a = djglue::tr_lazy("登录记录列表"),
                 // The sign-in rate's count: one address's recent attempts; the
                 // admin's list filtered by kind, result or source, newest first;
                 // the account page's last sign-in of each client device.
                 "indexes"_a = py::make_tuple(
                     models.attr("Index")("fields"_a = py::make_tuple("address", "time"),
                                          "name"_a = "api_signin_address_time"),
                     models.attr("Index")("fields"_a = py::make_tuple("kind", "time"),
                                          "name"_a = "api_signin_kind_time"),
                     models.attr("Index")("fields"_a = py::make_tuple("result", "time"),
                                          "name"_a = "api_signin_result_time"),
                     models.attr("Index")("fields"_a = py::make_tuple("source", "time"),
                                          "name"_a = "api_signin_source_time"),
                     models.attr("Index")("fields"_a = py::make_tuple("device_id", "device_uuid", "time"),
                                          "name"_a = "api_signin_device_time"))));
    m.attr("SignInEvent") =
        djglue::define_class(m, "SignInEvent", py::make_tuple(models.attr("Model")), event);
    // An entry's title: when, where, who and how it ended.
    djglue::def_method(m.attr("SignInEvent"), "__str__", [](py::object self) {
        py::list parts;
        if (!self.attr("time").is_none()) {
            parts.append(self.attr("time").attr("strftime")("%Y-%m-%d %H:%M:%S"));
        }
        parts.append(self.attr("get_kind_display")());
        if (py::bool_(self.attr("username"))) {
            parts.append(self.attr("username"));
        }
        parts.append(self.attr("get_result_display")());
        return py::str(" · ").attr("join")(parts);
    });
    m.def("save_sign_in_log", &save_sign_in_log, py::arg("request"));
    m.def("record_refused", &record_refused, py::arg("request"), py::arg("result"));
    m.def("purge_sign_in_log", &purge_sign_in_log, py::arg("days") = py::none());
}

// The count of an account's wrong codes from strangers' addresses (see
// take_strangers_try): how many since its last code that signed in, how
// many rounds of tries were opened, and when the last try was taken.
void define_code_failures(py::module_ &m) {
    py::object models = m.attr("models");
    py::dict counts;
    counts["account"] = models.attr("OneToOneField")(m.attr("UserProfile"), "on_delete"_a = models.attr("CASCADE"),
                                                    "primary_key"_a = true, "related_name"_a = "code_failures");
    counts["failures"] = models.attr("PositiveIntegerField")("default"_a = 0);
    counts["rounds"] = models.attr("PositiveIntegerField")("default"_a = 1);
    counts["last_try"] = models.attr("DateTimeField")("null"_a = true);
    m.attr("CodeFailures") =
        djglue::define_class(m, "CodeFailures", py::make_tuple(models.attr("Model")), counts);
}

// One receiver per signal; the kind of sign-in comes from the request. They
// write SignInEvent, so they are connected once it is defined.
void connect_sign_in_receivers(py::module_ &m) {
    for (auto [module, signal, receiver] :
         {std::tuple("django.contrib.auth.signals", "user_logged_in", &on_logged_in),
          std::tuple("django.contrib.auth.signals", "user_logged_out", &on_logged_out),
          std::tuple("django.contrib.auth.signals", "user_login_failed", &on_login_failed),
          std::tuple("axes.signals", "user_locked_out", &on_locked_out)}) {
        djglue::connect_receiver(m, djglue::global(module, signal), std::string("on_") + signal, receiver);
    }
}

void define_second_factor(py::module_ &m) {
    m.def("second_factor_of", &second_factor_of, py::arg("user"));
    m.def("must_enrol", &must_enrol, py::arg("user"));
    m.def("has_second_factor", &has_second_factor, py::arg("user"));
    m.def("is_verified_session", &is_verified_session, py::arg("user"));
    m.def("offer_enrolment", &offer_enrolment, py::arg("request"), py::arg("user"));
    m.def("confirm_factor", &confirm_factor, py::arg("request"), py::arg("user"), py::arg("enrolment"),
          py::arg("code"));
    m.def("check_old_password", &check_old_password, py::arg("request"), py::arg("user"),
          py::arg("password"));
    m.def("verify_second_factor", &verify_second_factor, py::arg("request"), py::arg("user"),
          py::arg("code"));
    m.def("begin_second_step", &begin_second_step, py::arg("request"), py::arg("user"));
    m.def("end_second_step", &end_second_step, py::arg("request"));
    m.def("pending_sign_in", &pending_sign_in, py::arg("request"));
    m.def("remove_second_factor", &remove_second_factor, py::arg("username"));
    m.def("remove_factors_of", &remove_factors_of, py::arg("user"));
    m.def("make_recovery_codes", &make_recovery_codes, py::arg("user"));
    m.def("recovery_codes_left", &recovery_codes_left, py::arg("user"));
}

// The lockout's message for a locked pair, and the locked pairs as the admin
// lists them (a proxy of axes' records, so that the list sits with the
// server's own records and needs no change to axes).
void define_lockouts(py::module_ &m) {
    m.def("lockout_refusal", &lockout_refusal, py::arg("request"), py::arg("username"));
    m.def("lockout_username", &lockout_username, py::arg("request"), py::arg("credentials") = py::none());
    m.def("lockout_client_str", &lockout_client_str, py::arg("username"), py::arg("ip_address"),
          py::arg("user_agent"), py::arg("path_info"), py::arg("request"));
    py::dict lockout;
    lockout["Meta"] = djglue::define_meta(
        m, "Lockout",
        py::dict("proxy"_a = true, "verbose_name"_a = djglue::tr_lazy("登录锁定"),
                 "verbose_name_plural"_a = djglue::tr_lazy("登录锁定列表")));
    py::object Lockout = djglue::define_class(
        m, "Lockout", py::make_tuple(djglue::global("axes.models", "AccessAttempt")), lockout);
    djglue::def_method(Lockout, "__str__", [](py::object self) {
        return py::str("{} @ {}").format(self.attr("username"), self.attr("ip_address"));
    });
    m.attr("Lockout") = Lockout;
    m.def("cool_off", &cool_off);
}

// The MIDDLEWARE entry that keeps the rate of sign-ins per address; Django's
// MiddlewareMixin gives it the constructor and the call of a middleware.
void define_sign_in_rate_middleware(py::module_ &m) {
    py::object SignInRateMiddleware = djglue::define_class(
        m, "SignInRateMiddleware",
        py::make_tuple(djglue::global("django.utils.deprecation", "MiddlewareMixin")), py::dict());
    djglue::def_method(SignInRateMiddleware, "process_view", &limit_sign_in_rate, py::arg("request"),
                       py::arg("view"), py::arg("args"), py::arg("kwargs"));
    m.attr("SignInRateMiddleware") = SignInRateMiddleware;
    // For the sign-ins that are not routes of their own: the API's keys (api.restapi).
    m.def("sign_in_rate_reached", &sign_in_rate_reached, py::arg("address"), py::arg("limit"));
}

}  // namespace

PYBIND11_MODULE(accounts, m) {
    bind_outside_names(m);
    define_account_manager(m);
    define_account_record(m);
    define_sign_in_log(m);
    define_code_failures(m);
    connect_sign_in_receivers(m);
    define_second_factor(m);
    define_lockouts(m);
    define_sign_in_rate_middleware(m);
}
