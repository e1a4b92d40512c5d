// api.accounts: the account record UserProfile (the project's user model) and
// its manager. Importing it also defines every work record of api.fleet.
#include "djglue.hpp"

namespace {

py::object create_user(py::object self, py::object username, py::object password) {
    if (!py::bool_(username)) {
        throw py::value_error("Users must have an username");
    }
    py::object user = self.attr("model")("username"_a = username);
    user.attr("set_password")(password);
    user.attr("save")("using"_a = self.attr("_db"));
    return user;
}

py::object create_superuser(py::object self, py::object username, py::object password) {
    py::object user = self.attr("create_user")(username, "password"_a = password);
    user.attr("is_admin") = true;
    user.attr("save")("using"_a = self.attr("_db"));
    return user;
}

// The client tokens of the accounts that the query `accounts` selects; a
// token's uid is its account's id as decimal text.
py::object tokens_of(py::object accounts) {
    py::object Cast = djglue::import_name("django.db.models.functions", "Cast");
    py::object as_text = Cast("id", "output_field"_a = djglue::import_name("django.db.models", "CharField")());
    py::object uids = accounts.attr("annotate")("uid_text"_a = as_text).attr("values")("uid_text");
    return djglue::module_global("api.accounts", "CorvelToken").attr("objects").attr("filter")("uid__in"_a = uids);
}

// Saves the account. A password set anew (set_password, which the admin's
// password form and `manage.py changepassword` call; a hash upgrade at
// sign-in does not count) and an inactive account both end every client
// session of the account: its tokens are deleted.
void save_account(py::object self, py::args args, py::kwargs kwargs) {
    bool adding = py::bool_(self.attr("_state").attr("adding"));
    bool password_set = !self.attr("_password").is_none();
    py::object UserProfile = djglue::module_global("api.accounts", "UserProfile");
    djglue::import_name("builtins", "super")(UserProfile, self).attr("save")(*args, **kwargs);
    if (!adding && (password_set || !py::bool_(self.attr("is_active")))) {
        djglue::module_global("api.accounts", "CorvelToken").attr("objects")
            .attr("filter")("uid"_a = py::str(self.attr("pk"))).attr("delete")();
    }
}

// Administrators that are active hold every permission; nobody else holds any.
bool is_active_admin(py::handle user) {
    return py::bool_(user.attr("is_active")) && py::bool_(user.attr("is_admin"));
}

}  // namespace

PYBIND11_MODULE(accounts, m) {
    py::object models = djglue::bind_from(m, "django.db", "models");
    py::object BaseUserManager = djglue::bind_from(m, "django.contrib.auth.models", "BaseUserManager");
    py::object AbstractBaseUser = djglue::bind_from(m, "django.contrib.auth.models", "AbstractBaseUser");
    py::object PermissionsMixin = djglue::bind_from(m, "django.contrib.auth.models", "PermissionsMixin");
    djglue::import_star(m, "api.fleet");

    py::object MyUserManager =
        djglue::define_class(m, "MyUserManager", py::make_tuple(BaseUserManager), py::dict());
    djglue::def_method(MyUserManager, "create_user", &create_user, py::arg("username"),
                       py::arg("password") = py::none());
    djglue::def_method(MyUserManager, "create_superuser", &create_superuser,
                       py::arg("username"), py::arg("password"));
    m.attr("MyUserManager") = MyUserManager;

    py::object CharField = models.attr("CharField");
    py::object BooleanField = models.attr("BooleanField");
    py::dict ns;
    ns["username"] = CharField("max_length"_a = 50, "verbose_name"_a = "用户名", "unique"_a = true);
    ns["rid"] = CharField("max_length"_a = 16, "verbose_name"_a = "Corvel ID");
    ns["uuid"] = CharField("max_length"_a = 60, "verbose_name"_a = "uuid");
    ns["autoLogin"] = BooleanField("verbose_name"_a = "autoLogin", "default"_a = true);
    ns["rtype"] = CharField("max_length"_a = 20, "verbose_name"_a = "rtype");
    ns["deviceInfo"] = models.attr("TextField")("verbose_name"_a = "登录信息:", "blank"_a = true);
    ns["is_active"] = BooleanField("verbose_name"_a = "是否激活", "default"_a = true);
    ns["is_admin"] = BooleanField("verbose_name"_a = "是否管理员", "default"_a = false);
    ns["objects"] = MyUserManager();
    ns["USERNAME_FIELD"] = "username";
    ns["REQUIRED_FIELDS"] = py::list();
    py::list permissions;
    permissions.append(py::make_tuple("view_task", "Can see available tasks"));
    permissions.append(py::make_tuple("change_task_status", "Can change the status of tasks"));
    permissions.append(py::make_tuple("close_task", "Can remove a task by setting its status as closed"));
    ns["Meta"] = djglue::define_meta(
        m, "UserProfile",
        py::dict("verbose_name"_a = "用户", "verbose_name_plural"_a = "用户列表",
                 "permissions"_a = permissions));
    py::object UserProfile = djglue::define_class(
        m, "UserProfile", py::make_tuple(AbstractBaseUser, PermissionsMixin), ns);

    auto username_of = [](py::object self) -> py::object { return self.attr("username"); };
    djglue::def_method(UserProfile, "get_full_name", username_of);
    djglue::def_method(UserProfile, "get_short_name", username_of);
    djglue::def_method(UserProfile, "__str__", username_of);
    djglue::def_method(
        UserProfile, "has_perm",
        [](py::object self, py::object, py::object) { return is_active_admin(self); },
        py::arg("perm"), py::arg("obj") = py::none());
    djglue::def_method(
        UserProfile, "has_module_perms",
        [](py::object self, py::object) { return is_active_admin(self); }, py::arg("app_label"));
    djglue::def_method(UserProfile, "save", &save_account);
    djglue::def_property(UserProfile, "is_staff",
                         [](py::object self) -> py::object { return self.attr("is_admin"); });
    m.attr("UserProfile") = UserProfile;
    m.def("tokens_of", &tokens_of, py::arg("accounts"));
}
