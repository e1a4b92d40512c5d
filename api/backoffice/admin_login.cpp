// The admin's sign-in: the two-step form (the password, then the second
// factor's code), the site's permission test and its sign-in page.
#include "backoffice/backoffice.hpp"

#include "accounts/accounts.hpp"
#include "core/input.hpp"

namespace backoffice {

namespace {

// The framework's check of the name and password; a pair that the lockout
// holds is told so, and when to try again, instead of reading as a wrong
// password. `cls` is the form's class.
py::object password_step_clean(py::handle cls, py::object self) {
    try {
        return djglue::builtin("super")(cls, self).attr("clean")();
    } catch (py::error_already_set &e) {
        if (!e.matches(djglue::global("django.forms", "ValidationError"))) {
            throw;
        }
        py::object username = self.attr("cleaned_data").attr("get")("username");
        py::object locked = py::isinstance<py::str>(username) && core::input::is_storable_text(username)
                                ? accounts::lockout_refusal(self.attr("request"), username)
                                : py::object(py::none());
        if (locked.is_none()) {
            throw;
        }
        djglue::raise(djglue::global("django.forms", "ValidationError"), locked, "code"_a = "locked_out");
    }
}

// The admin's sign-in form in two steps: the password, then, for an account
// with a second factor, its six-digit code (the account waits in the
// session meanwhile). `second_step` tells the template which step to show.
// The password fields are optional so that the second step can leave them
// out; the first step refuses them empty as a wrong password.
py::object admin_login_clean(py::handle cls, py::object self) {
    py::object request = self.attr("request");
    py::object ValidationError = djglue::global("django.forms", "ValidationError");
    py::object data = self.attr("cleaned_data");
    py::object code = data.attr("get")("otp_token", "");
    if (py::bool_(code)) {
        py::object user = accounts::pending_sign_in(request);
        if (user.is_none()) {
            djglue::raise(ValidationError, djglue::tr("验证已超时，请重新登录。"), "code"_a = "expired");
        }
        self.attr("second_step") = true;
        py::object device = accounts::verify_second_factor(request, user, code);
        if (device.is_none()) {
            djglue::raise(ValidationError, request.attr("second_factor_refusal"), "code"_a = "wrong_code");
        }
        self.attr("confirm_login_allowed")(user);
        accounts::end_second_step(request);
        user.attr("otp_device") = device;
        self.attr("user_cache") = user;
        return self.attr("cleaned_data");
    }
    if (!py::bool_(data.attr("get")("username")) || !py::bool_(data.attr("get")("password"))) {
        djglue::raise(ValidationError, self.attr("error_messages")["invalid_login"], "code"_a = "invalid_login",
                      "params"_a = py::dict("username"_a = self.attr("username_field").attr("verbose_name")));
    }
    py::object cleaned = password_step_clean(cls, self);
    py::object user = self.attr("user_cache");
    if (!accounts::second_factor_of(user).is_none()) {
        accounts::begin_second_step(request, user);
        self.attr("second_step") = true;
        djglue::raise(ValidationError, djglue::tr("请输入六位动态验证码。"), "code"_a = "second_factor");
    }
    // An administrator who must turn on a second factor is signed in and
    // then led to do it (admin_login).
    return cleaned;
}

}  // namespace

// The admin site's own test, and then the second factor: a session verified
// by one, or an account without one that is not required to have one.
bool admin_has_permission(py::object request) {
    py::object site = djglue::global("django.contrib.admin", "site");
    py::object AdminSite = djglue::global("django.contrib.admin.sites", "AdminSite");
    if (!py::bool_(AdminSite.attr("has_permission")(site, request))) {
        return false;
    }
    py::object user = request.attr("user");
    py::object is_verified = py::getattr(user, "is_verified", py::none());
    if (!is_verified.is_none() && py::bool_(is_verified())) {
        return true;
    }
    return accounts::second_factor_of(user).is_none() && !accounts::must_enrol(user);
}

// The admin's sign-in page. An administrator signed in without the second
// factor that CORVEL_REQUIRE_2FA_ADMIN asks of them, whom every admin page
// sends here, is led to turning it on instead of being told they may not
// enter.
py::object admin_login(py::object request, py::object extra_context) {
    py::object user = request.attr("user");
    if (py::bool_(user.attr("is_authenticated")) && accounts::must_enrol(user)) {
        djglue::global("django.contrib", "messages")
            .attr("warning")(request, djglue::tr("本服务器要求管理员开启两步验证：开启后即可使用管理后台。"));
        return djglue::global("django.http", "HttpResponseRedirect")("/api/account#second-factor");
    }
    py::object AdminSite = djglue::global("django.contrib.admin.sites", "AdminSite");
    return AdminSite.attr("login")(djglue::global("django.contrib.admin", "site"), request, extra_context);
}

// SecondFactorAdminForm, the admin's two-step sign-in form.
void register_admin_login_form(py::module_ &m) {
    py::object forms = m.attr("forms");
    py::object CharField = forms.attr("CharField");
    py::dict login_form;
    login_form["username"] = djglue::global("django.contrib.auth.forms", "UsernameField")(
        "required"_a = false, "widget"_a = forms.attr("TextInput")("attrs"_a = py::dict("autofocus"_a = true)));
    login_form["password"] = CharField(
        "label"_a = djglue::tr_lazy("密码"), "strip"_a = false, "required"_a = false,
        "widget"_a = forms.attr("PasswordInput")("attrs"_a = py::dict("autocomplete"_a = "current-password")));
    login_form["second_step"] = false;
    login_form["otp_token"] = CharField(
        "label"_a = djglue::tr_lazy("动态验证码"), "required"_a = false,
        // Six digits, or a recovery code.
        "widget"_a =
            forms.attr("TextInput")("attrs"_a = py::dict("autocomplete"_a = "one-time-code", "maxlength"_a = "20")));
    py::object SecondFactorAdminForm = djglue::define_class(
        m, "SecondFactorAdminForm",
        py::make_tuple(djglue::global("django.contrib.admin.forms", "AdminAuthenticationForm")), login_form);
    djglue::def_method(SecondFactorAdminForm, "clean", [SecondFactorAdminForm](py::object self) {
        return admin_login_clean(SecondFactorAdminForm, self);
    });
    m.attr("SecondFactorAdminForm") = SecondFactorAdminForm;
}

}  // namespace backoffice
