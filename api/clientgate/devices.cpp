// Device reports (sysinfo) and heartbeats, and the fixed acknowledgements
// the client expects of two endpoints.
#include "clientgate/clientgate.hpp"

#include "core/clock.hpp"
#include "core/events.hpp"
#include "core/input.hpp"
#include "core/sql.hpp"
#include "core/tokens.hpp"

#include <initializer_list>
#include <string>
#include <utility>

namespace clientgate {

namespace {

using core::input::check_width;
using core::input::object_body;
using core::input::quoted;
using core::input::refuse;
using core::input::required_text;
using core::input::text_member;

// A device field a report may write besides its identity, and what the
// first report of a device stores when it leaves the field out (nullptr: the
// field is required in that report).
struct DeviceField {
    const char *name;
    const char *first_report_fallback;
};

constexpr DeviceField kDeviceFields[] = {{"cpu", nullptr}, {"hostname", nullptr}, {"memory", nullptr},
                                         {"os", nullptr},  {"version", nullptr},  {"username", "-"}};

py::object sysinfo(py::object request) {
    if (djglue::is_get(request)) {
        return json_reply(py::dict("error"_a = "错误的提交方式！"));
    }
    py::dict report = object_body(request);
    py::str rid = required_text(report, "id");
    py::str uuid = required_text(report, "uuid");
    for (auto [value, key] : {std::pair(rid, "id"), std::pair(uuid, "uuid")}) {
        if (py::len(value) == 0) {
            refuse(quoted(key) + "不能为空。");
        }
    }
    check_width(rid, "CorveDevice", "rid", "id");
    check_width(uuid, "CorveDevice", "uuid", "uuid");
    for (auto [field, fallback] : kDeviceFields) {
        check_width(text_member(report, field), "CorveDevice", field, field);
    }
    py::object Q = djglue::global("django.db.models", "Q");
    py::object CorveDevice = djglue::model("CorveDevice");
    // A known device's records are updated in one statement: the report's
    // "id" is the record's rid, and the known fields the report carries are
    // written (update_time stays as it was); the report itself is not
    // changed. The statement's count of records tells whether the device is
    // known; when it is not, the statement has written nothing and the
    // device is created.
    py::dict changes("rid"_a = rid, "uuid"_a = uuid);
    for (auto [field, fallback] : kDeviceFields) {
        if (report.contains(field)) {
            changes[field] = report[field];
        }
    }
    py::object same_device = Q("rid"_a = rid) & Q("uuid"_a = uuid);
    py::int_ updated = CorveDevice.attr("objects").attr("filter")(same_device).attr("update")(**changes);
    if (updated.cast<long>() == 0) {
        py::dict values("rid"_a = rid, "uuid"_a = uuid);
        for (auto [field, fallback] : kDeviceFields) {
            values[field] = fallback ? text_member(report, field, fallback) : required_text(report, field);
        }
        CorveDevice(**values).attr("save")();
        core::events::send(core::events::Event::device_new,
                           py::dict("device_id"_a = rid, "device_uuid"_a = uuid, "hostname"_a = values["hostname"]));
    }
    return json_reply(py::dict("data"_a = "ok"));
}

py::object heartbeat(py::object request) {
    py::dict data = object_body(request);
    py::str rid = required_text(data, "id");
    py::str uuid = required_text(data, "uuid");
    if (!names_device(rid, uuid)) {
        return json_reply(py::dict("data"_a = "在线"));
    }
    // A heartbeat only moves times that the device's next one moves again:
    // its commit need not wait for the disk.
    djglue::global("django.db", "connection").attr("commit_without_waiting_for_disk")();
    py::object seen = core::clock::now();
    py::object moved = core::tokens::renewed_by_heartbeat(seen);
    // The device was seen now: its update_time is set as saving the record
    // would set it, without writing its other fields again (which could
    // undo a report that came in meanwhile), and its tokens' lives start
    // again. An unknown device matches no record, so nothing is written.
    // Both statements are built before the first runs (core/sql.hpp): over HTTP, 16 connections, 2,900 against 800
    // heartbeats a second on SQLite, 3,850 against 2,260 on PostgreSQL (the ORM's two updates, runs side by side).
    core::sql::TableOf devices("CorveDevice", {"update_time", "rid", "uuid"});
    core::sql::TableOf tokens("CorvelToken", {"create_time", "rid", "uuid"});
    core::sql::run({devices.update(seen, {rid, uuid}), tokens.update(moved, {rid, uuid})});
    return json_reply(py::dict("data"_a = "在线"));
}

// Fixed acknowledgements the client expects of two endpoints.
py::object users(py::object) { return json_reply(py::dict("code"_a = 1, "data"_a = "好的")); }

py::object peers(py::object) { return json_reply(py::dict("code"_a = 1, "data"_a = "ok")); }

}  // namespace

void define_device_reports(py::module_ &m) {
    djglue::def_view(m, "sysinfo", &client_view<sysinfo>);
    djglue::def_view(m, "heartbeat", &client_view<heartbeat>);
    djglue::def_view(m, "users", &client_view<users>);
    djglue::def_view(m, "peers", &client_view<peers>);
}

}  // namespace clientgate
