// api.clientgate, the module: its parts' steps in the order of binding
// (clientgate.hpp names each part).
#include "clientgate/clientgate.hpp"

#include "core/tokens.hpp"

namespace clientgate {
namespace {

void bind_published_names(py::module_ &m) {
    // The bindings, in this order, are the module's published attributes
    // (modules `time` and `datetime` included, which the code no longer reads:
    // the clock is djglue::now). api.webpages's names come last and rebind
    // the shared ones to the same objects (test_client_signin.py::test_module_constants).
    djglue::bind_from(m, "django.http", "JsonResponse");
    djglue::bind_module(m, "json", "json");
    djglue::bind_module(m, "time", "time");
    djglue::bind_module(m, "datetime", "datetime");
    djglue::bind_module(m, "hashlib", "hashlib");
    djglue::bind_from(m, "django.contrib", "auth");
    djglue::bind_from(m, "django.forms.models", "model_to_dict");
    djglue::bind_from(m, "api.models", "CorvelToken");
    djglue::bind_from(m, "api.models", "UserProfile");
    djglue::bind_from(m, "api.models", "CorvelTag");
    djglue::bind_from(m, "api.models", "CorvelPeer");
    djglue::bind_from(m, "api.models", "CorveDevice");
    djglue::bind_from(m, "django.db.models", "Q");
    djglue::bind_module(m, "copy", "copy");
    djglue::import_star(m, "api.webpages");

    // Deployment configuration: the host's CORVEL_TOKEN_SALT setting.
    m.attr("salt") = djglue::setting("CORVEL_TOKEN_SALT");
    m.attr("EFFECTIVE_SECONDS") = core::tokens::kEffectiveSeconds;
}

}  // namespace
}  // namespace clientgate

PYBIND11_MODULE(clientgate, m) {
    // The web front's names come first: the module's own functions, defined
    // after them, win over any of the same name.
    clientgate::bind_published_names(m);
    clientgate::define_sign_in(m);
    clientgate::define_address_book(m);
    clientgate::define_device_reports(m);
}
