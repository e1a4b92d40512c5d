// api.singlesignon: single sign-on for the web front and the admin site with
// an OpenID Connect provider. social-auth does the protocol (discovery, the
// redirect, the state, the code exchange, the ID token's signature and
// claims); this module subclasses its generic backend for PKCE and for a
// nonce bound to the browser session, supplies the pipeline steps that decide
// who may sign in and which account they get (and end what an account holds
// once the provider no longer allows its person), the views around them: the
// start, the provider's return, the second factor's code, the refusal page;
// and expire_single_sign_on, for accounts idle at the provider.
//
// The parts, one file each, and what each gives the others.
#pragma once

#include "djglue.hpp"

#include <string>

namespace singlesignon {

// The backend's dotted path, as AUTHENTICATION_BACKENDS lists it and as a
// signed-in session records it.
constexpr const char *kBackendPath = "api.singlesignon.OpenIdConnectBackend";

// The page of the second factor's code, and the sign-in pages a refusal
// leads back to.
constexpr const char *kCodePath = "/sso/code/";
constexpr const char *kWebSignIn = "/api/user_action?action=login";
constexpr const char *kAdminSignIn = "/admin/login/";
// The session's key of the sign-in page the person started from (stored
// data: a sign-in may span a restart).
constexpr const char *kKindKey = "corvel_sso_kind";

// The module's log (operators' texts).
inline py::object logger() { return djglue::global("logging", "getLogger")("api.singlesignon"); }

// Whether single sign-on is configured (CORVEL_OIDC_ISSUER).
inline bool configured() { return py::bool_(djglue::setting("CORVEL_OIDC_ISSUER")); }

// --- backend.cpp: the backend, social-auth's OpenID Connect with PKCE and a session nonce

void define_backend(py::module_ &m);

// The backend (the class OpenIdConnectBackend) for this request, returning
// to the provider's redirect URI.
py::object backend_for(py::handle OpenIdConnectBackend, py::object request);

// --- refusals.cpp: the sign-in log's marks and the refusal page --------------

// "web" or "admin": which sign-in page the person started from.
std::string kind_of(py::object request);

// Names the request's sign-in as single sign-on's, for the sign-in log.
void mark_sign_in(py::object request);

// The refusal page, with the sign-in page to go back to.
py::object refusal_page(py::object request, py::str reason, int status);

// A person the provider signed in whom this server refuses: logged (and
// counted by the lockout) under the name they came with.
py::object refuse_person(py::object request, py::object username, py::str reason);

// --- expiry.cpp: ending what an account of single sign-on holds ---------------

// expire_single_sign_on, with OpenIdConnectBackend (defined before).
void define_commands(py::module_ &m);

// Ends the account's browser sessions.
void end_sessions(py::object account);

// What end_sign_ins ended.
struct Ended {
    long app_passwords;
    long tokens;
};

// Ends the account's browser sessions, app passwords and client tokens.
Ended end_sign_ins(py::object account);
std::string ended_text(const Ended &ended);

// The account tied to the subject of this sign-in (a pipeline step's
// arguments), or None.
py::object linked_account(const py::kwargs &step);

// --- pipeline.cpp: the pipeline's steps ----------------------------------------

void define_pipeline(py::module_ &m);

// --- views.cpp: the views under /sso/ ---------------------------------------------

// The views, with OpenIdConnectBackend (defined before).
void define_views(py::module_ &m);

}  // namespace singlesignon
