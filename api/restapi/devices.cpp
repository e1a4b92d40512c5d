#include "restapi/restapi.hpp"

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
    for (auto [name, lookup] :
         {std::pair("seen_before", "update_time__lt"), std::pair("seen_after", "update_time__gt")}) {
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
        py::object tokens =
            core::tokens::naming(OuterRef("rid"), OuterRef("uuid")).attr("filter")("uid"_a = py::str(id));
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

// Sets the owners of each device of `page` (values() rows of `devices`,
// ascending ids) as its "owners". The owners of the whole page are read in
// one query (core::devices::owners_of), which finds the page's devices again
// by the page's id range rather than by a parameter per device: a thousand
// parameters cost the ORM more than the query.
void attach_owners(py::handle page, py::object devices) {
    if (py::len(page) == 0) {
        return;
    }
    py::dict owners = core::devices::owners_of(devices.attr("filter")(
        "pk__gte"_a = page[py::int_(0)]["id"], "pk__lte"_a = page[py::int_(py::len(page) - 1)]["id"]));
    for (py::handle device : page) {
        device["owners"] = owners.attr("get")(py::make_tuple(device["rid"], device["uuid"]), py::list());
    }
}

}  // namespace

// DeviceList.get_queryset: the devices the request's filters select, as
// the columns DeviceSerializer reads.
py::object devices_queryset(py::object view) {
    py::object devices = devices_filtered(view.attr("request"));
    return devices.attr("values")(*record_columns(view.attr("serializer_class"), devices.attr("model")));
}

// DeviceList.paginate_queryset: the page, with its devices' owners.
py::object devices_page(py::object view, py::object devices) {
    py::object page =
        djglue::global("rest_framework.generics", "GenericAPIView").attr("paginate_queryset")(view, devices);
    attach_owners(page, devices);
    return page;
}

// DeviceDetail.get_queryset: the device records, each with its owners
// (CorveDevice.objects.with_owners()).
py::object device_records(py::object) { return djglue::model("CorveDevice").attr("objects").attr("with_owners")(); }

// DeviceDetail.perform_destroy: removes the device and its tokens, as the
// admin's action does.
void device_destroy(py::object view, py::object device) {
    py::object query = djglue::model("CorveDevice").attr("objects").attr("filter")("pk"_a = device.attr("pk"));
    core::devices::Removed removed = core::devices::remove_devices(query);
    record_change(view.attr("request"), device, djglue::global("django.contrib.admin.models", "DELETION"),
                  djglue::tr_with("删除设备及其 %(tokens)s 个令牌", py::dict("tokens"_a = removed.tokens)));
}

}  // namespace restapi
