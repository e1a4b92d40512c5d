// api.alertsend: one alert message to one channel. An e-mail through
// Django's SMTP backend (the CORVEL_SMTP_* settings), or a webhook POST in the
// receiver's format: "generic" (the message as JSON, signed with the
// channel's secret), "slack", "mattermost" and "discord" (their incoming
// webhooks' JSON). Whatever keeps a message from its receiver raises
// DeliveryFailed, whose text names the channel and the reason; run_alerts
// keeps it as the delivery's last error and tries again later. The reason
// never holds the channel's secret, nor its URL beyond the host (a chat's
// webhook URL is itself a secret), nor what a receiver answered beyond its
// status. A webhook reaches public addresses only, unless
// CORVEL_ALERT_ALLOWED_NETWORKS names the receiver's.
//
// The parts, one file each; api.alerts links them (alertsend_parts) and
// calls send, send_test and url_refusal as C++.
#pragma once

#include "djglue.hpp"

#include <stdexcept>
#include <string>

namespace alertsend {

// A message did not reach its channel: the text names the channel and why.
// The module translates it into its Python exception DeliveryFailed.
class DeliveryFailed : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// --- send.cpp: sending -------------------------------------------------------

// Sends `message` (a dictionary: id, kind, time, title, text, events) to
// `channel` (an AlertChannel); throws DeliveryFailed when it does not arrive.
void send(py::object channel, py::object message);

// Sends a test message to `channel`.
void send_test(py::object channel);

// --- mail.cpp: e-mail -----------------------------------------------------------

// The SMTP backend's classes (SmtpBackend and its deadline-keeping SMTP).
void define_mail_classes(py::module_ &m);

void send_email(py::handle channel, py::handle message);

// --- webhook.cpp: webhooks --------------------------------------------------------

// Why a webhook may not be sent to `url` (no http(s) URL, an address it may
// not reach), or None.
py::object url_refusal(py::object url);

// POSTs `body` with `headers` to the channel's URL.
void post(py::handle channel, const py::bytes &body, const py::dict &headers);

// --- messages.cpp: what the messages say ------------------------------------------

// Throws DeliveryFailed naming the channel and `reason`.
[[noreturn]] void fail(py::handle channel, py::handle reason);

// CORVEL_ALERT_TIMEOUT: the time a sending has in all.
double timeout_seconds();

// The refusals' words for no answer in time and a refused certificate.
py::str no_answer();
py::str certificate_refused(py::handle verify_message);

// `mapping[name]`, or None.
py::object field(py::handle mapping, const char *name);

// A time in the server's zone, and as ISO 8601 text.
py::object server_time(py::handle value);
py::object iso_time(py::handle value);

// The message's text and its events, as an e-mail's body; with the title
// before them, as a chat's message.
py::str body_text(py::handle message);
py::str full_text(py::handle message);

// `payload` as UTF-8 JSON.
py::bytes json_bytes(py::handle payload);

// How a chat reads its text, and what keeps a device's host name (or any
// text a client reported) from being read as anything but text there.
enum class Markup {
    // Slack reads <...> as links and mentions (<!channel>) and & as an
    // entity's start: these are written as entities.
    slack,
    // Mattermost's and Discord's Markdown: [text](url) is a link showing
    // another address than it goes to, `*_~|` format: each is escaped with a
    // backslash, which both read as the character itself.
    markdown,
};

struct ChatFormat {
    const char *name;
    // The field of the JSON object that holds the text.
    const char *field;
    // The most characters the chat takes in one message; a longer text is cut.
    int max_characters;
    Markup markup;
    // Discord pings @everyone written anywhere in the content unless told not to.
    bool no_mentions;
};

constexpr ChatFormat kChatFormats[] = {
    {"slack", "text", 40000, Markup::slack, false},
    {"mattermost", "text", 16383, Markup::markdown, false},
    {"discord", "content", 2000, Markup::markdown, true},
};

// `text` as plain text in the chat: its markup escaped, and every @ followed
// by a zero-width space, so that "@channel", "@all" or "@someone" in a host
// name shows as written and notifies nobody (the chats take a mention only
// when a name's letters follow the @ at once).
py::str chat_text(py::str text, Markup markup);

}  // namespace alertsend
