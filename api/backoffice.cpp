// api.backoffice: the admin site. The account forms (creation with a repeated
// password, change with the stored hash shown read-only), the account admin
// class, and the registrations, header and title of Django's admin.site.
// Also the administrators' tools on the fleet: the CSV export of the device
// and peer lists, the removal of devices with their tokens (an admin action
// and manage.py purge_devices), manage.py export_devices, and the fleet's
// figures for the metrics page.
#include "djglue.hpp"
#include "accounts/accounts.hpp"
#include "core/input.hpp"
#include "core/clock.hpp"
#include "core/devices.hpp"
#include "core/tokens.hpp"
#include "core/text.hpp"

#include <algorithm>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>

namespace {

constexpr const char *kModule = "api.backoffice";

// --- the account forms -------------------------------------------------------

// `super(cls, self)`, with `cls` the module's class of that name, as the
// method's own class statement would bind it.
py::object super_of(const char *cls, py::handle self) {
    return djglue::builtin("super")(djglue::global(kModule, cls), self);
}

// The methods of UserCreationForm and UserChangeForm; their documentation
// strings are where register_account_forms binds them.

py::object clean_password2(py::object self) {
    py::object data = self.attr("cleaned_data");
    py::object password1 = data.attr("get")("password1");
    py::object password2 = data.attr("get")("password2");
    if (py::bool_(password1) && py::bool_(password2) && password1.not_equal(password2)) {
        // The message alone, no code: the admin pages' own text
        // (test_admin_site.py::test_clean_password2_message_only).
        djglue::raise(djglue::global("django.forms", "ValidationError"), djglue::tr("密码校验失败，两次密码不一致。"));
    }
    return password2;
}

// Runs the password validators (AUTH_PASSWORD_VALIDATORS) on the new
// password once the form has built its account, so that validators that
// compare the password with the account's fields see them; a refusal is an
// error of the second entry. Only a password that would be set (both
// entries given and equal) is judged. Done here rather than in
// clean_password2, which sees neither the account nor the other fields.
void creation_post_clean(py::object self) {
    super_of("UserCreationForm", self).attr("_post_clean")();
    py::object data = self.attr("cleaned_data");
    py::object password = data.attr("get")("password2");
    if (!py::bool_(password) || !password.equal(data.attr("get")("password1"))) {
        return;
    }
    try {
        djglue::global("django.contrib.auth.password_validation", "validate_password")(
            password, self.attr("instance"));
    } catch (py::error_already_set &e) {
        if (!e.matches(djglue::global("django.forms", "ValidationError"))) {
            throw;
        }
        self.attr("add_error")("password2", e.value());
    }
}

py::object creation_save(py::object self, py::object commit) {
    py::object user = super_of("UserCreationForm", self).attr("save")("commit"_a = false);
    user.attr("set_password")(self.attr("cleaned_data")["password1"]);
    if (py::bool_(commit)) {
        user.attr("save")();
    }
    return user;
}

// The hash that the form started with, whatever the request carried.
py::object clean_password(py::object self) { return self.attr("initial").attr("get")("password"); }

py::object change_save(py::object self, py::object commit) {
    py::object user = super_of("UserChangeForm", self).attr("save")("commit"_a = false);
    if (py::bool_(commit)) {
        user.attr("save")();
    }
    return user;
}

// The inner Meta of both account forms.
py::object account_form_meta(const py::module_ &m, const char *owner) {
    return djglue::define_meta(
        m, owner,
        py::dict("model"_a = m.attr("models").attr("UserProfile"),
                 "fields"_a = py::make_tuple("username", "is_active", "is_admin")));
}

// --- the admin's sign-in and password change ---------------------------------

// The framework's check of the name and password; a pair that the lockout
// holds is told so, and when to try again, instead of reading as a wrong
// password.
py::object password_step_clean(py::object self) {
    try {
        return super_of("SecondFactorAdminForm", self).attr("clean")();
    } catch (py::error_already_set &e) {
        if (!e.matches(djglue::global("django.forms", "ValidationError"))) {
            throw;
        }
        py::object username = self.attr("cleaned_data").attr("get")("username");
        py::object locked = py::isinstance<py::str>(username) && core::input::is_storable_text(username)
                                ? accounts::lockout_refusal(self.attr("request"), username)
                                : py::object(py::none());
        if (locked.is_none()) {
            throw;
        }
        djglue::raise(djglue::global("django.forms", "ValidationError"), locked, "code"_a = "locked_out");
    }
}

// The admin's sign-in form in two steps: the password, then, for an account
// with a second factor, its six-digit code (the account waits in the
// session meanwhile). `second_step` tells the template which step to show.
// The password fields are optional so that the second step can leave them
// out; the first step refuses them empty as a wrong password.
py::object admin_login_clean(py::object self) {
    py::object request = self.attr("request");
    py::object ValidationError = djglue::global("django.forms", "ValidationError");
    py::object data = self.attr("cleaned_data");
    py::object code = data.attr("get")("otp_token", "");
    if (py::bool_(code)) {
        py::object user = accounts::pending_sign_in(request);
        if (user.is_none()) {
            djglue::raise(ValidationError, djglue::tr("验证已超时，请重新登录。"), "code"_a = "expired");
        }
        self.attr("second_step") = true;
        py::object device = accounts::verify_second_factor(request, user, code);
        if (device.is_none()) {
            djglue::raise(ValidationError, request.attr("second_factor_refusal"), "code"_a = "wrong_code");
        }
        self.attr("confirm_login_allowed")(user);
        accounts::end_second_step(request);
        user.attr("otp_device") = device;
        self.attr("user_cache") = user;
        return self.attr("cleaned_data");
    }
    if (!py::bool_(data.attr("get")("username")) || !py::bool_(data.attr("get")("password"))) {
        djglue::raise(ValidationError, self.attr("error_messages")["invalid_login"],
                      "code"_a = "invalid_login",
                      "params"_a = py::dict("username"_a = self.attr("username_field")
                                                              .attr("verbose_name")));
    }
    py::object cleaned = password_step_clean(self);
    py::object user = self.attr("user_cache");
    if (!accounts::second_factor_of(user).is_none()) {
        accounts::begin_second_step(request, user);
        self.attr("second_step") = true;
        djglue::raise(ValidationError, djglue::tr("请输入六位动态验证码。"), "code"_a = "second_factor");
    }
    // An administrator who must turn on a second factor is signed in and
    // then led to do it (admin_login).
    return cleaned;
}

// The admin site's own test, and then the second factor: a session verified
// by one, or an account without one that is not required to have one.
bool admin_has_permission(py::object request) {
    py::object site = djglue::global("django.contrib.admin", "site");
    py::object AdminSite = djglue::global("django.contrib.admin.sites", "AdminSite");
    if (!py::bool_(AdminSite.attr("has_permission")(site, request))) {
        return false;
    }
    py::object user = request.attr("user");
    py::object is_verified = py::getattr(user, "is_verified", py::none());
    if (!is_verified.is_none() && py::bool_(is_verified())) {
        return true;
    }
    return accounts::second_factor_of(user).is_none() && !accounts::must_enrol(user);
}

// The admin's sign-in page. An administrator signed in without the second
// factor that CORVEL_REQUIRE_2FA_ADMIN asks of them, whom every admin page
// sends here, is led to turning it on instead of being told they may not
// enter.
py::object admin_login(py::object request, py::object extra_context) {
    py::object user = request.attr("user");
    if (py::bool_(user.attr("is_authenticated")) && accounts::must_enrol(user)) {
        djglue::global("django.contrib", "messages").attr("warning")(
            request, djglue::tr("本服务器要求管理员开启两步验证：开启后即可使用管理后台。"));
        return djglue::global("django.http", "HttpResponseRedirect")("/api/account#second-factor");
    }
    py::object AdminSite = djglue::global("django.contrib.admin.sites", "AdminSite");
    return AdminSite.attr("login")(djglue::global("django.contrib.admin", "site"), request, extra_context);
}

// --- the admin classes -------------------------------------------------------

// An admin action made of a C++ function(modeladmin, request, queryset),
// with the label and the permission the admin reads from its attributes.
template <typename F, typename Label>
py::object admin_action(F &&function, const char *name, Label &&label, const char *permission) {
    return djglue::with_attributes(
        py::cpp_function(std::forward<F>(function), py::arg("modeladmin"), py::arg("request"),
                         py::arg("queryset")),
        name,
        py::dict("short_description"_a = label,
                 "allowed_permissions"_a = py::make_tuple(permission)));
}

// An admin class, named `name` with the options `ns`, for records that only
// the server writes: shown, never added, changed or deleted.
py::object read_only_admin(const py::module_ &m, const char *name, py::dict ns) {
    py::object cls = djglue::define_class(m, name, py::make_tuple(m.attr("admin").attr("ModelAdmin")), ns);
    djglue::def_method(cls, "has_add_permission", [](py::object, py::object) { return false; },
                       py::arg("request"));
    for (const char *permission : {"has_change_permission", "has_delete_permission"}) {
        djglue::def_method(cls, permission, [](py::object, py::object, py::object) { return false; },
                           py::arg("request"), py::arg("obj") = py::none());
    }
    return cls;
}

// --- confirmation and change history of the actions -------------------------
// The actions that change data ask first, on a page of their own listing what
// they would change, as the admin's own deletion does; confirmed, they act and
// leave one entry per record in the admin's change history (LogEntry).

constexpr const char *kConfirmationTemplate = "admin/corvel_action_confirmation.html";

// Whether the request comes from an action's confirmation page, whose form
// posts `post` with the selection.
bool confirmed(py::handle request) { return py::bool_(request.attr("POST").attr("get")("post")); }

// The page asking to confirm `action` on the records `rows`, each a dictionary
// of the record's pk and its line of text; `summary` (or None) follows the list.
py::object confirmation_page(py::object modeladmin, py::object request, const char *action,
                             py::str question, py::list rows, py::object summary) {
    py::object site = modeladmin.attr("admin_site");
    py::dict context(site.attr("each_context")(request));
    // The framework's own question, as on its deletion page.
    context["title"] = djglue::global("django.utils.translation", "gettext")("Are you sure?");
    context["question"] = question;
    context["rows"] = rows;
    context["summary"] = summary;
    context["action"] = action;
    context["opts"] = modeladmin.attr("model").attr("_meta");
    context["action_checkbox_name"] = djglue::global("django.contrib.admin.helpers", "ACTION_CHECKBOX_NAME");
    context["media"] = modeladmin.attr("media");
    request.attr("current_app") = site.attr("name");
    return djglue::global("django.template.response", "TemplateResponse")(request, kConfirmationTemplate,
                                                                         context);
}

py::dict confirmation_row(py::handle record, py::handle text) {
    return py::dict("pk"_a = record.attr("pk"), "text"_a = text);
}

// Writes one change-history entry per (record, message) of `entries`, by the
// request's user, with `flag` (the name of one of LogEntry's flags: CHANGE,
// DELETION), in one statement.
void record_in_history(py::handle request, const py::list &entries, const char *flag) {
    py::object LogEntry = djglue::global("django.contrib.admin.models", "LogEntry");
    py::object content_type_of = djglue::global("django.contrib.contenttypes.models", "ContentType")
                                     .attr("objects").attr("get_for_model");
    py::object action_flag = djglue::global("django.contrib.admin.models", flag);
    py::list rows;
    for (py::handle entry : entries) {
        py::handle record = entry[py::int_(0)];
        rows.append(LogEntry("user_id"_a = request.attr("user").attr("pk"),
                             "content_type_id"_a = content_type_of(record, "for_concrete_model"_a = false).attr("pk"),
                             "object_id"_a = py::str(record.attr("pk")),
                             "object_repr"_a = py::str(record)[py::slice(0, 200, 1)],
                             "action_flag"_a = action_flag, "change_message"_a = entry[py::int_(1)]));
    }
    LogEntry.attr("objects").attr("bulk_create")(rows);
}

// The number of client tokens of each of `accounts`, by the account's id as
// the tokens write it (text).
py::dict clients_per_account(py::object accounts_chosen) {
    py::object Count = djglue::global("django.db.models", "Count");
    return py::dict(djglue::builtin("dict")(core::tokens::tokens_of(accounts_chosen)
                                                .attr("order_by")()
                                                .attr("values")("uid")
                                                .attr("annotate")("clients"_a = Count("id"))
                                                .attr("values_list")("uid", "clients")));
}

// The admin action "sign out all clients": deletes every client token of the
// selected accounts; their clients sign in again. Each account that had
// clients gets an entry in the change history.
py::object sign_out_clients(py::object modeladmin, py::object request, py::object queryset) {
    py::dict clients = clients_per_account(queryset);
    auto count_of = [&](py::handle account) {
        return clients.attr("get")(py::str(account.attr("pk")), 0);
    };
    if (!confirmed(request)) {
        py::list rows;
        for (py::handle account : queryset.attr("order_by")("username")) {
            rows.append(confirmation_row(
                account, djglue::tr("%(account)s：%(clients)s 个客户端")
                             .attr("__mod__")(py::dict("account"_a = account, "clients"_a = count_of(account)))));
        }
        return confirmation_page(modeladmin, request, "sign_out_clients",
                                 djglue::tr("确定要注销下列帐号的所有客户端吗？这些客户端须重新登录。"), rows,
                                 py::none());
    }
    py::tuple deleted = djglue::atomic([&] {
        py::list entries;
        for (py::handle account : queryset) {
            py::object count = count_of(account);
            if (py::bool_(count)) {
                entries.append(py::make_tuple(
                    account, djglue::tr("注销了 %(clients)s 个客户端。").attr("__mod__")(py::dict("clients"_a = count))));
            }
        }
        record_in_history(request, entries, "CHANGE");
        return py::tuple(core::tokens::tokens_of(queryset).attr("delete")());
    });
    modeladmin.attr("message_user")(
        request, djglue::tr("已注销%(count)s个客户端。").attr("__mod__")(py::dict("count"_a = deleted[0])));
    return py::none();
}

// --- second factors and lockouts in the admin --------------------------------

// The account change page's "两步验证" line: on or off, and the recovery codes
// left.
py::object second_factor_shown(py::object user) {
    if (user.is_none() || user.attr("pk").is_none() || accounts::second_factor_of(user).is_none()) {
        return djglue::tr("未开启");
    }
    return djglue::tr("已开启（动态验证码），剩余 %(count)s 个恢复码")
        .attr("__mod__")(py::dict("count"_a = accounts::recovery_codes_left(user)));
}

// Admin action "remove second factor": the selected accounts sign in with
// the password alone until they turn it on again; their browser sessions
// end. Each account that had one is recorded in the change history.
void remove_second_factors(py::object modeladmin, py::object request, py::object queryset) {
    long accounts_changed = 0;
    for (py::handle each : queryset) {
        py::object user = py::reinterpret_borrow<py::object>(each);
        bool had_one = !accounts::second_factor_of(user).is_none();
        accounts::remove_factors_of(user);
        if (had_one) {
            modeladmin.attr("log_change")(request, user, djglue::tr("已移除两步验证。"));
            ++accounts_changed;
        }
    }
    modeladmin.attr("message_user")(
        request, djglue::tr("已移除 %(count)s 个帐号的两步验证。").attr("__mod__")(py::dict("count"_a = accounts_changed)));
}

// The second factor on the account admin: shown on the change page, and the
// action that removes it.
void add_second_factor_to_account_admin(py::module_ &m) {
    py::object UserAdmin = m.attr("UserAdmin");
    py::object shown = djglue::with_attributes(py::cpp_function(&second_factor_shown, py::arg("obj")),
                                               "second_factor",
                                               py::dict("short_description"_a = djglue::tr_lazy("两步验证")));
    // A partial binds no `self`: the admin calls it with the account.
    UserAdmin.attr("second_factor") = shown;
    UserAdmin.attr("readonly_fields") = py::tuple(UserAdmin.attr("readonly_fields")) + py::make_tuple("second_factor");
    py::list fieldsets(UserAdmin.attr("fieldsets"));
    fieldsets.append(py::make_tuple(djglue::tr_lazy("两步验证"),
                                    py::dict("fields"_a = py::make_tuple("second_factor"))));
    UserAdmin.attr("fieldsets") = py::tuple(fieldsets);
    UserAdmin.attr("actions") = py::tuple(UserAdmin.attr("actions")) +
        py::make_tuple(admin_action(&remove_second_factors, "remove_second_factors",
                                    djglue::tr_lazy("移除两步验证"), "change"));
}

// The locked pairs: the lockout's records whose pair (address and user name)
// counts at least CORVEL_LOGIN_FAILURE_LIMIT failures within the cool-off,
// with the pair's count.
py::object locked_pairs(py::object self, py::object request) {
    py::object OuterRef = djglue::global("django.db.models", "OuterRef");
    py::object Lockout = djglue::model("Lockout");
    py::object queryset = djglue::builtin("super")(djglue::global(kModule, "LockoutAdmin"), self)
                              .attr("get_queryset")(request);
    py::dict recent;
    py::object duration = accounts::cool_off();
    if (!duration.is_none()) {
        recent["attempt_time__gte"] = core::clock::now() - duration;
    }
    py::object pair_failures = Lockout.attr("objects")
                                   .attr("filter")("username"_a = OuterRef("username"),
                                                   "ip_address"_a = OuterRef("ip_address"), **recent)
                                   .attr("order_by")()
                                   .attr("values")("username", "ip_address")
                                   .attr("annotate")("total"_a = djglue::global("django.db.models", "Sum")("failures_since_start"))
                                   .attr("values")("total");
    return queryset.attr("filter")(**recent)
        .attr("annotate")("pair_failures"_a = djglue::global("django.db.models", "Subquery")(pair_failures))
        .attr("filter")("pair_failures__gte"_a = djglue::setting("AXES_FAILURE_LIMIT"));
}

// Admin action "unlock": the selected pairs' failures are forgotten (what
// axes_reset does for them), and each unlock is recorded in the change
// history.
void unlock_pairs(py::object modeladmin, py::object request, py::object queryset) {
    long unlocked = 0;
    for (py::handle attempt : py::list(queryset)) {
        py::object pair = py::dict("username"_a = attempt.attr("username"), "ip_address"_a = attempt.attr("ip_address"));
        djglue::global("axes.models", "AccessAttempt").attr("objects").attr("filter")(**pair).attr("delete")();
        modeladmin.attr("log_change")(request, attempt, djglue::tr("已解除锁定。"));
        ++unlocked;
    }
    modeladmin.attr("message_user")(
        request, djglue::tr("已解除 %(count)s 个锁定。").attr("__mod__")(py::dict("count"_a = unlocked)));
}

// A column of the locked pairs' list: `function(record)` under `heading`.
template <typename F>
py::object lockout_column(F &&function, const char *name, const char *heading, const char *order) {
    py::dict options("short_description"_a = djglue::tr_lazy(heading));
    if (order != nullptr) {
        options["admin_order_field"] = order;
    }
    return djglue::with_attributes(py::cpp_function(std::forward<F>(function), py::arg("obj")), name, options);
}

// LockoutAdmin: the list of locked pairs, read-only, with "unlock".
void register_lockout_admin(py::module_ &m) {
    py::dict lockout;
    lockout["list_display"] = py::make_tuple(
        lockout_column([](py::object obj) { return obj.attr("ip_address"); }, "address", djglue::tr_noop("地址"), "ip_address"),
        lockout_column([](py::object obj) { return obj.attr("username"); }, "name", djglue::tr_noop("用户名"), "username"),
        lockout_column([](py::object obj) { return obj.attr("pair_failures"); }, "failures", djglue::tr_noop("失败次数"),
                       "pair_failures"),
        lockout_column([](py::object obj) { return obj.attr("attempt_time"); }, "last_attempt", djglue::tr_noop("最后一次尝试"),
                       "attempt_time"),
        lockout_column(
            [](py::object obj) -> py::object {
                py::object duration = accounts::cool_off();
                return duration.is_none() ? py::object(djglue::tr("解除锁定前一直锁定"))
                                          : py::object(obj.attr("attempt_time")) + duration;
            },
            "locked_until", djglue::tr_noop("锁定至"), nullptr));
    // The records also hold what was posted (passwords and codes masked);
    // the pages show only the pair and how it was tried.
    lockout["list_display_links"] = py::none();
    lockout["fields"] = py::make_tuple("ip_address", "username", "failures_since_start", "attempt_time",
                                       "user_agent", "path_info");
    lockout["search_fields"] = py::make_tuple("username", "ip_address");
    lockout["ordering"] = py::make_tuple("-attempt_time");
    lockout["actions"] =
        py::make_tuple(admin_action(&unlock_pairs, "unlock", djglue::tr_lazy("解除锁定"), "view"));
    py::object LockoutAdmin = read_only_admin(m, "LockoutAdmin", lockout);
    djglue::def_method(LockoutAdmin, "get_queryset", &locked_pairs, py::arg("request"));
    m.attr("LockoutAdmin") = LockoutAdmin;
}

// --- the fleet tools ---------------------------------------------------------

// A list cell's text as the admin's change list shows it: the framework's
// display of the value, with markup (a custom column's HTML) reduced to its
// text and yes/no values in words rather than the admin's icons.
py::object shown_text(py::handle modeladmin, py::handle name, py::handle obj, py::handle empty) {
    py::tuple found = djglue::global("django.contrib.admin.utils", "lookup_field")(name, obj, modeladmin);
    py::object field = found[0], value = found[2];
    if (py::isinstance<py::bool_>(value)) {
        return py::bool_(value) ? djglue::tr("是") : djglue::tr("否");
    }
    py::object shown = field.is_none() || py::bool_(field.attr("auto_created"))
                           ? djglue::global("django.contrib.admin.utils", "display_for_value")(value, empty)
                           : djglue::global("django.contrib.admin.utils", "display_for_field")(value, field, empty);
    if (py::isinstance(shown, djglue::global("django.utils.safestring", "SafeData"))) {
        shown = djglue::global("html", "unescape")(
            djglue::global("django.utils.html", "strip_tags")(shown));
    }
    return py::str(shown);
}

// A stored value as the CSV export writes it: a date-time in ISO 8601 to the
// second with the offset of the server's zone (the stored times are the
// zone's local times), a date in ISO 8601, yes/no in words, nothing for
// an empty (null) value, anything else as text.
py::object exported_value(py::object value) {
    if (value.is_none()) {
        return py::str("");
    }
    if (py::isinstance<py::bool_>(value)) {
        return djglue::tr(py::bool_(value) ? "是" : "否");
    }
    if (py::isinstance(value, djglue::global("datetime", "datetime"))) {
        py::object moment = value;
        py::object timezone = djglue::global("django.utils", "timezone");
        if (py::bool_(timezone.attr("is_naive")(moment))) {
            // A moment that a change of clocks repeats is taken as the later one.
            moment = timezone.attr("make_aware")(moment, "is_dst"_a = false);
        }
        return moment.attr("isoformat")("timespec"_a = "seconds");
    }
    if (py::isinstance(value, djglue::global("datetime", "date"))) {
        return value.attr("isoformat")();
    }
    return py::str(value);
}

// Fields that no export writes: a peer's stored connection password.
constexpr std::string_view kNotExported[] = {"rhash"};

constexpr py::ssize_t kExportBatch = 500;

// Admin action: the selected records as a CSV file: every field of the
// record (headed by its label; a choice as its label reads), then the list's
// columns that are no field (a device's online state) as the list shows
// them; named after the records and the day, as `corvedevice-2026-12-25.csv`.
// Rows go out in batches, each read as a page of the list is (prepare_rows:
// the values a list reads once for all its rows, a device's owners).
py::object export_csv(py::object modeladmin, py::object request, py::object queryset) {
    py::object capfirst = djglue::global("django.utils.text", "capfirst");
    py::object label_for_field = djglue::global("django.contrib.admin.utils", "label_for_field");
    py::object model = modeladmin.attr("model");
    py::list fields;
    py::set field_names;
    py::list headings;
    for (py::handle field : model.attr("_meta").attr("concrete_fields")) {
        std::string name = py::str(field.attr("name"));
        field_names.add(field.attr("name"));
        if (std::find(std::begin(kNotExported), std::end(kNotExported), name) != std::end(kNotExported)) {
            continue;
        }
        fields.append(field);
        headings.append(capfirst(field.attr("verbose_name")));
    }
    py::list columns;
    for (py::handle name : modeladmin.attr("get_list_display")(request)) {
        // A column that shows a field its own way (the uuid cut to one line)
        // names it; the export has written the field already.
        py::object shown_field = py::getattr(py::getattr(modeladmin, name, py::none()), "shows_field", py::none());
        if (py::str(name).equal(py::str("action_checkbox")) || field_names.contains(name) ||
            (py::isinstance<py::str>(shown_field) && field_names.contains(shown_field))) {
            continue;
        }
        columns.append(name);
        headings.append(capfirst(label_for_field(name, model, modeladmin)));
    }
    std::string file_name = std::string(py::str(model.attr("_meta").attr("model_name"))) + "-" +
                            std::string(py::str(core::clock::now().attr("strftime")("%Y-%m-%d")));
    py::object response = djglue::global("django.http", "HttpResponse")(
        "content_type"_a = "text/csv; charset=utf-8",
        "headers"_a = py::dict("Content-Disposition"_a =
                                   "attachment; filename=\"" + file_name + ".csv\""));
    // A spreadsheet takes a CSV file without this mark for the local code
    // page (GBK on Chinese Windows) and garbles the Chinese headings.
    response.attr("write")("\ufeff");
    py::object writer = djglue::global("csv", "writer")(response);
    writer.attr("writerow")(core::text::spreadsheet_row(headings));
    py::object empty = modeladmin.attr("get_empty_value_display")();
    py::object prepare_rows = py::getattr(modeladmin, "prepare_rows", py::none());
    py::list batch;
    auto write_batch = [&] {
        if (!prepare_rows.is_none()) {
            prepare_rows(batch);
        }
        for (py::handle obj : batch) {
            py::list row;
            for (py::handle field : fields) {
                row.append(py::bool_(field.attr("choices"))
                               ? py::object(obj.attr("_get_FIELD_display")(field))
                               : exported_value(field.attr("value_from_object")(obj)));
            }
            for (py::handle name : columns) {
                row.append(shown_text(modeladmin, name, obj, empty));
            }
            writer.attr("writerow")(core::text::spreadsheet_row(row));
        }
        batch = py::list();
    };
    for (py::handle obj : queryset.attr("iterator")("chunk_size"_a = kExportBatch)) {
        batch.append(obj);
        if (py::len(batch) == kExportBatch) {
            write_batch();
        }
    }
    write_batch();
    return response;
}

// Admin action: removes the selected devices and their tokens, once confirmed;
// each device gets an entry in the change history.
py::object delete_with_tokens(py::object modeladmin, py::object request, py::object queryset) {
    if (!confirmed(request)) {
        py::list rows;
        for (py::handle device : queryset) {
            rows.append(confirmation_row(device, py::str(device)));
        }
        py::object summary = djglue::tr("共 %(devices)s 台设备、%(tokens)s 个令牌。")
                                 .attr("__mod__")(py::dict("devices"_a = py::len(rows),
                                                           "tokens"_a = core::devices::tokens_going_with(queryset).attr("count")()));
        return confirmation_page(modeladmin, request, "delete_with_tokens",
                                 djglue::tr("确定要删除下列设备及其令牌吗？"), rows, summary);
    }
    py::tuple counts = djglue::atomic([&] {
        py::list entries;
        for (py::handle device : queryset) {
            entries.append(py::make_tuple(device, djglue::tr("与其令牌一起删除。")));
        }
        record_in_history(request, entries, "DELETION");
        core::devices::Removed removed = core::devices::remove_devices(queryset);
        return py::make_tuple(removed.devices, removed.tokens);
    });
    py::object text = djglue::tr("已删除 %(devices)s 台设备及其 %(tokens)s 个令牌。")
                          .attr("__mod__")(py::dict("devices"_a = counts[0], "tokens"_a = counts[1]));
    modeladmin.attr("message_user")(request, text);
    return py::none();
}

// The devices, all of them or only those online (True) or offline (False),
// in the list's order.
py::object devices_seen(py::object online) {
    py::object objects = djglue::model("CorveDevice").attr("objects").attr("all")();
    if (online.is_none()) {
        return objects;
    }
    return objects.attr(py::bool_(online) ? "online" : "offline")();
}

// A value of a device as export_devices writes it: a date-time as ISO 8601
// text, anything else as it is.
py::object iso_or_value(py::handle value) {
    if (py::isinstance(value, djglue::global("datetime", "datetime"))) {
        return value.attr("isoformat")();
    }
    return py::reinterpret_borrow<py::object>(value);
}

// manage.py export_devices (its documentation is where it is bound). Every
// stored column of the device, then "online"; `names` heads the CSV file and
// keys the JSON objects.
py::object export_devices(py::object out, const std::string &format, py::object online) {
    py::list names;
    py::size_t update_index = 0;
    for (py::handle field : djglue::model("CorveDevice").attr("_meta").attr("concrete_fields")) {
        if (py::str(field.attr("name")).equal(py::str("update_time"))) {
            update_index = py::len(names);
        }
        names.append(field.attr("name"));
    }
    py::object since = core::clock::online_since();
    py::object rows = devices_seen(online)
                          .attr("order_by")("-rid", "-id")
                          .attr("values_list")(*names)
                          .attr("iterator")("chunk_size"_a = 2000);
    names.append("online");
    py::object dumps = djglue::global("json", "dumps");
    py::object writer;
    if (format == "csv") {
        writer = djglue::global("csv", "writer")(out);
        writer.attr("writerow")(names);
    } else {
        out.attr("write")("[", "ending"_a = "");
    }
    bool first = true;
    for (py::handle row : rows) {
        py::list values;
        for (py::handle value : row) {
            values.append(iso_or_value(value));
        }
        py::object seen = py::reinterpret_borrow<py::tuple>(row)[update_index];
        bool is_online = core::clock::is_online(seen, since);
        if (format == "csv") {
            values.append(is_online ? "true" : "false");
            writer.attr("writerow")(core::text::spreadsheet_row(values));
        } else {
            values.append(py::bool_(is_online));
            py::dict item;
            for (py::size_t i = 0; i < py::len(names); ++i) {
                item[names[i]] = values[i];
            }
            // json escapes C0 but keeps DEL and C1 as they are.
            out.attr("write")(std::string(first ? "\n" : ",\n") +
                                  std::string(core::text::for_people(dumps(item, "ensure_ascii"_a = false),
                                                         core::text::Escapes::json)),
                              "ending"_a = "");
        }
        first = false;
    }
    if (format != "csv") {
        out.attr("write")(first ? "]" : "\n]");
    }
    return py::none();
}

// manage.py purge_devices (its documentation is where it is bound): the
// listing, oldest first, then the summary or the counts deleted.
py::object purge_devices(py::object out, int days, bool delete_them) {
    py::object cutoff = core::clock::now() - djglue::global("datetime", "timedelta")("days"_a = days);
    py::object stale = djglue::model("CorveDevice").attr("objects").attr("filter")("update_time__lt"_a = cutoff);
    py::ssize_t count = 0;
    for (py::handle row : stale.attr("order_by")("update_time", "id")
                              .attr("values_list")("rid", "uuid", "hostname", "update_time")
                              .attr("iterator")("chunk_size"_a = 2000)) {
        if (count == 0) {
            out.attr("write")("rid\tuuid\thostname\tlast seen");
        }
        auto values = py::reinterpret_borrow<py::tuple>(row);
        out.attr("write")(py::str("{}\t{}\t{}\t{}").format(
            core::text::for_people(values[0]), core::text::for_people(values[1]), core::text::for_people(values[2]),
            iso_or_value(values[3])));
        ++count;
    }
    std::string summary = std::to_string(count) + " device(s) not seen for " +
                          std::to_string(days) + " day(s)";
    if (!delete_them) {
        out.attr("write")(summary + "; nothing deleted (--yes deletes them and their tokens).");
        return py::none();
    }
    core::devices::Removed removed = core::devices::remove_devices(stale);
    out.attr("write")("Deleted " + std::to_string(removed.devices) + " device(s) and " +
                      std::to_string(removed.tokens) + " token(s).");
    return py::none();
}

// A gauge of the metrics page: its metric name (what dashboards and alerts
// query, test_metrics.py), the figure of core::devices::fleet_figures it shows,
// and its help text.
struct FleetGauge {
    const char *metric;
    const char *figure;
    const char *help;
};

constexpr FleetGauge kFleetGauges[] = {
    {"corvel_devices", "devices", "Devices known to the server."},
    {"corvel_devices_online", "online",
     "Devices whose last heartbeat lies within CORVEL_ONLINE_SECONDS."},
    {"corvel_accounts", "accounts", "Accounts."},
    {"corvel_peers", "peers", "Address-book entries of all accounts."},
    {"corvel_signin_failures_today", "sign_in_failures_today",
     "Failed sign-ins (client, web and admin) since midnight: the sign-in log's refused attempts."},
};

// The fleet's figures as Prometheus gauges, read from the database each time
// the metrics are scraped; the same figures as the overview's.
py::object fleet_collect(py::object /*self*/) {
    py::dict figures = core::devices::fleet_figures();
    py::object GaugeMetricFamily = djglue::global("prometheus_client.core", "GaugeMetricFamily");
    py::list metrics;
    for (const FleetGauge &gauge : kFleetGauges) {
        metrics.append(GaugeMetricFamily(gauge.metric, gauge.help, figures[gauge.figure]));
    }
    return metrics;
}

// --- the lists' further columns -----------------------------------------------
// Columns after each list's own: what a record is tied to (a token's device, a
// device's owners), its state (an account's second factor and clients) and
// values shown as a person reads them (a tag's colour, a uuid on one line).
// Each is read with the page's rows (an annotation of the list's query, or
// one query for the whole page), never by a query per row.


// The style sheet of the columns below.
constexpr const char *kAdminStyles = "corvel/admin.css";

// Column `name` of `cls`'s lists: `function(record)` with the options the
// admin reads from a column (its heading, admin_order_field, boolean).
template <typename F>
void add_column(py::object cls, const char *name, F &&function, py::dict options) {
    py::setattr(cls, name,
                djglue::with_attributes(py::cpp_function(std::forward<F>(function), py::arg("record")),
                                        name, options));
}

// `cls`'s list columns: its own, each renamed as `shown_as` says (a column
// shown by a function of its own, in the same place), then `added`.
void set_columns(py::object cls, const py::dict &shown_as, std::initializer_list<const char *> added) {
    py::list columns;
    for (py::handle name : cls.attr("list_display")) {
        columns.append(shown_as.attr("get")(name, name));
    }
    for (const char *name : added) {
        columns.append(name);
    }
    cls.attr("list_display") = py::tuple(columns);
}

// `cls.get_queryset` with the annotations that `annotations()` gives.
template <typename F>
void annotate_list(py::object cls, F annotations) {
    djglue::def_method(
        cls, "get_queryset",
        [cls, annotations](py::object self, py::object request) {
            py::dict named = annotations();
            return djglue::builtin("super")(cls, self).attr("get_queryset")(request).attr("annotate")(**named);
        },
        py::arg("request"));
}

// `read(rows)` runs once on each page of `cls`'s list, and on each batch of
// its CSV export (prepare_rows), before the rows' cells are read: it sets on
// the rows what their columns show, with one query for them all.
void read_with_each_page(py::object cls, void (*read)(py::handle)) {
    djglue::def_method(
        cls, "get_changelist_instance",
        [cls, read](py::object self, py::object request) {
            py::object changelist = djglue::builtin("super")(cls, self).attr("get_changelist_instance")(request);
            py::list page(changelist.attr("result_list"));
            read(page);
            changelist.attr("result_list") = page;
            return changelist;
        },
        py::arg("request"));
    djglue::def_method(cls, "prepare_rows", [read](py::object, py::object rows) { read(rows); },
                       py::arg("rows"));
}

// The admin's pages of `cls` load the columns' style sheet.
void use_admin_styles(const py::module_ &m, py::object cls, const std::string &name) {
    py::dict css("all"_a = py::make_tuple(kAdminStyles));
    cls.attr("Media") = djglue::define_class(m, name + ".Media", py::tuple(), py::dict("css"_a = css));
}

// A record's device pair: its remote-desktop ID and uuid.
py::tuple device_pair(py::handle record) { return py::make_tuple(record.attr("rid"), record.attr("uuid")); }

// In one query, the rows of the record class `name` whose device pair, both
// parts given, may be one of `records`' (each row's pair is to be checked):
// `(rid, uuid, *columns)`, in `order`, each row once.
py::list rows_of_same_devices(py::handle records, const char *name, py::tuple order, py::tuple columns) {
    py::set rids, uuids;
    for (py::handle each : records) {
        rids.add(each.attr("rid"));
        uuids.add(each.attr("uuid"));
    }
    if (py::len(rids) == 0) {
        return py::list();
    }
    return py::list(djglue::model(name)
                        .attr("objects")
                        .attr("filter")("rid__in"_a = rids, "uuid__in"_a = uuids)
                        .attr("exclude")("rid"_a = "")
                        .attr("exclude")("uuid"_a = "")
                        .attr("order_by")(*order)
                        .attr("values_list")("rid", "uuid", *columns)
                        .attr("distinct")());
}

// A device's owners (core::devices::attach_owners: read with the page's rows).
py::object device_owners(py::object device) {
    if (!py::hasattr(device, "owners")) {
        core::devices::attach_owners(py::make_tuple(device));
    }
    py::list names = device.attr("owners");
    return py::len(names) ? py::object(py::str(", ").attr("join")(names)) : py::object(py::none());
}

// The device list's search: each word in one of the searched fields or in
// the name of one of the device's owners (CorveDevice.objects.searched).
py::object device_search(py::object, py::object, py::object queryset, py::object search_term) {
    return py::make_tuple(queryset.attr("searched")(search_term), false);
}

// A uuid on one line, cut to the column's width, whole on hover.
py::object uuid_on_one_line(py::object record) {
    py::object uuid = record.attr("uuid");
    if (!py::bool_(uuid)) {
        return uuid;
    }
    return djglue::global("django.utils.html", "format_html")("<span class=\"corvel-cut\" title=\"{}\">{}</span>",
                                                              uuid, uuid);
}

// A tag's colour: a swatch of it, and the stored value. The client sends the
// colour as an integer whose lowest three bytes are red, green and blue
// (above them, its opacity); a value that is no integer is shown alone.
py::object tag_colour(py::object tag) {
    py::object value = tag.attr("tag_color");
    py::object number;
    try {
        number = djglue::builtin("int")(value);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ValueError)) {
            throw;
        }
        return value;
    }
    py::str colour = py::str("#{:06x}").format(number.attr("__and__")(0xFFFFFF));
    return djglue::global("django.utils.html", "format_html")(
        "<span class=\"corvel-swatch\" style=\"background-color: {}\"></span>{}", colour, value);
}

