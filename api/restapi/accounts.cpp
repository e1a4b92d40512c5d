#include "restapi/restapi.hpp"

#include "accounts/accounts.hpp"
#include "core/tokens.hpp"

namespace restapi {

namespace {

// The transaction lock (hold_transaction_lock) of the changes that could
// leave the server without an active administrator.
constexpr long long kAdministratorsLock = 0x436f7276656c0002;

// --- accounts --------------------------------------------------------------------------

// Sets each account's "second_factor" and "clients" (its client tokens) on
// the values() rows `accounts`: two queries, however many accounts.
void attach_sign_in_state(py::handle accounts) {
    py::list ids, uids;
    for (py::handle account : accounts) {
        ids.append(account["id"]);
        uids.append(py::str(account["id"]));
    }
    py::dict clients;
    py::set factors;
    if (py::len(ids) > 0) {
        for (py::handle count : djglue::model("CorvelToken")
                                    .attr("objects")
                                    .attr("filter")("uid__in"_a = uids)
                                    .attr("order_by")()
                                    .attr("values_list")("uid")
                                    .attr("annotate")("n"_a = djglue::global("django.db.models", "Count")("id"))) {
            clients[count[py::int_(0)]] = count[py::int_(1)];
        }
        for (py::handle user : djglue::global("django_otp.plugins.otp_totp.models", "TOTPDevice")
                                   .attr("objects")
                                   .attr("filter")("user_id__in"_a = ids, "confirmed"_a = true)
                                   .attr("values_list")("user_id", "flat"_a = true)) {
            factors.add(user);
        }
    }
    for (py::handle account : accounts) {
        account["second_factor"] = py::bool_(factors.contains(account["id"]));
        account["clients"] = clients.attr("get")(py::str(account["id"]), 0);
    }
}

// The reply of `account` as the view's serializer renders it.
py::object account_reply(py::handle view, py::object account) {
    return djglue::global("rest_framework.response", "Response")(view.attr("serializer_class")(account).attr("data"));
}

}  // namespace

// AccountSerializer.to_representation: a page's row as it is; a record
// read again, with its sign-in state.
py::dict account_representation(py::object serializer, py::object account) {
    if (!py::isinstance<py::dict>(account)) {
        py::object UserProfile = djglue::model("UserProfile");
        py::list rows(UserProfile.attr("objects")
                          .attr("filter")("pk"_a = account.attr("pk"))
                          .attr("values")(*record_columns(serializer, UserProfile)));
        attach_sign_in_state(rows);
        account = rows[0];
    }
    return render_record(serializer, account);
}

// AccountList.get_queryset: every account, as the columns AccountSerializer reads.
py::object accounts_queryset(py::object view) {
    py::object UserProfile = djglue::model("UserProfile");
    return UserProfile.attr("objects").attr("values")(*record_columns(view.attr("serializer_class"), UserProfile));
}

// AccountList.paginate_queryset: the page, with each account's second
// factor and clients.
py::object accounts_page(py::object view, py::object accounts) {
    py::object page =
        djglue::global("rest_framework.generics", "GenericAPIView").attr("paginate_queryset")(view, accounts);
    attach_sign_in_state(page);
    return page;
}

namespace {

// The password validators' verdict on `password` for `account`: 400 with
// their reasons.
void check_password(py::object password, py::object account) {
    try {
        djglue::global("django.contrib.auth.password_validation", "validate_password")(password, account);
    } catch (py::error_already_set &e) {
        if (!e.matches(djglue::global("django.core.exceptions", "ValidationError"))) {
            throw;
        }
        py::list messages = e.value().attr("messages");
        refuse(py::str("password: ") + py::str(" ").attr("join")(messages));
    }
}

// NewAccountSerializer.validate, once each field is valid: the name as the
// account record checks it (400), not taken (409), and the password by the
// server's password rules (400).
py::dict new_account_checked(py::object, py::dict data) {
    py::object name = data["name"];
    py::object UserProfile = djglue::model("UserProfile");
    try {
        UserProfile.attr("_meta").attr("get_field")("username").attr("run_validators")(name);
    } catch (py::error_already_set &e) {
        if (!e.matches(djglue::global("django.core.exceptions", "ValidationError"))) {
            throw;
        }
        djglue::raise(djglue::global("rest_framework.exceptions", "ValidationError"),
                      py::dict("name"_a = e.value().attr("messages")));
    }
    if (py::bool_(UserProfile.attr("objects").attr("filter")("username"_a = name).attr("exists")())) {
        conflict(djglue::tr("帐号名已被使用。"));
    }
    check_password(data["password"], UserProfile("username"_a = name, "is_admin"_a = data["admin"]));
    return data;
}

// NewAccountSerializer.create: the account, made.
py::object new_account(py::object, py::dict data) {
    py::object account = djglue::model("UserProfile")("username"_a = data["name"], "is_admin"_a = data["admin"]);
    account.attr("set_password")(data["password"]);
    try {
        djglue::atomic([&] { return account.attr("save")(); });
    } catch (py::error_already_set &e) {
        // Made by another request meanwhile.
        if (!e.matches(djglue::global("django.db", "IntegrityError"))) {
            throw;
        }
        conflict(djglue::tr("帐号名已被使用。"));
    }
    return account;
}

}  // namespace

// AccountList.perform_create: the account made, in the change history.
void account_create(py::object view, py::object serializer) {
    py::object account = serializer.attr("save")();
    record_change(view.attr("request"), account, djglue::global("django.contrib.admin.models", "ADDITION"),
                  djglue::tr("新建帐号"));
}

// AccountDetail.get_object: the account of the path's name, or 404.
py::object account_of_path(py::object view) {
    py::object account = account_named(view.attr("kwargs")["name"]);
    view.attr("check_object_permissions")(view.attr("request"), account);
    return account;
}

namespace {

// Whether saving `account`, an active administrator as stored, with its
// new values would leave no active administrator: nobody could then
// administer the server, nor make or use an API key. Changes that would
// decide it one after another: each takes the lock for the rest of its
// transaction and counts the others after it.
bool leaves_no_administrator(py::handle account, bool was_administrator) {
    if (!was_administrator || (py::bool_(account.attr("is_active")) && py::bool_(account.attr("is_admin")))) {
        return false;
    }
    djglue::global("django.db", "connection").attr("hold_transaction_lock")(kAdministratorsLock);
    return !py::bool_(djglue::model("UserProfile")
                          .attr("objects")
                          .attr("filter")("is_active"_a = true, "is_admin"_a = true)
                          .attr("exclude")("pk"_a = account.attr("pk"))
                          .attr("exists")());
}

}  // namespace

// Changes active and admin; a deactivated account's tokens are dropped (its
// save does that), so its clients stop at once. The last active
// administrator stays one: 409.
void account_update(py::object view, py::object serializer) {
    py::object account = serializer.attr("instance");
    py::dict data = serializer.attr("validated_data");
    bool was_administrator = py::bool_(account.attr("is_active")) && py::bool_(account.attr("is_admin"));
    py::list changed;
    for (auto [key, field] : {std::pair("active", "is_active"), std::pair("admin", "is_admin")}) {
        if (data.contains(key)) {
            account.attr(field) = data[key];
            changed.append(py::str("{}={}").format(key, py::bool_(data[key]) ? "true" : "false"));
        }
    }
    if (leaves_no_administrator(account, was_administrator)) {
        conflict(djglue::tr("不能停用最后一位启用的管理员，也不能取消其管理员身份。"));
    }
    if (py::len(changed) > 0) {
        account.attr("save")();
        record_change(view.attr("request"), account, djglue::global("django.contrib.admin.models", "CHANGE"),
                      djglue::tr_with("修改 %(fields)s", py::dict("fields"_a = py::str(", ").attr("join")(changed))));
    }
}

// A new password, checked by the validators; setting it drops the tokens.
py::object account_reset_password(py::object view, py::object request, py::kwargs) {
    py::object account = view.attr("get_object")();
    py::object body = view.attr("get_serializer")("data"_a = request.attr("data"));
    body.attr("is_valid")("raise_exception"_a = true);
    py::dict data = body.attr("validated_data");
    check_password(data["password"], account);
    account.attr("set_password")(data["password"]);
    account.attr("save")();
    record_change(request, account, djglue::global("django.contrib.admin.models", "CHANGE"), djglue::tr("重设密码"));
    return account_reply(view, account);
}

py::object account_sign_out(py::object view, py::object request, py::kwargs) {
    py::object account = view.attr("get_object")();
    py::object accounts = djglue::model("UserProfile").attr("objects").attr("filter")("pk"_a = account.attr("pk"));
    py::object count = core::tokens::tokens_of(accounts).attr("delete")()[py::int_(0)];
    record_change(request, account, djglue::global("django.contrib.admin.models", "CHANGE"),
                  djglue::tr_with("注销 %(count)s 个客户端", py::dict("count"_a = count)));
    return djglue::global("rest_framework.response", "Response")(py::dict("signed_out"_a = count));
}

py::object account_remove_second_factor(py::object view, py::object request, py::kwargs) {
    py::object account = view.attr("get_object")();
    accounts::remove_second_factor(account.attr("username"));
    record_change(request, account, djglue::global("django.contrib.admin.models", "CHANGE"),
                  djglue::tr("移除两步验证"));
    return djglue::global("rest_framework.response", "Response")("status"_a = 204);
}

// The account's serializers: the account's reply, and the requests that
// make and change one, which answer with the account's reply.
void define_account_serializers(py::module_ &m) {
    py::object Account = m.attr("AccountSerializer");
    djglue::def_method(Account, "to_representation", &account_representation, py::arg("instance"));
    for (const char *name : {"NewAccountSerializer", "AccountChangeSerializer", "PasswordSerializer"}) {
        djglue::def_method(
            m.attr(name), "to_representation",
            [Account](py::object, py::object account) { return account_representation(Account(), account); },
            py::arg("instance"));
    }
    djglue::def_method(m.attr("NewAccountSerializer"), "validate", &new_account_checked, py::arg("attrs"));
    djglue::def_method(m.attr("NewAccountSerializer"), "create", &new_account, py::arg("validated_data"));
}

}  // namespace restapi
