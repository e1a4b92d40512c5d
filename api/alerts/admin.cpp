/*
 * Builds the Django admin classes of the alert records from dictionaries of class attributes and
 * registers them with the admin site. register_admin drives it: for each record it fills a
 * dictionary, has the class made, binds and registers it, then hands it to guard_admin_reads. The
 * record classes are looked up in the module by name, so they must be defined before it runs.
 * Channels also get a form of their own and an action that sends test messages; deliveries and
 * events are read-only.
 */
#include "alerts/alerts.hpp"

#include "core/input.hpp"

#include <string>

namespace alerts {

using djglue::tr_with;

namespace {

// The channels are tried one after the other within the request, which therefore lasts as long as
// all the sendings together. A failure is reported for its own channel and the loop goes on to the
// next.
void send_test_messages(py::object modeladmin, py::object request, py::object queryset) {
    py::object messages = djglue::global("django.contrib", "messages");
    for (py::handle channel : queryset) {
        // Captures the loop's channel by reference, so it is only good within this iteration.
        auto failed = [&](py::str error) {
            modeladmin.attr("message_user")(request,
                                            tr_with("测试消息未能发送到“%(name)s”：%(error)s",
                                                    py::dict("name"_a = channel.attr("name"), "error"_a = error)),
                                            messages.attr("ERROR"));
        };
        try {
            send_test(py::reinterpret_borrow<py::object>(channel));
            modeladmin.attr("message_user")(
                request, tr_with("测试消息已发送到“%(name)s”。", py::dict("name"_a = channel.attr("name"))),
                messages.attr("SUCCESS"));
        } catch (const DeliveryFailed &e) {
            failed(py::str(e.what()));
        } catch (py::error_already_set &e) {
            // KeyboardInterrupt and SystemExit derive from BaseException but not from Exception:
            // they are thrown on and end the action instead of being shown as a failed sending.
            if (!e.matches(PyExc_Exception)) {
                throw;
            }
            failed(py::str(e.value()));
        }
    }
}

// `options` become the class's attributes, and the three permission methods override ModelAdmin's.
// The view permission is left to Django, so users who hold it can still open the records.
py::object read_only_admin(py::module_ &m, const char *name, py::dict options) {
    py::object cls =
        djglue::define_class(m, name, py::make_tuple(djglue::global("django.contrib.admin", "ModelAdmin")), options);
    djglue::def_method(
        cls, "has_add_permission", [](py::object, py::object) { return false; }, py::arg("request"));
    // Django asks this both for one record and, without `obj`, for the model as a whole, hence the
    // default of None.
    djglue::def_method(
        cls, "has_change_permission", [](py::object, py::object, py::object) { return false; }, py::arg("request"),
        py::arg("obj") = py::none());
    djglue::def_method(
        cls, "has_delete_permission", [](py::object, py::object, py::object) { return false; }, py::arg("request"),
        py::arg("obj") = py::none());
    return cls;
}

// The channel's form: its secret is typed, never shown again (not even in
// the page's source), and left empty it keeps the one stored.
py::object channel_form(py::module_ &m) {
    py::object forms = py::module_::import("django.forms");
    py::dict fields;
    // Declaring the field replaces the one ModelForm would derive from the model. It must not be
    // required, or an empty entry would be rejected before clean_secret could put the stored
    // secret back.
    fields["secret"] = forms.attr("CharField")(
        "required"_a = false, "max_length"_a = 200, "label"_a = djglue::tr_lazy("签名密钥"),
        "widget"_a =
            forms.attr("PasswordInput")("render_value"_a = false, "attrs"_a = py::dict("autocomplete"_a = "off")),
        "help_text"_a = djglue::tr_lazy("通用格式的消息以此密钥签名（X-Corvel-Signature）。留空则保留已存的密钥。"));
    py::object form = djglue::define_class(m, "AlertChannelForm", py::make_tuple(forms.attr("ModelForm")), fields);
    // Django calls clean_<field> after the field's own cleaning and saves what it returns. The
    // instance still holds the stored value at this point, as a ModelForm copies the cleaned data
    // onto it only afterwards: with "abc" stored and an empty entry, "abc" is returned and saved
    // again.
    djglue::def_method(form, "clean_secret", [](py::object self) {
        py::object secret = self.attr("cleaned_data").attr("get")("secret");
        py::object instance = self.attr("instance");
        // Without a primary key the channel is new and has no stored secret to keep, so an empty
        // entry stays empty.
        if (!py::bool_(secret) && !instance.attr("pk").is_none()) {
            return py::object(instance.attr("secret"));
        }
        return secret.is_none() ? py::object(py::str("")) : secret;
    });
    return form;
}

}  // namespace

void register_admin(py::module_ &m) {
    py::object ModelAdmin = djglue::global("django.contrib.admin", "ModelAdmin");
    // The record's admin class, bound as <record>Admin and registered.
    auto registered = [&m](const char *record_name, py::object admin_class) {
        // "AlertRule" gives "AlertRuleAdmin", the name under which the guard_admin_reads calls
        // below fetch the class.
        m.attr((std::string(record_name) + "Admin").c_str()) = admin_class;
        djglue::global("django.contrib.admin", "site").attr("register")(m.attr(record_name), admin_class);
    };

    py::dict channel;
    channel["list_display"] = py::make_tuple("name", "kind", "format", "email_to", "url", "enabled");
    channel["list_filter"] = py::make_tuple("kind", "enabled");
    channel["search_fields"] = py::make_tuple("name", "email_to", "url");
    channel["fields"] = py::make_tuple("name", "kind", "email_to", "url", "format", "secret", "enabled");
    channel["form"] = channel_form(m);
    // Django takes an action's name and menu label from attributes of the callable, so the bound
    // function is given both. The label is lazy, to be translated when shown and not at
    // registration.
    channel["actions"] = py::make_tuple(djglue::with_attributes(
        py::cpp_function(&send_test_messages, py::arg("modeladmin"), py::arg("request"), py::arg("queryset")),
        "send_test_message", py::dict("short_description"_a = djglue::tr_lazy("发送测试消息"))));
    registered("AlertChannel", djglue::define_class(m, "AlertChannelAdmin", py::make_tuple(ModelAdmin), channel));
    core::input::guard_admin_reads(m.attr("AlertChannelAdmin"));

    py::dict rule;
    rule["list_display"] = py::make_tuple("name", "kinds", "scope", "grace_seconds", "enabled");
    rule["list_filter"] = py::make_tuple("scope", "enabled");
    rule["search_fields"] = py::make_tuple("name", "kinds", "device_ids");
    // Django accepts only many-to-many fields here.
    rule["filter_horizontal"] = py::make_tuple("accounts", "channels");
    rule["fields"] =
        py::make_tuple("name", "kinds", "scope", "accounts", "device_ids", "grace_seconds", "channels", "enabled");
    registered("AlertRule", djglue::define_class(m, "AlertRuleAdmin", py::make_tuple(ModelAdmin), rule));
    core::input::guard_admin_reads(m.attr("AlertRuleAdmin"));

    py::dict delivery;
    delivery["list_display"] = py::make_tuple("created", "message_id", "summary", "channel", "status", "attempts",
                                              "next_attempt_at", "sent_at", "last_error");
    delivery["list_filter"] = py::make_tuple("status", "channel", "created");
    // The list shows each delivery's channel; joining it in the one query saves a further query
    // per row.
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

}  // namespace alerts