// The device of each of `tokens`, set on it (as `corvel_device`) with one
// query: the (pk, host name) of the record of the same ID and uuid seen last,
// or None.
constexpr const char *kDeviceAttr = "corvel_device";

void attach_devices(py::handle tokens) {
    // The last seen comes last and is the one kept. (The order's columns are
    // read too: PostgreSQL orders a distinct query only by what it reads.)
    py::dict devices;
    for (py::handle row : rows_of_same_devices(tokens, "CorveDevice", py::make_tuple("update_time", "id"),
                                               py::make_tuple("pk", "hostname", "update_time"))) {
        devices[py::make_tuple(row[py::int_(0)], row[py::int_(1)])] =
            py::make_tuple(row[py::int_(2)], row[py::int_(3)]);
    }
    for (py::handle token : tokens) {
        py::setattr(token, kDeviceAttr, devices.attr("get")(device_pair(token)));
    }
}

// A token's device, as its title (a link to it when the server knows it).
py::object token_device(py::object token) {
    if (!py::hasattr(token, kDeviceAttr)) {
        attach_devices(py::make_tuple(token));
    }
    py::object device = token.attr(kDeviceAttr);
    py::object rid = token.attr("rid");
    if (device.is_none()) {
        return py::bool_(rid) ? rid : py::object(py::none());
    }
    py::list parts;
    for (py::object value : {rid, py::object(device[py::int_(1)])}) {
        if (py::bool_(value)) {
            parts.append(value);
        }
    }
    py::object url = djglue::global("django.urls", "reverse")("admin:api_corvedevice_change",
                                                             "args"_a = py::make_tuple(device[py::int_(0)]));
    return djglue::global("django.utils.html", "format_html")("<a href=\"{}\">{}</a>", url,
                                                              py::str(" · ").attr("join")(parts));
}

