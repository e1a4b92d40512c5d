// api.alerts: telling people what happened. The records (AlertEvent, what
// happened; AlertRule, who wants to hear of which kinds and devices;
// AlertChannel, where a message goes; AlertDelivery, the outbox of messages
// to send; AlertDeviceState, the last state alerted per rule and device),
// the calls that raise events where they happen (written in the caller's
// transaction), the detector of devices going offline and coming back, and
// the delivery of the outbox through alertsend's parts (manage.py run_alerts).
//
// No floods: one alert per device per change of state; a device that goes
// offline again less than CORVEL_ALERT_REPEAT_MINUTES after it was alerted
// back online is held back (alerted once the time has passed, if it is
// still offline), so a flapping device makes at most one offline and one
// online alert per interval; more than
// CORVEL_ALERT_BATCH changes of one rule in one cycle make one summary
// message per channel; events raised beyond CORVEL_ALERT_RATE_PER_MINUTE
// messages of their kind to a channel in a minute go into one summary.
// Delivery is at least once: a delivery is claimed, one at a time, by
// moving its next attempt a lease ahead, so a process that dies while
// sending leaves it to be retried after the lease; failures back off
// exponentially until 24 hours after the delivery was made. run_alerts
// sends each channel's deliveries in a thread of its own.
#include "djglue.hpp"
#include "alertsend/alertsend.hpp"
#include "core/events.hpp"
#include "core/input.hpp"
#include "core/clock.hpp"
#include "core/text.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {


// Back-off after a failed attempt: 30 s, doubling, at most an hour.
constexpr long kFirstRetrySeconds = 30;
constexpr long kLongestRetrySeconds = 3600;
// The time over which raised events of one kind are counted against
// CORVEL_ALERT_RATE_PER_MINUTE, and that a summary of those beyond collects.
constexpr long kSummarySeconds = 60;
// A delivery not sent within this long of being made is given up.
constexpr long kDeliveryHours = 24;

using djglue::tr_with;
bool is_postgresql() {
    return py::str(djglue::global("django.db", "connection").attr("vendor")).equal(py::str("postgresql"));
}

// --- the kinds of events --------------------------------------------------------

using core::text::Choice;
using core::text::choices;
using core::events::Event;
// The kinds the detector finds itself; the others come as signals of
// api.events (receive_events).
const char *const kOffline = core::events::kind(Event::device_offline).name;
const char *const kOnline = core::events::kind(Event::device_online).name;

// The kinds, as a field's choices: each with its label.
py::list event_choices() {
    py::list list;
    for (const core::events::Kind &kind : core::events::kKinds) {
        list.append(py::make_tuple(kind.name, djglue::tr_lazy(kind.label)));
    }
    return list;
}

// The kinds' names, joined by `separator`.
std::string kind_names(const char *separator) {
    std::string names;
    for (const core::events::Kind &kind : core::events::kKinds) {
        names += (names.empty() ? "" : separator) + std::string(kind.name);
    }
    return names;
}
constexpr Choice kScopes[] = {{"all", djglue::tr_noop("所有设备")},
                              {"accounts", djglue::tr_noop("所选帐号的设备")},
                              {"devices", djglue::tr_noop("所列设备ID")}};
constexpr Choice kChannelKinds[] = {{"email", djglue::tr_noop("电子邮件")}, {"webhook", "Webhook"}};
constexpr Choice kFormats[] = {{"generic", djglue::tr_noop("通用（带签名的JSON）")},
                               {"slack", "Slack"},
                               {"discord", "Discord"},
                               {"mattermost", "Mattermost"}};
constexpr Choice kStatuses[] = {{"pending", djglue::tr_noop("待发送")},
                                {"sent", djglue::tr_noop("已发送")},
                                {"given_up", djglue::tr_noop("已放弃")}};


// A rule's kinds as stored: names joined by commas.
std::vector<std::string> kinds_of(py::handle rule) {
    std::vector<std::string> kinds;
    for (py::handle part : py::str(rule.attr("kinds")).attr("split")(",")) {
        std::string kind = py::str(part.attr("strip")());
        if (!kind.empty()) {
            kinds.push_back(kind);
        }
    }
    return kinds;
}

