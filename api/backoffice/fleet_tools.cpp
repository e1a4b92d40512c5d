// The removal of devices with their tokens (an admin action and manage.py
// purge_devices) and manage.py export_devices.
#include "backoffice/backoffice.hpp"

#include "core/clock.hpp"
#include "core/devices.hpp"
#include "core/text.hpp"

#include <string>

namespace backoffice {

// Admin action: removes the selected devices and their tokens, once confirmed;
// each device gets an entry in the change history.
py::object delete_with_tokens(py::object modeladmin, py::object request, py::object queryset) {
    if (!confirmed(request)) {
        py::list rows;
        for (py::handle device : queryset) {
            rows.append(confirmation_row(device, py::str(device)));
        }
        py::object summary =
            djglue::tr("共 %(devices)s 台设备、%(tokens)s 个令牌。")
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

namespace {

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
        out.attr("write")(py::str("{}\t{}\t{}\t{}")
                              .format(core::text::for_people(values[0]), core::text::for_people(values[1]),
                                      core::text::for_people(values[2]), iso_or_value(values[3])));
        ++count;
    }
    std::string summary = std::to_string(count) + " device(s) not seen for " + std::to_string(days) + " day(s)";
    if (!delete_them) {
        out.attr("write")(summary + "; nothing deleted (--yes deletes them and their tokens).");
        return py::none();
    }
    core::devices::Removed removed = core::devices::remove_devices(stale);
    out.attr("write")("Deleted " + std::to_string(removed.devices) + " device(s) and " +
                      std::to_string(removed.tokens) + " token(s).");
    return py::none();
}

}  // namespace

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

}  // namespace backoffice