// Until when a sign-in of the token's device reuses the token: its stored
// time (which each heartbeat moves ahead) plus the client's token lifetime.
py::object token_valid_until(py::object token) { return core::tokens::valid_until(token.attr("create_time")); }

// The token list: the device (the record of the same ID and uuid that was
// seen last), read once per page, when the token was issued and the end of
// its validity.
void extend_token_list(const py::module_ &m) {
    py::object cls = m.attr("models").attr("CorvelTokenAdmin");
    read_with_each_page(cls, &attach_devices);
    add_column(cls, "device", &token_device,
               py::dict("short_description"_a = djglue::tr_lazy("设备"), "admin_order_field"_a = "rid"));
    add_column(cls, "valid_until", &token_valid_until,
               py::dict("short_description"_a = djglue::tr_lazy("有效期至"),
                        "admin_order_field"_a = "create_time"));
    set_columns(cls, py::dict(), {"device", "issue_time", "valid_until"});
}

// The device list: the uuid on one line, the operating system and the owners,
// searched by owner too, and the owners read once per page.
void extend_device_list(const py::module_ &m) {
    py::object models = m.attr("models");
    py::object cls = models.attr("CorveDeviceAdmin");
    // Sorted by owner, the first owner by name decides; devices without one
    // come last, on every database (reversed: first).
    add_column(cls, "owners", &device_owners,
               py::dict("short_description"_a = djglue::tr_lazy("所属帐号"),
                        "admin_order_field"_a = core::devices::first_owner()));
    add_column(cls, "uuid_on_one_line", &uuid_on_one_line,
               py::dict("short_description"_a = models.attr("CorveDevice").attr("_meta").attr("get_field")("uuid")
                                                   .attr("verbose_name"),
                        "admin_order_field"_a = "uuid", "shows_field"_a = "uuid"));
    set_columns(cls, py::dict("uuid"_a = "uuid_on_one_line"), {"os", "owners"});
    // A page of the list reads its devices' owners with it (with_owners);
    // the CSV export's batches, read by iterator(), do so in prepare_rows.
    djglue::def_method(
        cls, "get_changelist_instance",
        [cls](py::object self, py::object request) {
            py::object changelist = djglue::builtin("super")(cls, self).attr("get_changelist_instance")(request);
            changelist.attr("result_list") = changelist.attr("result_list").attr("with_owners")();
            return changelist;
        },
        py::arg("request"));
    djglue::def_method(
        cls, "prepare_rows", [](py::object, py::object rows) { core::devices::attach_owners(rows); }, py::arg("rows"));
    use_admin_styles(m, cls, "CorveDeviceAdmin");
}

