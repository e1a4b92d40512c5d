// api.backoffice: the admin site. The account forms (creation with a repeated
// password, change with the stored hash shown read-only), the account admin
// class, and the registrations, header and title of Django's admin.site.
#include "djglue.hpp"

namespace {

constexpr const char *kModule = "api.backoffice";

py::object g(const char *name) { return djglue::module_global(kModule, name); }

// `super(cls, self)`, with `cls` the module's class of that name, as the
// method's own class statement would bind it.
py::object super_of(const char *cls, py::handle self) {
    return djglue::import_name("builtins", "super")(g(cls), self);
}

py::object clean_password2(py::object self) {
    py::object data = self.attr("cleaned_data");
    py::object password1 = data.attr("get")("password1");
    py::object password2 = data.attr("get")("password2");
    if (py::bool_(password1) && py::bool_(password2) && password1.not_equal(password2)) {
        djglue::raise(g("forms").attr("ValidationError"), "密码校验失败，两次密码不一致。");
    }
    return password2;
}

// Runs the password validators (AUTH_PASSWORD_VALIDATORS) on the new
// password once the form has built its account, so that validators that
// compare the password with the account's fields see them; a refusal is an
// error of the second entry. Only a password that would be set (both
// entries given and equal) is judged. Done here rather than in
// clean_password2, which sees neither the account nor the other fields.
void creation_post_clean(py::object self) {
    super_of("UserCreationForm", self).attr("_post_clean")();
    py::object data = self.attr("cleaned_data");
    py::object password = data.attr("get")("password2");
    if (!py::bool_(password) || !password.equal(data.attr("get")("password1"))) {
        return;
    }
    try {
        djglue::import_name("django.contrib.auth.password_validation", "validate_password")(
            password, self.attr("instance"));
    } catch (py::error_already_set &e) {
        if (!e.matches(g("forms").attr("ValidationError"))) {
            throw;
        }
        self.attr("add_error")("password2", e.value());
    }
}

py::object creation_save(py::object self, py::object commit) {
    py::object user = super_of("UserCreationForm", self).attr("save")("commit"_a = false);
    user.attr("set_password")(self.attr("cleaned_data")["password1"]);
    if (py::bool_(commit)) {
        user.attr("save")();
    }
    return user;
}

// The hash that the form started with, whatever the request carried.
py::object clean_password(py::object self) { return self.attr("initial").attr("get")("password"); }

py::object change_save(py::object self, py::object commit) {
    py::object user = super_of("UserChangeForm", self).attr("save")("commit"_a = false);
    if (py::bool_(commit)) {
        user.attr("save")();
    }
    return user;
}

// The admin action "sign out all clients": deletes every client token of the
// selected accounts; their clients sign in again.
void sign_out_clients(py::object modeladmin, py::object request, py::object queryset) {
    py::tuple deleted = djglue::import_name("api.accounts", "tokens_of")(queryset).attr("delete")();
    std::string count = py::str(deleted[0]);
    modeladmin.attr("message_user")(request, "已注销" + count + "个客户端。");
}

// The inner Meta of both account forms.
py::object account_form_meta(const py::module_ &m, const char *owner) {
    return djglue::define_meta(
        m, owner,
        py::dict("model"_a = m.attr("models").attr("UserProfile"),
                 "fields"_a = py::make_tuple("username", "is_active", "is_admin")));
}

}  // namespace

