// api.singlesignon: single sign-on for the web front and the admin site with
// an OpenID Connect provider. social-auth does the protocol (discovery, the
// redirect, the state, the code exchange, the ID token's signature and
// claims); this module subclasses its generic backend for PKCE and for a
// nonce bound to the browser session, supplies the pipeline steps that decide
// who may sign in and which account they get, and the views around them: the
// start, the provider's return, the second factor's code, the refusal page.
#include "djglue.hpp"

#include <string>

namespace {

constexpr const char *kModule = "api.singlesignon";
// The backend's dotted path, as AUTHENTICATION_BACKENDS lists it and as a
// signed-in session records it.
constexpr const char *kBackendPath = "api.singlesignon.OpenIdConnectBackend";
// The session's keys of one sign-in under way (stored data: a sign-in may
// span a restart). The nonce and the code verifier go with the state that
// social-auth keeps as "oidc_state".
constexpr const char *kKindKey = "corvel_sso_kind";
constexpr const char *kNonceKey = "corvel_sso_nonce";
constexpr const char *kVerifierKey = "corvel_sso_code_verifier";
// Characters of the PKCE code verifier (43 to 128 are allowed).
constexpr int kVerifierLength = 64;

constexpr const char *kCodePath = "/sso/code/";
constexpr const char *kWebSignIn = "/api/user_action?action=login";
constexpr const char *kAdminSignIn = "/admin/login/";

// --- what this module reads from outside ------------------------------------

py::object from_accounts(const char *name) { return djglue::global("api.accounts", name); }

py::object social_exceptions(const char *name) { return djglue::global("social_core.exceptions", name); }

py::object log() { return djglue::global("logging", "getLogger")(kModule); }

bool configured() { return py::bool_(djglue::settings().attr("CORVEL_OIDC_ISSUER")); }

py::list setting_list(const char *name) { return py::list(djglue::settings().attr(name)); }

// --- the backend: social-auth's OpenID Connect with PKCE and a session nonce -

py::object super_of(py::handle self) {
    return djglue::builtin("super")(djglue::global(kModule, "OpenIdConnectBackend"), self);
}

// The backend's strategy, which holds the browser session (session_set, session_pop).
py::object strategy_of(py::handle backend) { return backend.attr("strategy"); }

// The authorization request's parameters: social-auth's (client, redirect,
// state, nonce), and a PKCE challenge (S256) whose verifier this session
// keeps. The nonce is kept too, so that an ID token must carry the one this
// very browser was given.
py::object auth_params(py::object self, py::object state) {
    py::dict params = super_of(self).attr("auth_params")(state);
    py::object strategy = strategy_of(self);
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
py::object validate_state(py::object self) {
    py::object state = super_of(self).attr("validate_state")();
    strategy_of(self).attr("session_pop")(py::str(self.attr("name")) + py::str("_state"));
    return state;
}

// The code exchange's parameters, with this session's code verifier (used
// once). A session that holds none (its sign-in begun by a server that kept
// none) is refused here rather than sent without one.
py::object auth_complete_params(py::object self, py::object state) {
    py::dict params = super_of(self).attr("auth_complete_params")(state);
    py::object verifier = strategy_of(self).attr("session_pop")(kVerifierKey);
    if (verifier.is_none()) {
        djglue::raise(social_exceptions("AuthMissingParameter"), self, "code_verifier");
    }
    params["code_verifier"] = verifier;
    return std::move(params);
}

// The ID token's nonce must be the one this session was given (then
// social-auth checks it was issued and not used, and removes it).
void validate_claims(py::object self, py::object id_token) {
    py::object expected = strategy_of(self).attr("session_pop")(kNonceKey);
    py::object nonce = id_token.attr("get")("nonce");
    bool same = !expected.is_none() && py::isinstance<py::str>(nonce) &&
                py::bool_(djglue::global("django.utils.crypto", "constant_time_compare")(nonce, expected));
    if (!same) {
        djglue::raise(social_exceptions("AuthTokenError"), self, "Incorrect id_token: nonce");
    }
    super_of(self).attr("validate_claims")(id_token);
}

// The account of a signed-in session, as Django's own backend loads it: none
// once the account is deactivated (social-auth's loader would keep it).
py::object get_user(py::object, py::object user_id) {
    return djglue::global("django.contrib.auth.backends", "ModelBackend")().attr("get_user")(user_id);
}

// The backend for this request, returning to the provider's redirect URI.
py::object backend_for(py::object request) {
    py::object strategy = djglue::global("social_django.utils", "load_strategy")(request);
    py::object path = djglue::global("django.urls", "reverse")("sso_complete");
    return djglue::global(kModule, "OpenIdConnectBackend")(strategy, path);
}

// --- the sign-in log and the refusal page ------------------------------------

// "web" or "admin": which sign-in page the person started from, kept in the
// session from the start to the end of the sign-in.
std::string kind_of(py::object request) {
    py::object kind = request.attr("session").attr("get")(kKindKey, "web");
    return py::str(kind).equal(py::str("admin")) ? "admin" : "web";
}

// Names the request's sign-in as single sign-on's, of the kind it started as,
// for the sign-in log (api.accounts reads both attributes).
void mark_sign_in(py::object request) {
    request.attr("sign_in_source") = "sso";
    request.attr("sign_in_kind") = kind_of(request);
}

// The refusal page, in the sign-in pages' style, with the sign-in page to
// go back to.
py::object refusal_page(py::object request, py::str reason, int status) {
    bool admin = kind_of(request) == "admin";
    py::dict context("reason"_a = reason, "back"_a = admin ? kAdminSignIn : kWebSignIn);
    return djglue::global("django.shortcuts", "render")(request, "sso_refused.html", context,
                                                        "status"_a = status);
}

// A person the provider signed in whom this server refuses: the sign-in log
// records the attempt under the name they came with (and the lockout counts
// it, as every failed sign-in), and they get the refusal page.
py::object refuse_person(py::object request, py::object username, py::str reason) {
    mark_sign_in(request);
    request.attr("sign_in_result") = "not_allowed";
    djglue::global("django.contrib.auth.signals", "user_login_failed")
        .attr("send")("sender"_a = kModule, "credentials"_a = py::dict("username"_a = username),
                      "request"_a = request);
    return refusal_page(request, reason, 403);
}

// --- the pipeline's steps ----------------------------------------------------

// A claim of the person: from the user info (the pipeline's `response`, which
// social-auth fills from the userinfo endpoint), else from the ID token.
py::object claim(const py::kwargs &step, const char *name) {
    py::object value = py::dict(step["response"]).attr("get")(name);
    if (value.is_none()) {
        py::object id_token = step["backend"].attr("id_token");
        if (!id_token.is_none()) {
            value = id_token.attr("get")(name);
        }
    }
    return value;
}

// The name the person goes by at the provider, for the log and a new account.
py::object given_name(const py::kwargs &step) {
    py::object name = claim(step, "preferred_username");
    if (!py::isinstance<py::str>(name) || !py::bool_(name)) {
        py::object email = claim(step, "email");
        name = py::isinstance<py::str>(email) ? email.attr("split")("@")[py::int_(0)] : py::object(py::str(""));
    }
    return name;
}

py::list groups_of(const py::kwargs &step) {
    py::object groups = claim(step, "groups");
    if (py::isinstance<py::str>(groups)) {
        return py::list(py::make_tuple(groups));
    }
    py::list names;
    if (py::isinstance<py::list>(groups) || py::isinstance<py::tuple>(groups)) {
        for (py::handle group : groups) {
            if (py::isinstance<py::str>(group)) {
                names.append(group);
            }
        }
    }
    return names;
}

// The domain of the person's e-mail when the provider says it is verified
// (lower case), else None.
py::object verified_domain(const py::kwargs &step) {
    py::object email = claim(step, "email");
    py::object verified = claim(step, "email_verified");
    // Some providers send the flag as text.
    bool is_verified = py::isinstance<py::bool_>(verified)
                           ? py::bool_(verified).cast<bool>()
                           : py::isinstance<py::str>(verified) && py::str(verified).attr("lower")().equal(py::str("true"));
    if (!is_verified || !py::isinstance<py::str>(email) || !py::bool_(py::str(email).attr("count")("@"))) {
        return py::none();
    }
    return py::str(email).attr("rsplit")("@", 1)[py::int_(1)].attr("lower")();
}

bool any_in(const py::list &these, const py::list &allowed) {
    for (py::handle item : these) {
        if (allowed.contains(item)) {
            return true;
        }
    }
    return false;
}

// Refuses a person outside the allowed e-mail domains or groups, and user
// info that speaks of another subject than the ID token.
py::object refuse_outsiders(py::args, py::kwargs step) {
    py::object request = step["strategy"].attr("request");
    py::object id_token = step["backend"].attr("id_token");
    py::object info_subject = py::dict(step["response"]).attr("get")("sub");
    if (id_token.is_none() || !info_subject.equal(id_token.attr("get")("sub"))) {
        return refuse_person(request, given_name(step), djglue::tr("提供方返回的用户信息与身份令牌不符。"));
    }
    py::list domains = setting_list("CORVEL_OIDC_ALLOWED_DOMAINS");
    if (py::len(domains) > 0) {
        py::object domain = verified_domain(step);
        if (domain.is_none() || !domains.contains(domain)) {
            return refuse_person(request, given_name(step),
                                 djglue::tr("你的帐号没有本服务器允许的域内已验证的邮箱，不能登录。请联系管理员。"));
        }
    }
    py::list allowed_groups = setting_list("CORVEL_OIDC_ALLOWED_GROUPS");
    if (py::len(allowed_groups) > 0 && !any_in(groups_of(step), allowed_groups)) {
        return refuse_person(request, given_name(step), djglue::tr("你的帐号不属于允许登录本服务器的组。请联系管理员。"));
    }
    return py::none();
}

// The account of a subject seen for the first time: a new one under the name
// the person goes by, with no usable password. A name that an account here
// already has (in any letter case) is refused, not taken over: that account
// may be someone else's (a local one, or another subject's), and a changed
// name (alice-2) would hand the person an account under a name they do not
// know.
py::object account_for_subject(py::args, py::kwargs step) {
    if (step.contains("user") && !step["user"].is_none()) {
        return py::none();
    }
    py::object request = step["strategy"].attr("request");
    py::object name = given_name(step);
    py::object UserProfile = from_accounts("UserProfile");
    py::object field = UserProfile.attr("_meta").attr("get_field")("username");
    bool usable = py::bool_(name) && djglue::is_storable_text(name) &&
                  py::len(name) <= djglue::column_width(UserProfile, "username");
    if (usable) {
        try {
            field.attr("run_validators")(name);
        } catch (py::error_already_set &e) {
            if (!e.matches(djglue::global("django.core.exceptions", "ValidationError"))) {
                throw;
            }
            usable = false;
        }
    }
    if (!usable) {
        return refuse_person(request, name, djglue::tr("提供方没有给出可用作帐号名的用户名。请联系管理员。"));
    }
    py::str taken = djglue::tr("本服务器已有名为“{}”的帐号，单点登录不会接管它。请联系管理员。").attr("format")(name);
    // In any letter case: "Alice" beside a local "alice" would be one person's
    // two accounts, or two people taken for one.
    if (py::bool_(UserProfile.attr("objects").attr("filter")("username__iexact"_a = name).attr("exists")())) {
        return refuse_person(request, name, taken);
    }
    py::object account = UserProfile("username"_a = name);
    account.attr("set_unusable_password")();
    try {
        djglue::atomic([&] { return account.attr("save")(); });
    } catch (py::error_already_set &e) {
        if (!e.matches(djglue::global("django.db", "IntegrityError"))) {
            throw;
        }
        return refuse_person(request, name, taken);  // made meanwhile by another sign-in
    }
    return py::dict("user"_a = account, "is_new"_a = true);
}

// With CORVEL_OIDC_ADMIN_GROUP set, the account administers the server
// exactly while the person is in that group.
py::object rights_from_admin_group(py::args, py::kwargs step) {
    py::str group = djglue::settings().attr("CORVEL_OIDC_ADMIN_GROUP");
    py::object user = step.contains("user") ? py::object(step["user"]) : py::object(py::none());
    if (!py::bool_(group) || user.is_none()) {
        return py::none();
    }
    bool member = groups_of(step).contains(group);
    if (py::bool_(user.attr("is_admin")).cast<bool>() != member) {
        user.attr("is_admin") = member;
        user.attr("save")("update_fields"_a = py::make_tuple("is_admin"));
    }
    return py::none();
}

// --- the views ---------------------------------------------------------------

void refuse_unless_configured() {
    if (!configured()) {
        djglue::raise(djglue::global("django.http", "Http404"), "未启用单点登录。");
    }
}

// Whether the provider could not be reached or answered with a server error.
// social-auth reports a refused or failed connection as AuthFailed raised
// while handling the ConnectionError.
bool is_unreachable(py::error_already_set &e) {
    if (e.matches(djglue::global("requests", "RequestException")) ||
        e.matches(social_exceptions("AuthUnreachableProvider"))) {
        return true;
    }
    return e.matches(social_exceptions("AuthFailed")) &&
           py::isinstance(e.value().attr("__context__"), djglue::global("requests", "ConnectionError"));
}

py::object unreachable_page(py::object request, py::error_already_set &e) {
    log().attr("warning")("Single sign-on: the provider cannot be reached: %s", py::str(e.value()));
    return refusal_page(request, djglue::tr("暂时无法连接单点登录服务，请稍后再试。"), 502);
}

py::object redirect(const char *url) { return djglue::global("django.http", "HttpResponseRedirect")(url); }

// Where a signed-in person goes: an administrator who must turn on a second
// factor to their account page first, else the page they started from.
py::object signed_in_redirect(py::object request, py::object user) {
    if (py::bool_(from_accounts("must_enrol")(user))) {
        return redirect("/api/account");
    }
    return redirect(kind_of(request) == "admin" ? "/admin/" : "/api/work");
}

// /sso/login/ (?site=admin from the admin's sign-in): off to the provider.
py::object begin(py::object request) {
    refuse_unless_configured();
    py::object site = request.attr("GET").attr("get")("site", "");
    request.attr("session")[kKindKey] = py::str(site).equal(py::str("admin")) ? "admin" : "web";
    try {
        return backend_for(request).attr("start")();
    } catch (py::error_already_set &e) {
        if (!is_unreachable(e)) {
            throw;
        }
        return unreachable_page(request, e);
    }
}

// /sso/complete/: the provider's redirect back. The account the pipeline
// gives is signed in, after its second factor's code when it has one.
py::object complete(py::object request) {
    refuse_unless_configured();
    mark_sign_in(request);
    py::object user;
    try {
        user = backend_for(request).attr("complete")("user"_a = py::none(), "request"_a = request);
    } catch (py::error_already_set &e) {
        if (is_unreachable(e)) {
            return unreachable_page(request, e);
        }
        if (!e.matches(social_exceptions("SocialAuthBaseException"))) {
            throw;
        }
        log().attr("warning")("Single sign-on refused: %s", py::str(e.value()));
        return refusal_page(request, djglue::tr("单点登录未能完成：验证未通过或已过期。请重新登录。"), 403);
    }
    if (user.is_none()) {
        return refusal_page(request, djglue::tr("单点登录未能完成。请重新登录。"), 403);
    }
    if (!py::isinstance(user, from_accounts("UserProfile"))) {
        return user;  // a step's refusal page
    }
    if (!py::bool_(user.attr("is_active"))) {
        return refuse_person(request, user.attr("username"), djglue::tr("该帐号已停用。请联系管理员。"));
    }
    user.attr("backend") = kBackendPath;
    if (py::bool_(from_accounts("has_second_factor")(user))) {
        from_accounts("begin_second_step")(request, user);
        return redirect(kCodePath);
    }
    djglue::global("django.contrib", "auth").attr("login")(request, user);
    return signed_in_redirect(request, user);
}

// The account waiting for its code after single sign-on, or None.
py::object pending_account(py::object request) {
    py::object user = from_accounts("pending_sign_in")(request);
    if (user.is_none() || !py::str(user.attr("backend")).equal(py::str(kBackendPath))) {
        return py::none();
    }
    return user;
}

py::object code_page(py::object request, py::object message) {
    return djglue::global("django.shortcuts", "render")(request, "sso_code.html",
                                                        py::dict("message"_a = message));
}

// /sso/code/: the second factor's six-digit code of an account that single
// sign-on signed in, checked as the password sign-ins check it (lockout,
// sign-in log).
py::object second_step(py::object request) {
    refuse_unless_configured();
    py::object user = pending_account(request);
    if (user.is_none()) {
        return refusal_page(request, djglue::tr("验证已超时，请重新登录。"), 403);
    }
    if (djglue::is_get(request)) {
        return code_page(request, py::none());
    }
    mark_sign_in(request);
    py::object code = request.attr("POST").attr("get")("otp_token", "");
    py::object device = from_accounts("verify_second_factor")(request, user, code);
    if (device.is_none()) {
        return code_page(request, request.attr("second_factor_refusal"));
    }
    from_accounts("end_second_step")(request);
    user.attr("otp_device") = device;
    djglue::global("django.contrib", "auth").attr("login")(request, user);
    return signed_in_redirect(request, user);
}

// The template context's `single_sign_on`: whether the sign-in pages offer it.
py::dict single_sign_on(py::object) { return py::dict("single_sign_on"_a = configured()); }

// --- the module's steps -------------------------------------------------------

void define_backend(py::module_ &m) {
    py::object OpenIdConnectBackend = djglue::define_class(
        m, "OpenIdConnectBackend",
        py::make_tuple(djglue::global("social_core.backends.open_id_connect", "OpenIdConnectAuth")), py::dict());
    djglue::def_method(OpenIdConnectBackend, "auth_params", &auth_params, py::arg("state") = py::none());
    djglue::def_method(OpenIdConnectBackend, "validate_state", &validate_state);
    djglue::def_method(OpenIdConnectBackend, "auth_complete_params", &auth_complete_params,
                       py::arg("state") = py::none());
    djglue::def_method(OpenIdConnectBackend, "validate_claims", &validate_claims, py::arg("id_token"));
    djglue::def_method(OpenIdConnectBackend, "get_user", &get_user, py::arg("user_id"));
    m.attr("OpenIdConnectBackend") = OpenIdConnectBackend;
}

void define_pipeline(py::module_ &m) {
    m.def("refuse_outsiders", &refuse_outsiders);
    m.def("account_for_subject", &account_for_subject);
    m.def("rights_from_admin_group", &rights_from_admin_group);
}

void define_views(py::module_ &m) {
    py::object never_cache = djglue::global("django.views.decorators.cache", "never_cache");
    m.attr("begin") = never_cache(djglue::def_view(m, "begin", &begin));
    m.attr("complete") = never_cache(djglue::def_view(m, "complete", &complete));
    m.attr("second_step") = never_cache(djglue::def_view(m, "second_step", &second_step));
    m.def("single_sign_on", &single_sign_on, py::arg("request"));
}

}  // namespace

PYBIND11_MODULE(singlesignon, m) {
    define_backend(m);
    define_pipeline(m);
    define_views(m);
}
