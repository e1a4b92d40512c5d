// The account admin class: its fields and search, "sign out all clients",
// the second factor's line and removal, and the list's columns.
#include "backoffice/backoffice.hpp"

#include "accounts/accounts.hpp"
#include "core/tokens.hpp"

namespace backoffice {

namespace {

// The number of client tokens of each of `accounts`, by the account's id as
// the tokens write it (text).
py::dict clients_per_account(py::object accounts_chosen) {
    py::object Count = djglue::global("django.db.models", "Count");
    return py::dict(djglue::builtin("dict")(core::tokens::tokens_of(accounts_chosen)
                                                .attr("order_by")()
                                                .attr("values")("uid")
                                                .attr("annotate")("clients"_a = Count("id"))
                                                .attr("values_list")("uid", "clients")));
}

// The admin action "sign out all clients": deletes every client token of the
// selected accounts; their clients sign in again. Each account that had
// clients gets an entry in the change history.
py::object sign_out_clients(py::object modeladmin, py::object request, py::object queryset) {
    py::dict clients = clients_per_account(queryset);
    auto count_of = [&](py::handle account) { return clients.attr("get")(py::str(account.attr("pk")), 0); };
    if (!confirmed(request)) {
        py::list rows;
        for (py::handle account : queryset.attr("order_by")("username")) {
            rows.append(confirmation_row(
                account, djglue::tr("%(account)s：%(clients)s 个客户端")
                             .attr("__mod__")(py::dict("account"_a = account, "clients"_a = count_of(account)))));
        }
        return confirmation_page(modeladmin, request, "sign_out_clients",
                                 djglue::tr("确定要注销下列帐号的所有客户端吗？这些客户端须重新登录。"), rows,
                                 py::none());
    }
    py::tuple deleted = djglue::atomic([&] {
        py::list entries;
        for (py::handle account : queryset) {
            py::object count = count_of(account);
            if (py::bool_(count)) {
                entries.append(py::make_tuple(
                    account,
                    djglue::tr("注销了 %(clients)s 个客户端。").attr("__mod__")(py::dict("clients"_a = count))));
            }
        }
        record_in_history(request, entries, "CHANGE");
        return py::tuple(core::tokens::tokens_of(queryset).attr("delete")());
    });
    modeladmin.attr("message_user")(
        request, djglue::tr("已注销%(count)s个客户端。").attr("__mod__")(py::dict("count"_a = deleted[0])));
    return py::none();
}

// The account change page's "两步验证" line: on or off, and the recovery codes
// left.
py::object second_factor_shown(py::object user) {
    if (user.is_none() || user.attr("pk").is_none() || accounts::second_factor_of(user).is_none()) {
        return djglue::tr("未开启");
    }
    return djglue::tr("已开启（动态验证码），剩余 %(count)s 个恢复码")
        .attr("__mod__")(py::dict("count"_a = accounts::recovery_codes_left(user)));
}

// Admin action "remove second factor": the selected accounts sign in with
// the password alone until they turn it on again; their browser sessions
// end. Each account that had one is recorded in the change history.
void remove_second_factors(py::object modeladmin, py::object request, py::object queryset) {
    long accounts_changed = 0;
    for (py::handle each : queryset) {
        py::object user = py::reinterpret_borrow<py::object>(each);
        bool had_one = !accounts::second_factor_of(user).is_none();
        accounts::remove_factors_of(user);
        if (had_one) {
            modeladmin.attr("log_change")(request, user, djglue::tr("已移除两步验证。"));
            ++accounts_changed;
        }
    }
    modeladmin.attr("message_user")(
        request,
        djglue::tr("已移除 %(count)s 个帐号的两步验证。").attr("__mod__")(py::dict("count"_a = accounts_changed)));
}

}  // namespace

// UserAdmin, on the account forms. "deviceInfo" is the stored column's name
// (test_admin_site.py::test_user_admin_attributes).
void register_account_admin(py::module_ &m) {
    py::dict user_admin;
    user_admin["form"] = m.attr("UserChangeForm");
    user_admin["add_form"] = m.attr("UserCreationForm");
    user_admin["list_display"] = py::make_tuple("username", "rid", "from_directory");
    user_admin["list_filter"] = py::make_tuple("is_admin", "is_active", "from_directory");
    py::dict basic;
    basic["fields"] = py::make_tuple("username", "password", "is_active", "is_admin", "rid", "uuid", "deviceInfo");
    user_admin["fieldsets"] = py::make_tuple(py::make_tuple(djglue::tr_lazy("基本信息"), basic));
    user_admin["readonly_fields"] = py::make_tuple("rid", "uuid");
    py::dict wide;
    wide["classes"] = py::make_tuple("wide");
    wide["fields"] = py::make_tuple("username", "is_active", "is_admin", "password1", "password2");
    user_admin["add_fieldsets"] = py::make_tuple(py::make_tuple(py::none(), wide));
    // An account is found by its name or by the device it last signed in from.
    user_admin["search_fields"] = py::make_tuple("username", "rid");
    user_admin["ordering"] = py::make_tuple("username");
    user_admin["filter_horizontal"] = py::tuple();
    user_admin["actions"] = py::make_tuple(
        admin_action(&sign_out_clients, "sign_out_clients", djglue::tr_lazy("注销所有客户端"), "change"));
    m.attr("UserAdmin") = djglue::define_class(m, "UserAdmin", py::make_tuple(m.attr("BaseUserAdmin")), user_admin);
}

// The second factor on the account admin: shown on the change page, and the
// action that removes it.
void add_second_factor_to_account_admin(py::module_ &m) {
    py::object UserAdmin = m.attr("UserAdmin");
    py::object shown = djglue::with_attributes(py::cpp_function(&second_factor_shown, py::arg("obj")), "second_factor",
                                               py::dict("short_description"_a = djglue::tr_lazy("两步验证")));
    // A partial binds no `self`: the admin calls it with the account.
    UserAdmin.attr("second_factor") = shown;
    UserAdmin.attr("readonly_fields") = py::tuple(UserAdmin.attr("readonly_fields")) + py::make_tuple("second_factor");
    py::list fieldsets(UserAdmin.attr("fieldsets"));
    fieldsets.append(
        py::make_tuple(djglue::tr_lazy("两步验证"), py::dict("fields"_a = py::make_tuple("second_factor"))));
    UserAdmin.attr("fieldsets") = py::tuple(fieldsets);
    UserAdmin.attr("actions") = py::tuple(UserAdmin.attr("actions")) +
                                py::make_tuple(admin_action(&remove_second_factors, "remove_second_factors",
                                                            djglue::tr_lazy("移除两步验证"), "change"));
}

// The account list: administrator, active, last sign-in, whether the account
// has a confirmed second factor, and how many clients are signed in.
void extend_account_list(const py::module_ &m) {
    py::object cls = m.attr("UserAdmin");
    annotate_list(cls, [] {
        py::object OuterRef = djglue::global("django.db.models", "OuterRef");
        py::object factors = djglue::global("django_otp.plugins.otp_totp.models", "TOTPDevice")
                                 .attr("objects")
                                 .attr("filter")("user"_a = OuterRef("pk"), "confirmed"_a = true);
        py::object clients = djglue::model("CorvelToken")
                                 .attr("objects")
                                 .attr("filter")("uid"_a = OuterRef("id_text"))
                                 .attr("order_by")()
                                 .attr("values")("uid")
                                 .attr("annotate")("clients"_a = djglue::global("django.db.models", "Count")("id"))
                                 .attr("values")("clients");
        py::dict named;
        named["has_second_factor"] = djglue::global("django.db.models", "Exists")(factors);
        // Tokens name their account by its id as text.
        named["id_text"] = djglue::global("django.db.models.functions", "Cast")(
            "id", "output_field"_a = djglue::global("django.db.models", "CharField")());
        named["client_count"] = djglue::global("django.db.models.functions", "Coalesce")(
            djglue::global("django.db.models", "Subquery")(clients), 0);
        return named;
    });
    add_column(
        cls, "second_factor_on", [](py::object account) { return account.attr("has_second_factor"); },
        py::dict("short_description"_a = djglue::tr_lazy("两步验证"), "boolean"_a = true,
                 "admin_order_field"_a = "has_second_factor"));
    add_column(
        cls, "client_count", [](py::object account) { return account.attr("client_count"); },
        py::dict("short_description"_a = djglue::tr_lazy("已登录客户端"), "admin_order_field"_a = "client_count"));
    set_columns(cls, py::dict(), {"is_admin", "is_active", "last_login", "second_factor_on", "client_count"});
}

}  // namespace backoffice