bool rule_wants(py::handle rule, const std::string &kind) {
    auto kinds = kinds_of(rule);
    return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

// The device IDs a rule of scope "devices" lists: separated by commas or blanks.
py::list listed_devices(py::handle rule) {
    py::str text = py::str(rule.attr("device_ids")).attr("replace")(",", " ");
    return text.attr("split")();
}

// --- the records --------------------------------------------------------------------

// The validator of a rule's kinds: known kinds, at least one, separated by
// commas (blanks allowed around them).
py::object kinds_validator() {
    std::string kind = "\\s*(" + kind_names("|") + ")\\s*";
    return djglue::global("django.core.validators", "RegexValidator")(
        "^" + kind + "(," + kind + ")*,?\\s*$",
        "message"_a = djglue::tr_lazy("请填写以逗号分隔的事件类型（见下方说明）。"), "code"_a = "invalid");
}

py::object meta(py::module_ &m, const char *name, const char *singular, const char *plural, py::tuple ordering,
                py::list indexes = py::list()) {
    return djglue::define_meta(m, name,
                               py::dict("ordering"_a = ordering, "verbose_name"_a = djglue::tr_lazy(singular),
                                        "verbose_name_plural"_a = djglue::tr_lazy(plural), "indexes"_a = indexes));
}

py::object index(std::initializer_list<const char *> columns, const char *name) {
    py::list fields;
    for (const char *column : columns) {
        fields.append(column);
    }
    return djglue::global("django.db.models", "Index")("fields"_a = py::tuple(fields), "name"_a = name);
}

void define_event(py::module_ &m) {
    py::object CharField = djglue::global("django.db.models", "CharField");
    py::dict fields;
    fields["id"] = djglue::global("django.db.models", "UUIDField")(
        "primary_key"_a = true, "default"_a = djglue::global("uuid", "uuid4"), "editable"_a = false);
    // auto_now_add reads the clock as every module does (djglue::now).
    fields["time"] = djglue::global("django.db.models", "DateTimeField")("verbose_name"_a = djglue::tr_lazy("时间"),
                                                                         "auto_now_add"_a = true);
    fields["kind"] = CharField("max_length"_a = 30, "verbose_name"_a = djglue::tr_lazy("类型"),
                               "choices"_a = event_choices());
    fields["device_id"] = CharField("max_length"_a = 60, "blank"_a = true, "verbose_name"_a = djglue::tr_lazy("客户端ID"));
    fields["device_uuid"] = CharField("max_length"_a = 60, "blank"_a = true, "verbose_name"_a = "uuid");
    fields["hostname"] = CharField("max_length"_a = 255, "blank"_a = true, "verbose_name"_a = djglue::tr_lazy("主机名"));
    fields["account"] = djglue::global("django.db.models", "ForeignKey")(
        djglue::setting("AUTH_USER_MODEL"), "on_delete"_a = djglue::global("django.db.models", "SET_NULL"),
        "null"_a = true, "blank"_a = true, "related_name"_a = "alert_events",
        "verbose_name"_a = djglue::tr_lazy("帐号"));
    // The account's name as it was: kept when the account is removed.
    fields["account_name"] = CharField("max_length"_a = 150, "blank"_a = true, "verbose_name"_a = djglue::tr_lazy("用户名"));
    fields["details"] = djglue::global("django.db.models", "JSONField")(
        "default"_a = djglue::builtin("dict"), "blank"_a = true, "verbose_name"_a = djglue::tr_lazy("详情"));
    fields["Meta"] = meta(m, "AlertEvent", djglue::tr_noop("告警事件"), djglue::tr_noop("告警事件列表"),
                          py::make_tuple("-time"), py::list(py::make_tuple(index({"time"}, "api_alertevent_time"))));
    py::object AlertEvent =
        djglue::define_class(m, "AlertEvent", py::make_tuple(djglue::global("django.db.models", "Model")), fields);
    djglue::def_method(AlertEvent, "__str__", [](py::object self) {
        py::list parts;
        parts.append(self.attr("time").attr("strftime")("%Y-%m-%d %H:%M:%S"));
        parts.append(self.attr("get_kind_display")());
        for (const char *field : {"device_id", "hostname", "account_name"}) {
            if (py::bool_(self.attr(field))) {
                parts.append(self.attr(field));
            }
        }
        return py::str(" · ").attr("join")(parts);
    });
    m.attr("AlertEvent") = AlertEvent;
}

void channel_clean(py::object self) {
    py::dict errors;
    std::string kind = py::str(self.attr("kind"));
    if (kind == "email" && !py::bool_(py::str(self.attr("email_to")).attr("strip")())) {
        errors["email_to"] = djglue::tr("电子邮件渠道须填写收件人。");
    }
    if (kind == "webhook" && !py::bool_(self.attr("url"))) {
        errors["url"] = djglue::tr("Webhook渠道须填写URL。");
    } else if (kind == "webhook") {
        // Looked up again at each sending; refused here so that the
        // administrator learns of it at once.
        py::object refusal = alertsend::url_refusal(self.attr("url"));
        if (!refusal.is_none()) {
            errors["url"] = refusal;
        }
    }
    if (py::len(errors) > 0) {
        djglue::raise(djglue::global("django.core.exceptions", "ValidationError"), errors);
    }
}

void define_channel(py::module_ &m) {
    py::object CharField = djglue::global("django.db.models", "CharField");
    py::dict fields;
    fields["kind"] = CharField("max_length"_a = 10, "default"_a = "webhook", "verbose_name"_a = djglue::tr_lazy("类型"),
                               "choices"_a = choices(kChannelKinds));
    fields["name"] = CharField(
        "max_length"_a = 100, "verbose_name"_a = djglue::tr_lazy("名称"),
        "validators"_a = py::make_tuple(core::input::control_characters_refused(djglue::tr_lazy("名称含有控制字符。"))));
    fields["email_to"] =
        djglue::global("django.db.models", "TextField")("blank"_a = true, "verbose_name"_a = djglue::tr_lazy("收件人"),
                                                        "help_text"_a = djglue::tr_lazy("电子邮件地址，以逗号分隔。"));
    fields["url"] = djglue::global("django.db.models", "URLField")("max_length"_a = 1000, "blank"_a = true,
                                                                   "verbose_name"_a = "URL");
    fields["format"] = CharField("max_length"_a = 20, "default"_a = "generic", "verbose_name"_a = djglue::tr_lazy("格式"),
                                 "choices"_a = choices(kFormats));
    fields["secret"] = CharField("max_length"_a = 200, "blank"_a = true, "verbose_name"_a = djglue::tr_lazy("签名密钥"),
                                 "help_text"_a = djglue::tr_lazy("通用格式的消息以此密钥签名（X-Corvel-Signature）。"));
    fields["enabled"] = djglue::global("django.db.models", "BooleanField")("default"_a = true,
                                                                           "verbose_name"_a = djglue::tr_lazy("启用"));
    fields["Meta"] = meta(m, "AlertChannel", djglue::tr_noop("告警渠道"), djglue::tr_noop("告警渠道列表"),
                          py::make_tuple("name"));
    py::object AlertChannel =
        djglue::define_class(m, "AlertChannel", py::make_tuple(djglue::global("django.db.models", "Model")), fields);
    djglue::def_method(AlertChannel, "__str__", [](py::object self) { return core::text::record_title(self, {"name"}); });
    djglue::def_method(AlertChannel, "clean", &channel_clean);
    m.attr("AlertChannel") = AlertChannel;
}

void define_rule(py::module_ &m) {
    py::dict fields;
    fields["name"] = djglue::global("django.db.models", "CharField")(
        "max_length"_a = 100, "verbose_name"_a = djglue::tr_lazy("名称"),
        "validators"_a =
            py::make_tuple(core::input::control_characters_refused(djglue::tr_lazy("名称含有控制字符。"))));
    fields["kinds"] = djglue::global("django.db.models", "CharField")(
        "max_length"_a = 300, "verbose_name"_a = djglue::tr_lazy("事件类型"),
        "validators"_a = py::make_tuple(kinds_validator()),
        "help_text"_a = djglue::tr_lazy_with("以逗号分隔：%(kinds)s", py::dict("kinds"_a = kind_names(", "))));
    fields["scope"] = djglue::global("django.db.models", "CharField")("max_length"_a = 10, "default"_a = "all",
                                                                      "verbose_name"_a = djglue::tr_lazy("设备范围"),
                                                                      "choices"_a = choices(kScopes));
    fields["accounts"] = djglue::global("django.db.models", "ManyToManyField")(
        djglue::setting("AUTH_USER_MODEL"), "blank"_a = true, "related_name"_a = "alert_rules",
        "verbose_name"_a = djglue::tr_lazy("帐号"));
    fields["device_ids"] = djglue::global("django.db.models", "TextField")(
        "blank"_a = true, "verbose_name"_a = djglue::tr_lazy("设备ID"),
        "help_text"_a = djglue::tr_lazy("以逗号或空格分隔的客户端ID。"));
    fields["grace_seconds"] = djglue::global("django.db.models", "PositiveIntegerField")(
        "default"_a = 0, "verbose_name"_a = djglue::tr_lazy("宽限时间（秒）"),
        "help_text"_a = djglue::tr_lazy("设备超过在线时限后再等这么久才算离线。"));
    fields["channels"] = djglue::global("django.db.models", "ManyToManyField")(
        m.attr("AlertChannel"), "related_name"_a = "rules", "verbose_name"_a = djglue::tr_lazy("渠道"));
    fields["enabled"] = djglue::global("django.db.models", "BooleanField")("default"_a = true,
                                                                           "verbose_name"_a = djglue::tr_lazy("启用"));
    fields["created"] = djglue::global("django.db.models", "DateTimeField")(
        "auto_now_add"_a = true, "verbose_name"_a = djglue::tr_lazy("创建时间"));
    // The detector's watermark: devices last seen before it were looked at.
    fields["checked_until"] =
        djglue::global("django.db.models", "DateTimeField")("null"_a = true, "editable"_a = false);
    fields["Meta"] = meta(m, "AlertRule", djglue::tr_noop("告警规则"), djglue::tr_noop("告警规则列表"),
                          py::make_tuple("name"));
    py::object AlertRule =
        djglue::define_class(m, "AlertRule", py::make_tuple(djglue::global("django.db.models", "Model")), fields);
    djglue::def_method(AlertRule, "__str__", [](py::object self) { return core::text::record_title(self, {"name"}); });
    m.attr("AlertRule") = AlertRule;
}

void define_delivery(py::module_ &m) {
    py::object now = djglue::global("django.utils.timezone", "now");
    py::dict fields;
    // Made here rather than by the database, so that bulk_create knows the
    // ids of the rows it wrote (for their events) on every database.
    fields["id"] = djglue::global("django.db.models", "UUIDField")(
        "primary_key"_a = true, "default"_a = djglue::global("uuid", "uuid4"), "editable"_a = false);
    // What a receiver tells duplicates by: the event's id, or the summary's.
    fields["message_id"] = djglue::global("django.db.models", "UUIDField")("verbose_name"_a = djglue::tr_lazy("消息ID"),
                                                                           "editable"_a = false);
    fields["summary"] = djglue::global("django.db.models", "BooleanField")("default"_a = false,
                                                                           "verbose_name"_a = djglue::tr_lazy("汇总"));
    fields["events"] = djglue::global("django.db.models", "ManyToManyField")(
        m.attr("AlertEvent"), "related_name"_a = "deliveries", "verbose_name"_a = djglue::tr_lazy("事件"));
    fields["channel"] = djglue::global("django.db.models", "ForeignKey")(
        m.attr("AlertChannel"), "on_delete"_a = djglue::global("django.db.models", "CASCADE"),
        "related_name"_a = "deliveries", "verbose_name"_a = djglue::tr_lazy("渠道"));
    fields["status"] = djglue::global("django.db.models", "CharField")("max_length"_a = 10, "default"_a = "pending",
                                                                       "verbose_name"_a = djglue::tr_lazy("状态"),
                                                                       "choices"_a = choices(kStatuses));
    fields["attempts"] = djglue::global("django.db.models", "PositiveIntegerField")(
        "default"_a = 0, "verbose_name"_a = djglue::tr_lazy("尝试次数"));
    fields["next_attempt_at"] = djglue::global("django.db.models", "DateTimeField")(
        "default"_a = now, "verbose_name"_a = djglue::tr_lazy("下次尝试"));
    fields["last_error"] = djglue::global("django.db.models", "TextField")(
        "blank"_a = true, "verbose_name"_a = djglue::tr_lazy("最后错误"));
    fields["sent_at"] = djglue::global("django.db.models", "DateTimeField")(
        "null"_a = true, "blank"_a = true, "verbose_name"_a = djglue::tr_lazy("发送时间"));
    fields["created"] = djglue::global("django.db.models", "DateTimeField")(
        "auto_now_add"_a = true, "verbose_name"_a = djglue::tr_lazy("创建时间"));
    fields["Meta"] = meta(m, "AlertDelivery", djglue::tr_noop("告警投递"), djglue::tr_noop("告警投递列表"),
                          py::make_tuple("-created"),
                          py::list(py::make_tuple(index({"status", "next_attempt_at"}, "api_alertdelivery_due"),
                                                  index({"created"}, "api_alertdelivery_created"))));
    py::object AlertDelivery =
        djglue::define_class(m, "AlertDelivery", py::make_tuple(djglue::global("django.db.models", "Model")), fields);
    djglue::def_method(AlertDelivery, "__str__", [](py::object self) {
        return py::str("{} · {}").format(self.attr("message_id"), self.attr("get_status_display")());
    });
    m.attr("AlertDelivery") = AlertDelivery;
}

void define_device_state(py::module_ &m) {
    py::dict fields;
    fields["rule"] = djglue::global("django.db.models", "ForeignKey")(
        m.attr("AlertRule"), "on_delete"_a = djglue::global("django.db.models", "CASCADE"),
        "related_name"_a = "device_states");
    fields["device"] = djglue::global("django.db.models", "ForeignKey")(
        "api.CorveDevice", "on_delete"_a = djglue::global("django.db.models", "CASCADE"),
        "related_name"_a = "alert_states");
    // The state last alerted, and when.
    fields["offline"] = djglue::global("django.db.models", "BooleanField")();
    fields["alerted_at"] = djglue::global("django.db.models", "DateTimeField")();
    // A change since then, held back by the repeat interval.
    fields["held"] = djglue::global("django.db.models", "BooleanField")("default"_a = false);
    py::dict options("verbose_name"_a = djglue::tr_lazy("设备告警状态"),
                     "verbose_name_plural"_a = djglue::tr_lazy("设备告警状态列表"));
    options["constraints"] = py::make_tuple(djglue::global("django.db.models", "UniqueConstraint")(
        "fields"_a = py::make_tuple("rule", "device"), "name"_a = "api_alertstate_rule_device"));
    options["indexes"] = py::make_tuple(index({"rule", "offline"}, "api_alertstate_rule_offline"),
                                        index({"rule", "held", "alerted_at"}, "api_alertstate_rule_held"));
    fields["Meta"] = djglue::define_meta(m, "AlertDeviceState", options);
    m.attr("AlertDeviceState") = djglue::define_class(
        m, "AlertDeviceState", py::make_tuple(djglue::global("django.db.models", "Model")), fields);
}

// --- planning: events and their deliveries -------------------------------------------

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

py::list enabled_channels(py::handle rule) {
    return py::list(rule.attr("channels").attr("filter")("enabled"_a = true));
}

// Writes the deliveries of `events` (saved) to `channel`: one each, or one
// summary of them all when there are more than CORVEL_ALERT_BATCH.
void plan_deliveries(py::handle channel, py::list events, py::object now) {
    if (py::len(events) == 0) {
        return;
    }
    py::object AlertDelivery = djglue::model("AlertDelivery");
    long batch = djglue::setting("CORVEL_ALERT_BATCH").cast<long>();
    if (static_cast<long>(py::len(events)) > batch) {
        py::object delivery = AlertDelivery("message_id"_a = djglue::global("uuid", "uuid4")(), "summary"_a = true,
                                            "channel"_a = channel, "next_attempt_at"_a = now, "created"_a = now);
        delivery.attr("save")();
        delivery.attr("events").attr("add")(*events);
        return;
    }
    py::list deliveries;
    for (py::handle event : events) {
        deliveries.append(AlertDelivery("message_id"_a = event.attr("id"), "channel"_a = channel,
                                        "next_attempt_at"_a = now, "created"_a = now));
    }
    AlertDelivery.attr("objects").attr("bulk_create")(deliveries);
    py::object Through = AlertDelivery.attr("events").attr("through");
    py::list links;
    for (size_t i = 0; i < py::len(events); ++i) {
        links.append(Through("alertdelivery_id"_a = deliveries[i].attr("pk"), "alertevent_id"_a = events[i].attr("pk")));
    }
    Through.attr("objects").attr("bulk_create")(links);
}

// Plans the delivery of one raised event (saved) to `channel`: a message of
// its own while the channel got fewer than CORVEL_ALERT_RATE_PER_MINUTE
// messages of the event's kind in the last minute; past that, a place in
// the summary of that kind that collects a minute's events and is sent when
// the minute is over. So anyone who can make events (a device's first
// report, a sign-in) floods no channel: at most the rate and one summary a
// minute for each kind.
void plan_raised(py::handle channel, py::handle event, py::object now) {
    py::object Deliveries = djglue::model("AlertDelivery").attr("objects");
    py::object kind = event.attr("kind");
    py::object minute = djglue::global("datetime", "timedelta")("seconds"_a = kSummarySeconds);
    long rate = djglue::setting("CORVEL_ALERT_RATE_PER_MINUTE").cast<long>();
    long recent = Deliveries.attr("filter")("channel"_a = channel, "created__gt"_a = now - minute, "events__kind"_a = kind)
                      .attr("values")("pk").attr("distinct")().attr("count")().cast<long>();
    if (recent < rate) {
        py::list one;
        one.append(event);
        plan_deliveries(channel, one, now);
        return;
    }
    // A summary still collecting: not yet due, never tried. Locked, so that a
    // sender cannot claim it between this read and the event's joining it.
    py::object open = Deliveries.attr("filter")("channel"_a = channel, "summary"_a = true, "status"_a = "pending",
                                               "attempts"_a = 0, "next_attempt_at__gt"_a = now, "events__kind"_a = kind)
                          .attr("order_by")("next_attempt_at");
    if (is_postgresql()) {
        open = open.attr("select_for_update")("of"_a = py::make_tuple("self"));
    }
    py::object summary = open.attr("first")();
    if (summary.is_none()) {
        summary = djglue::model("AlertDelivery")("message_id"_a = djglue::global("uuid", "uuid4")(), "summary"_a = true,
                                                 "channel"_a = channel, "next_attempt_at"_a = now + minute,
                                                 "created"_a = now);
        summary.attr("save")();
    }
    summary.attr("events").attr("add")(event);
}

// The enabled rules that want `kind`: the one query a happening costs when
// no rule wants it.
py::list rules_wanting(const std::string &kind) {
    py::list wanted;
    for (py::handle rule :
         djglue::model("AlertRule").attr("objects").attr("filter")("enabled"_a = true, "kinds__contains"_a = kind)) {
        if (rule_wants(rule, kind)) {
            wanted.append(rule);
        }
    }
    return wanted;
}

// Whether the device (rid) is among a rule's devices.
bool device_in_scope(py::handle rule, py::handle rid) {
    std::string scope = py::str(rule.attr("scope"));
    if (scope == "devices") {
        return py::bool_(listed_devices(rule).attr("__contains__")(rid));
    }
    if (scope == "accounts") {
        py::list ids;
        for (py::handle pk : rule.attr("accounts").attr("values_list")("pk", "flat"_a = true)) {
            ids.append(py::str(pk));
        }
        return py::bool_(djglue::model("CorvelToken")
                             .attr("objects")
                             .attr("filter")("rid"_a = rid, "uid__in"_a = ids)
                             .attr("exists")());
    }
    return true;
}

// Whether an account's event concerns a rule: all, or the rule's accounts.
bool account_in_scope(py::handle rule, py::handle account) {
    std::string scope = py::str(rule.attr("scope"));
    if (scope == "all") {
        return true;
    }
    if (scope == "accounts" && !account.is_none()) {
        return py::bool_(rule.attr("accounts").attr("filter")("pk"_a = account.attr("pk")).attr("exists")());
    }
    return false;
}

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

// raise_event(kind, account=None, device_id="", device_uuid="", hostname="",
// details=None): the call that the modules make where something happens.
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

// --- the detector -------------------------------------------------------------------

// A device's change of state found in a cycle.
struct Change {
    py::object device_pk;
    py::object rid, uuid, hostname;
    bool offline;
    py::object state_pk;  // its AlertDeviceState row, or None
};

// `devices` (a CorveDevice query, or a query over a relation named by
// `prefix`) narrowed to the rule's scope.
py::object scoped(py::object query, py::handle rule, const std::string &prefix) {
    std::string scope = py::str(rule.attr("scope"));
    py::dict condition;
    if (scope == "devices") {
        condition[py::str(prefix + "rid__in")] = listed_devices(rule);
        return query.attr("filter")(**condition);
    }
    if (scope == "accounts") {
        py::list ids;
        for (py::handle pk : rule.attr("accounts").attr("values_list")("pk", "flat"_a = true)) {
            ids.append(py::str(pk));
        }
        condition[py::str(prefix + "rid__in")] =
            djglue::model("CorvelToken").attr("objects").attr("filter")("uid__in"_a = ids).attr("values")("rid");
        return query.attr("filter")(**condition);
    }
    return query;
}

// One cycle of the detector for one rule; returns the events written. The
// rule's watermark is moved first, by a conditional update: of two
// processes that look at one rule at once, one does the cycle.
long detect_for_rule(py::object rule, py::object now) {
    py::object AlertRule = djglue::model("AlertRule");
    py::object States = djglue::model("AlertDeviceState").attr("objects");
    py::object F = djglue::global("django.db.models", "F");
    // Devices last seen before the cutoff are offline for this rule: the
    // online rule, and the rule's grace after it.
    py::object cutoff = core::clock::online_since(now, rule.attr("grace_seconds").cast<long>());
    py::object repeat_since = now - djglue::global("datetime", "timedelta")(
                                        "minutes"_a = djglue::setting("CORVEL_ALERT_REPEAT_MINUTES").cast<long>());
    py::object seen = rule.attr("checked_until");
    py::object lower = seen.is_none() ? core::clock::online_since(rule.attr("created"), 0) : seen;
    if (lower > cutoff) {
        lower = cutoff;
    }
    py::dict unchanged("pk"_a = rule.attr("pk"));
    if (seen.is_none()) {
        unchanged["checked_until__isnull"] = true;
    } else {
        unchanged["checked_until"] = seen;
    }
    if (AlertRule.attr("objects").attr("filter")(**unchanged).attr("update")("checked_until"_a = cutoff).cast<long>() == 0) {
        return 0;
    }
    std::map<long, Change> changes;  // by device pk
    py::list cleared;                // held rows whose change went back

    // Devices whose last heartbeat fell behind the cutoff since the last cycle.
    py::object went_offline = scoped(djglue::model("CorveDevice")
                                         .attr("objects")
                                         .attr("filter")("update_time__gte"_a = lower, "update_time__lt"_a = cutoff),
                                     rule, "");
    std::map<long, py::tuple> states;
    for (py::handle row : States.attr("filter")("rule"_a = rule, "device__update_time__gte"_a = lower,
                                                "device__update_time__lt"_a = cutoff)
                              .attr("values_list")("device_id", "pk", "offline", "alerted_at", "held")) {
        states[row[py::int_(0)].cast<long>()] = py::reinterpret_borrow<py::tuple>(row);
    }
    for (py::handle row : went_offline.attr("values_list")("pk", "rid", "uuid", "hostname")) {
        long pk = row[py::int_(0)].cast<long>();
        Change change{row[py::int_(0)], row[py::int_(1)], row[py::int_(2)], row[py::int_(3)], true, py::none()};
        auto state = states.find(pk);
        if (state != states.end()) {
            change.state_pk = state->second[1];
            if (py::bool_(state->second[2])) {
                if (py::bool_(state->second[4])) {
                    cleared.append(change.state_pk);
                }
                continue;
            }
        }
        changes.emplace(pk, change);
    }
    // Devices alerted offline that heartbeat again.
    for (py::handle row : States.attr("filter")("rule"_a = rule, "offline"_a = true, "device__update_time__gte"_a = cutoff,
                                                "device__update_time__gt"_a = F("alerted_at"))
                              .attr("values_list")("device_id", "pk", "device__rid", "device__uuid", "device__hostname")) {
        changes.emplace(row[py::int_(0)].cast<long>(),
                        Change{row[py::int_(0)], row[py::int_(2)], row[py::int_(3)], row[py::int_(4)], false, row[py::int_(1)]});
    }
    // Changes held back before, whose repeat interval has passed: alerted now
    // if they still hold.
    for (py::handle row : States.attr("filter")("rule"_a = rule, "held"_a = true, "alerted_at__lte"_a = repeat_since)
                              .attr("values_list")("device_id", "pk", "offline", "device__update_time", "device__rid",
                                                   "device__uuid", "device__hostname")) {
        bool offline_now = py::object(row[py::int_(3)]) < cutoff;
        if (offline_now == py::bool_(row[py::int_(2)]).cast<bool>()) {
            cleared.append(row[py::int_(1)]);
        } else {
            changes.emplace(row[py::int_(0)].cast<long>(), Change{row[py::int_(0)], row[py::int_(4)], row[py::int_(5)],
                                                                 row[py::int_(6)], offline_now, row[py::int_(1)]});
        }
    }
    if (py::len(cleared) > 0) {
        States.attr("filter")("pk__in"_a = cleared).attr("update")("held"_a = false);
    }
    if (changes.empty()) {
        return 0;
    }

    // Which changes are alerted and which held back: a device going offline
    // again less than the repeat interval after its last alert (that it came
    // back) is flapping. Its return after an offline alert is always told.
    py::list state_pks;
    for (auto &[pk, change] : changes) {
        if (!change.state_pk.is_none()) {
            state_pks.append(change.state_pk);
        }
    }
    py::set recent(States.attr("filter")("pk__in"_a = state_pks, "alerted_at__gt"_a = repeat_since)
                       .attr("values_list")("pk", "flat"_a = true));
    bool wants_offline = rule_wants(rule, kOffline);
    bool wants_online = rule_wants(rule, kOnline);
    py::list held, to_offline, to_online, new_states, events;
    py::object State = djglue::model("AlertDeviceState");
    for (auto &[pk, change] : changes) {
        if (change.offline && !change.state_pk.is_none() &&
            py::bool_(recent.attr("__contains__")(change.state_pk))) {
            held.append(change.state_pk);
            continue;
        }
        if (change.state_pk.is_none()) {
            new_states.append(State("rule"_a = rule, "device_id"_a = change.device_pk, "offline"_a = change.offline,
                                    "alerted_at"_a = now));
        } else {
            (change.offline ? to_offline : to_online).append(change.state_pk);
        }
        if (change.offline ? wants_offline : wants_online) {
            Happening h;
            h.kind = change.offline ? kOffline : kOnline;
            h.device_pk = change.device_pk;
            h.device_id = change.rid;
            h.device_uuid = change.uuid;
            h.hostname = change.hostname;
            h.details = py::dict("rule"_a = rule.attr("name"), "grace_seconds"_a = rule.attr("grace_seconds"));
            events.append(new_event(h, now));
        }
    }
    if (py::len(held) > 0) {
        States.attr("filter")("pk__in"_a = held).attr("update")("held"_a = true);
    }
    for (auto [rows, offline] : {std::pair(to_offline, true), std::pair(to_online, false)}) {
        if (py::len(rows) > 0) {
            States.attr("filter")("pk__in"_a = rows).attr("update")("offline"_a = offline, "alerted_at"_a = now,
                                                                    "held"_a = false);
        }
    }
    States.attr("bulk_create")(new_states);
    if (py::len(events) == 0) {
        return 0;
    }
    djglue::model("AlertEvent").attr("objects").attr("bulk_create")(events);
    for (py::handle channel : enabled_channels(rule)) {
        plan_deliveries(channel, events, now);
    }
    return static_cast<long>(py::len(events));
}

// One cycle of the detector over every enabled rule that watches devices
// going offline or coming back; returns the events written. Each rule's
// cycle is one transaction: its events, their deliveries and the states.
long detect() {
    py::object now = core::clock::now();
    long written = 0;
    py::object Q = djglue::global("django.db.models", "Q");
    py::object rules =
        djglue::model("AlertRule")
            .attr("objects")
            .attr("filter")(Q("kinds__contains"_a = kOffline) | Q("kinds__contains"_a = kOnline), "enabled"_a = true);
    for (py::handle rule : py::list(rules)) {
        if (rule_wants(rule, kOffline) || rule_wants(rule, kOnline)) {
            written += djglue::atomic([&] { return detect_for_rule(py::reinterpret_borrow<py::object>(rule), now); });
        }
    }
    return written;
}

// --- the messages ----------------------------------------------------------------------

// A stored (naive, local) time with TIME_ZONE's offset.
py::object aware(py::handle time) {
    py::object timezone = py::module_::import("django.utils.timezone");
    return timezone.attr("make_aware")(time, timezone.attr("get_default_timezone")(), "is_dst"_a = false);
}

// What one event says, in the server's language (active while composing).
py::str event_line(py::handle event) {
    std::string kind = py::str(event.attr("kind"));
    // What a device reported, or a sign-in named, as one line of text.
    py::dict values("device"_a = core::text::one_line(event.attr("device_id")),
                    "hostname"_a = core::text::one_line(event.attr("hostname")),
                    "account"_a = core::text::one_line(event.attr("account_name")),
                    "time"_a = event.attr("time").attr("strftime")("%Y-%m-%d %H:%M:%S"));
    py::object details = event.attr("details");
    values["address"] =
        core::text::one_line(py::isinstance<py::dict>(details) ? details.attr("get")("address", "") : py::str(""));
    const core::events::Kind *known = core::events::kind_named(kind);
    return tr_with(known ? known->message : core::events::kind(Event::api_key_made).message, values);
}

py::dict event_entry(py::handle event) {
    return py::dict("id"_a = py::str(event.attr("id")), "kind"_a = event.attr("kind"), "time"_a = aware(event.attr("time")),
                    "device_id"_a = event.attr("device_id"), "hostname"_a = event.attr("hostname"),
                    "account"_a = event.attr("account_name"));
}

// The message of a delivery, as alertsend::send takes it, in the server's
// language (settings.LANGUAGE_CODE).
py::dict message_of(py::object delivery) {
    py::object language = djglue::global("django.utils.translation", "override")(djglue::setting("LANGUAGE_CODE"));
    language.attr("__enter__")();
    try {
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
            message["time"] = aware(delivery.attr("created"));
            py::dict count("count"_a = py::len(events));
            message["title"] = tr_with("Corvel告警：%(count)s 个事件", count);
            // The sending lists the events, one line each, after the text.
            std::string kind = py::str(events[0].attr("kind"));
            if (kind == kOffline || kind == kOnline) {
                message["text"] = tr_with("本轮检测发现 %(count)s 个设备状态变化：", count);
            } else {
                count["kind"] = py::str(events[0].attr("get_kind_display")());
                message["text"] = tr_with("一分钟内的 %(count)s 个“%(kind)s”事件：", count);
            }
        } else {
            py::object event = events[0];
            message["kind"] = event.attr("kind");
            message["time"] = aware(event.attr("time"));
            message["title"] = tr_with("Corvel告警：%(kind)s", py::dict("kind"_a = py::str(event.attr("get_kind_display")())));
            message["text"] = lines[0];
        }
        language.attr("__exit__")(py::none(), py::none(), py::none());
        return message;
    } catch (...) {
        language.attr("__exit__")(py::none(), py::none(), py::none());
        throw;
    }
}

