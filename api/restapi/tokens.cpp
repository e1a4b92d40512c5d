#include "restapi/restapi.hpp"

#include "core/tokens.hpp"

namespace restapi {

// --- tokens ------------------------------------------------------------------------------

py::object tokens_get(py::object, py::object request) {
    py::object params = request.attr("query_params");
    py::object query = djglue::model("CorvelToken").attr("objects").attr("all")();
    py::object name = text_parameter(params, "account");
    if (!name.is_none()) {
        py::object id = djglue::model("UserProfile")
                            .attr("objects")
                            .attr("filter")("username"_a = name)
                            .attr("values_list")("pk", "flat"_a = true)
                            .attr("first")();
        query = id.is_none() ? query.attr("none")() : query.attr("filter")("uid"_a = py::str(id));
    }
    py::object device = text_parameter(params, "device");
    if (!device.is_none()) {
        query = query.attr("filter")("rid"_a = device);
    }
    Page page = page_of(query, request, {"username", "rid", "uuid", "create_time"});
    IsoTimes iso;
    py::list results;
    for (py::handle row : page.rows) {
        py::tuple values = py::reinterpret_borrow<py::tuple>(row);
        py::object issued = values[4];
        py::dict token;
        token["id"] = values[0];
        token["account"] = values[1];
        token["device_id"] = values[2];
        token["uuid"] = values[3];
        token["issued"] = iso(issued);
        token["valid_until"] = iso(core::tokens::valid_until(issued));
        results.append(token);
    }
    return page_reply(results, page.next);
}

// Deletes one token: its client signs in again.
py::object token_delete(py::object, py::object request, py::kwargs path) {
    py::object query = by_id("CorvelToken", path["pk"]);
    py::object token = query.attr("first")();
    if (token.is_none()) {
        not_found();
    }
    query.attr("delete")();
    record_change(request, token, djglue::global("django.contrib.admin.models", "DELETION"), djglue::tr("删除令牌"));
    return djglue::global("rest_framework.response", "Response")("status"_a = 204);
}

}  // namespace restapi
