// The client's access tokens (CorvelToken): their lifetime, whose they are
// and which device they name. A token's uid is its account's id as decimal
// text; its (rid, uuid) are the device's it was issued on.
#pragma once

#include "djglue.hpp"

namespace core::tokens {

// Lifetime of an access token in seconds, counted from its create_time: a
// sign-in from the token's device reuses it while it is younger (api.clientgate
// publishes it as EFFECTIVE_SECONDS).
constexpr long kEffectiveSeconds = 7200;

// kEffectiveSeconds as a timedelta.
py::object lifetime();

// Until when a sign-in of the token's device reuses a token of that
// create_time (None: unknown).
py::object valid_until(py::handle create_time);

// Whether a sign-in at `now` reuses a token of that create_time.
bool reusable(py::handle create_time, py::handle now);

// The create_time a heartbeat at `seen` gives the device's tokens: their
// lives start again, a whole lifetime ahead.
py::object renewed_by_heartbeat(py::handle seen);

// The tokens of the accounts that the query `accounts` selects (one query,
// through the account table's index of its id as text).
py::object tokens_of(py::object accounts);

// The tokens of one account.
py::object of_account(py::handle account);

// The tokens of `tokens` that name a device: an empty rid or uuid names none.
py::object naming_a_device(py::object tokens);

// The tokens that name the device (rid, uuid): both may be OuterRef()s of
// a device's query.
py::object naming(py::handle rid, py::handle uuid);

}  // namespace core::tokens