// --- delivery ------------------------------------------------------------------------------

// Longer than any one sending takes: a webhook and an e-mail have
// CORVEL_ALERT_TIMEOUT in all, beside looking up the receiver's name.
long lease_seconds() { return 6 * djglue::setting("CORVEL_ALERT_TIMEOUT").cast<long>(); }

// Claims the next due delivery of one channel: it is taken by moving its
// next attempt a lease ahead, conditionally on the attempt it had, so that
// of two processes only one takes it (PostgreSQL's SKIP LOCKED also keeps
// them from waiting on each other's rows). One at a time: a process that
// dies leaves only the delivery it was sending to wait for its lease.
// Returns the claimed id, or None when none is due.
py::object claim_next(py::handle channel_pk) {
    py::object Deliveries = djglue::model("AlertDelivery").attr("objects");
    // Whether one was due, and its id if this process took it.
    struct Claim {
        bool due;
        py::object pk;
    };
    while (true) {
        py::object now = core::clock::now();
        Claim claim = djglue::atomic([&] {
            py::object due = Deliveries.attr("filter")("channel_id"_a = channel_pk, "status"_a = "pending",
                                                       "next_attempt_at__lte"_a = now)
                                 .attr("order_by")("next_attempt_at");
            if (is_postgresql()) {
                due = due.attr("select_for_update")("skip_locked"_a = true);
            }
            py::object row = due.attr("values_list")("pk", "next_attempt_at").attr("first")();
            if (row.is_none()) {
                return Claim{false, py::none()};
            }
            py::int_ taken =
                Deliveries
                    .attr("filter")("pk"_a = row[py::int_(0)], "status"_a = "pending",
                                    "next_attempt_at"_a = row[py::int_(1)])
                    .attr("update")("next_attempt_at"_a =
                                        now + djglue::global("datetime", "timedelta")("seconds"_a = lease_seconds()),
                                    "attempts"_a = djglue::global("django.db.models", "F")("attempts") + py::int_(1));
            return Claim{true, taken.cast<long>() == 1 ? py::object(row[py::int_(0)]) : py::object(py::none())};
        });
        if (!claim.due || !claim.pk.is_none()) {
            return claim.pk;
        }
        // Another process took that one between the read and the update.
    }
}