// The tag list: the colour as a swatch beside its value.
void extend_tag_list(const py::module_ &m) {
    py::object cls = m.attr("models").attr("CorvelTagAdmin");
    add_column(cls, "colour_swatch", &tag_colour,
               py::dict("short_description"_a =
                            m.attr("models").attr("CorvelTag").attr("_meta").attr("get_field")("tag_color")
                                .attr("verbose_name"),
                        "admin_order_field"_a = "tag_color"));
    set_columns(cls, py::dict("tag_color"_a = "colour_swatch"), {});
    use_admin_styles(m, cls, "CorvelTagAdmin");
}

// The account list: administrator, active, last sign-in, whether the account
// has a confirmed second factor, and how many clients are signed in.
void extend_account_list(const py::module_ &m) {
    py::object cls = m.attr("UserAdmin");
    annotate_list(cls, [] {
        py::object OuterRef = djglue::global("django.db.models", "OuterRef");
        py::object factors = djglue::global("django_otp.plugins.otp_totp.models", "TOTPDevice").attr("objects")
                                 .attr("filter")("user"_a = OuterRef("pk"), "confirmed"_a = true);
        py::object clients = djglue::model("CorvelToken")
                                 .attr("objects")
                                 .attr("filter")("uid"_a = OuterRef("id_text"))
                                 .attr("order_by")()
                                 .attr("values")("uid")
                                 .attr("annotate")("clients"_a = djglue::global("django.db.models", "Count")("id"))
                                 .attr("values")("clients");
        py::dict named;
        named["has_second_factor"] = djglue::global("django.db.models", "Exists")(factors);
        // Tokens name their account by its id as text.
        named["id_text"] = djglue::global("django.db.models.functions", "Cast")(
            "id", "output_field"_a = djglue::global("django.db.models", "CharField")());
        named["client_count"] = djglue::global("django.db.models.functions", "Coalesce")(
            djglue::global("django.db.models", "Subquery")(clients), 0);
        return named;
    });
    add_column(cls, "second_factor_on", [](py::object account) { return account.attr("has_second_factor"); },
               py::dict("short_description"_a = djglue::tr_lazy("两步验证"), "boolean"_a = true,
                        "admin_order_field"_a = "has_second_factor"));
    add_column(cls, "client_count", [](py::object account) { return account.attr("client_count"); },
               py::dict("short_description"_a = djglue::tr_lazy("已登录客户端"),
                        "admin_order_field"_a = "client_count"));
    set_columns(cls, py::dict(), {"is_admin", "is_active", "last_login", "second_factor_on", "client_count"});
}

