// api.events: one django.dispatch.Signal per kind of event
// (core/events.hpp), named after the kind (api.events.device_new, ...), so
// that the compiled modules and Python code send and receive the same
// signal objects; `kinds` is the table of kinds, (name, label, message),
// for Python readers.
#include "djglue.hpp"
#include "core/events.hpp"

PYBIND11_MODULE(events, m) {
    py::object Signal = djglue::global("django.dispatch", "Signal");
    py::list kinds;
    for (const core::events::Kind &kind : core::events::kKinds) {
        m.attr(kind.name) = Signal();
        kinds.append(py::make_tuple(kind.name, djglue::tr_lazy(kind.label), kind.message));
    }
    m.attr("kinds") = py::tuple(kinds);
}