// Sends one claimed delivery; returns whether it was sent. Any exception of
// the sending (alertsend::DeliveryFailed above all) is a failed attempt:
// retried with back-off, given up 24 hours after the delivery was made.
bool deliver_one(py::handle pk) {
    py::object Deliveries = djglue::model("AlertDelivery").attr("objects");
    py::object delivery = Deliveries.attr("select_related")("channel").attr("filter")("pk"_a = pk).attr("first")();
    if (delivery.is_none()) {
        return false;
    }
    py::object error = py::none();
    try {
        alertsend::send(delivery.attr("channel"), message_of(delivery));
    } catch (const alertsend::DeliveryFailed &e) {
        error = py::str(e.what());
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) {
            throw;
        }
        py::str text(e.value());
        error = py::bool_(text) ? text : py::str(e.type().attr("__name__"));
    }
    py::object now = core::clock::now();
    py::object row = Deliveries.attr("filter")("pk"_a = pk);
    if (error.is_none()) {
        row.attr("update")("status"_a = "sent", "sent_at"_a = now, "last_error"_a = "");
        return true;
    }
    long attempts = std::max<long>(1, delivery.attr("attempts").cast<long>());
    long delay = kFirstRetrySeconds;
    for (long i = 1; i < attempts && delay < kLongestRetrySeconds; ++i) {
        delay *= 2;
    }
    delay = std::min(delay, kLongestRetrySeconds);
    if (now - delivery.attr("created") >= djglue::global("datetime", "timedelta")("hours"_a = kDeliveryHours)) {
        row.attr("update")("status"_a = "given_up", "last_error"_a = error);
    } else {
        row.attr("update")("next_attempt_at"_a = now + djglue::global("datetime", "timedelta")("seconds"_a = delay),
                           "last_error"_a = error);
    }
    return false;
}