// --- the module's set-up: one step per part, in the order of binding ---------

// The framework's parts that the module binds at its top, in the order its
// namespace has them; the names and their order are the module's published
// ones (test_admin_site.py::test_module_names_in_order).
void bind_framework_names(py::module_ &m) {
    djglue::bind_from(m, "django.contrib", "admin");
    djglue::bind_module(m, "api.models", "models");
    djglue::bind_from(m, "django", "forms");
    djglue::bind_from(m, "django.contrib.auth.models", "Group");
    // Importing django.contrib.auth.admin registers Group with admin.site,
    // which set_up_admin_site takes away again.
    m.attr("BaseUserAdmin") = djglue::global("django.contrib.auth.admin", "UserAdmin");
    djglue::bind_from(m, "django.contrib.auth.forms", "ReadOnlyPasswordHashField");
}

// UserCreationForm and UserChangeForm. Their labels, help link and
// documentation strings are the admin pages' own texts
// (test_admin_site.py::test_forms_declaration, ::test_documentation_strings).
void register_account_forms(py::module_ &m) {
    py::object forms = m.attr("forms");
    py::object CharField = forms.attr("CharField");
    py::object PasswordInput = forms.attr("PasswordInput");

    py::dict creation;
    creation["__doc__"] =
        "The form for creating new accounts: all the required fields, plus a repeated password.";
    // Passwords are kept as typed: blanks at either end are part of them, as
    // on the web and client sign-ins, which never trim.
    // The form shows the rules that the validators apply (_post_clean), in
    // the language of the page.
    creation["password1"] =
        CharField("label"_a = djglue::tr_lazy("密码"), "widget"_a = PasswordInput, "strip"_a = false,
                  "help_text"_a = djglue::global("django.contrib.auth.password_validation",
                                                 "password_validators_help_text_html")());
    creation["password2"] =
        CharField("label"_a = djglue::tr_lazy("再次输入密码"), "widget"_a = PasswordInput, "strip"_a = false);
    creation["Meta"] = account_form_meta(m, "UserCreationForm");
    py::object UserCreationForm =
        djglue::define_class(m, "UserCreationForm", py::make_tuple(forms.attr("ModelForm")), creation);
    djglue::def_method(UserCreationForm, "clean_password2", &clean_password2,
                       "Returns password2; refuses two non-empty entries that differ.");
    djglue::def_method(UserCreationForm, "_post_clean", &creation_post_clean,
                       "Validates the new password with the account the form has built.");
    djglue::def_method(UserCreationForm, "save", &creation_save, py::arg("commit") = true,
                       "Returns the account with its password set from password1, "
                       "saved when commit is true.");
    m.attr("UserCreationForm") = UserCreationForm;

    py::dict change;
    change["__doc__"] =
        "The form for updating accounts: all the account's fields, with the password field "
        "replaced by the admin's read-only display of the password hash.";
    change["password"] = m.attr("ReadOnlyPasswordHashField")(
        "label"_a = djglue::tr_lazy("密码Hash值"), "help_text"_a = djglue::tr_lazy("<a href=\"../password/\">点击修改密码</a>."));
    change["Meta"] = account_form_meta(m, "UserChangeForm");
    py::object UserChangeForm =
        djglue::define_class(m, "UserChangeForm", py::make_tuple(forms.attr("ModelForm")), change);
    djglue::def_method(UserChangeForm, "clean_password", &clean_password,
                       "Returns the stored password hash that the form started with.");
    djglue::def_method(UserChangeForm, "save", &change_save, py::arg("commit") = true,
                       "Returns the account, saved when commit is true; the password is "
                       "not touched.");
    m.attr("UserChangeForm") = UserChangeForm;
}

