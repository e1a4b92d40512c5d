#include "restapi/restapi.hpp"

namespace restapi {

// --- tokens ------------------------------------------------------------------------------

// TokenList.get_queryset: the tokens of the account and the device asked
// for, as the columns TokenSerializer reads.
py::object tokens_queryset(py::object view) {
    py::object params = view.attr("request").attr("query_params");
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
    return query.attr("values")(*record_columns(view.attr("serializer_class"), query.attr("model")));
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
