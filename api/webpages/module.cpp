// api.webpages, the module: its parts' steps in the order of binding
// (webpages.hpp names each part).
#include "webpages/webpages.hpp"

#include "accounts/accounts.hpp"

namespace webpages {

void bind_published_names(py::module_ &m) {
    // Every name bound here is a published attribute of the module, as the
    // module has always had them: api.clientgate takes them all (import_star).
    // The views do not read them from here; they call Django and the records
    // directly. CorveDevice is the stored device model's own name, not a
    // misspelling of the Corvel* ones.
    djglue::bind_from(m, "django.shortcuts", "render");
    djglue::bind_from(m, "django.http", "HttpResponseRedirect");
    djglue::bind_from(m, "django.contrib.auth.hashers", "make_password");
    djglue::bind_from(m, "django.http", "JsonResponse");
    djglue::bind_from(m, "django.db.models", "Q");
    djglue::bind_from(m, "django.contrib.auth.decorators", "user_passes_test");
    djglue::bind_from(m, "django.contrib", "auth");
    djglue::bind_from(m, "api.models", "CorvelPeer");
    djglue::bind_from(m, "api.models", "CorveDevice");
    djglue::bind_from(m, "api.models", "CorvelToken");
    djglue::bind_from(m, "api.models", "UserProfile");
    djglue::bind_from(m, "django.forms.models", "model_to_dict");
    djglue::bind_from(m, "itertools", "chain");
    djglue::bind_from(m, "django.db.models.fields", "DateTimeField");
    djglue::bind_from(m, "django.db.models.fields", "DateField");
    djglue::bind_from(m, "django.db.models.fields", "CharField");
    djglue::bind_from(m, "django.db.models.fields", "TextField");
    djglue::bind_module(m, "datetime", "datetime");
    djglue::bind_from(m, "django.db.models", "Model");
    djglue::bind_module(m, "json", "json");
}

}  // namespace webpages

PYBIND11_MODULE(webpages, m) {
    // The names the module has always published, before its own functions.
    webpages::bind_published_names(m);
    webpages::define_record_dict(m);
    webpages::define_sign_in(m);
    webpages::define_moments(m);
    webpages::define_registration(m);
    webpages::define_entries(m);
    // Signed in, and verified by the second factor when the account has one.
    py::object signed_in = djglue::global("django.contrib.auth.decorators", "user_passes_test")(
        py::cpp_function(&accounts::is_verified_session), "login_url"_a = webpages::kLoginUrl);
    m.attr("signed_in_page") = signed_in;
    webpages::define_password_change(m);
    // The signed-in pages replace the plain views of their name.
    m.attr("work") = signed_in(djglue::def_view(m, "work", &webpages::work));
    m.attr("account") = signed_in(djglue::def_view(m, "account", &webpages::account));
}
