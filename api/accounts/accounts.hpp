// api.accounts: the account record UserProfile (the project's user model) and
// its manager; the sign-in log and the receivers that fill it; a person's
// second factor (a TOTP device, recovery codes); the sign-in lockout as
// people see it; the sign-in rate per address. Importing it also defines
// every work record of api.fleet.
//
// The parts, one file each, and what each gives the others and the modules
// that link accounts_parts (the web front, the admin site, the REST API,
// the client's views, the directory and single sign-on).
#pragma once

#include "djglue.hpp"

namespace accounts {

// --- records.cpp: the account record and its manager ------------------------

void bind_outside_names(py::module_ &m);
void define_account_manager(py::module_ &m);
void define_account_record(py::module_ &m);

// --- sign_in_log.cpp: the sign-in log ---------------------------------------

void define_sign_in_log(py::module_ &m);
// The receivers of the framework's and the lockout's signals, once the
// log's record is defined.
void connect_sign_in_receivers(py::module_ &m);

// A new (unsaved) log entry for the request, of `result`, naming `username`
// as it was given and the account of `account_id` (or None).
py::object sign_in_entry(py::handle request, const char *result, py::handle username, py::object account_id);

// Keeps the entry of a refused attempt: in the request's pending list when
// RequestTransactionMiddleware gave it one (written after the request's
// transaction, so that a rolled-back request keeps its record), else at once.
void keep(py::handle request, py::object entry);

// Records a client sign-in or sign-out refused before it was looked at (a
// request from another site) as `result`.
void record_refused(py::object request, py::str result);

// --- second_factor.cpp: the person's second factor --------------------------

void define_second_factor(py::module_ &m);

// The person's confirmed second factor, or None.
py::object second_factor_of(py::object user);
bool has_second_factor(py::object user);

// Whether the account must turn on a second factor before it may use the
// admin site (CORVEL_REQUIRE_2FA_ADMIN, administrators only).
bool must_enrol(py::object user);

// Whether the browser session may use the signed-in pages: an account with a
// second factor must have proved it in this session.
bool is_verified_session(py::object user);

// Checks a six-digit code of the person's second factor, or a recovery code;
// returns the device that accepted it, or None, with the refusal's text in
// `request.second_factor_refusal`.
py::object verify_second_factor(py::object request, py::object user, py::object code);

// The password change's check of the old password, a sign-in like the others.
bool check_old_password(py::object request, py::object user, py::object password);

// A sign-in whose password was right and whose code is still to come, kept
// in the session for a few minutes; pending_sign_in gives its account (None
// when none waits, it took too long, or the account was deactivated).
void begin_second_step(py::object request, py::object user);
void end_second_step(py::object request);
py::object pending_sign_in(py::object request);

// Removes every second factor of `user`, recovery codes included; returns
// how many factors of the app were removed.
long remove_factors_of(py::object user);

// The same for the named account; -1 when no account has that name.
long remove_second_factor(py::str username);

// What a browser session of the account is bound to (its session hash).
py::str session_auth_hash(py::object user, py::object algorithm);

// Between the parts: the factor's rows, read once per account object, and
// the changes to them taking turns; six-digit codes and the factor's codes.
py::object totp_devices();
void forget_factor_keys(py::object user);
void take_turns_on_factors(py::object user);
bool is_six_digits(const py::str &text);
py::object factor_codes(py::handle device);

// --- enrolment.cpp: turning the second factor on ---------------------------

// The clock as the session's timestamps keep it: seconds since the epoch.
double seconds_now();

// A fresh secret offered to this session for enrolment: (its id in the
// session, the unsaved factor that holds it).
py::tuple offer_enrolment(py::object request, py::object user);

// Turns on the factor offered as `enrolment` when `code` is one of its codes.
bool confirm_factor(py::object request, py::object user, py::object enrolment, py::object code);

// --- recovery_codes.cpp: the one-time recovery codes -------------------------

// Replaces the person's recovery codes with ten new ones, returned.
py::list make_recovery_codes(py::object user);
long recovery_codes_left(py::object user);

// Spends the recovery code `code`: the device it signs in with, or None.
py::object use_recovery_code(py::object user, py::handle code);

// Whether `code`, refused, is one that signed in already.
bool code_used_before(py::object user, py::handle device, py::handle code);

// --- code_failures.cpp: wrong codes per account -------------------------------

void define_code_failures(py::module_ &m);

// Whether the request's address is one the account signed in from with a browser.
bool known_address(py::handle request, py::object user);

// Takes one of the account's tries for strangers: whether a code from such
// an address may be checked now.
bool take_strangers_try(py::object user);

// A code that signed in sets the count of the account's wrong codes back;
// the removal of its factors deletes it.
void reset_code_failures(py::object user);
void forget_code_failures(py::object user);

// --- lockout.cpp: the lockout as the locked person and the administrators see it

void define_lockouts(py::module_ &m);

// What a locked (address, `username`) pair is told, or None when the pair
// is not locked.
py::object lockout_refusal(py::object request, py::object username);

// How long a locked pair stays locked, or None: until an administrator unlocks it.
py::object cool_off();

// --- sign_in_rate.cpp: the sign-in rate per address --------------------------

void define_sign_in_rate_middleware(py::module_ &m);

// Whether the address has made `limit` sign-in attempts in the last minute.
bool sign_in_rate_reached(py::object address, long limit);

}  // namespace accounts
