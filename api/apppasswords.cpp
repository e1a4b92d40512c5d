// api.apppasswords: app passwords, secrets that a person makes on their
// account page for the remote-desktop client's sign-in (an account that signs
// in on the web through single sign-on has no password of its own to give
// the client). The record AppPassword and the admin's list of them, the
// authentication backend that accepts them on the client's /api/login only,
// and the account page's actions (make one, list them, revoke one).
//
// A secret reads "cvl-<record id>-<random hex>": the backend finds the one
// record it may be by its primary key and checks one hash, so a sign-in with
// an ordinary password costs nothing more than a look at its first letters.
#include "djglue.hpp"
#include "core/input.hpp"
#include "core/clock.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace {

constexpr std::string_view kSecretPrefix = "cvl-";
// Random bytes of a secret, written as twice as many hex digits (128 bits).
constexpr int kSecretBytes = 16;
// Digits of a record id within a secret: more would be beyond the id column.
constexpr std::size_t kMaxIdDigits = 18;
constexpr std::size_t kNameWidth = 50;

py::object validation_error() { return djglue::global("django.core.exceptions", "ValidationError"); }

// --- the record ---------------------------------------------------------------

// AppPassword.objects: what the account page does with a person's app
// passwords (list them, make one, revoke one), as the record's manager.
py::object define_manager(py::module_ &m);

void define_record(py::module_ &m) {
    py::object models = djglue::global("django.db", "models");
    py::object refuse_control_characters =
        core::input::control_characters_refused(djglue::tr_lazy("名称含有控制字符。"));
    py::dict fields;
    fields["account"] =
        models.attr("ForeignKey")(djglue::setting("AUTH_USER_MODEL"), "on_delete"_a = models.attr("CASCADE"),
                                  "related_name"_a = "app_passwords", "verbose_name"_a = djglue::tr_lazy("帐号"));
    fields["name"] = models.attr("CharField")("max_length"_a = kNameWidth, "verbose_name"_a = djglue::tr_lazy("名称"),
                                              "validators"_a = py::make_tuple(refuse_control_characters));
    // The hash of the secret's random part, made by the configured password hasher.
    fields["secret_hash"] =
        models.attr("CharField")("max_length"_a = 128, "verbose_name"_a = djglue::tr_lazy("密码哈希"));
    fields["created"] =
        models.attr("DateTimeField")("verbose_name"_a = djglue::tr_lazy("创建时间"), "auto_now_add"_a = true);
    fields["last_used"] =
        models.attr("DateTimeField")("verbose_name"_a = djglue::tr_lazy("最后使用"), "null"_a = true, "blank"_a = true);
    fields["objects"] = define_manager(m)();
    fields["Meta"] = djglue::define_meta(
        m, "AppPassword",
        py::dict("ordering"_a = py::make_tuple("-created", "-id"), "verbose_name"_a = djglue::tr_lazy("应用密码"),
                 "verbose_name_plural"_a = djglue::tr_lazy("应用密码列表"),
                 "constraints"_a = py::make_tuple(models.attr("UniqueConstraint")(
                     "fields"_a = py::make_tuple("account", "name"), "name"_a = "api_app_password_name"))));
    py::object AppPassword = djglue::define_class(m, "AppPassword", py::make_tuple(models.attr("Model")), fields);
    djglue::def_method(AppPassword, "__str__", [](py::object self) -> py::object { return self.attr("name"); });
    m.attr("AppPassword") = AppPassword;
}

// The admin's list of every account's app passwords: an administrator sees
// and revokes them (deleting one deletes its tokens), never makes or changes
// one, and never sees a hash.
void define_admin(py::module_ &m) {
    py::tuple shown = py::make_tuple("name", "account", "created", "last_used");
    py::dict options("list_display"_a = shown, "fields"_a = shown, "readonly_fields"_a = shown,
                     "search_fields"_a = py::make_tuple("name", "account__username"),
                     "list_filter"_a = py::make_tuple("created", "last_used"));
    py::object AppPasswordAdmin = djglue::define_class(
        m, "AppPasswordAdmin", py::make_tuple(djglue::global("django.contrib.admin", "ModelAdmin")), options);
    djglue::def_method(
        AppPasswordAdmin, "has_add_permission", [](py::object, py::object) { return false; }, py::arg("request"));
    djglue::def_method(
        AppPasswordAdmin, "has_change_permission", [](py::object, py::object, py::object) { return false; },
        py::arg("request"), py::arg("obj") = py::none());
    m.attr("AppPasswordAdmin") = AppPasswordAdmin;
}

