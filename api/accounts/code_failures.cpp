#include "accounts/accounts.hpp"

#include "core/clock.hpp"
#include "core/input.hpp"

#include <algorithm>

namespace accounts {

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

namespace {

constexpr long kLongestHoldMinutes = 24 * 60;

}  // namespace

// Whether the request's address is one the account signed in from with a
// browser (the web front or the admin site: with its second factor once it
// has one), as far back as the sign-in log keeps. The client's sign-in
// proves the password only, so it does not count.
bool known_address(py::handle request, py::object user) {
    py::object address = core::input::client_address(request);
    if (address.is_none() || !py::bool_(address)) {
        return false;
    }
    return py::bool_(djglue::model("SignInEvent")
                         .attr("objects")
                         .attr("filter")("account_id"_a = user.attr("pk"), "address"_a = address,
                                         "result"_a = "success", "kind__in"_a = py::make_tuple("web", "admin"))
                         .attr("exists")());
}

namespace {

// How long the round `round` of strangers' tries (from 1) holds the code
// step once its tries are spent: the lockout's time, doubled each round, at
// most a day.
py::object hold_after(long round) {
    py::object lockout_time = cool_off();
    long minutes =
        lockout_time.is_none() ? kLongestHoldMinutes : py::int_(lockout_time.attr("total_seconds")()).cast<long>() / 60;
    for (long doubled = 1; doubled < round && minutes < kLongestHoldMinutes; ++doubled) {
        minutes *= 2;
    }
    return djglue::global("datetime", "timedelta")("minutes"_a = std::min(minutes, kLongestHoldMinutes));
}

}  // namespace

// Takes one of the account's tries for strangers: whether a code from such
// an address may be checked now. A try is taken by one conditional update,
// so requests at the same moment from many addresses take no more than
// there are; once a round's are spent and its hold has passed, one request
// opens the next round (also a conditional update) and takes from it.
bool take_strangers_try(py::object user) {
    long limit = djglue::setting("CORVEL_2FA_FAILURE_LIMIT").cast<long>();
    py::object F = djglue::global("django.db.models", "F");
    py::object CodeFailures = djglue::model("CodeFailures");
    py::object counts = CodeFailures.attr("objects").attr("filter")("account_id"_a = user.attr("pk"));
    for (int pass = 0; pass < 2; ++pass) {
        py::int_ taken =
            counts.attr("filter")("failures__lt"_a = F("rounds") * py::int_(limit))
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

// A code that signed in ends the count of the account's wrong codes. The
// row is set back rather than deleted: a try taken at that moment by another
// request, between its update that found no row and its insert, would
// otherwise meet the row gone again and be held back as though the tries
// were spent.
void reset_code_failures(py::object user) {
    djglue::model("CodeFailures")
        .attr("objects")
        .attr("filter")("account_id"_a = user.attr("pk"))
        .attr("update")("failures"_a = 0, "rounds"_a = 1, "last_try"_a = py::none());
}

// The removal of an account's factors ends its count too.
void forget_code_failures(py::object user) {
    djglue::model("CodeFailures").attr("objects").attr("filter")("account_id"_a = user.attr("pk")).attr("delete")();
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
    m.attr("CodeFailures") = djglue::define_class(m, "CodeFailures", py::make_tuple(models.attr("Model")), counts);
}

}  // namespace accounts
