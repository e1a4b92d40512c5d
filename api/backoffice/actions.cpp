// The admin's actions that change data ask first, on a page of their own
// listing what they would change, as the admin's own deletion does;
// confirmed, they act and leave one entry per record in the admin's change
// history (LogEntry).
#include "backoffice/backoffice.hpp"

namespace backoffice {

namespace {

constexpr const char *kConfirmationTemplate = "admin/corvel_action_confirmation.html";

}  // namespace

// Whether the request comes from an action's confirmation page, whose form
// posts `post` with the selection.
bool confirmed(py::handle request) { return py::bool_(request.attr("POST").attr("get")("post")); }

// The page asking to confirm `action` on the records `rows`, each a dictionary
// of the record's pk and its line of text; `summary` (or None) follows the list.
py::object confirmation_page(py::object modeladmin, py::object request, const char *action, py::str question,
                             py::list rows, py::object summary) {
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
    return djglue::global("django.template.response", "TemplateResponse")(request, kConfirmationTemplate, context);
}

py::dict confirmation_row(py::handle record, py::handle text) {
    return py::dict("pk"_a = record.attr("pk"), "text"_a = text);
}

// Writes one change-history entry per (record, message) of `entries`, by the
// request's user, with `flag` (the name of one of LogEntry's flags: CHANGE,
// DELETION), in one statement.
void record_in_history(py::handle request, const py::list &entries, const char *flag) {
    py::object LogEntry = djglue::global("django.contrib.admin.models", "LogEntry");
    py::object content_type_of =
        djglue::global("django.contrib.contenttypes.models", "ContentType").attr("objects").attr("get_for_model");
    py::object action_flag = djglue::global("django.contrib.admin.models", flag);
    py::list rows;
    for (py::handle entry : entries) {
        py::handle record = entry[py::int_(0)];
        rows.append(LogEntry("user_id"_a = request.attr("user").attr("pk"),
                             "content_type_id"_a = content_type_of(record, "for_concrete_model"_a = false).attr("pk"),
                             "object_id"_a = py::str(record.attr("pk")),
                             "object_repr"_a = py::str(record)[py::slice(0, 200, 1)], "action_flag"_a = action_flag,
                             "change_message"_a = entry[py::int_(1)]));
    }
    LogEntry.attr("objects").attr("bulk_create")(rows);
}

}  // namespace backoffice