struct Delivered {
    long sent = 0, failed = 0;
};

// Sends one channel's due deliveries, oldest first, until none is due.
Delivered deliver_channel(py::handle channel_pk) {
    Delivered done;
    for (py::object pk = claim_next(channel_pk); !pk.is_none(); pk = claim_next(channel_pk)) {
        (deliver_one(pk) ? done.sent : done.failed) += 1;
    }
    return done;
}

// The channels that have deliveries due.
py::list channels_due() {
    return py::list(djglue::model("AlertDelivery")
                        .attr("objects")
                        .attr("filter")("status"_a = "pending", "next_attempt_at__lte"_a = core::clock::now())
                        .attr("order_by")()
                        .attr("values_list")("channel_id", "flat"_a = true)
                        .attr("distinct")());
}

// Delivers what is due, one channel after the other, in this thread;
// returns (sent, failed).
py::tuple deliver_due() {
    Delivered all;
    for (py::handle channel_pk : channels_due()) {
        Delivered done = deliver_channel(channel_pk);
        all.sent += done.sent;
        all.failed += done.failed;
    }
    return py::make_tuple(all.sent, all.failed);
}

// run_alerts' senders: a thread for each channel with deliveries due, so
// that a receiver that stalls holds up its own channel's messages only,
// and the detector's cycles go on meanwhile. Only run_alerts starts them:
// a web server's request never does.
class Senders {
public:
    // Starts a thread for each channel with deliveries due that has none
    // running.
    void start_due() {
        py::object threading = py::module_::import("threading");
        for (py::handle channel_pk : channels_due()) {
            py::object running = running_.attr("get")(channel_pk);
            if (!running.is_none() && py::bool_(running.attr("is_alive")())) {
                continue;
            }
            py::list results = results_;
            py::object pk = py::reinterpret_borrow<py::object>(channel_pk);
            py::cpp_function work([pk, results]() mutable {
                try {
                    Delivered done = deliver_channel(pk);
                    results.append(py::make_tuple(done.sent, done.failed));
                } catch (py::error_already_set &e) {
                    if (!e.matches(PyExc_Exception)) {
                        throw;
                    }
                    djglue::global("logging", "getLogger")("corvel.alerts")
                        .attr("error")("sending to channel %s failed: %s: %s", pk, e.type().attr("__name__"),
                                       py::str(e.value()));
                }
                // This thread's own connections (Django keeps one per thread).
                djglue::global("django.db", "connections").attr("close_all")();
            });
            py::object thread = threading.attr("Thread")("target"_a = work, "daemon"_a = true,
                                                         "name"_a = py::str("corvel-alerts-channel-{}").format(pk));
            thread.attr("start")();
            running_[pk] = thread;
        }
    }

