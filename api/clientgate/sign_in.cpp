// Sign-in, sign-out and "who am I" with access tokens, and the module's
// published digest function.
#include "clientgate/clientgate.hpp"

#include "core/clock.hpp"
#include "core/input.hpp"
#include "core/tokens.hpp"

#include <cstddef>

namespace clientgate {

py::str bearer_token(py::handle request) {
    py::object header = request.attr("META").attr("get")("HTTP_AUTHORIZATION", "");
    py::list pieces = header.attr("split")("Bearer ");
    return pieces[py::len(pieces) - 1];
}

bool names_device(const py::str &rid, const py::str &uuid) { return py::len(rid) > 0 && py::len(uuid) > 0; }

namespace {

using core::input::check_width;
using core::input::object_body;
using core::input::quoted;
using core::input::refuse;
using core::input::text_member;
using core::input::utf8_object_body;

// The most characters of a sign-in's "deviceInfo" as stored (its JSON text):
// a client's description of itself is a few hundred; the column itself has
// no limit, so without one a sign-in could store up to the body limit.
constexpr size_t kMaxDeviceInfoChars = 4096;

// The sign-in reply's keys are the client's, byte for byte
// (test_client_signin.py::signed_in_reply and the tests that compare with it).
py::dict sign_in_reply(py::object token, py::handle username) {
    py::dict reply;
    if (!token.is_none()) {
        reply["access_token"] = token;
    }
    reply["type"] = "access_token";
    reply["user"] = py::dict("name"_a = username);
    return reply;
}

// How a sign-in's "autoLogin" is stored: absent (or the empty text) means
// false; anything else goes through the boolean field's own conversion
// (true/false, 1/0, "1"/"0", "t"/"f", "True"/"False").
py::bool_ auto_login_value(const py::dict &data) {
    if (!data.contains("autoLogin")) {
        return py::bool_(false);
    }
    py::object value = data["autoLogin"];
    if (py::isinstance<py::str>(value) && py::len(value) == 0) {
        return py::bool_(false);
    }
    py::object field = djglue::model("UserProfile").attr("_meta").attr("get_field")("autoLogin");
    try {
        return field.attr("to_python")(value);
    } catch (py::error_already_set &e) {
        if (e.matches(djglue::global("django.core.exceptions", "ValidationError"))) {
            refuse(quoted("autoLogin") + "必须是布尔值。");
        }
        throw;
    }
}

// The account's device: the first account whose rid and uuid are the
// request's "id" and "uuid", as a dictionary of its id, rid, username and
// is_active, or None.
py::object account_of_device(const py::str &rid, const py::str &uuid) {
    if (!names_device(rid, uuid)) {
        return py::none();
    }
    py::object Q = djglue::global("django.db.models", "Q");
    return djglue::model("UserProfile")
        .attr("objects")
        .attr("filter")(Q("rid"_a = rid) & Q("uuid"_a = uuid))
        .attr("values")("id", "rid", "username", "is_active")
        .attr("first")();
}

// The first token of the account's device, as a dictionary of its id and
// access_token, or None; `account` is what account_of_device gives.
py::object device_token(py::handle account) {
    py::object Q = djglue::global("django.db.models", "Q");
    return djglue::model("CorvelToken")
        .attr("objects")
        .attr("filter")(Q("uid"_a = account["id"]) & Q("rid"_a = account["rid"]))
        .attr("values")("id", "access_token")
        .attr("first")();
}

// The module's published digest function (the client endpoints' camel-case
// naming); tokens are no longer made from it (test_client_signin.py::
// test_get_str_md5, test_tokens_are_unpredictable_under_a_fixed_clock).
py::object getStrMd5(py::object s) {
    py::str text(s);  // str(s) for anything that is not text already
    return djglue::global("hashlib", "md5")(text.attr("encode")("utf-8")).attr("hexdigest")();
}

py::object login(py::object request) {
    if (djglue::is_get(request)) {
        return json_reply(py::dict("error"_a = "请求方式错误！请使用POST方式。"));
    }
    py::dict data = utf8_object_body(request);
    py::str username = text_member(data, "username");
    py::str password = text_member(data, "password");
    py::str rid = text_member(data, "id");
    py::str uuid = text_member(data, "uuid");
    py::bool_ auto_login = auto_login_value(data);
    py::str rtype = text_member(data, "type");
    py::object device_info = data.contains("deviceInfo") ? py::object(data["deviceInfo"]) : py::str("");
    py::str device_info_text = djglue::global("json", "dumps")(device_info);
    // No account has a longer name; the lockout would store it as well.
    check_width(username, "UserProfile", "username", "username");
    check_width(rid, "UserProfile", "rid", "id");
    check_width(uuid, "UserProfile", "uuid", "uuid");
    check_width(rtype, "UserProfile", "rtype", "type");
    check_width(device_info_text, kMaxDeviceInfoChars, "deviceInfo");

    // The sign-in log records the device of the attempt.
    request.attr("corvel_device") = py::make_tuple(rid, uuid);
    // The request lets the lockout backend count failures per address and
    // refuse a locked pair before its password is checked.
    py::object account = djglue::global("django.contrib.auth", "authenticate")(
        "request"_a = request, "username"_a = username, "password"_a = password);
    if (account.is_none()) {
        return json_reply(py::dict("error"_a = "帐号或密码错误！请重试，多次重试后将被锁定IP！"));
    }
    // Announced as auth.login announces a web sign-in: the lockout clears the
    // pair's failures, the account's last_login is set and the sign-in log
    // records it. The client holds a token, not a session.
    djglue::global("django.contrib.auth.signals", "user_logged_in")
        .attr("send")("sender"_a = account.attr("__class__"), "request"_a = request, "user"_a = account);

    account.attr("rid") = rid;
    account.attr("uuid") = uuid;
    account.attr("autoLogin") = auto_login;
    account.attr("rtype") = rtype;
    account.attr("deviceInfo") = device_info_text;
    account.attr("save")();

    py::object Q = djglue::global("django.db.models", "Q");
    py::object tokens = djglue::model("CorvelToken").attr("objects");
    // The app password the sign-in used, when one did (its backend names it).
    py::object app_password = py::getattr(request, "sign_in_app_password", py::none());
    py::object app_password_id = py::none();
    if (!app_password.is_none()) {
        app_password_id = app_password.attr("pk");
    }
    // The reusable token as a dictionary of its id, access_token, create_time
    // and app password.
    py::object token =
        tokens
            .attr("filter")(Q("uid"_a = account.attr("id")) & Q("username"_a = account.attr("username")) &
                            Q("rid"_a = account.attr("rid")))
            .attr("values")("id", "access_token", "create_time", "app_password_id")
            .attr("first")();
    py::object access_token = py::none();
    if (!token.is_none()) {
        // A token issued with other credentials (the password, another app
        // password) is replaced, so that revoking an app password reaches
        // every client that signed in with it.
        if (!core::tokens::reusable(token["create_time"], core::clock::now()) ||
            !py::object(token["app_password_id"]).equal(app_password_id)) {
            tokens.attr("filter")("pk"_a = token["id"]).attr("delete")();
        } else {
            access_token = token["access_token"];
        }
    }
    if (access_token.is_none()) {
        // 128 bits from the operating system's secure random source.
        access_token = djglue::global("secrets", "token_hex")(16);
        tokens.attr("create")("username"_a = account.attr("username"), "uid"_a = account.attr("id"),
                              "uuid"_a = account.attr("uuid"), "rid"_a = account.attr("rid"),
                              "access_token"_a = access_token, "app_password_id"_a = app_password_id);
    }
    return json_reply(sign_in_reply(access_token, account.attr("username")));
}

py::object logout(py::object request) {
    if (djglue::is_get(request)) {
        return json_reply(py::dict("error"_a = "请求方式错误！"));
    }
    py::dict data = utf8_object_body(request);
    py::str rid = text_member(data, "id");
    py::str uuid = text_member(data, "uuid");
    py::object account = account_of_device(rid, uuid);
    if (account.is_none()) {
        return json_reply(py::dict("error"_a = "异常请求！"));
    }
    py::object token = device_token(account);
    if (!token.is_none()) {
        djglue::model("CorvelToken").attr("objects").attr("filter")("pk"_a = token["id"]).attr("delete")();
    }
    // Announced as auth.logout announces a web sign-out, for the sign-in log.
    request.attr("corvel_device") = py::make_tuple(rid, uuid);
    py::object user = djglue::model("UserProfile").attr("objects").attr("get")("pk"_a = account["id"]);
    djglue::global("django.contrib.auth.signals", "user_logged_out")
        .attr("send")("sender"_a = user.attr("__class__"), "request"_a = request, "user"_a = user);
    return json_reply(py::dict("code"_a = 1));
}

py::object currentUser(py::object request) {
    if (djglue::is_get(request)) {
        return json_reply(py::dict("error"_a = "错误的提交方式！"));
    }
    py::dict data = object_body(request);
    py::str rid = text_member(data, "id");
    py::str uuid = text_member(data, "uuid");
    py::object account = account_of_device(rid, uuid);
    if (account.is_none()) {
        return json_reply(py::dict());
    }
    // The device's token is named only to a caller that already holds it,
    // and an inactive account holds none.
    py::object token = py::bool_(account["is_active"]) ? device_token(account) : py::none();
    py::object shown = py::none();
    if (!token.is_none() && bearer_token(request).equal(token["access_token"])) {
        shown = token["access_token"];
    }
    return json_reply(sign_in_reply(shown, account["username"]));
}

}  // namespace

void define_sign_in(py::module_ &m) {
    m.def("getStrMd5", &getStrMd5, py::arg("s"));
    djglue::def_view(m, "login", &client_view<login>);
    djglue::def_view(m, "logout", &client_view<logout>);
    djglue::def_view(m, "currentUser", &client_view<currentUser>);
}

}  // namespace clientgate
