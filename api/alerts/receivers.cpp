#include "alerts/alerts.hpp"

#include "core/clock.hpp"

#include <map>
#include <string>
#include <utility>

namespace alerts {

using core::events::Event;

py::object new_event(const Happening &h, py::object now) {
    py::dict fields("kind"_a = h.kind, "device_id"_a = h.device_id, "device_uuid"_a = h.device_uuid,
                    "hostname"_a = h.hostname, "details"_a = h.details, "time"_a = now);
    if (!h.account.is_none()) {
        fields["account"] = h.account;
        fields["account_name"] = h.account.attr("username");
    } else if (py::isinstance<py::dict>(h.details) && h.details.contains("account_name")) {
        fields["account_name"] = h.details["account_name"];
    }
    return djglue::model("AlertEvent")(**fields);
}

namespace {

// Records one happening for the rules that want it, with one delivery per
// channel of those rules; returns the event, or None when no rule wanted it.
py::object record_happening(const Happening &h) {
    py::list rules = rules_wanting(h.kind);
    if (py::len(rules) == 0) {
        return py::none();
    }
    std::map<long, py::object> channels;
    bool is_device = !h.device_pk.is_none() || py::bool_(h.device_id);
    for (py::handle rule : rules) {
        bool in_scope = is_device ? device_in_scope(rule, h.device_id) : account_in_scope(rule, h.account);
        if (in_scope) {
            for (py::handle channel : enabled_channels(rule)) {
                channels.emplace(channel.attr("pk").cast<long>(), py::reinterpret_borrow<py::object>(channel));
            }
        }
    }
    if (channels.empty()) {
        return py::none();
    }
    py::object now = core::clock::now();
    return djglue::atomic([&] {
        py::object event = new_event(h, now);
        event.attr("save")();
        for (auto &[pk, channel] : channels) {
            plan_raised(channel, event, now);
        }
        return event;
    });
}

}  // namespace

// The receivers of api.events' signals below raise their events through it.
py::object raise_event(py::str kind, py::object account, py::object device_id, py::object device_uuid,
                       py::object hostname, py::object details) {
    Happening h;
    h.kind = kind.cast<std::string>();
    h.account = account;
    h.device_id = device_id;
    h.device_uuid = device_uuid;
    h.hostname = hostname;
    h.details = details.is_none() ? py::object(py::dict()) : details;
    return record_happening(h);
}

namespace {

// The receiver of the signal of `kind` (api.events): the event raised, for
// the rules that want it. The senders name what it concerns as raise_event
// takes it.
void receive_event(const core::events::Kind &kind, py::kwargs fields) {
    auto field = [&](const char *name, py::object otherwise) -> py::object {
        return fields.contains(name) ? py::object(fields[name]) : otherwise;
    };
    raise_event(py::str(kind.name), field("account", py::none()), field("device_id", py::str("")),
                field("device_uuid", py::str("")), field("hostname", py::str("")), field("details", py::none()));
}

}  // namespace

// Connects the receivers of the kinds that other modules send (the
// detector's own, device_offline and device_online, it writes itself).
void receive_events(py::module_ &m) {
    for (const core::events::Kind &kind : core::events::kKinds) {
        if (kind.event == Event::device_offline || kind.event == Event::device_online) {
            continue;
        }
        djglue::connect_receiver(m, core::events::signal(kind.event), std::string("on_") + kind.name,
                                 [&kind](py::object, py::kwargs fields) { receive_event(kind, std::move(fields)); });
    }
}

}  // namespace alerts
