#include "accounts/accounts.hpp"

#include "core/input.hpp"
#include "core/tokens.hpp"

#include <utility>

namespace accounts {

namespace {

// --- glue this module alone needs -------------------------------------------

// A read-only property `name` on `cls`.
template <typename F>
void def_property(py::object cls, const char *name, F &&fget) {
    py::cpp_function getter(std::forward<F>(fget), py::name(name), py::is_method(cls));
    py::setattr(cls, name, djglue::builtin("property")(getter));
}

// --- the account record and its manager -------------------------------------

py::object create_user(py::object self, py::object username, py::object password) {
    if (!py::bool_(username)) {
        // The wording is held by tests/test_accounts.py::test_create_user_needs_a_name.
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

// Saves the account. A password set anew (set_password, which the admin's
// password form and `manage.py changepassword` call; a hash upgrade at
// sign-in does not count) and an inactive account both end every client
// session of the account: its tokens are deleted.
void save_account(py::object self, py::args args, py::kwargs kwargs) {
    bool adding = py::bool_(self.attr("_state").attr("adding"));
    bool password_set = !self.attr("_password").is_none();
    py::object UserProfile = djglue::model("UserProfile");
    djglue::builtin("super")(UserProfile, self).attr("save")(*args, **kwargs);
    if (!adding && (password_set || !py::bool_(self.attr("is_active")))) {
        core::tokens::of_account(self).attr("delete")();
    }
}

// Administrators that are active hold every permission; nobody else holds any.
bool is_active_admin(py::handle user) { return py::bool_(user.attr("is_active")) && py::bool_(user.attr("is_admin")); }

}  // namespace

// --- the module's steps, in the order of binding ---------------------------

// The framework's names that the module binds and api.fleet's public names
// (every record of api.fleet is defined here, before UserProfile). Callers and
// tests read them as the module's (tests/test_records.py::test_module_namespaces).
void bind_outside_names(py::module_ &m) {
    djglue::bind_from(m, "django.db", "models");
    for (const char *name : {"BaseUserManager", "AbstractBaseUser", "PermissionsMixin"}) {
        djglue::bind_from(m, "django.contrib.auth.models", name);
    }
    djglue::import_star(m, "api.fleet");
}

// "MyUserManager" is the name the project has always had; held by
// tests/test_records.py::test_module_namespaces.
void define_account_manager(py::module_ &m) {
    py::object MyUserManager =
        djglue::define_class(m, "MyUserManager", py::make_tuple(m.attr("BaseUserManager")), py::dict());
    djglue::def_method(MyUserManager, "create_user", &create_user, py::arg("username"),
                       py::arg("password") = py::none());
    djglue::def_method(MyUserManager, "create_superuser", &create_superuser, py::arg("username"), py::arg("password"));
    m.attr("MyUserManager") = MyUserManager;
}

// UserProfile: its fields and options are the stored schema (api/migrations).
// The camel-case fields autoLogin and deviceInfo hold the client's sign-in
// fields of those names (tests/test_client_signin.py).
void define_account_record(py::module_ &m) {
    py::object models = m.attr("models");
    py::object CharField = models.attr("CharField");
    py::object BooleanField = models.attr("BooleanField");
    py::dict account;
    // Every form that names an account (web registration, the admin's
    // account forms, createsuperuser) runs the field's validators.
    py::object refuse_control_characters =
        core::input::control_characters_refused(djglue::tr_lazy("用户名含有控制字符。"));
    account["username"] = CharField("max_length"_a = 50, "verbose_name"_a = djglue::tr_lazy("用户名"),
                                    "unique"_a = true, "validators"_a = py::make_tuple(refuse_control_characters));
    account["rid"] = CharField("max_length"_a = 16, "verbose_name"_a = "Corvel ID");
    account["uuid"] = CharField("max_length"_a = 60, "verbose_name"_a = "uuid");
    account["autoLogin"] = BooleanField("verbose_name"_a = "autoLogin", "default"_a = true);
    account["rtype"] = CharField("max_length"_a = 20, "verbose_name"_a = "rtype");
    account["deviceInfo"] = models.attr("TextField")("verbose_name"_a = djglue::tr_lazy("登录信息:"), "blank"_a = true);
    account["is_active"] = BooleanField("verbose_name"_a = djglue::tr_lazy("是否激活"), "default"_a = true);
    account["is_admin"] = BooleanField("verbose_name"_a = djglue::tr_lazy("是否管理员"), "default"_a = false);
    // Made by a sign-in through the organisation's directory, which decides
    // its sign-ins and, at each of them, its administrator's rights (api.directory).
    account["from_directory"] = BooleanField("verbose_name"_a = djglue::tr_lazy("目录帐号"), "default"_a = false);
    account["objects"] = m.attr("MyUserManager")();
    account["USERNAME_FIELD"] = "username";
    account["REQUIRED_FIELDS"] = py::list();
    // Nothing checks these three: they are stored permissions (the first
    // migration creates them), held by
    // tests/test_accounts.py::test_meta_and_permissions_stored.
    py::list permissions;
    permissions.append(py::make_tuple("view_task", "Can see available tasks"));
    permissions.append(py::make_tuple("change_task_status", "Can change the status of tasks"));
    permissions.append(py::make_tuple("close_task", "Can remove a task by setting its status as closed"));
    account["Meta"] = djglue::define_meta(
        m, "UserProfile",
        py::dict(
            "verbose_name"_a = djglue::tr_lazy("用户"), "verbose_name_plural"_a = djglue::tr_lazy("用户列表"),
            "permissions"_a = permissions,
            // currentUser and logout find the device's account by (rid, uuid);
            // core::tokens::tokens_of matches a token's uid to the account's id as text.
            "indexes"_a = py::make_tuple(
                models.attr("Index")("fields"_a = py::make_tuple("rid", "uuid"), "name"_a = "api_account_rid_uuid"),
                models.attr("Index")(djglue::global("django.db.models.functions", "Cast")(
                                         "id", "output_field"_a = models.attr("CharField")()),
                                     "name"_a = "api_account_id_text"),
                // The admin's list of administrators, by name: a
                // partial index, since SQLite uses none for a bare
                // boolean column.
                models.attr("Index")("fields"_a = py::make_tuple("username"),
                                     "condition"_a = models.attr("Q")("is_admin"_a = true),
                                     "name"_a = "api_account_admins"),
                // The admin's list of directory accounts and
                // sync_directory's walk through them, by name.
                models.attr("Index")("fields"_a = py::make_tuple("username"),
                                     "condition"_a = models.attr("Q")("from_directory"_a = true),
                                     "name"_a = "api_account_directory"))));
    py::object UserProfile = djglue::define_class(
        m, "UserProfile", py::make_tuple(m.attr("AbstractBaseUser"), m.attr("PermissionsMixin")), account);

    auto username_of = [](py::object self) -> py::object { return self.attr("username"); };
    djglue::def_method(UserProfile, "get_full_name", username_of);
    djglue::def_method(UserProfile, "get_short_name", username_of);
    djglue::def_method(UserProfile, "__str__", username_of);
    djglue::def_method(
        UserProfile, "has_perm", [](py::object self, py::object, py::object) { return is_active_admin(self); },
        py::arg("perm"), py::arg("obj") = py::none());
    djglue::def_method(
        UserProfile, "has_module_perms", [](py::object self, py::object) { return is_active_admin(self); },
        py::arg("app_label"));
    djglue::def_method(UserProfile, "save", &save_account);
    djglue::def_method(UserProfile, "get_session_auth_hash", [](py::object self) {
        return session_auth_hash(self, djglue::setting("DEFAULT_HASHING_ALGORITHM"));
    });
    // Django 3.2 still accepts a session whose hash has the pre-3.1 form; it
    // is bound to the factors as well.
    djglue::def_method(UserProfile, "_legacy_get_session_auth_hash",
                       [](py::object self) { return session_auth_hash(self, py::str("sha1")); });
    def_property(UserProfile, "is_staff", [](py::object self) -> py::object { return self.attr("is_admin"); });
    m.attr("UserProfile") = UserProfile;
}

}  // namespace accounts
