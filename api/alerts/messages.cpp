#include "alerts/alerts.hpp"

#include "core/text.hpp"

#include <string>
#include <string_view>

namespace alerts {

using core::text::one_line;

// `text` as plain text in the chat: its markup escaped, and every @ followed
// by a zero-width space, so that "@channel", "@all" or "@someone" in a host
// name shows as written and notifies nobody (the chats take a mention only
// when a name's letters follow the @ at once).
py::str chat_text(py::str text, Markup markup) {
    std::string plain = text;
    std::string written;
    for (char c : plain) {
        if (markup == Markup::slack && (c == '&' || c == '<' || c == '>')) {
            written += c == '&' ? "&amp;" : c == '<' ? "&lt;" : "&gt;";
            continue;
        }
        if (markup == Markup::markdown && std::string_view("\\`*_~|<>[]()").find(c) != std::string_view::npos) {
            written += '\\';
        }
        written += c;
        if (c == '@') {
            written += "\u200b";
        }
    }
    return py::str(written);
}

void fail(py::handle channel, py::handle reason) {
    throw DeliveryFailed(py::str("{}: {}").format(channel.attr("name"), reason).cast<std::string>());
}

double timeout_seconds() { return djglue::setting("CORVEL_ALERT_TIMEOUT").cast<double>(); }

py::str no_answer() {
    return djglue::tr("%(seconds)s 秒内没有应答")
        .attr("__mod__")(py::dict("seconds"_a = py::str("{:g}").format(timeout_seconds())));
}

py::str certificate_refused(py::handle verify_message) {
    return djglue::tr("证书未通过验证：%(reason)s").attr("__mod__")(py::dict("reason"_a = verify_message));
}

// A time in the server's zone; a naive time is taken as one (the stored
// times are naive local times), the later of the two where summer time's
// end repeats an hour. Anything that is not a time stays as it is.
py::object server_time(py::handle value) {
    py::object timezone = py::module_::import("django.utils.timezone");
    py::object zone = timezone.attr("get_default_timezone")();
    if (!py::isinstance(value, djglue::global("datetime", "datetime"))) {
        return py::reinterpret_borrow<py::object>(value);
    }
    if (py::bool_(timezone.attr("is_naive")(value))) {
        return timezone.attr("make_aware")(value, zone, "is_dst"_a = false);
    }
    return timezone.attr("localtime")(value, zone);
}

py::object iso_time(py::handle value) {
    py::object time = server_time(value);
    return py::hasattr(time, "isoformat") ? time.attr("isoformat")() : time;
}

namespace {

py::str shown_time(py::handle value) {
    py::object time = server_time(value);
    if (!py::hasattr(time, "strftime")) {
        return one_line(time);
    }
    return py::str(time.attr("strftime")("%Y-%m-%d %H:%M:%S %Z").attr("strip")());
}

}  // namespace

py::object field(py::handle mapping, const char *name) { return mapping.attr("get")(name); }

namespace {

// One line per event: its time, the device's ID and host name, the account.
py::list event_lines(py::handle message) {
    py::list lines;
    py::object events = field(message, "events");
    if (events.is_none()) {
        return lines;
    }
    for (py::handle event : events) {
        py::list pieces;
        pieces.append(shown_time(field(event, "time")));
        for (const char *name : {"device_id", "hostname", "account"}) {
            pieces.append(one_line(field(event, name)));
        }
        py::list shown;
        for (py::handle piece : pieces) {
            if (py::len(piece) > 0) {
                shown.append(piece);
            }
        }
        lines.append(py::str(" · ").attr("join")(shown));
    }
    return lines;
}

}  // namespace

// The message's text and its events, as an e-mail's body.
py::str body_text(py::handle message) {
    py::list paragraphs;
    py::object text = field(message, "text");
    if (!text.is_none() && py::bool_(text)) {
        paragraphs.append(py::str(text));
    }
    py::list lines = event_lines(message);
    if (py::len(lines) > 0) {
        paragraphs.append(py::str("\n").attr("join")(lines));
    }
    return py::str("\n\n").attr("join")(paragraphs);
}

// The title, the text and the events: a chat message.
py::str full_text(py::handle message) {
    py::str title = one_line(field(message, "title"));
    py::str body = body_text(message);
    if (!py::bool_(body)) {
        return title;
    }
    return py::str("{}\n{}").format(title, body);
}

py::bytes json_bytes(py::handle payload) {
    return djglue::global("json", "dumps")(payload, "ensure_ascii"_a = false).attr("encode")("utf-8");
}

}  // namespace alerts