    // Waits for every thread; returns what they sent and failed since the last call.
    py::tuple join_all() {
        for (auto item : running_) {
            item.second.attr("join")();
        }
        running_.clear();
        long sent = 0, failed = 0;
        for (py::handle result : results_) {
            sent += result[py::int_(0)].cast<long>();
            failed += result[py::int_(1)].cast<long>();
        }
        results_.attr("clear")();
        return py::make_tuple(sent, failed);
    }

    // Forgets what finished threads did (run_alerts' loop does not count).
    void forget_results() { results_.attr("clear")(); }

private:
    py::dict running_;  // channel pk -> its thread
    py::list results_;  // (sent, failed) of each finished thread
};

// One cycle of manage.py run_alerts --once: the detector, then the due
// deliveries, each channel in a thread of its own.
py::dict run_cycle() {
    long events = detect();
    Senders senders;
    senders.start_due();
    py::tuple delivered = senders.join_all();
    return py::dict("events"_a = events, "sent"_a = delivered[0], "failed"_a = delivered[1]);
}

// run_alerts' loop: a cycle of the detector every `interval` seconds, and
// senders started for the channels with deliveries due. A cycle that fails
// (the database restarting, say) is logged and the next one tries again.
void run_forever(double interval) {
    py::object log = djglue::global("logging", "getLogger")("corvel.alerts");
    py::object sleep = djglue::global("time", "sleep");
    Senders senders;
    while (true) {
        djglue::global("django.db", "close_old_connections")();
        try {
            detect();
            senders.start_due();
            senders.forget_results();
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) {
                throw;
            }
            log.attr("error")("alert cycle failed: %s: %s", e.type().attr("__name__"), py::str(e.value()));
            djglue::global("django.db", "connections").attr("close_all")();
        }
        sleep(interval);
    }
}

