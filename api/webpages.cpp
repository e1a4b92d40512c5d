// api.webpages: the web front. Registration and sign-in pages with their form
// actions; the work overview page and the record conversion it uses.
#include "djglue.hpp"

#include <string>

namespace {

constexpr const char *kModule = "api.webpages";
constexpr const char *kLoginUrl = "/api/user_action?action=login";
// Dates on the pages are shown as days; the time of day is dropped.
constexpr const char *kDayFormat = "%Y-%m-%d";

constexpr const char *kModelToDictDoc =
    "\n"
    "    :params instance: 模型对象，不能是queryset数据集\n"
    "    :params fields: 指定要展示的字段数据，('字段1','字段2')\n"
    "    :params exclude: 指定排除掉的字段数据,('字段1','字段2')\n"
    "    :params replace: 将字段名字修改成需要的名字，{'数据库字段名':'前端展示名'}\n"
    "    :params default: 新增不存在的字段数据，{'字段':'数据'}\n"
    "    ";

py::object g(const char *name) { return djglue::module_global(kModule, name); }

py::object builtin(const char *name) { return djglue::import_name("builtins", name); }

py::dict reply(int code, const char *msg) { return py::dict("code"_a = code, "msg"_a = msg); }

// `name in container`, with the interpreter's full membership protocol.
bool contains(py::handle container, py::handle name) {
    return py::bool_(djglue::import_name("operator", "contains")(container, name));
}

bool exact_type(py::handle obj, py::handle type) { return py::type::of(obj).is(type); }

// A date or date-time as its day text through the given `strftime`
// (`datetime.datetime.strftime` or `datetime.date.strftime`); an empty (null)
// value stays None.
py::object day_text(py::handle strftime, py::object value) {
    if (value.is_none()) {
        return value;
    }
    return strftime(value, kDayFormat);
}

// A text field's value: the JSON document it holds, or the value itself when
// it is none (not a JSON text, empty, missing).
py::object decoded_or_raw(py::object value) {
    try {
        return g("json").attr("loads")(value);
    } catch (py::error_already_set &e) {
        if (!e.matches(builtin("Exception"))) {
            throw;
        }
        return value;
    }
}

// Refuses, before anything is converted, new keys that would hide an
// attribute of the record. Only plain dictionaries are checked.
void refuse_taken_names(py::handle instance, py::handle names, const char *before,
                        const char *after) {
    py::object hasattr = builtin("hasattr");
    for (py::handle name : names) {
        if (py::bool_(hasattr(instance, name))) {
            py::str message = py::str("{}{}{}").format(before, name, after);
            djglue::raise(builtin("Exception"), message);
        }
    }
}

py::dict model_to_dict2(py::object instance, py::object fields, py::object exclude,
                        py::object replace, py::object defaults) {
    if (!py::isinstance(instance, g("Model"))) {
        djglue::raise(builtin("Exception"), "model_to_dict接收的参数必须是模型对象");
    }
    py::object dict_type = builtin("dict");
    bool renaming = py::bool_(replace);
    bool adding = py::bool_(defaults);
    if (renaming && exact_type(replace, dict_type)) {
        refuse_taken_names(instance, replace.attr("values")(), "model_to_dict,要替换成",
                           "字段已经存在了");
    }
    if (adding && exact_type(defaults, dict_type)) {
        refuse_taken_names(instance, defaults.attr("keys")(), "model_to_dict,要新增默认值，但字段",
                           "已经存在了");
    }

    py::object opts = instance.attr("_meta");
    py::dict data;
    py::object datetime = g("datetime");
    py::object DateTimeField = g("DateTimeField");
    py::object DateField = g("DateField");
    py::object CharField = g("CharField");
    py::object TextField = g("TextField");
    bool excluding = py::bool_(exclude);
    py::object walk = g("chain")(opts.attr("concrete_fields"), opts.attr("private_fields"),
                                 opts.attr("many_to_many"));
    for (py::handle field : walk) {
        // Exact types: a subclass of one of these field classes is treated
        // like any other field.
        bool is_datetime = exact_type(field, DateTimeField);
        bool is_date = exact_type(field, DateField);
        // Automatically stamped times are not editable but are shown.
        if (!py::bool_(py::getattr(field, "editable", py::bool_(false))) && !is_datetime &&
            !is_date) {
            continue;
        }
        py::object name = field.attr("name");
        if (!fields.is_none() && !contains(fields, name)) {
            continue;
        }
        if (excluding && contains(exclude, name)) {
            continue;
        }
        py::object value;
        if (is_datetime) {
            value = day_text(datetime.attr("datetime").attr("strftime"), py::getattr(instance, name));
        } else if (is_date) {
            // A date field holds a date, which the datetime method refuses.
            value = day_text(datetime.attr("date").attr("strftime"), py::getattr(instance, name));
        } else if (exact_type(field, CharField) || exact_type(field, TextField)) {
            value = decoded_or_raw(py::getattr(instance, name));
        } else {
            value = field.attr("value_from_object")(instance);
        }
        py::object key = name;
        if (renaming && contains(replace.attr("keys")(), name)) {
            key = replace.attr("get")(name);
        }
        data[key] = value;
    }
    if (adding) {
        data.attr("update")(defaults);
    }
    return data;
}

py::object index_page(py::object) { return g("HttpResponseRedirect")(kLoginUrl); }

// An account name holds at most its column's width, and no NUL character,
// which PostgreSQL takes in no text. Other names are answered before the
// database sees them, alike on every database.
size_t username_width() {
    return g("UserProfile").attr("_meta").attr("get_field")("username").attr("max_length")
        .cast<size_t>();
}

bool has_nul(const py::str &text) { return py::bool_(text.attr("__contains__")(py::str("\0", 1))); }

bool could_be_username(const py::str &username) {
    return py::len(username) <= username_width() && !has_nul(username);
}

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
    py::object user = py::none();
    if (could_be_username(username)) {
        user = auth.attr("authenticate")("request"_a = request, "username"_a = username,
                                         "password"_a = password);
    }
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
    if (py::len(username) > username_width()) {
        result["msg"] = "用户名不得超过" + std::to_string(username_width()) + "位";
        return JsonResponse(result);
    }
    if (has_nul(username)) {
        result["msg"] = "用户名含有无效字符。";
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

// The peers of account `uid`, each completed with what the device of the same
// remote-desktop ID last reported.
py::list get_single_info(py::object uid) {
    py::list peers(g("CorvelPeer").attr("objects").attr("filter")(g("Q")("uid"_a = uid)));
    py::list rids;
    for (py::handle peer : peers) {
        rids.append(peer.attr("rid"));
    }
    // One entry per rid: the first peer's position, the last peer's values.
    py::dict entries;
    py::object model_to_dict = g("model_to_dict");
    for (py::handle peer : peers) {
        entries[peer.attr("rid")] = model_to_dict(peer);
    }
    py::dict devices;
    for (py::handle device : g("CorveDevice").attr("objects").attr("filter")("rid__in"_a = rids)) {
        devices[device.attr("rid")] = device;
    }
    py::object strftime = g("datetime").attr("datetime").attr("strftime");
    for (auto item : devices) {
        py::object entry = entries[item.first];
        py::handle device = item.second;
        entry["create_time"] = day_text(strftime, device.attr("create_time"));
        entry["update_time"] = day_text(strftime, device.attr("update_time"));
        for (const char *name : {"version", "memory", "cpu", "os"}) {
            entry[name] = device.attr(name);
        }
    }
    for (auto item : entries) {
        py::object entry = py::reinterpret_borrow<py::object>(item.second);
        entry["has_rhash"] = py::len(entry["rhash"]) > 1 ? "是" : "否";
    }
    return py::list(entries.attr("values")());
}

// Every device, each marked with the user name of an account whose address
// book lists it (the last such peer decides).
py::list get_all_info() {
    py::dict entries;
    for (py::handle device : g("CorveDevice").attr("objects").attr("all")()) {
        py::object record = py::reinterpret_borrow<py::object>(device);
        entries[device.attr("rid")] =
            model_to_dict2(record, py::none(), py::none(), py::none(), py::none());
    }
    py::list peers(g("CorvelPeer").attr("objects").attr("values_list")("uid", "rid"));

    // The accounts are read in one query, whatever the number of peers. A
    // peer's uid is converted to an account id as the id field converts it;
    // a uid that is no id names no account.
    py::object UserProfile = g("UserProfile");
    py::object to_id = UserProfile.attr("_meta").attr("pk").attr("get_prep_value");
    py::object ValueError = builtin("ValueError");
    py::dict account_id_of;
    py::list wanted;
    for (py::handle peer : peers) {
        py::object uid = peer[py::int_(0)];
        if (account_id_of.contains(uid)) {
            continue;
        }
        py::object id = py::none();
        try {
            id = to_id(uid);
            wanted.append(id);
        } catch (py::error_already_set &e) {
            if (!e.matches(ValueError)) {
                throw;
            }
        }
        account_id_of[uid] = id;
    }
    py::dict username_of(UserProfile.attr("objects")
                             .attr("filter")(g("Q")("id__in"_a = wanted))
                             .attr("values_list")("id", "username"));

    // A peer whose uid names no account, or whose rid no device has, marks
    // nothing.
    for (py::handle peer : peers) {
        py::object username = username_of.attr("get")(account_id_of[peer[py::int_(0)]]);
        py::object entry = entries.attr("get")(peer[py::int_(1)]);
        if (username.is_none() || entry.is_none()) {
            continue;
        }
        entry["corv_user"] = username;
    }
    return py::list(entries.attr("values")());
}

py::object work_page(py::object request) {
    py::object u = g("UserProfile").attr("objects").attr("get")("username"_a = request.attr("user"));
    py::list single_info = get_single_info(u.attr("id"));
    // Computed for every signed-in person; the page shows it to
    // administrators only.
    py::list all_info = get_all_info();
    builtin("print")(all_info);
    py::dict context;
    context["single_info"] = single_info;
    context["all_info"] = all_info;
    context["u"] = u;
    return g("render")(request, "show_work.html", context);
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

    {
        // The documentation text is the whole of `__doc__`.
        py::options options;
        options.disable_function_signatures();
        m.def("model_to_dict2", &model_to_dict2, kModelToDictDoc, py::arg("instance"),
              py::arg("fields") = py::none(), py::arg("exclude") = py::none(),
              py::arg("replace") = py::none(), py::arg("default") = py::none());
    }
    djglue::def_view(m, "index", &index_page);
    djglue::def_view(m, "user_action", &user_action);
    djglue::def_view(m, "user_login", &user_login);
    djglue::def_view(m, "user_register", &user_register);
    m.def("get_single_info", &get_single_info, py::arg("uid"));
    m.def("get_all_info", &get_all_info);
    py::cpp_function work(&work_page, py::name("work"), py::scope(m), py::arg("request"));
    m.attr("work") = m.attr("login_required")("login_url"_a = kLoginUrl)(work);
}