// Registers AppPassword with the admin site, its ids, filters and searches
// read as on the other lists; called by api.admin with the other modules'
// registrations.
void register_admin() {
    py::module_ m = py::module_::import("api.apppasswords");
    py::object admin_class = m.attr("AppPasswordAdmin");
    core::input::guard_admin_reads(admin_class);
    djglue::global("django.contrib.admin", "site").attr("register")(m.attr("AppPassword"), admin_class);
}

// --- the sign-in --------------------------------------------------------------

struct SecretParts {
    py::int_ id;
    py::str random;
};

// The record id and the random part of a text in the form of a secret, or
// nothing for any other text (an ordinary password).
std::optional<SecretParts> secret_parts(py::handle password) {
    auto text = djglue::utf8_view(password);
    if (!text || text->substr(0, kSecretPrefix.size()) != kSecretPrefix) {
        return std::nullopt;
    }
    std::string_view rest = text->substr(kSecretPrefix.size());
    std::size_t dash = rest.find('-');
    if (dash == std::string_view::npos || dash == 0 || dash > kMaxIdDigits || dash + 1 == rest.size() ||
        rest.substr(0, dash).find_first_not_of("0123456789") != std::string_view::npos) {
        return std::nullopt;
    }
    return SecretParts{py::int_(py::str(std::string(rest.substr(0, dash)))),
                       py::str(std::string(rest.substr(dash + 1)))};
}

// AppPasswordBackend.authenticate: the client's /api/login only (the web and
// admin sign-ins do not take app passwords). A password in the form of a
// secret whose record belongs to the named account decides the attempt: it
// signs in with that account, or is refused (PermissionDenied ends the
// backends' round) when the secret is wrong or the account inactive. Any other
// password is left to the next backends, unlooked at.
py::object authenticate(py::object, py::object request, py::object username, py::object password, py::kwargs) {
    if (request.is_none() || !core::input::is_client_endpoint(request, "login")) {
        return py::none();
    }
    auto parts = secret_parts(password);
    if (!parts || !core::input::is_storable_text(username)) {
        return py::none();
    }
    py::object entry = djglue::model("AppPassword")
                           .attr("objects")
                           .attr("select_related")("account")
                           .attr("filter")("pk"_a = parts->id, "account__username"_a = username)
                           .attr("first")();
    if (entry.is_none()) {
        return py::none();
    }
    request.attr("sign_in_source") = "app_password";
    py::object entries = djglue::model("AppPassword").attr("objects").attr("filter")("pk"_a = entry.attr("pk"));
    // A hash made with an older hasher is made again with the configured one.
    auto rehash = py::cpp_function([entries](py::object random) {
        entries.attr("update")("secret_hash"_a =
                                   djglue::global("django.contrib.auth.hashers", "make_password")(random));
    });
    bool matches = py::bool_(djglue::global("django.contrib.auth.hashers", "check_password")(
        parts->random, entry.attr("secret_hash"), rehash));
    py::object account = entry.attr("account");
    if (!matches || !py::bool_(account.attr("is_active"))) {
        djglue::raise(djglue::global("django.core.exceptions", "PermissionDenied"));
    }
    entries.attr("update")("last_used"_a = core::clock::now());
    // The client's sign-in ties the token it issues to this app password.
    request.attr("sign_in_app_password") = entry;
    return account;
}

void define_backend(py::module_ &m) {
    py::object AppPasswordBackend =
        djglue::define_class(m, "AppPasswordBackend",
                             py::make_tuple(djglue::global("django.contrib.auth.backends", "BaseBackend")), py::dict());
    djglue::def_authenticate(AppPasswordBackend, &authenticate, "Signs the client in with an app password.");
    m.attr("AppPasswordBackend") = AppPasswordBackend;
}