// --- the admin site ------------------------------------------------------------------------

void send_test_messages(py::object modeladmin, py::object request, py::object queryset) {
    py::object messages = djglue::global("django.contrib", "messages");
    for (py::handle channel : queryset) {
        auto failed = [&](py::str error) {
            modeladmin.attr("message_user")(
                request, tr_with("测试消息未能发送到“%(name)s”：%(error)s",
                                 py::dict("name"_a = channel.attr("name"), "error"_a = error)),
                messages.attr("ERROR"));
        };
        try {
            alertsend::send_test(py::reinterpret_borrow<py::object>(channel));
            modeladmin.attr("message_user")(request, tr_with("测试消息已发送到“%(name)s”。",
                                                            py::dict("name"_a = channel.attr("name"))),
                                            messages.attr("SUCCESS"));
        } catch (const alertsend::DeliveryFailed &e) {
            failed(py::str(e.what()));
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) {
                throw;
            }
            failed(py::str(e.value()));
        }
    }
}

py::object read_only_admin(py::module_ &m, const char *name, py::dict options) {
    py::object cls = djglue::define_class(m, name, py::make_tuple(djglue::global("django.contrib.admin", "ModelAdmin")),
                                          options);
    djglue::def_method(cls, "has_add_permission", [](py::object, py::object) { return false; }, py::arg("request"));
    djglue::def_method(cls, "has_change_permission", [](py::object, py::object, py::object) { return false; },
                       py::arg("request"), py::arg("obj") = py::none());
    djglue::def_method(cls, "has_delete_permission", [](py::object, py::object, py::object) { return false; },
                       py::arg("request"), py::arg("obj") = py::none());
    return cls;
}

