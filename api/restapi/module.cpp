// api.restapi, the module: its parts' steps in the order of binding
// (restapi.hpp names each part).
#include "restapi/restapi.hpp"

PYBIND11_MODULE(restapi, m) {
    restapi::define_key_record(m);
    // The "api_rate" cache's backend, which settings name before any view.
    restapi::define_rate_cache(m);
    // The views and Conflict's translation read it as the module's.
    m.def("exception_handler", &restapi::exception_handler, py::arg("exc"), py::arg("context"));
    // The views' options name the access classes, and their schema the
    // serializers: both are defined first.
    restapi::define_access(m);
    restapi::define_serializers(m);
    restapi::define_account_serializers(m);
    restapi::define_pagination(m);
    restapi::define_views(m);
    // Called by api.admin, once the records are registered with the admin site.
    m.def("register_admin", [m]() mutable { restapi::define_key_admin(m); });
}
