#include "accounts/accounts.hpp"

#include <algorithm>

namespace accounts {

// --- recovery codes ----------------------------------------------------------
//
// Ten one-time codes (django-otp's static tokens) made when the person turns
// the second factor on, and anew on request: each signs in once in place of a
// code of the app. The unused ones are a confirmed static device of the
// account; a used one moves to a second, unconfirmed device, which no check
// accepts, so that a code typed again is told apart from a wrong one.
namespace {

constexpr const char *kRecoveryDevice = "recovery";
constexpr const char *kUsedRecoveryDevice = "recovery-used";
constexpr int kRecoveryCodes = 10;

py::object new_recovery_device(py::object user, const char *name, bool confirmed) {
    return djglue::global("django_otp.plugins.otp_static.models", "StaticDevice")
        .attr("objects")
        .attr("create")("user"_a = user, "name"_a = name, "confirmed"_a = confirmed);
}

// The device that holds the person's spent codes. It is made with the codes;
// one is made here only for codes of an account that has none (a database
// repaired by hand, say). Nothing makes the pair (user, name) unique, so the
// oldest is taken rather than relying on there being one.
py::object spent_codes_device(py::object user) {
    py::object spent = djglue::global("django_otp.plugins.otp_static.models", "StaticDevice")
                           .attr("objects")
                           .attr("filter")("user"_a = user, "name"_a = kUsedRecoveryDevice)
                           .attr("order_by")("pk")
                           .attr("first")();
    return spent.is_none() ? new_recovery_device(user, kUsedRecoveryDevice, false) : spent;
}

}  // namespace

// Replaces the person's recovery codes with ten new ones, returned (shown
// once: they are not shown again).
py::list make_recovery_codes(py::object user) {
    return djglue::atomic([&] {
        take_turns_on_factors(user);
        djglue::global("django_otp.plugins.otp_static.models", "StaticDevice")
            .attr("objects")
            .attr("filter")("user"_a = user)
            .attr("delete")();
        py::object device = new_recovery_device(user, kRecoveryDevice, true);
        new_recovery_device(user, kUsedRecoveryDevice, false);
        py::object StaticToken = djglue::global("django_otp.plugins.otp_static.models", "StaticToken");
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
    return py::int_(djglue::global("django_otp.plugins.otp_static.models", "StaticToken")
                        .attr("objects")
                        .attr("filter")("device__user"_a = user, "device__name"_a = kRecoveryDevice,
                                        "device__confirmed"_a = true)
                        .attr("count")())
        .cast<long>();
}

namespace {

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
    return djglue::global("django_otp.plugins.otp_static.models", "StaticToken")
        .attr("objects")
        .attr("filter")("device__user"_a = user, "device__name"_a = used ? kUsedRecoveryDevice : kRecoveryDevice,
                        "device__confirmed"_a = !used, "token"_a = typed)
        .attr("first")();
}

}  // namespace

// Spends the recovery code `code`: returns the device it signs in with, or
// None when it is none of the unused ones. The code moves to the spent ones
// in one conditional update, so of the requests that send it at once exactly
// one spends it.
py::object use_recovery_code(py::object user, py::handle code) {
    py::object token = recovery_token(user, code, false);
    if (token.is_none()) {
        return token;
    }
    py::int_ moved = djglue::global("django_otp.plugins.otp_static.models", "StaticToken")
                         .attr("objects")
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

}  // namespace accounts
