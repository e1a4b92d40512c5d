// The account forms of the admin: creation with a repeated password that the
// password validators judge, change with the stored hash shown read-only.
#include "backoffice/backoffice.hpp"

namespace backoffice {

namespace {

// The methods of UserCreationForm and UserChangeForm; their documentation
// strings are where register_account_forms binds them. Those that reach the
// framework's own method get their form's class (`cls`) from the binding.

py::object clean_password2(py::object self) {
    py::object data = self.attr("cleaned_data");
    py::object password1 = data.attr("get")("password1");
    py::object password2 = data.attr("get")("password2");
    if (py::bool_(password1) && py::bool_(password2) && password1.not_equal(password2)) {
        // The message alone, no code: the admin pages' own text
        // (test_admin_site.py::test_clean_password2_message_only).
        djglue::raise(djglue::global("django.forms", "ValidationError"), djglue::tr("密码校验失败，两次密码不一致。"));
    }
    return password2;
}

// Runs the password validators (AUTH_PASSWORD_VALIDATORS) on the new
// password once the form has built its account, so that validators that
// compare the password with the account's fields see them; a refusal is an
// error of the second entry. Only a password that would be set (both
// entries given and equal) is judged. Done here rather than in
// clean_password2, which sees neither the account nor the other fields.
void creation_post_clean(py::handle cls, py::object self) {
    djglue::builtin("super")(cls, self).attr("_post_clean")();
    py::object data = self.attr("cleaned_data");
    py::object password = data.attr("get")("password2");
    if (!py::bool_(password) || !password.equal(data.attr("get")("password1"))) {
        return;
    }
    try {
        djglue::global("django.contrib.auth.password_validation", "validate_password")(password, self.attr("instance"));
    } catch (py::error_already_set &e) {
        if (!e.matches(djglue::global("django.forms", "ValidationError"))) {
            throw;
        }
        self.attr("add_error")("password2", e.value());
    }
}

py::object creation_save(py::handle cls, py::object self, py::object commit) {
    py::object user = djglue::builtin("super")(cls, self).attr("save")("commit"_a = false);
    user.attr("set_password")(self.attr("cleaned_data")["password1"]);
    if (py::bool_(commit)) {
        user.attr("save")();
    }
    return user;
}

// The hash that the form started with, whatever the request carried.
py::object clean_password(py::object self) { return self.attr("initial").attr("get")("password"); }

py::object change_save(py::handle cls, py::object self, py::object commit) {
    py::object user = djglue::builtin("super")(cls, self).attr("save")("commit"_a = false);
    if (py::bool_(commit)) {
        user.attr("save")();
    }
    return user;
}

// The inner Meta of both account forms.
py::object account_form_meta(const py::module_ &m, const char *owner) {
    return djglue::define_meta(m, owner,
                               py::dict("model"_a = m.attr("models").attr("UserProfile"),
                                        "fields"_a = py::make_tuple("username", "is_active", "is_admin")));
}

}  // namespace

// UserCreationForm and UserChangeForm. Their labels, help link and
// documentation strings are the admin pages' own texts
// (test_admin_site.py::test_forms_declaration, ::test_documentation_strings).
void register_account_forms(py::module_ &m) {
    py::object forms = m.attr("forms");
    py::object CharField = forms.attr("CharField");
    py::object PasswordInput = forms.attr("PasswordInput");

    py::dict creation;
    creation["__doc__"] = "The form for creating new accounts: all the required fields, plus a repeated password.";
    // Passwords are kept as typed: blanks at either end are part of them, as
    // on the web and client sign-ins, which never trim.
    // The form shows the rules that the validators apply (_post_clean), in
    // the language of the page.
    creation["password1"] =
        CharField("label"_a = djglue::tr_lazy("密码"), "widget"_a = PasswordInput, "strip"_a = false,
                  "help_text"_a = djglue::global("django.contrib.auth.password_validation",
                                                 "password_validators_help_text_html")());
    creation["password2"] =
        CharField("label"_a = djglue::tr_lazy("再次输入密码"), "widget"_a = PasswordInput, "strip"_a = false);
    creation["Meta"] = account_form_meta(m, "UserCreationForm");
    py::object UserCreationForm =
        djglue::define_class(m, "UserCreationForm", py::make_tuple(forms.attr("ModelForm")), creation);
    djglue::def_method(UserCreationForm, "clean_password2", &clean_password2,
                       "Returns password2; refuses two non-empty entries that differ.");
    djglue::def_method(
        UserCreationForm, "_post_clean",
        [UserCreationForm](py::object self) { creation_post_clean(UserCreationForm, self); },
        "Validates the new password with the account the form has built.");
    djglue::def_method(
        UserCreationForm, "save",
        [UserCreationForm](py::object self, py::object commit) {
            return creation_save(UserCreationForm, self, commit);
        },
        py::arg("commit") = true,
        "Returns the account with its password set from password1, "
        "saved when commit is true.");
    m.attr("UserCreationForm") = UserCreationForm;

    py::dict change;
    change["__doc__"] =
        "The form for updating accounts: all the account's fields, with the password field "
        "replaced by the admin's read-only display of the password hash.";
    change["password"] = m.attr("ReadOnlyPasswordHashField")(
        "label"_a = djglue::tr_lazy("密码Hash值"),
        "help_text"_a = djglue::tr_lazy("<a href=\"../password/\">点击修改密码</a>."));
    change["Meta"] = account_form_meta(m, "UserChangeForm");
    py::object UserChangeForm =
        djglue::define_class(m, "UserChangeForm", py::make_tuple(forms.attr("ModelForm")), change);
    djglue::def_method(UserChangeForm, "clean_password", &clean_password,
                       "Returns the stored password hash that the form started with.");
    djglue::def_method(
        UserChangeForm, "save",
        [UserChangeForm](py::object self, py::object commit) { return change_save(UserChangeForm, self, commit); },
        py::arg("commit") = true,
        "Returns the account, saved when commit is true; the password is "
        "not touched.");
    m.attr("UserChangeForm") = UserChangeForm;
}

}  // namespace backoffice
