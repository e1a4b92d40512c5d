#include "restapi/restapi.hpp"

#include "core/clock.hpp"
#include "core/devices.hpp"
#include "core/input.hpp"
#include "core/tokens.hpp"

namespace restapi {

namespace {

// --- devices -------------------------------------------------------------------------

// The devices the request's filters select.
py::object devices_filtered(py::object request) {
    py::object params = request.attr("query_params");
    py::object query = djglue::model("CorveDevice").attr("objects").attr("all")();
    py::object online = bool_parameter(params, "online");
    if (!online.is_none()) {
        query = query.attr(py::bool_(online) ? "online" : "offline")();
    }
    for (auto [name, lookup] : {std::pair("seen_before", "update_time__lt"), std::pair("seen_after", "update_time__gt")}) {
        py::object moment = time_parameter(params, name);
        if (!moment.is_none()) {
            py::dict condition;
            condition[lookup] = moment;
            query = query.attr("filter")(**condition);
        }
    }
    query = with_exact_values(query, params, {{"os", "os"}, {"version", "version"}});
    py::object owner = text_parameter(params, "owner");
    if (!owner.is_none()) {
        py::object id = djglue::model("UserProfile")
                            .attr("objects")
                            .attr("filter")("username"_a = owner)
                            .attr("values_list")("pk", "flat"_a = true)
                            .attr("first")();
        if (id.is_none()) {
            return query.attr("none")();
        }
        py::object OuterRef = djglue::global("django.db.models", "OuterRef");
        py::object tokens = core::tokens::naming(OuterRef("rid"), OuterRef("uuid")).attr("filter")("uid"_a = py::str(id));
        query = query.attr("filter")(djglue::global("django.db.models", "Exists")(tokens));
    }
    py::object search = text_parameter(params, "q");
    if (!search.is_none()) {
        py::object refusal = core::input::search_refusal(search);
        if (!refusal.is_none()) {
            refuse(refusal);
        }
        query = query.attr("searched")(search);
    }
    return query;
}

// The device objects of `rows` (id, rid, uuid, hostname, os, version, cpu,
// memory, username, update_time), the rows of `devices` from the first id
// of `rows` to the last. The owners of the whole page are read in one query
// (core::devices::owners_of), which finds the page's devices again by that
// id range rather than by a parameter per device: a thousand parameters
// cost the ORM more than the query.
py::list device_objects(const py::list &rows, py::object devices) {
    py::dict owners_of;  // (rid, uuid) -> [account name]
    if (py::len(rows) > 0) {
        owners_of = core::devices::owners_of(devices.attr("filter")(
            "pk__gte"_a = rows[0][py::int_(0)], "pk__lte"_a = rows[py::len(rows) - 1][py::int_(0)]));
    }
    py::object since = core::clock::online_since();
    IsoTimes iso;
    py::list objects;
    for (py::handle row : rows) {
        py::tuple values = py::reinterpret_borrow<py::tuple>(row);
        py::list owners = owners_of.attr("get")(py::make_tuple(values[1], values[2]), py::list());
        py::object seen = values[9];
        py::dict device;
        device["id"] = values[0];
        device["device_id"] = values[1];
        device["uuid"] = values[2];
        device["hostname"] = values[3];
        device["os"] = values[4];
        device["version"] = values[5];
        device["cpu"] = values[6];
        device["memory"] = values[7];
        device["username"] = values[8];
        device["online"] = py::bool_(core::clock::is_online(seen, since));
        device["last_seen"] = iso(seen);
        device["owners"] = owners;
        objects.append(device);
    }
    return objects;
}

#define DEVICE_FIELDS "rid", "uuid", "hostname", "os", "version", "cpu", "memory", "username", "update_time"

}  // namespace

py::object devices_get(py::object, py::object request) {
    py::object devices = devices_filtered(request);
    Page page = page_of(devices, request, {DEVICE_FIELDS});
    return page_reply(device_objects(page.rows, devices), page.next);
}

py::object device_get(py::object, py::object, py::kwargs path) {
    py::object device = by_id("CorveDevice", path["pk"]);
    py::list rows(device.attr("values_list")("pk", DEVICE_FIELDS));
    if (py::len(rows) == 0) {
        not_found();
    }
    return djglue::global("rest_framework.response", "Response")(device_objects(rows, device)[0]);
}

// Removes the device and its tokens, as the admin's action does.
py::object device_delete(py::object, py::object request, py::kwargs path) {
    py::object query = by_id("CorveDevice", path["pk"]);
    py::object device = query.attr("first")();
    if (device.is_none()) {
        not_found();
    }
    core::devices::Removed removed = core::devices::remove_devices(query);
    record_change(request, device, djglue::global("django.contrib.admin.models", "DELETION"),
                  djglue::tr_with("删除设备及其 %(tokens)s 个令牌", py::dict("tokens"_a = removed.tokens)));
    return djglue::global("rest_framework.response", "Response")("status"_a = 204);
}

}  // namespace restapi
