/*
 * Builds the queries behind the token list and the single-token view, and deletes a token with an
 * entry in the change log. The list narrows its query by each parameter given and ends in
 * values(), so its records are dicts, while the single-token query keeps model objects.
 */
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
        // uid is compared with the account's key as text, so key 7 looks for "7". An unknown name
        // gives an empty list, not the unfiltered tokens.
        query = id.is_none() ? query.attr("none")() : query.attr("filter")("uid"_a = py::str(id));
    }
    py::object device = text_parameter(params, "device");
    if (!device.is_none()) {
        query = query.attr("filter")("rid"_a = device);
    }
    return query.attr("values")(*record_columns(view.attr("serializer_class"), query.attr("model")));
}

py::object token_records(py::object) { return djglue::model("CorvelToken").attr("objects").attr("all")(); }

// TokenDetail.perform_destroy: deletes one token; its client signs in again.
void token_destroy(py::object view, py::object token) {
    // Deleting through a query leaves the token object's pk in place for record_change; Django's
    // own Model.delete() would set it to None first.
    djglue::model("CorvelToken").attr("objects").attr("filter")("pk"_a = token.attr("pk")).attr("delete")();
    record_change(view.attr("request"), token, djglue::global("django.contrib.admin.models", "DELETION"),
                  djglue::tr("删除令牌"));
}

}  // namespace restapi
