#include "restapi/restapi.hpp"

#include "core/devices.hpp"

namespace restapi {

// --- the sign-in log and the overview ----------------------------------------------------

py::object signins_get(py::object, py::object request) {
    py::object params = request.attr("query_params");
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
    Page page = page_of(query, request, {"time", "username", "address", "kind", "result", "source"});
    IsoTimes iso;
    py::list results;
    for (py::handle row : page.rows) {
        py::tuple values = py::reinterpret_borrow<py::tuple>(row);
        results.append(py::dict("id"_a = values[0], "time"_a = iso(values[1]), "name"_a = values[2],
                                "address"_a = values[3], "kind"_a = values[4], "result"_a = values[5],
                                "source"_a = values[6]));
    }
    return page_reply(results, page.next);
}

// The overview page's figures (core::devices::fleet_figures).
py::object overview_get(py::object, py::object) {
    py::dict figures = core::devices::fleet_figures();
    auto spread = [](py::handle pairs) {
        py::list items;
        for (py::handle pair : pairs) {
            items.append(py::dict("value"_a = pair[py::int_(0)], "count"_a = pair[py::int_(1)]));
        }
        return items;
    };
    py::dict reply;
    reply["devices"] = figures["devices"];
    reply["online"] = figures["online"];
    reply["offline"] = figures["devices"] - figures["online"];
    reply["accounts"] = figures["accounts"];
    reply["peers"] = figures["peers"];
    reply["signins_failed_today"] = figures["sign_in_failures_today"];
    reply["versions"] = spread(figures["versions"]);
    reply["systems"] = spread(figures["systems"]);
    return djglue::global("rest_framework.response", "Response")(reply);
}

}  // namespace restapi
