// The registration page and its form's action; the first account registered
// administers the server.
#include "webpages/webpages.hpp"

#include "core/input.hpp"

namespace webpages {

namespace {

constexpr const char *kRegistrationClosed = djglue::tr_noop("本服务器已关闭注册，请联系管理员开通帐号。");
// The transaction lock that registrations finding no account take (on
// PostgreSQL an advisory lock of this key; SQLite has one lock for all).
constexpr long long kFirstAccountLock = 0x436f7276656c0001;

// Whether the account about to be saved is the first one, which administers
// the server. Registrations that find no account decide one after another:
// they take a lock for the rest of their transaction and count again (the
// database wrapper's hold_transaction_lock, which both of the project's
// wrappers, server.sqlite_backend and server.postgresql_backend, have).
bool is_first_account(py::handle accounts) {
    if (!py::int_(accounts.attr("count")()).equal(py::int_(0))) {
        return false;
    }
    djglue::global("django.db", "connection").attr("hold_transaction_lock")(kFirstAccountLock);
    return py::int_(accounts.attr("count")()).equal(py::int_(0));
}

}  // namespace

py::object user_register(py::object request) {
    bool closed = registration_closed();
    if (djglue::is_get(request)) {
        // The page shows the reason in place of the form.
        py::object notice = closed ? py::object(djglue::tr(kRegistrationClosed)) : py::object(py::none());
        return djglue::global("django.shortcuts", "render")(request, "reg.html",
                                                            py::dict("registration_closed"_a = notice));
    }
    if (closed) {
        return json_reply(reply(0, djglue::tr(kRegistrationClosed)));
    }
    py::dict result = reply(0, py::str(""));
    py::object post = request.attr("POST");
    py::str username = post.attr("get")("user", "");
    py::str password = post.attr("get")("pwd", "");
    if (py::len(username) < 3) {
        result["msg"] = djglue::tr("用户名不得小于3位");
        return json_reply(result);
    }
    if (py::len(password) < 8 || py::len(password) > 20) {
        result["msg"] = djglue::tr("密码长度不符合要求, 应在8~20位。");
        return json_reply(result);
    }
    if (py::len(username) > username_width()) {
        result["msg"] = djglue::tr("用户名不得超过%(width)s位").attr("__mod__")(py::dict("width"_a = username_width()));
        return json_reply(result);
    }
    if (!core::input::is_storable_text(username)) {
        result["msg"] = djglue::tr("用户名含有无效字符。");
        return json_reply(result);
    }
    py::object UserProfile = djglue::model("UserProfile");
    // The name field's own validators (control characters), as the admin's
    // account forms run them.
    try {
        UserProfile.attr("_meta").attr("get_field")("username").attr("run_validators")(username);
    } catch (py::error_already_set &e) {
        if (!e.matches(djglue::global("django.core.exceptions", "ValidationError"))) {
            throw;
        }
        result["msg"] = e.value().attr("messages")[py::int_(0)];
        return json_reply(result);
    }
    py::object accounts = UserProfile.attr("objects");
    if (!accounts.attr("filter")("username"_a = username).attr("first")().is_none()) {
        result["msg"] = djglue::tr("用户名已存在。");
        return json_reply(result);
    }
    // The first account ever registered administers the server.
    bool first = is_first_account(accounts);
    py::object account =
        UserProfile("username"_a = username,
                    "password"_a = djglue::global("django.contrib.auth.hashers", "make_password")(password),
                    "is_admin"_a = first, "is_superuser"_a = first, "is_active"_a = true);
    // Another registration of the same name can win between the check above
    // and this save; the unique column then refuses it, and the person gets
    // the same answer as for a name taken earlier.
    try {
        djglue::atomic([&] { return account.attr("save")(); });
    } catch (py::error_already_set &e) {
        if (!e.matches(djglue::global("django.db", "IntegrityError"))) {
            throw;
        }
        result["msg"] = djglue::tr("用户名已存在。");
        return json_reply(result);
    }
    if (first) {
        // Told on the sign-in page the registration leads to.
        djglue::global("django.contrib", "messages")
            .attr("success")(request, djglue::tr("你是本服务器的第一个帐号，已成为管理员：登录后可进入管理后台。"));
    }
    result["code"] = 1;
    return json_reply(result);
}

void define_registration(py::module_ &m) { djglue::def_view(m, "user_register", &user_register); }

}  // namespace webpages
