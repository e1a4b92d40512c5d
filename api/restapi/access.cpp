#include "restapi/restapi.hpp"

#include "accounts/accounts.hpp"
#include "core/clock.hpp"
#include "core/input.hpp"

#include <string>

namespace restapi {

namespace {

// A key's last use is written at most this often: not a write per request.
constexpr int kLastUseSeconds = 60;
constexpr const char *kKeyHeader = "Api-Key ";
// The window of the sign-in rate per address (api.accounts), which refused
// keys count in.
constexpr int kSignInRateSeconds = 60;

// --- authentication, scope and rate ------------------------------------------------

// A refused key in the sign-in log: kept after the request's transaction
// (server.middleware.RequestTransactionMiddleware), which the refusal rolls
// back. A refused key is a sign-in attempt of its address, and counts in its
// rate as the other sign-ins do (api.accounts): past the rate, the refusal
// is a 429 that writes nothing, so a flood of wrong keys costs a bounded
// read each rather than a row each.
void log_refused_key(py::object request, py::handle given, py::object key, const char *result) {
    py::object django_request = request.attr("_request");
    long limit = djglue::setting("CORVEL_SIGNIN_RATE_PER_MINUTE").cast<long>();
    py::object address = core::input::client_address(django_request);
    if (limit > 0 && accounts::sign_in_rate_reached(address, limit)) {
        // The sign-ins' own text, which says when; the wait set afterwards
        // gives Retry-After without the framework's sentence of it.
        py::object refusal = djglue::global("rest_framework.exceptions",
                                            "Throttled")("detail"_a = djglue::tr("登录尝试过于频繁，请一分钟后再试。"));
        refusal.attr("wait") = kSignInRateSeconds;
        PyErr_SetObject(refusal.get_type().ptr(), refusal.ptr());
        throw py::error_already_set();
    }
    py::dict fields;
    fields["kind"] = "api";
    fields["source"] = "api_key";
    fields["result"] = result;
    fields["username"] = key.is_none()
                             ? py::object(py::str(given).attr("partition")(".")[py::int_(0)][py::slice(0, 150, 1)])
                             : py::object(key.attr("name"));
    fields["account_id"] = key.is_none() ? py::object(py::none()) : py::object(key.attr("created_by_id"));
    fields["address"] = address;
    py::object entry = djglue::model("SignInEvent")(**fields);
    py::object pending = py::getattr(django_request, "sign_in_log", py::none());
    if (pending.is_none()) {
        entry.attr("save")();
    } else {
        pending.attr("append")(entry);
    }
}

// ApiKeyAuthentication.authenticate: `Authorization: Api-Key KEY`. A
// request without it is left to the session; a wrong key, or one that does
// not work now (key_state), is refused (401) and logged. The request's user
// is the key's creator, for the change history. The creator comes with the
// key, in the same query: its record as it is at this request.
py::object authenticate_key(py::object, py::object request) {
    py::str header = request.attr("META").attr("get")("HTTP_AUTHORIZATION", "");
    if (!py::bool_(header.attr("startswith")(kKeyHeader))) {
        return py::none();
    }
    py::str given =
        header[py::slice(static_cast<py::ssize_t>(std::string(kKeyHeader).size()), py::len(header), 1)].attr("strip")();
    py::object Keys = djglue::model("CorvelApiKey");
    py::object prefix = given.attr("partition")(".")[py::int_(0)];
    py::object key = py::none();
    if (core::input::is_storable_text(given) && py::len(prefix) <= core::input::column_width(Keys, "prefix")) {
        key = Keys.attr("objects")
                  .attr("select_related")("created_by")
                  .attr("filter")("prefix"_a = prefix)
                  .attr("first")();
    }
    py::object AuthenticationFailed = djglue::global("rest_framework.exceptions", "AuthenticationFailed");
    if (key.is_none() || !py::bool_(key.attr("is_valid")(given))) {
        log_refused_key(request, given, py::none(), "wrong_credentials");
        djglue::raise(AuthenticationFailed, djglue::tr("API密钥无效。"));
    }
    const KeyStateText &state = state_text(key_state(key));
    if (state.state != KeyState::usable) {
        log_refused_key(request, given, key, state.result);
        djglue::raise(AuthenticationFailed, djglue::tr(state.refusal));
    }
    py::object now = core::clock::now();
    py::object last_used = key.attr("last_used");
    if (last_used.is_none() ||
        now - last_used >= djglue::global("datetime", "timedelta")("seconds"_a = kLastUseSeconds)) {
        Keys.attr("objects").attr("filter")("pk"_a = key.attr("pk")).attr("update")("last_used"_a = now);
    }
    return py::make_tuple(key.attr("created_by"), key);
}

// ApiAccess.has_permission: a key reads, and writes when its scope is
// "write"; a session must be an administrator's, as the admin site asks it
// (second factor included). Neither: 401.
bool api_access(py::object, py::object request, py::object) {
    if (is_key_request(request)) {
        if (py::bool_(py::tuple(djglue::global("rest_framework.permissions", "SAFE_METHODS"))
                          .attr("__contains__")(request.attr("method"))) ||
            py::str(request.attr("auth").attr("scope")).equal(py::str("write"))) {
            return true;
        }
        djglue::raise(djglue::global("rest_framework.exceptions", "PermissionDenied"),
                      djglue::tr("只读API密钥不能修改数据。"));
    }
    if (!py::bool_(request.attr("user").attr("is_authenticated"))) {
        return false;
    }
    if (!py::bool_(djglue::global("django.contrib.admin", "site").attr("has_permission")(request.attr("_request")))) {
        djglue::raise(djglue::global("rest_framework.exceptions", "PermissionDenied"),
                      djglue::tr("只有管理员可以使用API。"));
    }
    return true;
}

// ApiRateThrottle: CORVEL_API_RATE per key (or per administrator's session),
// counted in the "api_rate" cache, which every worker of the machine shares.
// A window of the rate's period starts with the first request after the last
// one ended; within it, the count is the cache's add and incr, atomic as the
// cache makes them (RateCountCache; memcached's and Redis's are too), so no
// two workers can both let the last allowed request through.
py::object rate_cache(py::object) { return djglue::global("django.core.cache", "caches")["api_rate"]; }

py::object rate_cache_key(py::object self, py::object request, py::object) {
    py::str ident = is_key_request(request) ? py::str("key-") + py::str(request.attr("auth").attr("prefix"))
                                            : py::str("session-") + py::str(request.attr("user").attr("pk"));
    return self.attr("cache_format").attr("__mod__")(py::dict("scope"_a = "api", "ident"_a = ident));
}

bool allow_request(py::object self, py::object request, py::object view) {
    if (self.attr("rate").is_none()) {
        return true;
    }
    py::object key = self.attr("get_cache_key")(request, view);
    if (key.is_none()) {
        return true;
    }
    py::object cache = self.attr("cache");
    py::object duration = self.attr("duration");
    py::object now = djglue::global("time", "time")();
    // The window's start, the same for every worker: the first to find none
    // stores its time. An entry culled or expired between the add and the
    // get is stored again.
    py::str start_key = py::str(key) + py::str(":start");
    py::object start = py::none();
    for (int tries = 0; tries < 3 && start.is_none(); ++tries) {
        cache.attr("add")(start_key, now, duration);
        start = cache.attr("get")(start_key);
    }
    if (start.is_none()) {
        start = now;
    }
    py::str counter = py::str("{}:{!r}").format(key, start);
    cache.attr("add")(counter, 0, duration);
    py::object count;
    try {
        count = cache.attr("incr")(counter);
    } catch (py::error_already_set &e) {
        // The count ended with its window between the add and the incr.
        if (!e.matches(PyExc_ValueError)) {
            throw;
        }
        count = py::int_(1);
    }
    self.attr("now") = now;
    self.attr("window_end") = start + duration;
    return count <= self.attr("num_requests");
}

// The seconds until the window ends (at least one, so that Retry-After is sent).
py::object wait_seconds(py::object self) {
    py::object left = self.attr("window_end") - self.attr("now");
    return left < py::float_(1.0) ? py::object(py::float_(1.0)) : left;
}

}  // namespace

void define_access(py::module_ &m) {
    py::object Authentication = djglue::define_class(
        m, "ApiKeyAuthentication",
        py::make_tuple(djglue::global("rest_framework.authentication", "BaseAuthentication")), py::dict());
    djglue::def_method(Authentication, "authenticate", &authenticate_key, py::arg("request"));
    // Named in a 401's WWW-Authenticate (and the framework answers 401, not 403).
    djglue::def_method(
        Authentication, "authenticate_header", [](py::object, py::object) { return py::str("Api-Key"); },
        py::arg("request"));
    m.attr("ApiKeyAuthentication") = Authentication;

    py::object Access = djglue::define_class(
        m, "ApiAccess", py::make_tuple(djglue::global("rest_framework.permissions", "BasePermission")), py::dict());
    djglue::def_method(Access, "has_permission", &api_access, py::arg("request"), py::arg("view"));
    m.attr("ApiAccess") = Access;

    py::object Throttle = djglue::define_class(
        m, "ApiRateThrottle", py::make_tuple(djglue::global("rest_framework.throttling", "SimpleRateThrottle")),
        py::dict("scope"_a = "api"));
    py::setattr(Throttle, "cache",
                djglue::builtin("property")(py::cpp_function(&rate_cache, py::name("cache"), py::is_method(Throttle))));
    djglue::def_method(Throttle, "get_rate", [](py::object) { return djglue::setting("CORVEL_API_RATE"); });
    djglue::def_method(Throttle, "get_cache_key", &rate_cache_key, py::arg("request"), py::arg("view"));
    djglue::def_method(Throttle, "allow_request", &allow_request, py::arg("request"), py::arg("view"));
    djglue::def_method(Throttle, "wait", &wait_seconds);
    m.attr("ApiRateThrottle") = Throttle;

    // 409: a name already taken (Conflict, thrown in C++).
    py::object conflict_class =
        py::register_exception<Conflict>(m, "Conflict", djglue::global("rest_framework.exceptions", "APIException"));
    conflict_class.attr("status_code") = 409;
    conflict_class.attr("default_detail") = djglue::tr_lazy("与现有记录冲突。");
    conflict_class.attr("default_code") = "conflict";

    // The key's place in the OpenAPI document.
    py::object extension = djglue::global("drf_spectacular.extensions", "OpenApiAuthenticationExtension");
    py::object scheme =
        djglue::define_class(m, "ApiKeyScheme", py::make_tuple(extension),
                             py::dict("target_class"_a = "api.restapi.ApiKeyAuthentication", "name"_a = "ApiKey"));
    djglue::def_method(
        scheme, "get_security_definition",
        [](py::object, py::object) {
            return py::dict("type"_a = "apiKey", "in"_a = "header", "name"_a = "Authorization",
                            "description"_a =
                                "An API key made in the admin site, sent in the Authorization header as "
                                "`Api-Key <key>`: the word Api-Key, one space, then the key "
                                "(`Authorization: Api-Key AbCd1234.…`).");
        },
        py::arg("auto_schema"));
    // The method came after the class: the abstract base learns it has one.
    djglue::global("abc", "update_abstractmethods")(scheme);
    m.attr("ApiKeyScheme") = scheme;
}

}  // namespace restapi
