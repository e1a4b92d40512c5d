// The sign-in page and its form's action, the second step's code, and the
// dispatch of /api/user_action between sign-in and registration.
#include "webpages/webpages.hpp"

#include "accounts/accounts.hpp"
#include "core/input.hpp"

namespace webpages {

py::object json_reply(py::dict body) { return djglue::global("django.http", "JsonResponse")(std::move(body)); }

py::dict reply(int code, py::object msg) { return py::dict("code"_a = code, "msg"_a = msg); }

// An account name holds at most its column's width, and only text the
// database can store. Other names are answered before the database sees
// them, alike on every database.
size_t username_width() { return core::input::column_width(djglue::model("UserProfile"), "username"); }

// Whether web registration is turned off (CORVEL_REGISTRATION=closed):
// accounts are then made by administrators only.
bool registration_closed() {
    py::object mode = djglue::setting("CORVEL_REGISTRATION");
    return py::str(mode).equal(py::str("closed"));
}

namespace {

py::object index(py::object) { return djglue::global("django.http", "HttpResponseRedirect")(kLoginUrl); }

bool could_be_username(const py::str &username) {
    return py::len(username) <= username_width() && core::input::is_storable_text(username);
}

py::dict signed_in_reply(const char *url) { return py::dict("code"_a = 1, "url"_a = url); }

// The reply to a refused password: a pair that the lockout holds is told so,
// and when to try again; anything else reads as a wrong password. A name no
// account could have was never counted.
py::dict refused_sign_in(py::object request, const py::str &username) {
    py::object locked =
        could_be_username(username) ? accounts::lockout_refusal(request, username) : py::object(py::none());
    if (locked.is_none()) {
        return reply(0, djglue::tr("帐号或密码错误！"));
    }
    return py::dict("code"_a = 0, "msg"_a = locked);
}

// The second step of a sign-in whose password was right: the six-digit code
// of the account's second factor, or one of its recovery codes.
py::object second_sign_in_step(py::object request, py::object code) {
    py::object user = accounts::pending_sign_in(request);
    if (user.is_none()) {
        return json_reply(reply(0, djglue::tr("验证已超时，请重新登录。")));
    }
    py::object device = accounts::verify_second_factor(request, user, code);
    if (device.is_none()) {
        return json_reply(reply(0, request.attr("second_factor_refusal")));
    }
    accounts::end_second_step(request);
    // auth.login keeps the device in the session: it is verified.
    user.attr("otp_device") = device;
    djglue::global("django.contrib", "auth").attr("login")(request, user);
    return json_reply(signed_in_reply("/api/work"));
}

py::object user_login(py::object request) {
    if (djglue::is_get(request)) {
        // With registration closed the page offers no link to it.
        return djglue::global("django.shortcuts", "render")(request, "login.html",
                                                            py::dict("registration_open"_a = !registration_closed()));
    }
    py::object post = request.attr("POST");
    py::str code = post.attr("get")("otp_token", "");
    if (py::len(code) > 0) {
        return second_sign_in_step(request, code);
    }
    py::str username = post.attr("get")("account", "");
    py::str password = post.attr("get")("password", "");
    if (py::len(username) == 0 || py::len(password) == 0) {
        return json_reply(reply(0, djglue::tr("出了点问题。")));
    }
    py::object auth = djglue::global("django.contrib", "auth");
    py::object user = py::none();
    if (could_be_username(username)) {
        user = auth.attr("authenticate")("request"_a = request, "username"_a = username, "password"_a = password);
    }
    if (user.is_none()) {
        return json_reply(refused_sign_in(request, username));
    }
    if (accounts::has_second_factor(user)) {
        accounts::begin_second_step(request, user);
        return json_reply(py::dict("code"_a = 2, "msg"_a = djglue::tr("请输入六位动态验证码。")));
    }
    auth.attr("login")(request, user);
    // An administrator who must turn on a second factor is led to do it.
    return json_reply(signed_in_reply(accounts::must_enrol(user) ? kAccountUrl : "/api/work"));
}

py::object user_action(py::object request) {
    py::str action = request.attr("GET").attr("get")("action", "");
    if (action.equal(py::str("login"))) {
        return user_login(request);
    }
    if (action.equal(py::str("register"))) {
        return user_register(request);
    }
    djglue::raise(djglue::global("django.http", "Http404"), "未知的操作。");
}

}  // namespace

void define_sign_in(py::module_ &m) {
    // The cast picks this module's view: `index` also names the C library's
    // index(3).
    djglue::def_view(m, "index", static_cast<py::object (*)(py::object)>(&index));
    djglue::def_view(m, "user_action", &user_action);
    djglue::def_view(m, "user_login", &user_login);
}

}  // namespace webpages
