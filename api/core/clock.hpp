// The one clock of the server, and the rule of a device being online.
#pragma once

#include "djglue.hpp"

namespace core::clock {

// The current time, as the framework reads it (a naive local time, since
// time-zone support is off): every module and Django's own fields (auto_now)
// read the one clock, which a test can hold still by replacing
// django.utils.timezone.now.
py::object now();

// Today's midnight on the one clock.
py::object today_midnight();

// The moment from which a device counts as online: its update_time (the last
// heartbeat, a naive local time) is at or after it. A device is online while
// its last heartbeat lies within settings.CORVEL_ONLINE_SECONDS of `at`
// (the clock's now); `grace_seconds` more for a watcher that waits longer
// before it calls a device offline (an alert rule's grace).
py::object online_since();
py::object online_since(py::handle at, long grace_seconds);

// Whether a device last seen at `seen` (None: never) is online; `since` is
// online_since(), read once for a page of devices.
bool is_online(py::handle seen, py::handle since);
bool is_online(py::handle seen);

}  // namespace core::clock