// UserAdmin, on the account forms. "deviceInfo" is the stored column's name
// (test_admin_site.py::test_user_admin_attributes).
void register_account_admin(py::module_ &m) {
    py::dict user_admin;
    user_admin["form"] = m.attr("UserChangeForm");
    user_admin["add_form"] = m.attr("UserCreationForm");
    user_admin["list_display"] = py::make_tuple("username", "rid", "from_directory");
    user_admin["list_filter"] = py::make_tuple("is_admin", "is_active", "from_directory");
    py::dict basic;
    basic["fields"] = py::make_tuple("username", "password", "is_active", "is_admin", "rid",
                                     "uuid", "deviceInfo");
    user_admin["fieldsets"] = py::make_tuple(py::make_tuple(djglue::tr_lazy("基本信息"), basic));
    user_admin["readonly_fields"] = py::make_tuple("rid", "uuid");
    py::dict wide;
    wide["classes"] = py::make_tuple("wide");
    wide["fields"] =
        py::make_tuple("username", "is_active", "is_admin", "password1", "password2");
    user_admin["add_fieldsets"] = py::make_tuple(py::make_tuple(py::none(), wide));
    // An account is found by its name or by the device it last signed in from.
    user_admin["search_fields"] = py::make_tuple("username", "rid");
    user_admin["ordering"] = py::make_tuple("username");
    user_admin["filter_horizontal"] = py::tuple();
    user_admin["actions"] = py::make_tuple(
        admin_action(&sign_out_clients, "sign_out_clients", djglue::tr_lazy("注销所有客户端"), "change"));
    m.attr("UserAdmin") =
        djglue::define_class(m, "UserAdmin", py::make_tuple(m.attr("BaseUserAdmin")), user_admin);
}

