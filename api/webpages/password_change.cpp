// The password change, on its own page and in the admin's pages: Django's
// form and view, with the old password checked as a sign-in is.
#include "webpages/webpages.hpp"

#include "accounts/accounts.hpp"

namespace webpages {

namespace {

// The password change: Django's form and view, with the old password checked
// as a sign-in is (api.accounts.check_old_password: counted in the lockout and
// the sign-in log, refused unchecked while the pair is locked). The view hands
// the form its request. The view's methods are given their class (`view_class`)
// for super().

py::object clean_old_password(py::object self) {
    py::object password = self.attr("cleaned_data").attr("get")("old_password");
    if (!accounts::check_old_password(self.attr("request"), self.attr("user"), password)) {
        djglue::raise(djglue::global("django.forms", "ValidationError"),
                      self.attr("error_messages")["password_incorrect"], "code"_a = "password_incorrect");
    }
    return password;
}

py::object password_change_form(py::handle view_class, py::object self, py::object form_class) {
    py::object form = djglue::builtin("super")(view_class, self).attr("get_form")(form_class);
    form.attr("request") = self.attr("request");
    return form;
}

// A directory account has no local password to change (the directory signs
// it in): the page says so instead of offering the form, and a posted form
// is refused.
bool password_kept_by_directory(py::handle view) {
    return py::bool_(py::getattr(view.attr("request").attr("user"), "from_directory", py::bool_(false)));
}

py::object kept_by_directory_page(py::handle view, int status) {
    return djglue::global("django.shortcuts", "render")(view.attr("request"), "password_change_form.html",
                                                        py::dict("kept_by_directory"_a = true), "status"_a = status);
}

py::object password_change_get(py::handle view_class, py::object self, py::args args, py::kwargs kwargs) {
    if (password_kept_by_directory(self)) {
        return kept_by_directory_page(self, 200);
    }
    return djglue::builtin("super")(view_class, self).attr("get")(*args, **kwargs);
}

py::object password_change_post(py::handle view_class, py::object self, py::args args, py::kwargs kwargs) {
    if (password_kept_by_directory(self)) {
        return kept_by_directory_page(self, 403);
    }
    return djglue::builtin("super")(view_class, self).attr("post")(*args, **kwargs);
}

// The admin's password change, in the admin's pages, with this module's
// form and view (`view_class`): the old password is checked as a sign-in
// (the lockout and the sign-in log count a wrong one).
py::object admin_password_change(py::handle view_class, py::object request, py::object extra_context) {
    py::object site = djglue::global("django.contrib.admin", "site");
    py::dict context(site.attr("each_context")(request));
    if (!extra_context.is_none()) {
        context.attr("update")(extra_context);
    }
    request.attr("current_app") = site.attr("name");
    py::object view = view_class.attr("as_view")(
        "template_name"_a = "registration/password_change_form.html", "extra_context"_a = context,
        "success_url"_a = djglue::global("django.urls", "reverse")("admin:password_change_done",
                                                                   "current_app"_a = site.attr("name")));
    return view(request);
}

}  // namespace

void define_password_change(py::module_ &m) {
    py::object PasswordChangeForm = djglue::define_class(
        m, "PasswordChangeForm", py::make_tuple(djglue::global("django.contrib.auth.forms", "PasswordChangeForm")),
        py::dict());
    djglue::def_method(PasswordChangeForm, "clean_old_password", &clean_old_password);
    m.attr("PasswordChangeForm") = PasswordChangeForm;
    py::object PasswordChangeView = djglue::define_class(
        m, "PasswordChangeView", py::make_tuple(djglue::global("django.contrib.auth.views", "PasswordChangeView")),
        py::dict("form_class"_a = PasswordChangeForm, "template_name"_a = "password_change_form.html"));
    djglue::def_method(
        PasswordChangeView, "get_form",
        [PasswordChangeView](py::object self, py::object form_class) {
            return password_change_form(PasswordChangeView, std::move(self), std::move(form_class));
        },
        py::arg("form_class") = py::none());
    djglue::def_method(PasswordChangeView, "get", [PasswordChangeView](py::object self, py::args args, py::kwargs kw) {
        return password_change_get(PasswordChangeView, std::move(self), std::move(args), std::move(kw));
    });
    djglue::def_method(PasswordChangeView, "post", [PasswordChangeView](py::object self, py::args args, py::kwargs kw) {
        return password_change_post(PasswordChangeView, std::move(self), std::move(args), std::move(kw));
    });
    m.attr("PasswordChangeView") = PasswordChangeView;
    // Called by api.admin with the other modules' registrations: the admin
    // site's own password change is this module's view in the admin's pages.
    m.def("register_admin", [m, PasswordChangeView]() {
        djglue::global("django.contrib.admin", "site").attr("password_change") = py::cpp_function(
            [PasswordChangeView](py::object request, py::object extra_context) {
                return admin_password_change(PasswordChangeView, std::move(request), std::move(extra_context));
            },
            py::name("password_change"), py::scope(m), py::arg("request"), py::arg("extra_context") = py::none());
    });
}

}  // namespace webpages