// The channel's form: its secret is typed, never shown again (not even in
// the page's source), and left empty it keeps the one stored.
py::object channel_form(py::module_ &m) {
    py::object forms = py::module_::import("django.forms");
    py::dict fields;
    fields["secret"] = forms.attr("CharField")(
        "required"_a = false, "max_length"_a = 200, "label"_a = djglue::tr_lazy("签名密钥"),
        "widget"_a = forms.attr("PasswordInput")("render_value"_a = false, "attrs"_a = py::dict("autocomplete"_a = "off")),
        "help_text"_a = djglue::tr_lazy("通用格式的消息以此密钥签名（X-Corvel-Signature）。留空则保留已存的密钥。"));
    py::object form = djglue::define_class(m, "AlertChannelForm", py::make_tuple(forms.attr("ModelForm")), fields);
    djglue::def_method(form, "clean_secret", [](py::object self) {
        py::object secret = self.attr("cleaned_data").attr("get")("secret");
        py::object instance = self.attr("instance");
        if (!py::bool_(secret) && !instance.attr("pk").is_none()) {
            return py::object(instance.attr("secret"));
        }
        return secret.is_none() ? py::object(py::str("")) : secret;
    });
    return form;
}

void register_admin(py::module_ &m) {
    py::object ModelAdmin = djglue::global("django.contrib.admin", "ModelAdmin");
    // The record's admin class, bound as <record>Admin and registered.
    auto registered = [&m](const char *record_name, py::object admin_class) {
        m.attr((std::string(record_name) + "Admin").c_str()) = admin_class;
        djglue::global("django.contrib.admin", "site").attr("register")(m.attr(record_name), admin_class);
    };

    py::dict channel;
    channel["list_display"] = py::make_tuple("name", "kind", "format", "email_to", "url", "enabled");
    channel["list_filter"] = py::make_tuple("kind", "enabled");
    channel["search_fields"] = py::make_tuple("name", "email_to", "url");
    channel["fields"] = py::make_tuple("name", "kind", "email_to", "url", "format", "secret", "enabled");
    channel["form"] = channel_form(m);
    channel["actions"] = py::make_tuple(djglue::with_attributes(
        py::cpp_function(&send_test_messages, py::arg("modeladmin"), py::arg("request"), py::arg("queryset")),
        "send_test_message", py::dict("short_description"_a = djglue::tr_lazy("发送测试消息"))));
    registered("AlertChannel", djglue::define_class(m, "AlertChannelAdmin", py::make_tuple(ModelAdmin), channel));
    core::input::guard_admin_reads(m.attr("AlertChannelAdmin"));

    py::dict rule;
    rule["list_display"] = py::make_tuple("name", "kinds", "scope", "grace_seconds", "enabled");
    rule["list_filter"] = py::make_tuple("scope", "enabled");
    rule["search_fields"] = py::make_tuple("name", "kinds", "device_ids");
    rule["filter_horizontal"] = py::make_tuple("accounts", "channels");
    rule["fields"] = py::make_tuple("name", "kinds", "scope", "accounts", "device_ids", "grace_seconds", "channels",
                                    "enabled");
    registered("AlertRule", djglue::define_class(m, "AlertRuleAdmin", py::make_tuple(ModelAdmin), rule));
    core::input::guard_admin_reads(m.attr("AlertRuleAdmin"));

    py::dict delivery;
    delivery["list_display"] = py::make_tuple("created", "message_id", "summary", "channel", "status", "attempts",
                                              "next_attempt_at", "sent_at", "last_error");
    delivery["list_filter"] = py::make_tuple("status", "channel", "created");
    delivery["list_select_related"] = py::make_tuple("channel");
    registered("AlertDelivery", read_only_admin(m, "AlertDeliveryAdmin", delivery));
    core::input::guard_admin_reads(m.attr("AlertDeliveryAdmin"));

    py::dict event;
    event["list_display"] = py::make_tuple("time", "kind", "device_id", "hostname", "account_name");
    event["list_filter"] = py::make_tuple("kind", "time");
    event["search_fields"] = py::make_tuple("device_id", "hostname", "account_name");
    registered("AlertEvent", read_only_admin(m, "AlertEventAdmin", event));
    core::input::guard_admin_reads(m.attr("AlertEventAdmin"));
}

}  // namespace

PYBIND11_MODULE(alerts, m) {
    define_event(m);
    define_channel(m);
    define_rule(m);
    define_delivery(m);
    define_device_state(m);
    m.def("raise_event", &raise_event, py::arg("kind"), py::arg("account") = py::none(), py::arg("device_id") = "",
          py::arg("device_uuid") = "", py::arg("hostname") = "", py::arg("details") = py::none());
    receive_events(m);
    m.def("detect", &detect);
    m.def("message_of", &message_of, py::arg("delivery"));
    m.def("deliver_due", &deliver_due);
    m.def("run_cycle", &run_cycle);
    m.def("run_forever", &run_forever, py::arg("interval"));
    // Called by api.admin, once the records are registered with the admin site.
    m.def("register_admin", [m]() mutable { register_admin(m); });
}
