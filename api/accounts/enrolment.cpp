#include "accounts/accounts.hpp"

#include "core/clock.hpp"

#include <cstddef>

namespace accounts {

namespace {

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

}  // namespace

// The sessions' timestamps ("at") are seconds since the epoch, a float as
// sessions written by earlier servers hold them, read from the one clock.
// The clock gives a naive local time and timestamp() reads such a time in the
// process's zone, the one Django set from TIME_ZONE and datetime.now() read;
// the fold that now() sets keeps the hour repeated at a clock change right.
double seconds_now() { return core::clock::now().attr("timestamp")().cast<double>(); }

namespace {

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
    return djglue::global("django_otp.plugins.otp_totp.models", "TOTPDevice")("user"_a = user, "name"_a = "default",
                                                                              "key"_a = key, "confirmed"_a = false);
}

}  // namespace

// A fresh secret offered to this session for enrolment: (its id in the
// session, the unsaved factor that holds it).
py::tuple offer_enrolment(py::object request, py::object user) {
    py::dict offered = fresh_enrolments(request);
    py::list ids(offered.attr("keys")());
    for (std::size_t oldest = 0; oldest + kEnrolmentsKept <= ids.size(); ++oldest) {
        offered.attr("pop")(ids[oldest]);
    }
    py::str id = djglue::global("secrets", "token_hex")(8);
    py::object key = djglue::global("django_otp.plugins.otp_totp.models", "default_key")();
    offered[id] = py::dict("key"_a = key, "at"_a = seconds_now());
    request.attr("session")[kEnrolmentsKey] = offered;
    return py::make_tuple(id, factor_with_key(user, key));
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

}  // namespace accounts
