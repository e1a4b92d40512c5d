#include "core/events.hpp"

namespace core::events {

const Kind &kind(Event event) {
    for (const Kind &each : kKinds) {
        if (each.event == event) {
            return each;
        }
    }
    return kKinds[0];
}

const Kind *kind_named(std::string_view name) {
    for (const Kind &each : kKinds) {
        if (name == each.name) {
            return &each;
        }
    }
    return nullptr;
}

py::object signal(Event event) { return djglue::global("api.events", kind(event).name); }

void send(Event event, py::dict fields) { signal(event).attr("send")("sender"_a = py::none(), **fields); }

}  // namespace core::events
