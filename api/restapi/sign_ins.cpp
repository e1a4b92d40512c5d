#include "restapi/restapi.hpp"

#include "core/devices.hpp"

namespace restapi {

// --- the sign-in log and the overview ----------------------------------------------------

// SignInList.get_queryset: the log's entries that the request's filters
// select, as the columns SignInSerializer reads.
py::object signins_queryset(py::object view) {
    py::object params = view.attr("request").attr("query_params");
    py::object query = djglue::model("SignInEvent").attr("objects").attr("all")();
    py::object since = time_parameter(params, "since");
    if (!since.is_none()) {
        query = query.attr("filter")("time__gte"_a = since);
    }
    query = with_exact_values(query, params, {{"result", "result"}, {"kind", "kind"}, {"name", "username"}});
    py::object address = text_parameter(params, "address");
    if (!address.is_none()) {
        try {
            djglue::global("ipaddress", "ip_address")(address);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_ValueError)) {
                throw;
            }
            refuse_field("address", "字段“%(field)s”须为IP地址。");
        }
        query = query.attr("filter")("address"_a = address);
    }
    return query.attr("values")(*record_columns(view.attr("serializer_class"), query.attr("model")));
}

// The overview page's figures (core::devices::fleet_figures).
// Overview.get: the figures as OverviewSerializer renders them, with the
// devices offline and each spread's (value, count) pairs as its records.
py::object overview_get(py::object view, py::object) {
    py::dict figures = core::devices::fleet_figures();
    figures["offline"] = figures["devices"] - figures["online"];
    for (const char *spread : {"versions", "systems"}) {
        py::list items;
        for (py::handle pair : figures[spread]) {
            items.append(py::dict("value"_a = pair[py::int_(0)], "count"_a = pair[py::int_(1)]));
        }
        figures[spread] = items;
    }
    return djglue::global("rest_framework.response", "Response")(view.attr("serializer_class")(figures).attr("data"));
}

}  // namespace restapi