// The read-only admins of the sign-in log and of the admin's own change log.
void register_log_admins(py::module_ &m) {
    py::dict sign_in_log;
    sign_in_log["list_display"] = py::make_tuple("time", "kind", "source", "username", "account", "address",
                                                 "device_id", "device_uuid", "result");
    sign_in_log["search_fields"] = py::make_tuple("username", "address");
    sign_in_log["list_filter"] = py::make_tuple("kind", "source", "result", "time");
    m.attr("SignInEventAdmin") = read_only_admin(m, "SignInEventAdmin", sign_in_log);

    py::dict change_log;
    change_log["list_display"] = py::make_tuple("action_time", "user", "content_type",
                                                "object_repr", "action_flag", "change_message");
    change_log["search_fields"] = py::make_tuple("object_repr", "change_message", "user__username");
    change_log["list_filter"] = py::make_tuple("action_flag", "action_time", "content_type");
    m.attr("LogEntryAdmin") = read_only_admin(m, "LogEntryAdmin", change_log);
}

// SecondFactorAdminForm, the admin's two-step sign-in form.
void register_admin_login_form(py::module_ &m) {
    py::object forms = m.attr("forms");
    py::object CharField = forms.attr("CharField");
    py::dict login_form;
    login_form["username"] = djglue::global("django.contrib.auth.forms", "UsernameField")(
        "required"_a = false,
        "widget"_a = forms.attr("TextInput")("attrs"_a = py::dict("autofocus"_a = true)));
    login_form["password"] = CharField(
        "label"_a = djglue::tr_lazy("密码"), "strip"_a = false, "required"_a = false,
        "widget"_a = forms.attr("PasswordInput")(
            "attrs"_a = py::dict("autocomplete"_a = "current-password")));
    login_form["second_step"] = false;
    login_form["otp_token"] = CharField(
        "label"_a = djglue::tr_lazy("动态验证码"), "required"_a = false,
        // Six digits, or a recovery code.
        "widget"_a = forms.attr("TextInput")("attrs"_a = py::dict(
            "autocomplete"_a = "one-time-code", "maxlength"_a = "20")));
    py::object SecondFactorAdminForm = djglue::define_class(
        m, "SecondFactorAdminForm",
        py::make_tuple(djglue::global("django.contrib.admin.forms", "AdminAuthenticationForm")),
        login_form);
    djglue::def_method(SecondFactorAdminForm, "clean", &admin_login_clean);
    m.attr("SecondFactorAdminForm") = SecondFactorAdminForm;
}

