#include "core/clock.hpp"

namespace core::clock {

py::object now() { return djglue::global("django.utils.timezone", "now")(); }

py::object today_midnight() {
    return now().attr("replace")("hour"_a = 0, "minute"_a = 0, "second"_a = 0, "microsecond"_a = 0);
}

py::object online_since(py::handle at, long grace_seconds) {
    long seconds = djglue::setting("CORVEL_ONLINE_SECONDS").cast<long>() + grace_seconds;
    return at - djglue::global("datetime", "timedelta")("seconds"_a = seconds);
}

py::object online_since() { return online_since(now(), 0); }

bool is_online(py::handle seen, py::handle since) {
    return !seen.is_none() && py::reinterpret_borrow<py::object>(seen) >= py::reinterpret_borrow<py::object>(since);
}

bool is_online(py::handle seen) { return is_online(seen, online_since()); }

}  // namespace core::clock
