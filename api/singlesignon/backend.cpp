// OpenIdConnectBackend: social-auth's generic OpenID Connect backend with
// PKCE and a nonce bound to the browser session.
#include "singlesignon/singlesignon.hpp"

namespace singlesignon {

namespace {

// The session's keys of one sign-in under way (stored data: a sign-in may
// span a restart). The nonce and the code verifier go with the state that
// social-auth keeps as "oidc_state".
constexpr const char *kNonceKey = "corvel_sso_nonce";
constexpr const char *kVerifierKey = "corvel_sso_code_verifier";
// Characters of the PKCE code verifier (43 to 128 are allowed).
constexpr int kVerifierLength = 64;

// The authorization request's parameters: social-auth's (client, redirect,
// state, nonce), and a PKCE challenge (S256) whose verifier this session
// keeps. The nonce is kept too, so that an ID token must carry the one this
// very browser was given.
py::object auth_params(py::handle OpenIdConnectBackend, py::object self, py::object state) {
    py::dict params = djglue::builtin("super")(OpenIdConnectBackend, self).attr("auth_params")(state);
    py::object strategy = self.attr("strategy");
    // oauthlib's client makes the verifier and its challenge.
    py::object pkce = djglue::global("oauthlib.oauth2", "WebApplicationClient")(py::none());
    py::object verifier = pkce.attr("create_code_verifier")(kVerifierLength);
    strategy.attr("session_set")(kVerifierKey, verifier);
    strategy.attr("session_set")(kNonceKey, params["nonce"]);
    params["code_challenge"] = pkce.attr("create_code_challenge")(verifier, "S256");
    params["code_challenge_method"] = "S256";
    return std::move(params);
}

// The state is good for one return: a replayed return finds none.
py::object validate_state(py::handle OpenIdConnectBackend, py::object self) {
    py::object state = djglue::builtin("super")(OpenIdConnectBackend, self).attr("validate_state")();
    self.attr("strategy").attr("session_pop")(py::str(self.attr("name")) + py::str("_state"));
    return state;
}

// The code exchange's parameters, with this session's code verifier (used
// once). A session that holds none (its sign-in begun by a server that kept
// none) is refused here rather than sent without one.
py::object auth_complete_params(py::handle OpenIdConnectBackend, py::object self, py::object state) {
    py::dict params = djglue::builtin("super")(OpenIdConnectBackend, self).attr("auth_complete_params")(state);
    py::object verifier = self.attr("strategy").attr("session_pop")(kVerifierKey);
    if (verifier.is_none()) {
        djglue::raise(djglue::global("social_core.exceptions", "AuthMissingParameter"), self, "code_verifier");
    }
    params["code_verifier"] = verifier;
    return std::move(params);
}

// The ID token's nonce must be the one this session was given (then
// social-auth checks it was issued and not used, and removes it).
void validate_claims(py::handle OpenIdConnectBackend, py::object self, py::object id_token) {
    py::object expected = self.attr("strategy").attr("session_pop")(kNonceKey);
    py::object nonce = id_token.attr("get")("nonce");
    bool same = !expected.is_none() && py::isinstance<py::str>(nonce) &&
                py::bool_(djglue::global("django.utils.crypto", "constant_time_compare")(nonce, expected));
    if (!same) {
        djglue::raise(djglue::global("social_core.exceptions", "AuthTokenError"), self, "Incorrect id_token: nonce");
    }
    djglue::builtin("super")(OpenIdConnectBackend, self).attr("validate_claims")(id_token);
}

// The account of a signed-in session, as Django's own backend loads it: none
// once the account is deactivated (social-auth's loader would keep it).
py::object get_user(py::object, py::object user_id) {
    return djglue::global("django.contrib.auth.backends", "ModelBackend")().attr("get_user")(user_id);
}

}  // namespace

// The backend for this request, returning to the provider's redirect URI.
py::object backend_for(py::handle OpenIdConnectBackend, py::object request) {
    py::object strategy = djglue::global("social_django.utils", "load_strategy")(request);
    py::object path = djglue::global("django.urls", "reverse")("sso_complete");
    return OpenIdConnectBackend(strategy, path);
}

void define_backend(py::module_ &m) {
    py::object OpenIdConnectBackend = djglue::define_class(
        m, "OpenIdConnectBackend",
        py::make_tuple(djglue::global("social_core.backends.open_id_connect", "OpenIdConnectAuth")), py::dict());
    djglue::def_method(
        OpenIdConnectBackend, "auth_params",
        [OpenIdConnectBackend](py::object self, py::object state) {
            return auth_params(OpenIdConnectBackend, self, state);
        },
        py::arg("state") = py::none());
    djglue::def_method(OpenIdConnectBackend, "validate_state",
                       [OpenIdConnectBackend](py::object self) { return validate_state(OpenIdConnectBackend, self); });
    djglue::def_method(
        OpenIdConnectBackend, "auth_complete_params",
        [OpenIdConnectBackend](py::object self, py::object state) {
            return auth_complete_params(OpenIdConnectBackend, self, state);
        },
        py::arg("state") = py::none());
    djglue::def_method(
        OpenIdConnectBackend, "validate_claims",
        [OpenIdConnectBackend](py::object self, py::object id_token) {
            validate_claims(OpenIdConnectBackend, self, id_token);
        },
        py::arg("id_token"));
    djglue::def_method(OpenIdConnectBackend, "get_user", &get_user, py::arg("user_id"));
    m.attr("OpenIdConnectBackend") = OpenIdConnectBackend;
}

}  // namespace singlesignon
