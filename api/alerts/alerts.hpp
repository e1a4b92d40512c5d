// api.alerts: telling people what happened. The records (AlertEvent, what
// happened; AlertRule, who wants to hear of which kinds and devices;
// AlertChannel, where a message goes; AlertDelivery, the outbox of messages
// to send; AlertDeviceState, the last state alerted per rule and device),
// the receivers of api.events' signals that raise events where they happen
// (written in the sender's transaction), the detector of devices going
// offline and coming back, the delivery of the outbox (manage.py
// run_alerts), and the sending of one message to one channel.
//
// No floods: one alert per device per change of state; a device that goes
// offline again less than CORVEL_ALERT_REPEAT_MINUTES after it was alerted
// back online is held back (alerted once the time has passed, if it is
// still offline), so a flapping device makes at most one offline and one
// online alert per interval; more than CORVEL_ALERT_BATCH changes of one
// rule in one cycle make one summary message per channel; events raised
// beyond CORVEL_ALERT_RATE_PER_MINUTE messages of their kind to a channel in
// a minute go into one summary. Delivery is at least once: a delivery is
// claimed, one at a time, by moving its next attempt a lease ahead, so a
// process that dies while sending leaves it to be retried after the lease;
// failures back off exponentially until 24 hours after the delivery was
// made. run_alerts sends each channel's deliveries in a thread of its own.
//
// Sending: an e-mail through Django's SMTP backend (the CORVEL_SMTP_*
// settings), or a webhook POST in the receiver's format: "generic" (the
// message as JSON, signed with the channel's secret), "slack", "mattermost"
// and "discord" (their incoming webhooks' JSON). Whatever keeps a message
// from its receiver raises DeliveryFailed, whose text names the channel and
// the reason; run_alerts keeps it as the delivery's last error and tries
// again later. The reason never holds the channel's secret, nor its URL
// beyond the host (a chat's webhook URL is itself a secret), nor what a
// receiver answered beyond its status. A webhook reaches public addresses
// only, unless CORVEL_ALERT_ALLOWED_NETWORKS names the receiver's.
//
// The parts, one file each, and what each gives the others.
#pragma once

#include "djglue.hpp"
#include "core/events.hpp"

#include <stdexcept>
#include <string>

