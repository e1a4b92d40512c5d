/*
 * Turns a stored delivery into the dictionary that send takes. message_of reads the delivery's
 * events once and makes two things of each: a structured entry and a translated line of text.
 * Whether the delivery is a summary then decides its kind, time, title and text.
 */
#include "alerts/alerts.hpp"

#include "core/text.hpp"

#include <string>

namespace alerts {

using core::events::Event;
using djglue::tr_with;

namespace {

// What one event says, in the server's language (active while composing).
py::str event_line(py::handle event) {
    std::string kind = py::str(event.attr("kind"));
    // What a device reported, or a sign-in named, as one line of text.
    py::dict values("device"_a = core::text::one_line(event.attr("device_id")),
                    "hostname"_a = core::text::one_line(event.attr("hostname")),
                    "account"_a = core::text::one_line(event.attr("account_name")),
                    "time"_a = event.attr("time").attr("strftime")("%Y-%m-%d %H:%M:%S"));
    // Details that are not a dictionary, or hold no address, give an empty address.
    py::object details = event.attr("details");
    values["address"] =
        core::text::one_line(py::isinstance<py::dict>(details) ? details.attr("get")("address", "") : py::str(""));
    const core::events::Kind *known = core::events::kind_named(kind);
    return tr_with(known ? known->message : core::events::kind(Event::api_key_made).message, values);
}

// Unlike in event_line, the device's and account's names go in as stored, not reduced to one line.
py::dict event_entry(py::handle event) {
    return py::dict("id"_a = py::str(event.attr("id")), "kind"_a = event.attr("kind"),
                    "time"_a = server_time(event.attr("time")), "device_id"_a = event.attr("device_id"),
                    "hostname"_a = event.attr("hostname"), "account"_a = event.attr("account_name"));
}

}  // namespace

// The message of a delivery, as send takes it, in the server's
// language (settings.LANGUAGE_CODE).
py::dict message_of(py::object delivery) {
    return in_server_language([&] {
        // Copying into a list runs the query once, and the count and events[0] below use that
        // copy. The device id settles the order of events with the same time. There must be at
        // least one event, as both branches read the first.
        py::list events(delivery.attr("events").attr("order_by")("time", "device_id"));
        py::list entries, lines;
        for (py::handle event : events) {
            entries.append(event_entry(event));
            lines.append(event_line(event));
        }
        py::dict message;
        message["id"] = py::str(delivery.attr("message_id"));
        message["events"] = entries;
        if (py::bool_(delivery.attr("summary"))) {
            message["kind"] = "summary";
            message["time"] = server_time(delivery.attr("created"));
            py::dict count("count"_a = py::len(events));
            message["title"] = tr_with("Corvel告警：%(count)s 个事件", count);
            // The sending lists the events, one line each, after the text.
            std::string kind = py::str(events[0].attr("kind"));
            // The first event picks the wording for the whole summary. Offline and online changes
            // share one text, so three of one and two of the other read as 5 changes; a summary of
            // another kind is named after its first event's label.
            if (kind == kOffline || kind == kOnline) {
                message["text"] = tr_with("本轮检测发现 %(count)s 个设备状态变化：", count);
            } else {
                count["kind"] = py::str(events[0].attr("get_kind_display")());
                message["text"] = tr_with("一分钟内的 %(count)s 个“%(kind)s”事件：", count);
            }
        } else {
            // A single event lends the message its own kind and time, where a summary takes the
            // time the delivery was created.
            py::object event = events[0];
            message["kind"] = event.attr("kind");
            message["time"] = server_time(event.attr("time"));
            message["title"] =
                tr_with("Corvel告警：%(kind)s", py::dict("kind"_a = py::str(event.attr("get_kind_display")())));
            message["text"] = lines[0];
        }
        return message;
    });
}

}  // namespace alerts