PYBIND11_MODULE(backoffice, m) {
    py::options options;
    options.disable_function_signatures();
    m.doc() = "The admin site: account forms, the account admin class and the registrations.";

    py::object admin = djglue::bind_from(m, "django.contrib", "admin");
    py::object models = djglue::bind_module(m, "api.models", "models");
    py::object forms = djglue::bind_from(m, "django", "forms");
    py::object Group = djglue::bind_from(m, "django.contrib.auth.models", "Group");
    // Importing django.contrib.auth.admin registers Group with admin.site.
    py::object BaseUserAdmin = djglue::import_name("django.contrib.auth.admin", "UserAdmin");
    m.attr("BaseUserAdmin") = BaseUserAdmin;
    py::object ReadOnlyPasswordHashField =
        djglue::bind_from(m, "django.contrib.auth.forms", "ReadOnlyPasswordHashField");

    py::object ModelForm = forms.attr("ModelForm");
    py::object CharField = forms.attr("CharField");
    py::object PasswordInput = forms.attr("PasswordInput");

    py::dict creation;
    creation["__doc__"] =
        "The form for creating new accounts: all the required fields, plus a repeated password.";
    // Passwords are kept as typed: blanks at either end are part of them, as
    // on the web and client sign-ins, which never trim.
    creation["password1"] =
        CharField("label"_a = "密码", "widget"_a = PasswordInput, "strip"_a = false);
    creation["password2"] =
        CharField("label"_a = "再次输入密码", "widget"_a = PasswordInput, "strip"_a = false);
    creation["Meta"] = account_form_meta(m, "UserCreationForm");
    py::object UserCreationForm =
        djglue::define_class(m, "UserCreationForm", py::make_tuple(ModelForm), creation);
    djglue::def_method(UserCreationForm, "clean_password2", &clean_password2,
                       "Returns password2; refuses two non-empty entries that differ.");
    djglue::def_method(UserCreationForm, "_post_clean", &creation_post_clean,
                       "Validates the new password with the account the form has built.");
    djglue::def_method(UserCreationForm, "save", &creation_save, py::arg("commit") = true,
                       "Returns the account with its password set from password1, "
                       "saved when commit is true.");
    m.attr("UserCreationForm") = UserCreationForm;

    py::dict change;
    change["__doc__"] =
        "The form for updating accounts: all the account's fields, with the password field "
        "replaced by the admin's read-only display of the password hash.";
    change["password"] = ReadOnlyPasswordHashField(
        "label"_a = "密码Hash值", "help_text"_a = "<a href=\"../password/\">点击修改密码</a>.");
    change["Meta"] = account_form_meta(m, "UserChangeForm");
    py::object UserChangeForm =
        djglue::define_class(m, "UserChangeForm", py::make_tuple(ModelForm), change);
    djglue::def_method(UserChangeForm, "clean_password", &clean_password,
                       "Returns the stored password hash that the form started with.");
    djglue::def_method(UserChangeForm, "save", &change_save, py::arg("commit") = true,
                       "Returns the account, saved when commit is true; the password is "
                       "not touched.");
    m.attr("UserChangeForm") = UserChangeForm;

    py::dict user_admin;
    user_admin["form"] = UserChangeForm;
    user_admin["add_form"] = UserCreationForm;
    user_admin["list_display"] = py::make_tuple("username", "rid");
    user_admin["list_filter"] = py::make_tuple("is_admin", "is_active");
    py::dict basic;
    basic["fields"] = py::make_tuple("username", "password", "is_active", "is_admin", "rid",
                                     "uuid", "deviceInfo");
    user_admin["fieldsets"] = py::make_tuple(py::make_tuple("基本信息", basic));
    user_admin["readonly_fields"] = py::make_tuple("rid", "uuid");
    py::dict wide;
    wide["classes"] = py::make_tuple("wide");
    wide["fields"] =
        py::make_tuple("username", "is_active", "is_admin", "password1", "password2");
    user_admin["add_fieldsets"] = py::make_tuple(py::make_tuple(py::none(), wide));
    user_admin["search_fields"] = py::make_tuple("username");
    user_admin["ordering"] = py::make_tuple("username");
    user_admin["filter_horizontal"] = py::tuple();
    // The admin reads an action's name and label from attributes, which a
    // compiled function cannot carry; a partial object can.
    py::object sign_out = djglue::import_name("functools", "partial")(
        py::cpp_function(&sign_out_clients, py::arg("modeladmin"), py::arg("request"),
                         py::arg("queryset")));
    sign_out.attr("__name__") = "sign_out_clients";
    sign_out.attr("short_description") = "注销所有客户端";
    sign_out.attr("allowed_permissions") = py::make_tuple("change");
    user_admin["actions"] = py::make_tuple(sign_out);
    py::object UserAdmin =
        djglue::define_class(m, "UserAdmin", py::make_tuple(BaseUserAdmin), user_admin);
    m.attr("UserAdmin") = UserAdmin;

    // The records and the work records' admin classes as api.models has them now.
    py::object site = admin.attr("site");
    site.attr("register")(models.attr("UserProfile"), UserAdmin);
    site.attr("register")(models.attr("CorvelToken"), models.attr("CorvelTokenAdmin"));
    site.attr("register")(models.attr("CorvelTag"), models.attr("CorvelTagAdmin"));
    site.attr("register")(models.attr("CorvelPeer"), models.attr("CorvelPeerAdmin"));
    site.attr("register")(models.attr("CorveDevice"), models.attr("CorveDeviceAdmin"));
    site.attr("unregister")(Group);
    site.attr("site_header") = "Corvel自建Web";
    site.attr("site_title") = "未定义";
}
