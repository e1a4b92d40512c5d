// api.webpages: the web front. Registration and sign-in pages with their form
// actions; the work overview page and the record conversion it uses.
#include "djglue.hpp"

namespace {

constexpr const char *kModule = "api.webpages";
constexpr const char *kLoginUrl = "/api/user_action?action=login";

py::object g(const char *name) { return djglue::module_global(kModule, name); }

py::dict reply(int code, const char *msg) { return py::dict("code"_a = code, "msg"_a = msg); }

py::object index_page(py::object) { return g("HttpResponseRedirect")(kLoginUrl); }

py::object user_login(py::object request) {
    if (py::str(request.attr("method")).equal(py::str("GET"))) {
        return g("render")(request, "login.html");
    }
    py::object post = request.attr("POST");
    py::str username = post.attr("get")("account", "");
    py::str password = post.attr("get")("password", "");
    if (py::len(username) == 0 || py::len(password) == 0) {
        return g("JsonResponse")(reply(0, "出了点问题。"));
    }
    py::object auth = g("auth");
    py::object user = auth.attr("authenticate")("request"_a = request, "username"_a = username,
                                                 "password"_a = password);
    if (user.is_none()) {
        return g("JsonResponse")(reply(0, "帐号或密码错误！"));
    }
    auth.attr("login")(request, user);
    return g("JsonResponse")(py::dict("code"_a = 1, "url"_a = "/api/work"));
}

py::object user_register(py::object request) {
    if (py::str(request.attr("method")).equal(py::str("GET"))) {
        return g("render")(request, "reg.html");
    }
    py::dict result = reply(0, "");
    py::object post = request.attr("POST");
    py::str username = post.attr("get")("user", "");
    py::str password = post.attr("get")("pwd", "");
    py::object JsonResponse = g("JsonResponse");
    if (py::len(username) < 3) {
        result["msg"] = "用户名不得小于3位";
        return JsonResponse(result);
    }
    if (py::len(password) < 8 || py::len(password) > 20) {
        result["msg"] = "密码长度不符合要求, 应在8~20位。";
        return JsonResponse(result);
    }
    py::object UserProfile = g("UserProfile");
    py::object accounts = UserProfile.attr("objects");
    if (!accounts.attr("filter")(g("Q")("username"_a = username)).attr("first")().is_none()) {
        result["msg"] = "用户名已存在。";
        return JsonResponse(result);
    }
    // The first account ever registered administers the server.
    bool first_admin = py::int_(accounts.attr("count")()).equal(py::int_(0));
    bool first_superuser = py::int_(accounts.attr("count")()).equal(py::int_(0));
    py::object account = UserProfile("username"_a = username,
                                     "password"_a = g("make_password")(password),
                                     "is_admin"_a = first_admin,
                                     "is_superuser"_a = first_superuser, "is_active"_a = true);
    // Another registration of the same name can win between the check above
    // and this save; the unique column then refuses it, and the person gets
    // the same answer as for a name taken earlier.
    try {
        djglue::atomic([&] { return account.attr("save")(); });
    } catch (py::error_already_set &e) {
        if (!e.matches(djglue::import_name("django.db", "IntegrityError"))) {
            throw;
        }
        result["msg"] = "用户名已存在。";
        return JsonResponse(result);
    }
    result["code"] = 1;
    return JsonResponse(result);
}

py::object user_action(py::object request) {
    py::str action = request.attr("GET").attr("get")("action", "");
    if (action.equal(py::str("login"))) {
        return user_login(request);
    }
    if (action.equal(py::str("register"))) {
        return user_register(request);
    }
    djglue::raise(djglue::import_name("django.http", "Http404"), "未知的操作。");
}

}  // namespace

PYBIND11_MODULE(webpages, m) {
    djglue::bind_from(m, "django.shortcuts", "render");
    djglue::bind_from(m, "django.http", "HttpResponseRedirect");
    djglue::bind_from(m, "django.contrib.auth.hashers", "make_password");
    djglue::bind_from(m, "django.http", "JsonResponse");
    djglue::bind_from(m, "django.db.models", "Q");
    djglue::bind_from(m, "django.contrib.auth.decorators", "login_required");
    djglue::bind_from(m, "django.contrib", "auth");
    djglue::bind_from(m, "api.models", "CorvelPeer");
    djglue::bind_from(m, "api.models", "CorveDevice");
    djglue::bind_from(m, "api.models", "UserProfile");
    djglue::bind_from(m, "django.forms.models", "model_to_dict");
    djglue::bind_from(m, "itertools", "chain");
    djglue::bind_from(m, "django.db.models.fields", "DateTimeField");
    djglue::bind_from(m, "django.db.models.fields", "DateField");
    djglue::bind_from(m, "django.db.models.fields", "CharField");
    djglue::bind_from(m, "django.db.models.fields", "TextField");
    djglue::bind_module(m, "datetime", "datetime");
    djglue::bind_from(m, "django.db.models", "Model");
    djglue::bind_module(m, "json", "json");

    djglue::def_view(m, "index", &index_page);
    djglue::def_view(m, "user_action", &user_action);
    djglue::def_view(m, "user_login", &user_login);
    djglue::def_view(m, "user_register", &user_register);
}
