// api.backoffice: the admin site (the account forms and admin class, the
// admin's sign-in with a second factor, the read-only logs, the lockouts,
// the lists' further columns and the registrations, header and title of
// Django's admin.site) and the administrators' tools on the fleet (the CSV
// export of the device and peer lists, the removal of devices with their
// tokens, manage.py export_devices and purge_devices, the fleet's figures
// for the metrics page).
//
// The parts, one file each, and what each gives the others. No other module
// links backoffice_parts.
#pragma once

#include "djglue.hpp"

#include <initializer_list>
#include <utility>

namespace backoffice {

// --- account_forms.cpp: the account forms ------------------------------------

// UserCreationForm (a repeated password, judged by the validators) and
// UserChangeForm (the stored hash shown read-only).
void register_account_forms(py::module_ &m);

// --- admin_login.cpp: the admin's sign-in --------------------------------------

// SecondFactorAdminForm, the admin's two-step sign-in form.
void register_admin_login_form(py::module_ &m);

// The admin site's own test, and then the second factor.
bool admin_has_permission(py::object request);

// The admin's sign-in page; an administrator who must turn on a second
// factor is led there instead.
py::object admin_login(py::object request, py::object extra_context);

// --- actions.cpp: the admin's actions, their confirmation and change history

// An admin action made of a C++ function(modeladmin, request, queryset),
// with the label and the permission the admin reads from its attributes.
template <typename F, typename Label>
py::object admin_action(F &&function, const char *name, Label &&label, const char *permission) {
    return djglue::with_attributes(
        py::cpp_function(std::forward<F>(function), py::arg("modeladmin"), py::arg("request"), py::arg("queryset")),
        name, py::dict("short_description"_a = label, "allowed_permissions"_a = py::make_tuple(permission)));
}

// Whether the request comes from an action's confirmation page.
bool confirmed(py::handle request);

// The page asking to confirm `action` on the records `rows` (each made by
// confirmation_row); `summary` (or None) follows the list.
py::object confirmation_page(py::object modeladmin, py::object request, const char *action, py::str question,
                             py::list rows, py::object summary);
py::dict confirmation_row(py::handle record, py::handle text);

// One change-history entry per (record, message) of `entries`, by the
// request's user, with the LogEntry flag named `flag`, in one statement.
void record_in_history(py::handle request, const py::list &entries, const char *flag);

// --- account_admin.cpp: the account admin class ----------------------------------

// UserAdmin on the account forms, with "sign out all clients".
void register_account_admin(py::module_ &m);

// The second factor on UserAdmin: its line on the change page, its removal.
void add_second_factor_to_account_admin(py::module_ &m);

// The account list's columns: administrator, active, last sign-in, second
// factor, clients signed in.
void extend_account_list(const py::module_ &m);

// --- log_admins.cpp: the read-only logs and the lockouts -------------------------

// SignInEventAdmin and LogEntryAdmin.
void register_log_admins(py::module_ &m);

// LockoutAdmin: the locked pairs, with "unlock".
void register_lockout_admin(py::module_ &m);

// --- list_columns.cpp: the lists' further columns -----------------------------------

// Column `name` of `cls`'s lists: `function(record)` with the options the
// admin reads from a column (its heading, admin_order_field, boolean).
template <typename F>
void add_column(py::object cls, const char *name, F &&function, py::dict options) {
    py::setattr(cls, name,
                djglue::with_attributes(py::cpp_function(std::forward<F>(function), py::arg("record")), name, options));
}

// `cls`'s list columns: its own, each renamed as `shown_as` says (a column
// shown by a function of its own, in the same place), then `added`.
void set_columns(py::object cls, const py::dict &shown_as, std::initializer_list<const char *> added);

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

// The token list's device and validity, the device list's owners, uuid and
// system, the tag list's colour.
void extend_token_list(const py::module_ &m);
void extend_device_list(const py::module_ &m);
void extend_tag_list(const py::module_ &m);

// The device list's search: each word in one of the searched fields or in
// the name of one of the device's owners.
py::object device_search(py::object modeladmin, py::object request, py::object queryset, py::object search_term);

// --- csv_export.cpp: the lists' CSV export ----------------------------------------

// Admin action: the selected records as a CSV file.
py::object export_csv(py::object modeladmin, py::object request, py::object queryset);

// --- fleet_tools.cpp: the removal and export of devices ------------------------------

// Admin action: removes the selected devices and their tokens, once confirmed.
py::object delete_with_tokens(py::object modeladmin, py::object request, py::object queryset);

// export_devices, purge_devices and remove_devices, the functions behind
// manage.py's commands.
void register_fleet_commands(py::module_ &m);

// --- metrics.cpp: the fleet's figures for /metrics ------------------------------------

// FleetCollector, which server/metrics.py registers with its Prometheus registry.
void register_fleet_collector(py::module_ &m);

// --- site.cpp: admin.site ---------------------------------------------------------------

// The framework's parts the module binds at its top.
void bind_framework_names(py::module_ &m);

// admin.site for this system: the records with their admin classes, the
// sign-in with a second factor, the fleet's actions, the header and title.
void set_up_admin_site(py::module_ &m);

}  // namespace backoffice
