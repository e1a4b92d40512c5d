/*
 * Delivers one message to one channel: send chooses by the channel's kind, send_webhook by its
 * format, and the chosen function builds body and headers and hands them to post. Failures go
 * through fail, and the code after such a call relies on its not returning. The message's id
 * travels in a header in both webhook forms, the same at each try.
 */
#include "alerts/alerts.hpp"

#include "core/clock.hpp"
#include "core/text.hpp"

namespace alerts {

using core::text::one_line;

namespace {

// The generic format: the message as JSON, signed so that the receiver can
// tell it came from here and refuse an old one played again.
void send_generic(py::handle channel, py::handle message) {
    py::str secret = py::str(channel.attr("secret"));
    if (!py::bool_(secret)) {
        fail(channel, djglue::tr("generic 格式需要密钥"));
    }
    py::list events;
    // A message without events still sends an empty list, so receivers find the key in every body.
    py::object given = field(message, "events");
    if (!given.is_none()) {
        for (py::handle event : given) {
            events.append(py::dict("id"_a = field(event, "id"), "kind"_a = field(event, "kind"),
                                   "time"_a = iso_time(field(event, "time")), "device_id"_a = field(event, "device_id"),
                                   "hostname"_a = field(event, "hostname"), "account"_a = field(event, "account")));
        }
    }
    // Encoded once: the very bytes that are signed are posted. Encoding again for the post could
    // change them and spoil the signature.
    py::bytes body = json_bytes(py::dict(
        "id"_a = field(message, "id"), "kind"_a = field(message, "kind"), "time"_a = iso_time(field(message, "time")),
        "title"_a = field(message, "title"), "text"_a = field(message, "text"), "events"_a = events));
    py::bytes timestamp = py::str(py::int_(djglue::global("time", "time")())).attr("encode")();
    // The signature covers time, dot and body: at 1700000000 with body {} it signs 1700000000.{}
    // as bytes. A changed time therefore fails the check as a changed body does.
    py::bytes signed_part = py::bytes(timestamp.attr("__add__")(py::bytes(".")).attr("__add__")(body));
    py::str digest =
        djglue::global("hmac", "new")(secret.attr("encode")("utf-8"), signed_part, djglue::global("hashlib", "sha256"))
            .attr("hexdigest")();
    py::dict headers;
    headers["X-Corvel-Signature"] = py::str("t={},v1={}").format(timestamp.attr("decode")(), digest);
    headers["X-Corvel-Event-Id"] = one_line(field(message, "id"));
    post(channel, body, headers);
}

void send_chat(py::handle channel, py::handle message, const ChatFormat &format) {
    py::str text = chat_text(full_text(message), format.markup);
    // Measured after the markup, in characters and not bytes. With a limit of 2000, a text of 2500
    // keeps its first 1999 and gets the ellipsis as the 2000th.
    if (py::len(text) > static_cast<size_t>(format.max_characters)) {
        text = py::str("{}…").format(text[py::slice(0, format.max_characters - 1, 1)]);
    }
    py::dict payload;
    payload[format.field] = text;
    // An empty parse list allows no mentions, so a hostname such as @everyone alerts nobody.
    if (format.no_mentions) {
        payload["allowed_mentions"] = py::dict("parse"_a = py::list());
    }
    // The chats ignore it; a receiver of its own tells a message sent twice by it.
    py::dict headers;
    headers["X-Corvel-Event-Id"] = one_line(field(message, "id"));
    post(channel, json_bytes(payload), headers);
}

void send_webhook(py::handle channel, py::handle message) {
    py::str format = py::str(channel.attr("format"));
    if (format.equal(py::str(kGenericFormat))) {
        send_generic(channel, message);
        return;
    }
    for (const ChatFormat &chat : kChatFormats) {
        if (format.equal(py::str(chat.name))) {
            send_chat(channel, message, chat);
            return;
        }
    }
    // Reached when the stored format is in no table, as choices are not enforced by save().
    fail(channel, djglue::tr("未知的格式：%(format)s").attr("__mod__")(py::dict("format"_a = format)));
}

}  // namespace

// --- sending ------------------------------------------------------------------

void send(py::object channel, py::object message) {
    in_server_language([&] {
        py::str kind = py::str(channel.attr("kind"));
        if (kind.equal(py::str("email"))) {
            send_email(channel, message);
        } else if (kind.equal(py::str("webhook"))) {
            send_webhook(channel, message);
        } else {
            fail(channel, djglue::tr("未知的通道类型：%(kind)s").attr("__mod__")(py::dict("kind"_a = kind)));
        }
        // Nobody reads this value; in_server_language hands back what the lambda returns, as
        // send_test uses it.
        return true;
    });
}

void send_test(py::object channel) {
    // Translated here, since tr gives finished text and send switches the language only later.
    py::dict message = in_server_language([&] {
        return py::dict("title"_a = djglue::tr("Corvel 测试消息"),
                        "text"_a = djglue::tr("这是通道“%(name)s”的测试消息：它已送达。")
                                       .attr("__mod__")(py::dict("name"_a = one_line(channel.attr("name")))));
    });
    // New for each test, so a receiver that drops repeated ids still accepts the next one.
    message["id"] = py::str("test-{}").format(djglue::global("uuid", "uuid4")().attr("hex"));
    message["kind"] = "test";
    message["time"] = core::clock::now();
    message["events"] = py::list();
    send(channel, message);
}

}  // namespace alerts
