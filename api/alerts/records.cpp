/*
 * Builds the five Django models of alerting in code: each define_ function fills a dict with
 * fields, adds a Meta, makes the class and sets it on the module. Later functions read the earlier
 * classes back from the module for their foreign keys, so a call out of order finds no attribute
 * and fails. The strings in the choice tables are the stored values that the planning, scoping and
 * sending code compares with. Only the channel has a check across its fields, run by Django's
 * validation and not by save().
 */
#include "alerts/alerts.hpp"

#include "core/input.hpp"
#include "core/text.hpp"

#include <initializer_list>
#include <string>

namespace alerts {

namespace {

using core::text::Choice;
using core::text::choices;

// The first string of each is stored, the second shown. device_in_scope, account_in_scope and
// scoped compare with the stored ones; a scope they don't know takes in every device but no
// account, so a new one needs a branch there too.
constexpr Choice kScopes[] = {{"all", djglue::tr_noop("所有设备")},
                              {"accounts", djglue::tr_noop("所选帐号的设备")},
                              {"devices", djglue::tr_noop("所列设备ID")}};
// channel_clean and send branch on these stored values. A kind added only here could be chosen,
// but send would end in its failure for an unknown kind.
constexpr Choice kChannelKinds[] = {{"email", djglue::tr_noop("电子邮件")}, {"webhook", "Webhook"}};
// The generic format, then the chats' (kChatFormats).
py::list format_choices() {
    // Reads the same table that send_webhook searches, so a chat added to kChatFormats can be both
    // chosen and sent without a change here.
    py::list list;
    list.append(py::make_tuple(kGenericFormat, djglue::tr_lazy(kGenericFormatLabel)));
    for (const ChatFormat &chat : kChatFormats) {
        list.append(py::make_tuple(chat.name, djglue::tr_lazy(chat.label)));
    }
    return list;
}

// plan_raised looks for summaries with the stored word "pending"; changing that word needs a
// change there and a migration of the rows.
constexpr Choice kStatuses[] = {{"pending", djglue::tr_noop("待发送")},
                                {"sent", djglue::tr_noop("已发送")},
                                {"given_up", djglue::tr_noop("已放弃")}};

// Options shared by the models that have an ordering. C++ evaluates the default for `indexes` at
// each call, so no two models share one list.
py::object meta(py::module_ &m, const char *name, const char *singular, const char *plural, py::tuple ordering,
                py::list indexes = py::list()) {
    return djglue::define_meta(m, name,
                               py::dict("ordering"_a = ordering, "verbose_name"_a = djglue::tr_lazy(singular),
                                        "verbose_name_plural"_a = djglue::tr_lazy(plural), "indexes"_a = indexes));
}

// The order of the columns counts: a database uses such an index best when the leading ones are
// compared for equality. Django refuses index names longer than 30 characters.
py::object index(std::initializer_list<const char *> columns, const char *name) {
    py::list fields;
    for (const char *column : columns) {
        fields.append(column);
    }
    return djglue::global("django.db.models", "Index")("fields"_a = py::tuple(fields), "name"_a = name);
}

// Django's full_clean, which model forms run, calls this after the checks of the single fields,
// even when those have failed. So the URL may be malformed here. A plain save() does not call it.
void channel_clean(py::object self) {
    py::dict errors;
    std::string kind = py::str(self.attr("kind"));
    // Blanks alone count as no recipient: "  " strips to "" and is refused.
    if (kind == "email" && !py::bool_(py::str(self.attr("email_to")).attr("strip")())) {
        errors["email_to"] = djglue::tr("电子邮件渠道须填写收件人。");
    }
    // An empty URL is caught first, so that it gets its own message and url_refusal is asked only
    // about a URL that was filled in.
    if (kind == "webhook" && !py::bool_(self.attr("url"))) {
        errors["url"] = djglue::tr("Webhook渠道须填写URL。");
    } else if (kind == "webhook") {
        // Looked up again at each sending; refused here so that the
        // administrator learns of it at once.
        py::object refusal = url_refusal(self.attr("url"));
        // None means the URL may be used; otherwise the answer is itself the text shown at the
        // field.
        if (!refusal.is_none()) {
            errors["url"] = refusal;
        }
    }
    // Keyed by field name, so that a form shows each message beside its field. An empty dict means
    // the channel passes.
    if (py::len(errors) > 0) {
        djglue::raise(djglue::global("django.core.exceptions", "ValidationError"), errors);
    }
}

}  // namespace

// What happened, kept apart from its sending: one event may belong to several deliveries, one for
// each channel.
void define_event(py::module_ &m) {
    py::object CharField = djglue::global("django.db.models", "CharField");
    py::dict fields;
    // uuid4 is passed uncalled, and Django calls it for each record. The id therefore exists
    // before the save; a delivery of a single event takes it as its message_id.
    fields["id"] = djglue::global("django.db.models", "UUIDField")(
        "primary_key"_a = true, "default"_a = djglue::global("uuid", "uuid4"), "editable"_a = false);
    // auto_now_add reads the clock as every module does (core::clock::now).
    fields["time"] = djglue::global("django.db.models", "DateTimeField")("verbose_name"_a = djglue::tr_lazy("时间"),
                                                                         "auto_now_add"_a = true);
    // The choices come from the same kKinds table as the names a rule may list, so the two cannot
    // drift apart.
    fields["kind"] =
        CharField("max_length"_a = 30, "verbose_name"_a = djglue::tr_lazy("类型"), "choices"_a = event_choices());
    // Plain text and no foreign key, so the event outlives the device's row. It is empty for
    // events that concern only an account.
    fields["device_id"] =
        CharField("max_length"_a = 60, "blank"_a = true, "verbose_name"_a = djglue::tr_lazy("客户端ID"));
    fields["device_uuid"] = CharField("max_length"_a = 60, "blank"_a = true, "verbose_name"_a = "uuid");
    fields["hostname"] =
        CharField("max_length"_a = 255, "blank"_a = true, "verbose_name"_a = djglue::tr_lazy("主机名"));
    // SET_NULL keeps the event when its account is deleted; CASCADE would erase the history along
    // with it.
    fields["account"] = djglue::global("django.db.models", "ForeignKey")(
        djglue::setting("AUTH_USER_MODEL"), "on_delete"_a = djglue::global("django.db.models", "SET_NULL"),
        "null"_a = true, "blank"_a = true, "related_name"_a = "alert_events",
        "verbose_name"_a = djglue::tr_lazy("帐号"));
    // The account's name as it was: kept when the account is removed.
    fields["account_name"] =
        CharField("max_length"_a = 150, "blank"_a = true, "verbose_name"_a = djglue::tr_lazy("用户名"));
    // The default is the dict type, called for each record. One dict object here would be shared
    // by all events that have no details of their own.
    fields["details"] = djglue::global("django.db.models", "JSONField")(
        "default"_a = djglue::builtin("dict"), "blank"_a = true, "verbose_name"_a = djglue::tr_lazy("详情"));
    // Lists show the newest first, and the index on time spares the database a sort of the whole
    // table for that.
    fields["Meta"] = meta(m, "AlertEvent", djglue::tr_noop("告警事件"), djglue::tr_noop("告警事件列表"),
                          py::make_tuple("-time"), py::list(py::make_tuple(index({"time"}, "api_alertevent_time"))));
    py::object AlertEvent =
        djglue::define_class(m, "AlertEvent", py::make_tuple(djglue::global("django.db.models", "Model")), fields);
    // Empty fields are left out: an event about an account without a device reads as time, kind
    // and account name. The time is formatted as it stands, without conversion to local time.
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

// A place messages go to. Which fields must be filled depends on the kind, so email_to and url are
// both optional as fields and channel_clean demands the right one.
void define_channel(py::module_ &m) {
    py::object CharField = djglue::global("django.db.models", "CharField");
    py::dict fields;
    fields["kind"] = CharField("max_length"_a = 10, "default"_a = "webhook", "verbose_name"_a = djglue::tr_lazy("类型"),
                               "choices"_a = choices(kChannelKinds));
    // Validators run in full_clean and not in save(), so send_test still passes the name through
    // one_line.
    fields["name"] = CharField("max_length"_a = 100, "verbose_name"_a = djglue::tr_lazy("名称"),
                               "validators"_a = py::make_tuple(
                                   core::input::control_characters_refused(djglue::tr_lazy("名称含有控制字符。"))));
    fields["email_to"] =
        djglue::global("django.db.models", "TextField")("blank"_a = true, "verbose_name"_a = djglue::tr_lazy("收件人"),
                                                        "help_text"_a = djglue::tr_lazy("电子邮件地址，以逗号分隔。"));
    fields["url"] = djglue::global("django.db.models", "URLField")("max_length"_a = 1000, "blank"_a = true,
                                                                   "verbose_name"_a = "URL");
    // Only send_webhook reads this, to pick the body's form; an e-mail channel keeps the default
    // unused.
    fields["format"] = CharField("max_length"_a = 20, "default"_a = kGenericFormat,
                                 "verbose_name"_a = djglue::tr_lazy("格式"), "choices"_a = format_choices());
    // May stay blank because e-mail and chat channels send without it; send_generic refuses to
    // send when it is empty.
    fields["secret"] = CharField("max_length"_a = 200, "blank"_a = true, "verbose_name"_a = djglue::tr_lazy("签名密钥"),
                                 "help_text"_a = djglue::tr_lazy("通用格式的消息以此密钥签名（X-Corvel-Signature）。"));
    fields["enabled"] = djglue::global("django.db.models", "BooleanField")("default"_a = true,
                                                                           "verbose_name"_a = djglue::tr_lazy("启用"));
    fields["Meta"] =
        meta(m, "AlertChannel", djglue::tr_noop("告警渠道"), djglue::tr_noop("告警渠道列表"), py::make_tuple("name"));
    py::object AlertChannel =
        djglue::define_class(m, "AlertChannel", py::make_tuple(djglue::global("django.db.models", "Model")), fields);
    djglue::def_method(AlertChannel, "__str__",
                       [](py::object self) { return core::text::record_title(self, {"name"}); });
    djglue::def_method(AlertChannel, "clean", &channel_clean);
    m.attr("AlertChannel") = AlertChannel;
}

// Joins kinds of events, a scope and channels. Of `accounts` and `device_ids`, only the one that
// `scope` names is read.
void define_rule(py::module_ &m) {
    py::dict fields;
    fields["name"] = djglue::global("django.db.models", "CharField")(
        "max_length"_a = 100, "verbose_name"_a = djglue::tr_lazy("名称"),
        "validators"_a =
            py::make_tuple(core::input::control_characters_refused(djglue::tr_lazy("名称含有控制字符。"))));
    // One text instead of a table of its own, so kinds_of splits it at each use: "a, b," gives the
    // names a and b. The validator accepts just the names in kKinds.
    fields["kinds"] = djglue::global("django.db.models", "CharField")(
        "max_length"_a = 300, "verbose_name"_a = djglue::tr_lazy("事件类型"),
        "validators"_a = py::make_tuple(kinds_validator()),
        "help_text"_a = djglue::tr_lazy_with("以逗号分隔：%(kinds)s", py::dict("kinds"_a = kind_names(", "))));
    fields["scope"] = djglue::global("django.db.models", "CharField")("max_length"_a = 10, "default"_a = "all",
                                                                      "verbose_name"_a = djglue::tr_lazy("设备范围"),
                                                                      "choices"_a = choices(kScopes));
    // With scope "accounts" and none chosen, account_in_scope matches no account; an empty list
    // does not mean all.
    fields["accounts"] = djglue::global("django.db.models", "ManyToManyField")(
        djglue::setting("AUTH_USER_MODEL"), "blank"_a = true, "related_name"_a = "alert_rules",
        "verbose_name"_a = djglue::tr_lazy("帐号"));
    // listed_devices turns commas into blanks and splits, so "12, 34 56" gives three IDs. With
    // scope "devices" an empty text matches no device.
    fields["device_ids"] = djglue::global("django.db.models", "TextField")(
        "blank"_a = true, "verbose_name"_a = djglue::tr_lazy("设备ID"),
        "help_text"_a = djglue::tr_lazy("以逗号或空格分隔的客户端ID。"));
    fields["grace_seconds"] = djglue::global("django.db.models", "PositiveIntegerField")(
        "default"_a = 0, "verbose_name"_a = djglue::tr_lazy("宽限时间（秒）"),
        "help_text"_a = djglue::tr_lazy("设备超过在线时限后再等这么久才算离线。"));
    // Rules may share a channel. record_happening collects channels by primary key, so two
    // matching rules with one channel in common still plan a single delivery to it.
    fields["channels"] = djglue::global("django.db.models", "ManyToManyField")(
        m.attr("AlertChannel"), "related_name"_a = "rules", "verbose_name"_a = djglue::tr_lazy("渠道"));
    // rules_wanting skips a disabled rule altogether, before its scope or channels are looked at.
    fields["enabled"] = djglue::global("django.db.models", "BooleanField")("default"_a = true,
                                                                           "verbose_name"_a = djglue::tr_lazy("启用"));
    fields["created"] = djglue::global("django.db.models", "DateTimeField")(
        "auto_now_add"_a = true, "verbose_name"_a = djglue::tr_lazy("创建时间"));
    // The detector's watermark: devices last seen before it were looked at.
    fields["checked_until"] =
        djglue::global("django.db.models", "DateTimeField")("null"_a = true, "editable"_a = false);
    fields["Meta"] =
        meta(m, "AlertRule", djglue::tr_noop("告警规则"), djglue::tr_noop("告警规则列表"), py::make_tuple("name"));
    py::object AlertRule =
        djglue::define_class(m, "AlertRule", py::make_tuple(djglue::global("django.db.models", "Model")), fields);
    djglue::def_method(AlertRule, "__str__", [](py::object self) { return core::text::record_title(self, {"name"}); });
    m.attr("AlertRule") = AlertRule;
}

// One message to one channel, with its progress. Planning writes the rows as pending, and sending
// is a separate step, so a slow channel does not hold up whoever raised the event.
void define_delivery(py::module_ &m) {
    // The function itself, used below as a default that Django calls for each record. Its result
    // here would give every delivery the time at which the module was loaded.
    py::object now = djglue::global("django.utils.timezone", "now");
    py::dict fields;
    // Made here rather than by the database, so that bulk_create knows the
    // ids of the rows it wrote (for their events) on every database.
    fields["id"] = djglue::global("django.db.models", "UUIDField")(
        "primary_key"_a = true, "default"_a = djglue::global("uuid", "uuid4"), "editable"_a = false);
    // What a receiver tells duplicates by: the event's id, or the summary's.
    fields["message_id"] = djglue::global("django.db.models", "UUIDField")("verbose_name"_a = djglue::tr_lazy("消息ID"),
                                                                           "editable"_a = false);
    // plan_raised finds the summary still collecting by this flag, so a delivery of a single event
    // never gains others that way.
    fields["summary"] = djglue::global("django.db.models", "BooleanField")("default"_a = false,
                                                                           "verbose_name"_a = djglue::tr_lazy("汇总"));
    // plan_deliveries writes the link rows itself, with the columns alertdelivery_id and
    // alertevent_id. Django derives those from the class names, so renaming either class breaks
    // it.
    fields["events"] = djglue::global("django.db.models", "ManyToManyField")(
        m.attr("AlertEvent"), "related_name"_a = "deliveries", "verbose_name"_a = djglue::tr_lazy("事件"));
    // Deleting a channel deletes its deliveries as well, whether sent or pending.
    fields["channel"] = djglue::global("django.db.models", "ForeignKey")(
        m.attr("AlertChannel"), "on_delete"_a = djglue::global("django.db.models", "CASCADE"),
        "related_name"_a = "deliveries", "verbose_name"_a = djglue::tr_lazy("渠道"));
    fields["status"] = djglue::global("django.db.models", "CharField")("max_length"_a = 10, "default"_a = "pending",
                                                                       "verbose_name"_a = djglue::tr_lazy("状态"),
                                                                       "choices"_a = choices(kStatuses));
    // Zero means never tried. plan_raised adds events only to summaries at zero, so a message that
    // was tried once does not change its content under the same message_id.
    fields["attempts"] = djglue::global("django.db.models", "PositiveIntegerField")(
        "default"_a = 0, "verbose_name"_a = djglue::tr_lazy("尝试次数"));
    // Due at once by default. For a summary it also closes the collecting: one opened at second 0
    // is due at 60, so an event at 45 joins it and one at 75 cannot.
    fields["next_attempt_at"] = djglue::global("django.db.models", "DateTimeField")(
        "default"_a = now, "verbose_name"_a = djglue::tr_lazy("下次尝试"));
    fields["last_error"] = djglue::global("django.db.models", "TextField")(
        "blank"_a = true, "verbose_name"_a = djglue::tr_lazy("最后错误"));
    fields["sent_at"] = djglue::global("django.db.models", "DateTimeField")(
        "null"_a = true, "blank"_a = true, "verbose_name"_a = djglue::tr_lazy("发送时间"));
    // Django sets this at the insert, replacing a value given to the constructor. plan_raised
    // counts the last minute's messages by it.
    fields["created"] = djglue::global("django.db.models", "DateTimeField")(
        "auto_now_add"_a = true, "verbose_name"_a = djglue::tr_lazy("创建时间"));
    // The first index suits a search for pending rows whose time has come: status compared for
    // equality, then a range of next_attempt_at.
    fields["Meta"] = meta(m, "AlertDelivery", djglue::tr_noop("告警投递"), djglue::tr_noop("告警投递列表"),
                          py::make_tuple("-created"),
                          py::list(py::make_tuple(index({"status", "next_attempt_at"}, "api_alertdelivery_due"),
                                                  index({"created"}, "api_alertdelivery_created"))));
    py::object AlertDelivery =
        djglue::define_class(m, "AlertDelivery", py::make_tuple(djglue::global("django.db.models", "Model")), fields);
    // Uses the row's own columns only, so a long list costs no further query for channels or
    // events.
    djglue::def_method(AlertDelivery, "__str__", [](py::object self) {
        return py::str("{} · {}").format(self.attr("message_id"), self.attr("get_status_display")());
    });
    m.attr("AlertDelivery") = AlertDelivery;
}

// What a rule last said about a device, kept between runs so that a change can be told from a
// state already alerted.
void define_device_state(py::module_ &m) {
    py::dict fields;
    fields["rule"] = djglue::global("django.db.models", "ForeignKey")(
        m.attr("AlertRule"), "on_delete"_a = djglue::global("django.db.models", "CASCADE"),
        "related_name"_a = "device_states");
    // Named by a string, which Django resolves once the app's models are loaded; the class need
    // not exist yet, unlike AlertRule above.
    fields["device"] = djglue::global("django.db.models", "ForeignKey")(
        "api.CorveDevice", "on_delete"_a = djglue::global("django.db.models", "CASCADE"),
        "related_name"_a = "alert_states");
    // The state last alerted, and when.
    fields["offline"] = djglue::global("django.db.models", "BooleanField")();
    // Neither this nor `offline` has a default or allows null, so a row can only be created with
    // both given.
    fields["alerted_at"] = djglue::global("django.db.models", "DateTimeField")();
    // A change since then, held back by the repeat interval.
    fields["held"] = djglue::global("django.db.models", "BooleanField")("default"_a = false);
    // Built without meta(), which takes no constraints and wants an ordering.
    py::dict options("verbose_name"_a = djglue::tr_lazy("设备告警状态"),
                     "verbose_name_plural"_a = djglue::tr_lazy("设备告警状态列表"));
    // At most one row for a rule and a device, held by the database itself: of two processes
    // inserting the same pair, the second gets an IntegrityError.
    options["constraints"] = py::make_tuple(djglue::global("django.db.models", "UniqueConstraint")(
        "fields"_a = py::make_tuple("rule", "device"), "name"_a = "api_alertstate_rule_device"));
    // Both start with the rule and a flag, compared for equality; alerted_at comes last, so that a
    // range of times can be read in order.
    options["indexes"] = py::make_tuple(index({"rule", "offline"}, "api_alertstate_rule_offline"),
                                        index({"rule", "held", "alerted_at"}, "api_alertstate_rule_held"));
    fields["Meta"] = djglue::define_meta(m, "AlertDeviceState", options);
    m.attr("AlertDeviceState") = djglue::define_class(
        m, "AlertDeviceState", py::make_tuple(djglue::global("django.db.models", "Model")), fields);
}

}  // namespace alerts