// --- the account page's actions ----------------------------------------------

// The account's app passwords, newest first, as the page lists them.
py::list app_passwords_of(py::object account) {
    return py::list(djglue::model("AppPassword")
                        .attr("objects")
                        .attr("filter")("account"_a = account)
                        .attr("values")("id", "name", "created", "last_used"));
}

// Makes an app password named `name` (blanks around it dropped) for the
// account and returns its secret, which is stored only as a hash. A name
// that is empty, too long, holds control characters or is the account's for
// another app password raises ValidationError with the reason.
py::str make_app_password(py::object account, py::object given_name) {
    if (!core::input::is_storable_text(given_name)) {
        djglue::raise(validation_error(), djglue::tr("名称含有控制字符。"));
    }
    py::str name = given_name.attr("strip")();
    py::object AppPassword = djglue::model("AppPassword");
    py::object same_name = AppPassword.attr("objects").attr("filter")("account"_a = account, "name"_a = name);
    if (py::len(name) > 0 && py::len(name) <= kNameWidth && py::bool_(same_name.attr("exists")())) {
        djglue::raise(validation_error(), djglue::tr("已有同名的应用密码。"));
    }
    py::str random = djglue::global("secrets", "token_hex")(kSecretBytes);
    py::object entry =
        AppPassword("account"_a = account, "name"_a = name,
                    "secret_hash"_a = djglue::global("django.contrib.auth.hashers", "make_password")(random));
    entry.attr("full_clean")("validate_unique"_a = false);
    try {
        djglue::atomic([&] { return entry.attr("save")(); });
    } catch (py::error_already_set &e) {
        // Another request made one of that name meanwhile.
        if (!e.matches(djglue::global("django.db", "IntegrityError"))) {
            throw;
        }
        djglue::raise(validation_error(), djglue::tr("已有同名的应用密码。"));
    }
    return py::str(std::string(kSecretPrefix)) + py::str(entry.attr("pk")) + py::str("-") + random;
}

// Revokes the account's app password of id `id` (as the page's form posts
// it); deleting it deletes the client tokens issued with it. False when the
// account has none of that id (another account's included).
bool revoke_app_password(py::object account, py::object id) {
    py::object id_field = djglue::model("AppPassword").attr("_meta").attr("pk");
    if (!core::input::is_storable_text(id) || core::input::beyond_integer_column(id_field, id) ||
        !py::bool_(id.attr("isascii")()) || !py::bool_(id.attr("isdigit")())) {
        return false;
    }
    py::tuple deleted = djglue::model("AppPassword")
                            .attr("objects")
                            .attr("filter")("pk"_a = py::int_(id), "account"_a = account)
                            .attr("delete")();
    return deleted[0].cast<long>() > 0;
}

py::object define_manager(py::module_ &m) {
    py::object manager = djglue::define_class(
        m, "AppPasswordManager", py::make_tuple(djglue::global("django.db.models", "Manager")), py::dict());
    djglue::def_method(
        manager, "of_account", [](py::object, py::object account) { return app_passwords_of(account); },
        py::arg("account"));
    djglue::def_method(
        manager, "make_for",
        [](py::object, py::object account, py::object name) { return make_app_password(account, name); },
        py::arg("account"), py::arg("name"));
    djglue::def_method(
        manager, "revoke",
        [](py::object, py::object account, py::object id) { return revoke_app_password(account, id); },
        py::arg("account"), py::arg("id"));
    m.attr("AppPasswordManager") = manager;
    return manager;
}

}  // namespace

PYBIND11_MODULE(apppasswords, m) {
    define_record(m);
    define_admin(m);
    define_backend(m);
    m.def("app_passwords_of", &app_passwords_of, py::arg("account"));
    m.def("make_app_password", &make_app_password, py::arg("account"), py::arg("name"));
    m.def("revoke_app_password", &revoke_app_password, py::arg("account"), py::arg("id"));
    m.def("register_admin", &register_admin);
}
