// The read-only admins of the sign-in log and of the admin's change log, and
// the locked pairs of the lockout with their "unlock".
#include "backoffice/backoffice.hpp"

#include "accounts/accounts.hpp"
#include "core/clock.hpp"

namespace backoffice {

namespace {

// An admin class, named `name` with the options `ns`, for records that only
// the server writes: shown, never added, changed or deleted.
py::object read_only_admin(const py::module_ &m, const char *name, py::dict ns) {
    py::object cls = djglue::define_class(m, name, py::make_tuple(m.attr("admin").attr("ModelAdmin")), ns);
    djglue::def_method(
        cls, "has_add_permission", [](py::object, py::object) { return false; }, py::arg("request"));
    for (const char *permission : {"has_change_permission", "has_delete_permission"}) {
        djglue::def_method(
            cls, permission, [](py::object, py::object, py::object) { return false; }, py::arg("request"),
            py::arg("obj") = py::none());
    }
    return cls;
}

// The locked pairs: the lockout's records whose pair (address and user name)
// counts at least CORVEL_LOGIN_FAILURE_LIMIT failures within the cool-off,
// with the pair's count. `cls` is LockoutAdmin.
py::object locked_pairs(py::handle cls, py::object self, py::object request) {
    py::object OuterRef = djglue::global("django.db.models", "OuterRef");
    py::object Lockout = djglue::model("Lockout");
    py::object queryset = djglue::builtin("super")(cls, self).attr("get_queryset")(request);
    py::dict recent;
    py::object duration = accounts::cool_off();
    if (!duration.is_none()) {
        recent["attempt_time__gte"] = core::clock::now() - duration;
    }
    py::object pair_failures =
        Lockout.attr("objects")
            .attr("filter")("username"_a = OuterRef("username"), "ip_address"_a = OuterRef("ip_address"), **recent)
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
        py::object pair =
            py::dict("username"_a = attempt.attr("username"), "ip_address"_a = attempt.attr("ip_address"));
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

}  // namespace

// The read-only admins of the sign-in log and of the admin's own change log.
void register_log_admins(py::module_ &m) {
    py::dict sign_in_log;
    sign_in_log["list_display"] = py::make_tuple("time", "kind", "source", "username", "account", "address",
                                                 "device_id", "device_uuid", "result");
    sign_in_log["search_fields"] = py::make_tuple("username", "address");
    sign_in_log["list_filter"] = py::make_tuple("kind", "source", "result", "time");
    m.attr("SignInEventAdmin") = read_only_admin(m, "SignInEventAdmin", sign_in_log);

    py::dict change_log;
    change_log["list_display"] =
        py::make_tuple("action_time", "user", "content_type", "object_repr", "action_flag", "change_message");
    change_log["search_fields"] = py::make_tuple("object_repr", "change_message", "user__username");
    change_log["list_filter"] = py::make_tuple("action_flag", "action_time", "content_type");
    m.attr("LogEntryAdmin") = read_only_admin(m, "LogEntryAdmin", change_log);
}

// LockoutAdmin: the list of locked pairs, read-only, with "unlock".
void register_lockout_admin(py::module_ &m) {
    py::dict lockout;
    lockout["list_display"] =
        py::make_tuple(lockout_column([](py::object obj) { return obj.attr("ip_address"); }, "address",
                                      djglue::tr_noop("地址"), "ip_address"),
                       lockout_column([](py::object obj) { return obj.attr("username"); }, "name",
                                      djglue::tr_noop("用户名"), "username"),
                       lockout_column([](py::object obj) { return obj.attr("pair_failures"); }, "failures",
                                      djglue::tr_noop("失败次数"), "pair_failures"),
                       lockout_column([](py::object obj) { return obj.attr("attempt_time"); }, "last_attempt",
                                      djglue::tr_noop("最后一次尝试"), "attempt_time"),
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
    lockout["fields"] =
        py::make_tuple("ip_address", "username", "failures_since_start", "attempt_time", "user_agent", "path_info");
    lockout["search_fields"] = py::make_tuple("username", "ip_address");
    lockout["ordering"] = py::make_tuple("-attempt_time");
    lockout["actions"] = py::make_tuple(admin_action(&unlock_pairs, "unlock", djglue::tr_lazy("解除锁定"), "view"));
    py::object LockoutAdmin = read_only_admin(m, "LockoutAdmin", lockout);
    djglue::def_method(
        LockoutAdmin, "get_queryset",
        [LockoutAdmin](py::object self, py::object request) { return locked_pairs(LockoutAdmin, self, request); },
        py::arg("request"));
    m.attr("LockoutAdmin") = LockoutAdmin;
}

}  // namespace backoffice