namespace alerts {

// A message did not reach its channel: the text names the channel and why.
// The module translates it into its Python exception DeliveryFailed.
class DeliveryFailed : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The kinds the detector finds itself; the others come as signals of
// api.events (receivers.cpp).
inline const char *const kOffline = core::events::kind(core::events::Event::device_offline).name;
inline const char *const kOnline = core::events::kind(core::events::Event::device_online).name;

// --- records.cpp: the records ------------------------------------------------------

void define_event(py::module_ &m);
void define_channel(py::module_ &m);
// AlertRule's channels and AlertDelivery's channel and events name the
// records defined before them.
void define_rule(py::module_ &m);
void define_delivery(py::module_ &m);
void define_device_state(py::module_ &m);

// --- rules.cpp: the rules, their kinds and their devices ---------------------------

// The kinds of event (core/events.hpp), as a field's choices: each with its label.
py::list event_choices();

// The kinds' names, joined by `separator` (the rule's help text).
std::string kind_names(const char *separator);

// The validator of a rule's kinds: known kinds, at least one, separated by commas.
py::object kinds_validator();

// Whether `rule` names `kind` among its kinds.
bool rule_wants(py::handle rule, const std::string &kind);

// The enabled rules that want `kind`: the one query a happening costs when
// no rule wants it.
py::list rules_wanting(const std::string &kind);

// The rule's enabled channels.
py::list enabled_channels(py::handle rule);

// Whether the device (rid) is among a rule's devices; whether an account's
// event concerns a rule.
bool device_in_scope(py::handle rule, py::handle rid);
bool account_in_scope(py::handle rule, py::handle account);

// `query` (of CorveDevice, or of a record whose relation `prefix` leads to
// the device) narrowed to the rule's devices.
py::object scoped(py::object query, py::handle rule, const std::string &prefix);

// --- receivers.cpp: the events raised where they happen ----------------------------

// One fact to record: a kind and what it concerns.
struct Happening {
    std::string kind;
    py::object device_pk = py::none();  // the CorveDevice's pk, for the state rows
    py::object device_id = py::str("");
    py::object device_uuid = py::str("");
    py::object hostname = py::str("");
    py::object account = py::none();
    py::object details = py::dict();
};

// An unsaved AlertEvent of the happening, at `now`.
py::object new_event(const Happening &h, py::object now);

// raise_event(kind, account=None, device_id="", device_uuid="", hostname="",
// details=None): the event, for the rules that want it, with its
// deliveries; None when no rule wanted it.
py::object raise_event(py::str kind, py::object account, py::object device_id, py::object device_uuid,
                       py::object hostname, py::object details);

// Connects the receivers of the kinds that other modules send (api.events),
// once the records are defined.
void receive_events(py::module_ &m);

// --- outbox.cpp: the deliveries planned for events -----------------------------------

// Whether the database is PostgreSQL (whose row locks the outbox takes).
bool is_postgresql();

// Writes the deliveries of `events` (saved) to `channel`: one each, or one
// summary of them all when there are more than CORVEL_ALERT_BATCH.
void plan_deliveries(py::handle channel, py::list events, py::object now);

// Plans the delivery of one raised event (saved) to `channel`, within
// CORVEL_ALERT_RATE_PER_MINUTE messages of its kind a minute.
void plan_raised(py::handle channel, py::handle event, py::object now);

// --- detector.cpp: devices going offline and coming back ---------------------------

// One cycle of the detector over every enabled rule that watches devices
// going offline or coming back; returns the events written.
long detect();

// --- composing.cpp: what a delivery says ----------------------------------------------

// The message of a delivery, as send takes it, in the server's language.
py::dict message_of(py::object delivery);

// --- delivery.cpp: run_alerts' delivery of the outbox --------------------------------

// Delivers what is due, one channel after the other, in this thread;
// returns (sent, failed).
py::tuple deliver_due();

// One cycle of manage.py run_alerts --once: the detector, then the due
// deliveries, each channel in a thread of its own.
py::dict run_cycle();

// run_alerts' loop: a cycle of the detector every `interval` seconds.
void run_forever(double interval);

// --- admin.cpp: the admin of channels, rules, the outbox and the events ------------

void register_admin(py::module_ &m);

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

// Runs `body()` in the server's language: the messages are composed and go
// out in it, whoever's request sends them (an administrator's test from the
// admin site in another language).
template <typename F>
auto in_server_language(F &&body) -> decltype(body()) {
    py::object language = djglue::global("django.utils.translation", "override")(djglue::setting("LANGUAGE_CODE"));
    language.attr("__enter__")();
    try {
        auto result = body();
        language.attr("__exit__")(py::none(), py::none(), py::none());
        return result;
    } catch (...) {
        language.attr("__exit__")(py::none(), py::none(), py::none());
        throw;
    }
}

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

// A webhook's format: "generic" (send.cpp) or one of the chats'.
constexpr const char *kGenericFormat = "generic";
constexpr const char *kGenericFormatLabel = djglue::tr_noop("通用（带签名的JSON）");

struct ChatFormat {
    const char *name;
    const char *label;  // as a channel's choice
    // The field of the JSON object that holds the text.
    const char *field;
    // The most characters the chat takes in one message; a longer text is cut.
    int max_characters;
    Markup markup;
    // Discord pings @everyone written anywhere in the content unless told not to.
    bool no_mentions;
};

// In the order of the channel's choices.
constexpr ChatFormat kChatFormats[] = {
    {"slack", "Slack", "text", 40000, Markup::slack, false},
    {"discord", "Discord", "content", 2000, Markup::markdown, true},
    {"mattermost", "Mattermost", "text", 16383, Markup::markdown, false},
};

// `text` as plain text in the chat: its markup escaped, and every @ followed
// by a zero-width space, so that "@channel", "@all" or "@someone" in a host
// name shows as written and notifies nobody (the chats take a mention only
// when a name's letters follow the @ at once).
py::str chat_text(py::str text, Markup markup);

}  // namespace alerts
