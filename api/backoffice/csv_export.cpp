// The CSV export of the admin's lists (an action of the device and peer lists).
#include "backoffice/backoffice.hpp"

#include "core/clock.hpp"
#include "core/text.hpp"

#include <algorithm>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace backoffice {

namespace {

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
        shown = djglue::global("html", "unescape")(djglue::global("django.utils.html", "strip_tags")(shown));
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

// A column of the export: its heading, and either the record's field it
// writes or the name of the list's column whose text it writes.
struct ExportColumn {
    py::object heading;
    py::object field;  // None for a list column
    py::object list_column;
};

}  // namespace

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
    std::vector<ExportColumn> columns;
    py::set field_names;
    for (py::handle field : model.attr("_meta").attr("concrete_fields")) {
        std::string name = py::str(field.attr("name"));
        field_names.add(field.attr("name"));
        if (std::find(std::begin(kNotExported), std::end(kNotExported), name) != std::end(kNotExported)) {
            continue;
        }
        columns.push_back(
            {capfirst(field.attr("verbose_name")), py::reinterpret_borrow<py::object>(field), py::none()});
    }
    for (py::handle name : modeladmin.attr("get_list_display")(request)) {
        // A column that shows a field its own way (the uuid cut to one line)
        // names it; the export has written the field already.
        py::object shown_field = py::getattr(py::getattr(modeladmin, name, py::none()), "shows_field", py::none());
        if (py::str(name).equal(py::str("action_checkbox")) || field_names.contains(name) ||
            (py::isinstance<py::str>(shown_field) && field_names.contains(shown_field))) {
            continue;
        }
        columns.push_back(
            {capfirst(label_for_field(name, model, modeladmin)), py::none(), py::reinterpret_borrow<py::object>(name)});
    }
    py::list headings;
    for (const ExportColumn &column : columns) {
        headings.append(column.heading);
    }
    std::string file_name = std::string(py::str(model.attr("_meta").attr("model_name"))) + "-" +
                            std::string(py::str(core::clock::now().attr("strftime")("%Y-%m-%d")));
    py::object response = djglue::global("django.http", "HttpResponse")(
        "content_type"_a = "text/csv; charset=utf-8",
        "headers"_a = py::dict("Content-Disposition"_a = "attachment; filename=\"" + file_name + ".csv\""));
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
            for (const ExportColumn &column : columns) {
                const py::object &field = column.field;
                if (field.is_none()) {
                    row.append(shown_text(modeladmin, column.list_column, obj, empty));
                } else {
                    row.append(py::bool_(field.attr("choices")) ? py::object(obj.attr("_get_FIELD_display")(field))
                                                                : exported_value(field.attr("value_from_object")(obj)));
                }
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

}  // namespace backoffice
