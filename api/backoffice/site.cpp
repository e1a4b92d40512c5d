// admin.site for this system: the framework's names the module binds, the
// registrations, the sign-in, the fleet's actions, the header and title.
#include "backoffice/backoffice.hpp"

#include "core/input.hpp"

namespace backoffice {

// The framework's parts that the module binds at its top, in the order its
// namespace has them; the names and their order are the module's published
// ones (test_admin_site.py::test_module_names_in_order).
void bind_framework_names(py::module_ &m) {
    djglue::bind_from(m, "django.contrib", "admin");
    djglue::bind_module(m, "api.models", "models");
    djglue::bind_from(m, "django", "forms");
    djglue::bind_from(m, "django.contrib.auth.models", "Group");
    // Importing django.contrib.auth.admin registers Group with admin.site,
    // which set_up_admin_site takes away again.
    m.attr("BaseUserAdmin") = djglue::global("django.contrib.auth.admin", "UserAdmin");
    djglue::bind_from(m, "django.contrib.auth.forms", "ReadOnlyPasswordHashField");
}

// admin.site for this system: the records with their admin classes, the
// sign-in with a second factor, the fleet's actions, the header and title.
// Needs every admin class and form (the steps before it in module.cpp).
void set_up_admin_site(py::module_ &m) {
    py::object models = m.attr("models");
    py::object site = m.attr("admin").attr("site");
    // The records and the work records' admin classes as api.models has them
    // now. "CorveDevice", without the l, is the stored model's name (its
    // table api_corvedevice; test_admin_site.py::test_registry).
    site.attr("register")(models.attr("UserProfile"), m.attr("UserAdmin"));
    site.attr("register")(models.attr("CorvelToken"), models.attr("CorvelTokenAdmin"));
    site.attr("register")(models.attr("CorvelTag"), models.attr("CorvelTagAdmin"));
    site.attr("register")(models.attr("CorvelPeer"), models.attr("CorvelPeerAdmin"));
    site.attr("register")(models.attr("CorveDevice"), models.attr("CorveDeviceAdmin"));
    site.attr("register")(models.attr("SignInEvent"), m.attr("SignInEventAdmin"));
    site.attr("register")(models.attr("Lockout"), m.attr("LockoutAdmin"));
    site.attr("register")(djglue::global("django.contrib.admin.models", "LogEntry"), m.attr("LogEntryAdmin"));
    extend_token_list(m);
    extend_tag_list(m);
    extend_device_list(m);
    extend_account_list(m);
    for (const char *name : {"CorvelTokenAdmin", "CorvelTagAdmin", "CorvelPeerAdmin"}) {
        core::input::guard_admin_reads(models.attr(name));
    }
    core::input::guard_admin_reads(models.attr("CorveDeviceAdmin"), py::cpp_function(&device_search));
    for (const char *name : {"UserAdmin", "SignInEventAdmin", "LogEntryAdmin", "LockoutAdmin"}) {
        core::input::guard_admin_reads(m.attr(name));
    }
    site.attr("unregister")(m.attr("Group"));
    // Second factors are set up by their owner and removed with remove_2fa;
    // the admin would show their secrets.
    site.attr("unregister")(djglue::global("django_otp.plugins.otp_totp.models", "TOTPDevice"));
    site.attr("unregister")(djglue::global("django_otp.plugins.otp_static.models", "StaticDevice"));
    // Single sign-on's records are its own bookkeeping: the link of an
    // account to its subject is made by a sign-in, and goes with the account.
    for (const char *name : {"UserSocialAuth", "Nonce", "Association"}) {
        site.attr("unregister")(djglue::global("social_django.models", name));
    }
    site.attr("login_form") = m.attr("SecondFactorAdminForm");
    site.attr("login_template") = "admin/corvel_login.html";
    site.attr("has_permission") = py::cpp_function(&admin_has_permission, py::arg("request"));
    site.attr("login") = py::cpp_function(&admin_login, py::name("login"), py::scope(m), py::arg("request"),
                                          py::arg("extra_context") = py::none());
    // Actions on the device and peer lists, besides the framework's deletion
    // (which leaves a deleted device's tokens behind).
    py::object export_action = admin_action(&export_csv, "export_csv", djglue::tr_lazy("导出为CSV"), "view");
    models.attr("CorvelPeerAdmin").attr("actions") = py::make_tuple(export_action);
    models.attr("CorveDeviceAdmin").attr("actions") = py::make_tuple(
        export_action,
        admin_action(&delete_with_tokens, "delete_with_tokens", djglue::tr_lazy("删除设备及其令牌"), "delete"));
    // The deployed site's own header and title, odd as the second reads
    // (test_admin_site.py::test_registry, ::test_header_and_titles); in
    // English they are named for what they are.
    site.attr("site_header") = djglue::tr_lazy("Corvel自建Web");
    site.attr("site_title") = djglue::tr_lazy("未定义");
}

}  // namespace backoffice
