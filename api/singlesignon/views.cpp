// The views under /sso/: the start, the provider's return, the second
// factor's code; and the sign-in pages' offer of single sign-on.
#include "singlesignon/singlesignon.hpp"

#include "accounts/accounts.hpp"

namespace singlesignon {

namespace {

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
        e.matches(djglue::global("social_core.exceptions", "AuthUnreachableProvider"))) {
        return true;
    }
    return e.matches(djglue::global("social_core.exceptions", "AuthFailed")) &&
           py::isinstance(e.value().attr("__context__"), djglue::global("requests", "ConnectionError"));
}

py::object unreachable_page(py::object request, py::error_already_set &e) {
    logger().attr("warning")("Single sign-on: the provider cannot be reached: %s", py::str(e.value()));
    return refusal_page(request, djglue::tr("暂时无法连接单点登录服务，请稍后再试。"), 502);
}

// Where a signed-in person goes: an administrator who must turn on a second
// factor to their account page first, else the page they started from.
py::object signed_in_redirect(py::object request, py::object user) {
    if (accounts::must_enrol(user)) {
        return djglue::global("django.http", "HttpResponseRedirect")("/api/account");
    }
    return djglue::global("django.http", "HttpResponseRedirect")(kind_of(request) == "admin" ? "/admin/" : "/api/work");
}

// /sso/login/ (?site=admin from the admin's sign-in): off to the provider.
py::object begin(py::handle OpenIdConnectBackend, py::object request) {
    refuse_unless_configured();
    py::object site = request.attr("GET").attr("get")("site", "");
    request.attr("session")[kKindKey] = py::str(site).equal(py::str("admin")) ? "admin" : "web";
    try {
        return backend_for(OpenIdConnectBackend, request).attr("start")();
    } catch (py::error_already_set &e) {
        if (!is_unreachable(e)) {
            throw;
        }
        return unreachable_page(request, e);
    }
}

// /sso/complete/: the provider's redirect back. The account the pipeline
// gives is signed in, after its second factor's code when it has one.
py::object complete(py::handle OpenIdConnectBackend, py::object request) {
    refuse_unless_configured();
    mark_sign_in(request);
    py::object user;
    try {
        user =
            backend_for(OpenIdConnectBackend, request).attr("complete")("user"_a = py::none(), "request"_a = request);
    } catch (py::error_already_set &e) {
        if (is_unreachable(e)) {
            return unreachable_page(request, e);
        }
        if (!e.matches(djglue::global("social_core.exceptions", "SocialAuthBaseException"))) {
            throw;
        }
        logger().attr("warning")("Single sign-on refused: %s", py::str(e.value()));
        return refusal_page(request, djglue::tr("单点登录未能完成：验证未通过或已过期。请重新登录。"), 403);
    }
    if (user.is_none()) {
        return refusal_page(request, djglue::tr("单点登录未能完成。请重新登录。"), 403);
    }
    if (!py::isinstance(user, djglue::model("UserProfile"))) {
        return user;  // a step's refusal page
    }
    if (!py::bool_(user.attr("is_active"))) {
        return refuse_person(request, user.attr("username"), djglue::tr("该帐号已停用。请联系管理员。"));
    }
    user.attr("backend") = kBackendPath;
    if (accounts::has_second_factor(user)) {
        accounts::begin_second_step(request, user);
        return djglue::global("django.http", "HttpResponseRedirect")(kCodePath);
    }
    djglue::global("django.contrib", "auth").attr("login")(request, user);
    return signed_in_redirect(request, user);
}

// The account waiting for its code after single sign-on, or None.
py::object pending_account(py::object request) {
    py::object user = accounts::pending_sign_in(request);
    if (user.is_none() || !py::str(user.attr("backend")).equal(py::str(kBackendPath))) {
        return py::none();
    }
    return user;
}

py::object code_page(py::object request, py::object message) {
    return djglue::global("django.shortcuts", "render")(request, "sso_code.html", py::dict("message"_a = message));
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
    py::object device = accounts::verify_second_factor(request, user, code);
    if (device.is_none()) {
        return code_page(request, request.attr("second_factor_refusal"));
    }
    accounts::end_second_step(request);
    user.attr("otp_device") = device;
    djglue::global("django.contrib", "auth").attr("login")(request, user);
    return signed_in_redirect(request, user);
}

// The template context's `single_sign_on`: whether the sign-in pages offer it.
py::dict single_sign_on(py::object) { return py::dict("single_sign_on"_a = configured()); }

}  // namespace

void define_views(py::module_ &m) {
    py::object OpenIdConnectBackend = m.attr("OpenIdConnectBackend");
    py::object never_cache = djglue::global("django.views.decorators.cache", "never_cache");
    m.attr("begin") = never_cache(djglue::def_view(
        m, "begin", [OpenIdConnectBackend](py::object request) { return begin(OpenIdConnectBackend, request); }));
    m.attr("complete") = never_cache(djglue::def_view(
        m, "complete", [OpenIdConnectBackend](py::object request) { return complete(OpenIdConnectBackend, request); }));
    m.attr("second_step") = never_cache(djglue::def_view(m, "second_step", &second_step));
    m.def("single_sign_on", &single_sign_on, py::arg("request"));
}

}  // namespace singlesignon
