#include "accounts/accounts.hpp"

#include "core/clock.hpp"
#include "core/events.hpp"
#include "core/input.hpp"

namespace accounts {

// --- the second factor -----------------------------------------------------

py::object totp_devices() { return djglue::global("django_otp.plugins.otp_totp.models", "TOTPDevice").attr("objects"); }

namespace {

// The ids and keys of the person's confirmed second factors, read once per
// account object (AuthenticationMiddleware's user lives for one request):
// the session check (get_session_auth_hash) and the verified-session test of
// the signed-in pages share the query.
constexpr const char *kFactorKeysAttr = "_corvel_factor_keys";

py::list factor_keys(py::object user) {
    py::object cached = py::getattr(user, kFactorKeysAttr, py::none());
    if (cached.is_none()) {
        cached = py::list(totp_devices()
                              .attr("filter")("user_id"_a = user.attr("pk"), "confirmed"_a = true)
                              .attr("order_by")("pk")
                              .attr("values_list")("pk", "key"));
        py::setattr(user, kFactorKeysAttr, cached);
    }
    return cached;
}

}  // namespace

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
    py::list(djglue::model("UserProfile")
                 .attr("objects")
                 .attr("select_for_update")()
                 .attr("filter")("pk"_a = user.attr("pk"))
                 .attr("values_list")("pk"));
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
                       "algorithm"_a = algorithm)
        .attr("hexdigest")();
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

// Whether `text` is six ASCII digits.
bool is_six_digits(const py::str &text) {
    return py::len(text) == 6 && py::bool_(text.attr("isdigit")()) && py::bool_(text.attr("isascii")());
}

// The codes of the factor `device` (django-otp's TOTP over its secret),
// counted from the current time.
py::object factor_codes(py::handle device) {
    return djglue::global("django_otp.oath", "TOTP")(device.attr("bin_key"), device.attr("step"), device.attr("t0"),
                                                     device.attr("digits"), device.attr("drift"));
}

namespace {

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
    py::int_ taken =
        factor.attr("filter")("last_t__lt"_a = step)
            .attr("update")("last_t"_a = step, "drift"_a = totp.attr("drift"), "throttling_failure_count"_a = 0,
                            "throttling_failure_timestamp"_a = py::none());
    return taken.cast<long>() == 1;
}

}  // namespace

// Whether the account must turn on a second factor before it may use the
// admin site (CORVEL_REQUIRE_2FA_ADMIN, administrators only).
bool must_enrol(py::object user) {
    return py::bool_(djglue::setting("CORVEL_REQUIRE_2FA_ADMIN")) && py::bool_(user.attr("is_admin")) &&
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

// Removes every second factor of `user`, recovery codes included; returns
// how many factors of the app were removed.
long remove_factors_of(py::object user) {
    py::tuple codes = djglue::global("django_otp.plugins.otp_static.models", "StaticDevice")
                          .attr("objects")
                          .attr("filter")("user"_a = user)
                          .attr("delete")();
    py::tuple removed = totp_devices().attr("filter")("user"_a = user).attr("delete")();
    forget_factor_keys(user);
    forget_code_failures(user);
    if (removed[0].cast<long>() + codes[0].cast<long>() > 0) {
        core::events::send(core::events::Event::second_factor_removed, py::dict("account"_a = user));
    }
    return removed[0].cast<long>();
}

namespace {

constexpr const char *kWrongCode = djglue::tr_noop("动态验证码错误！");
constexpr const char *kThrottledCode = djglue::tr_noop("动态验证码尝试过于频繁，请稍后再试。");
constexpr const char *kUsedCode = djglue::tr_noop("此验证码已使用过。");

}  // namespace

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
            reset_code_failures(user);
            return device;
        }
        py::object recovery = use_recovery_code(user, code);
        if (!recovery.is_none()) {
            reset_code_failures(user);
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
namespace {

constexpr const char *kPendingKey = "corvel_pending_sign_in";
constexpr double kPendingSeconds = 300;

}  // namespace

void begin_second_step(py::object request, py::object user) {
    request.attr("session")[kPendingKey] =
        py::dict("user"_a = user.attr("pk"), "backend"_a = user.attr("backend"), "at"_a = seconds_now(),
                 "source"_a = py::getattr(request, "sign_in_source", py::str("local")));
}

void end_second_step(py::object request) { request.attr("session").attr("pop")(kPendingKey, py::none()); }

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
    py::object user = djglue::model("UserProfile")
                          .attr("objects")
                          .attr("filter")("pk"_a = pending["user"], "is_active"_a = true)
                          .attr("first")();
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
    py::object user =
        djglue::model("UserProfile").attr("objects").attr("filter")("username"_a = username).attr("first")();
    if (user.is_none()) {
        return -1;
    }
    return remove_factors_of(user);
}

void define_second_factor(py::module_ &m) {
    m.def("second_factor_of", &second_factor_of, py::arg("user"));
    m.def("must_enrol", &must_enrol, py::arg("user"));
    m.def("has_second_factor", &has_second_factor, py::arg("user"));
    m.def("is_verified_session", &is_verified_session, py::arg("user"));
    m.def("offer_enrolment", &offer_enrolment, py::arg("request"), py::arg("user"));
    m.def("confirm_factor", &confirm_factor, py::arg("request"), py::arg("user"), py::arg("enrolment"),
          py::arg("code"));
    m.def("check_old_password", &check_old_password, py::arg("request"), py::arg("user"), py::arg("password"));
    m.def("verify_second_factor", &verify_second_factor, py::arg("request"), py::arg("user"), py::arg("code"));
    m.def("begin_second_step", &begin_second_step, py::arg("request"), py::arg("user"));
    m.def("end_second_step", &end_second_step, py::arg("request"));
    m.def("pending_sign_in", &pending_sign_in, py::arg("request"));
    m.def("remove_second_factor", &remove_second_factor, py::arg("username"));
    m.def("remove_factors_of", &remove_factors_of, py::arg("user"));
    m.def("make_recovery_codes", &make_recovery_codes, py::arg("user"));
    m.def("recovery_codes_left", &recovery_codes_left, py::arg("user"));
}

}  // namespace accounts
