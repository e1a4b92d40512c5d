// What the sign-in log is told of a single sign-on, and the refusal page.
#include "singlesignon/singlesignon.hpp"

namespace singlesignon {

namespace {

constexpr const char *kModule = "api.singlesignon";

}  // namespace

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
    return djglue::global("django.shortcuts", "render")(request, "sso_refused.html", context, "status"_a = status);
}

// A person the provider signed in whom this server refuses: the sign-in log
// records the attempt under the name they came with (and the lockout counts
// it, as every failed sign-in), and they get the refusal page.
py::object refuse_person(py::object request, py::object username, py::str reason) {
    mark_sign_in(request);
    request.attr("sign_in_result") = "not_allowed";
    djglue::global("django.contrib.auth.signals", "user_login_failed")
        .attr("send")("sender"_a = kModule, "credentials"_a = py::dict("username"_a = username), "request"_a = request);
    return refusal_page(request, reason, 403);
}

}  // namespace singlesignon