// admin.site for this system: the records with their admin classes, the
// sign-in with a second factor, the fleet's actions, the header and title.
// Needs every admin class and form above.
void set_up_admin_site(py::module_ &m) {
    py::object models = m.attr("models");
    py::object site = m.attr("admin").attr("site");
    // The records and the work records' admin classes as api.models has them
    // now. "CorveDevice", without the l, is the stored model's name (its
    // table api_corvedevice; test_admin_site.py::test_registry).
    site.attr("register")(models.attr("UserProfile"), m.attr("UserAdmin"));
    site.attr("register")(models.attr("CorvelToken"), models.attr("CorvelTokenAdmin"));
    site.attr("register")(models.attr("CorvelTag"), models.attr("CorvelTagAdmin"));
    site.attr("register")(models.attr("CorvelPeer"), models.attr("CorvelPeerAdmin"));
    site.attr("register")(models.attr("CorveDevice"), models.attr("CorveDeviceAdmin"));
    site.attr("register")(models.attr("SignInEvent"), m.attr("SignInEventAdmin"));
    site.attr("register")(models.attr("Lockout"), m.attr("LockoutAdmin"));
    site.attr("register")(djglue::global("django.contrib.admin.models", "LogEntry"),
                          m.attr("LogEntryAdmin"));
    extend_token_list(m);
    extend_tag_list(m);
    extend_device_list(m);
    extend_account_list(m);
    for (const char *name : {"CorvelTokenAdmin", "CorvelTagAdmin", "CorvelPeerAdmin"}) {
        core::input::guard_admin_reads(models.attr(name));
    }
    core::input::guard_admin_reads(models.attr("CorveDeviceAdmin"), py::cpp_function(&device_search));
    for (const char *name : {"UserAdmin", "SignInEventAdmin", "LogEntryAdmin", "LockoutAdmin"}) {
        core::input::guard_admin_reads(m.attr(name));
    }
    site.attr("unregister")(m.attr("Group"));
    // Second factors are set up by their owner and removed with remove_2fa;
    // the admin would show their secrets.
    site.attr("unregister")(
        djglue::global("django_otp.plugins.otp_totp.models", "TOTPDevice"));
    site.attr("unregister")(
        djglue::global("django_otp.plugins.otp_static.models", "StaticDevice"));
    // Single sign-on's records are its own bookkeeping: the link of an
    // account to its subject is made by a sign-in, and goes with the account.
    for (const char *name : {"UserSocialAuth", "Nonce", "Association"}) {
        site.attr("unregister")(djglue::global("social_django.models", name));
    }
    site.attr("login_form") = m.attr("SecondFactorAdminForm");
    site.attr("login_template") = "admin/corvel_login.html";
    site.attr("has_permission") = py::cpp_function(&admin_has_permission, py::arg("request"));
    site.attr("login") = py::cpp_function(&admin_login, py::name("login"), py::scope(m), py::arg("request"),
                                          py::arg("extra_context") = py::none());
    // Actions on the device and peer lists, besides the framework's deletion
    // (which leaves a deleted device's tokens behind).
    py::object export_action = admin_action(&export_csv, "export_csv", djglue::tr_lazy("导出为CSV"), "view");
    models.attr("CorvelPeerAdmin").attr("actions") = py::make_tuple(export_action);
    models.attr("CorveDeviceAdmin").attr("actions") = py::make_tuple(
        export_action,
        admin_action(&delete_with_tokens, "delete_with_tokens", djglue::tr_lazy("删除设备及其令牌"), "delete"));
    // The deployed site's own header and title, odd as the second reads
    // (test_admin_site.py::test_registry, ::test_header_and_titles); in
    // English they are named for what they are.
    site.attr("site_header") = djglue::tr_lazy("Corvel自建Web");
    site.attr("site_title") = djglue::tr_lazy("未定义");
}

// The functions behind manage.py export_devices and purge_devices.
void register_fleet_commands(py::module_ &m) {
    m.def("export_devices", &export_devices, py::arg("out"), py::arg("format"), py::arg("online"),
          "Writes every device (online only when online is True, offline only when False) to "
          "out as CSV or as a JSON array, reading them in chunks.");
    m.def("purge_devices", &purge_devices, py::arg("out"), py::arg("days"), py::arg("delete"),
          "Lists on out the devices not seen for days days; when delete is true, deletes them "
          "with their tokens.");
    m.def(
        "remove_devices",
        [](py::object devices) {
            core::devices::Removed removed = core::devices::remove_devices(std::move(devices));
            return py::make_tuple(removed.devices, removed.tokens);
        },
        py::arg("devices"),
          "Deletes the devices of the query set devices and their tokens; returns (devices, tokens) "
          "deleted.");
}

// FleetCollector, which server/metrics.py registers with its Prometheus registry.
void register_fleet_collector(py::module_ &m) {
    py::object FleetCollector = djglue::define_class(
        m, "FleetCollector", py::tuple(),
        py::dict("__doc__"_a = "The fleet's figures (devices, devices online, accounts, peers, "
                               "sign-in failures today) for a Prometheus registry."));
    djglue::def_method(FleetCollector, "collect", &fleet_collect,
                       "Returns the figures as gauges, read from the database now.");
    m.attr("FleetCollector") = FleetCollector;
}

}  // namespace

// Each step binds its names after those of the steps before it and may read
// them (the forms before the account admin, every class before the site's
// set-up); the namespace keeps this order, which
// test_admin_site.py::test_module_names_in_order holds.
PYBIND11_MODULE(backoffice, m) {
    py::options options;
    options.disable_function_signatures();
    m.doc() = "The admin site: account forms, the account admin class and the registrations; "
              "the administrators' tools on the fleet.";

    bind_framework_names(m);
    register_account_forms(m);
    register_account_admin(m);
    add_second_factor_to_account_admin(m);
    register_log_admins(m);
    register_lockout_admin(m);
    register_admin_login_form(m);
    set_up_admin_site(m);
    register_fleet_commands(m);
    register_fleet_collector(m);
}
