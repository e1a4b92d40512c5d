#include "accounts/accounts.hpp"

#include "core/clock.hpp"
#include "core/input.hpp"

#include <string>

namespace accounts {

// --- the sign-in rate per address -------------------------------------------
//
// Every password check costs a worker some 100 ms of CPU, and the lockout
// counts (address, user name) pairs, so fresh names from one address are
// never locked. The sign-in log already holds every attempt with its address
// and time, on every worker and app server alike: attempts from this address
// in the last minute are one count on its (address, time) index. A refused
// request writes nothing, so a flood costs one bounded read each.

namespace {

// The client reads it as it is; the web front and the admin site in their language.
constexpr const char *kTooManySignIns = djglue::tr_noop("登录尝试过于频繁，请一分钟后再试。");
constexpr int kRateWindowSeconds = 60;

enum class SignInRoute { none, client, web, admin };

// Which of the three sign-ins a routed request is (a POST to the client's
// /api/login, the web front's sign-in, the admin site's), if any.
SignInRoute sign_in_route(py::handle request) {
    if (!py::str(request.attr("method")).equal(py::str("POST"))) {
        return SignInRoute::none;
    }
    py::object match = py::getattr(request, "resolver_match", py::none());
    if (match.is_none() || match.attr("url_name").is_none()) {
        return SignInRoute::none;
    }
    py::str name = match.attr("url_name");
    if (py::str(match.attr("namespace")).equal(py::str("admin"))) {
        return name.equal(py::str("login")) ? SignInRoute::admin : SignInRoute::none;
    }
    if (core::input::is_client_endpoint(request, "login")) {
        return SignInRoute::client;
    }
    if (name.equal(py::str("user_action")) &&
        py::str(request.attr("GET").attr("get")("action", "")).equal(py::str("login"))) {
        return SignInRoute::web;
    }
    return SignInRoute::none;
}

}  // namespace

// Whether the address (the one the log and the lockout record) has made
// `limit` sign-in attempts in the last minute. The count stops at the limit
// (a slice without a step, which the queryset keeps as LIMIT).
bool sign_in_rate_reached(py::object address, long limit) {
    py::object since = core::clock::now() - djglue::global("datetime", "timedelta")("seconds"_a = kRateWindowSeconds);
    py::dict same_address;
    if (address.is_none() || !py::bool_(address)) {
        same_address["address__isnull"] = true;
    } else {
        same_address["address"] = address;
    }
    py::object recent = djglue::model("SignInEvent")
                            .attr("objects")
                            .attr("filter")("time__gte"_a = since, **same_address)
                            .attr("exclude")("result"_a = "sign_out")
                            .attr("values")("id")[djglue::builtin("slice")(0, limit)];
    return py::int_(recent.attr("count")()).cast<long>() >= limit;
}

namespace {

// The refusal in the style of each sign-in: the client's {"error": text},
// the web front's {code, msg}, a page for the admin site.
py::object too_many_sign_ins(SignInRoute route) {
    py::object reply;
    if (route == SignInRoute::client) {
        reply = djglue::global("django.http", "JsonResponse")(py::dict("error"_a = kTooManySignIns), "status"_a = 429);
    } else if (route == SignInRoute::web) {
        reply = djglue::global("django.http", "JsonResponse")(
            py::dict("code"_a = 0, "msg"_a = djglue::tr(kTooManySignIns)), "status"_a = 429);
    } else {
        py::str page = py::str(
                           "<!DOCTYPE html><html lang=\"{}\"><head><meta charset=\"utf-8\">"
                           "<title>{}</title></head><body><h1>{}</h1><p>{}</p></body></html>")
                           .attr("format")(djglue::global("django.utils.translation", "get_language")(),
                                           djglue::tr("登录尝试过于频繁"), djglue::tr("登录尝试过于频繁"),
                                           djglue::tr(kTooManySignIns));
        reply = djglue::global("django.http", "HttpResponse")(page, "status"_a = 429);
    }
    reply[py::str("Retry-After")] = py::str(std::to_string(kRateWindowSeconds));
    return reply;
}

// SignInRateMiddleware.process_view: before the view (and its transaction),
// so that a refused sign-in checks no password and writes nothing.
py::object limit_sign_in_rate(py::object, py::object request, py::object, py::object, py::object) {
    long limit = djglue::setting("CORVEL_SIGNIN_RATE_PER_MINUTE").cast<long>();
    SignInRoute route = sign_in_route(request);
    if (limit <= 0 || route == SignInRoute::none) {
        return py::none();
    }
    py::object address = core::input::client_address(request);
    if (!sign_in_rate_reached(address, limit)) {
        return py::none();
    }
    djglue::global("logging", "getLogger")("api.accounts")
        .attr("info")("Sign-in refused: %s made %d attempts within a minute", address, limit);
    return too_many_sign_ins(route);
}

}  // namespace

// The MIDDLEWARE entry that keeps the rate of sign-ins per address; Django's
// MiddlewareMixin gives it the constructor and the call of a middleware.
void define_sign_in_rate_middleware(py::module_ &m) {
    py::object SignInRateMiddleware =
        djglue::define_class(m, "SignInRateMiddleware",
                             py::make_tuple(djglue::global("django.utils.deprecation", "MiddlewareMixin")), py::dict());
    djglue::def_method(SignInRateMiddleware, "process_view", &limit_sign_in_rate, py::arg("request"), py::arg("view"),
                       py::arg("args"), py::arg("kwargs"));
    m.attr("SignInRateMiddleware") = SignInRateMiddleware;
    // For the sign-ins that are not routes of their own: the API's keys (api.restapi).
    m.def("sign_in_rate_reached", &sign_in_rate_reached, py::arg("address"), py::arg("limit"));
}

}  // namespace accounts
