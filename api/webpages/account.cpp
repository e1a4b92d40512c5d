// The person's account page: their signed-in clients, their app passwords,
// their second factor and its recovery codes, and the page's actions.
#include "webpages/webpages.hpp"

#include "accounts/accounts.hpp"
#include "core/devices.hpp"
#include "core/input.hpp"
#include "core/tokens.hpp"

namespace webpages {

namespace {

// Rows per page of the account page's list of signed-in clients.
constexpr long kClientsPerPage = 20;

// The first row of `rows` (values of one field), as a subquery of another
// query's row.
py::object first_as_subquery(py::object rows) {
    return djglue::global("django.db.models", "Subquery")(rows[djglue::builtin("slice")(0, 1)]);
}

// The latest `field` of the device that a token's (rid, uuid) names, as a
// subquery of the token's row (no column is unique: the device seen last).
py::object of_token_device(const char *field) {
    py::object OuterRef = djglue::global("django.db.models", "OuterRef");
    py::object device = djglue::model("CorveDevice")
                            .attr("objects")
                            .attr("filter")("rid"_a = OuterRef("rid"), "uuid"_a = OuterRef("uuid"))
                            .attr("order_by")("-update_time", "-id")
                            .attr("values")(field);
    return first_as_subquery(device);
}

// The address of the account's latest client sign-in from a token's device,
// as the sign-in log holds it, as a subquery of the token's row.
py::object last_sign_in_address(py::handle user) {
    py::object OuterRef = djglue::global("django.db.models", "OuterRef");
    py::object events = djglue::model("SignInEvent")
                            .attr("objects")
                            .attr("filter")("account"_a = user, "kind"_a = "client", "result"_a = "success",
                                            "device_id"_a = OuterRef("rid"), "device_uuid"_a = OuterRef("uuid"))
                            .attr("order_by")("-time", "-id")
                            .attr("values")("address");
    return first_as_subquery(events);
}

// The person's signed-in clients, one per token of the account, searched by
// device ID and host name (`q`), one page of them (`page`) newest first:
// (the page's rows, the list's table state). Each row holds the token's id,
// rid, uuid, issue_time and create_time, the name of the app password it was
// issued with (None: the password), `valid_until` (a sign-in reuses the token
// until then), and what its device last reported (hostname, os, last_seen:
// its last heartbeat) and where it last signed in from (address); None where
// the device never reported or the log has no sign-in. The same queries
// however many clients the account has.
std::pair<py::list, py::dict> signed_in_clients(py::handle query, py::object user) {
    py::object tokens = core::tokens::of_account(user).attr("annotate")(
        "hostname"_a = of_token_device("hostname"), "os"_a = of_token_device("os"),
        "last_seen"_a = of_token_device("update_time"), "address"_a = last_sign_in_address(user));
    py::object refusal = core::input::search_refusal(query.attr("get")("q", ""));
    tokens = refusal.is_none() ? core::devices::searched(tokens, query.attr("get")("q", ""), {"rid", "hostname"})
                               : tokens.attr("none")();
    py::object rows = tokens.attr("order_by")("-create_time", "-id")
                          .attr("values")("id", "rid", "uuid", "issue_time", "create_time", "app_password__name",
                                          "hostname", "os", "last_seen", "address");
    py::object page = page_of(query, "page", rows, kClientsPerPage);
    py::list clients(page.attr("object_list"));
    for (py::handle client : clients) {
        client["valid_until"] = core::tokens::valid_until(client["create_time"]);
    }
    return {clients, table_state(query, kClientTable, page, refusal)};
}

// The secret of a second factor being set up, as the authenticator apps take
// it: as text (base32) and as a QR code of its otpauth:// address (inline SVG);
// `id` names it in the session that was offered it.
py::dict enrolment(py::object id, py::object device) {
    py::object secret = djglue::global("base64", "b32encode")(device.attr("bin_key")).attr("decode")("ascii");
    py::object code = djglue::global("segno", "make")(device.attr("config_url"), "error"_a = "m");
    py::object svg = code.attr("svg_inline")("scale"_a = 4, "title"_a = djglue::tr("两步验证二维码"));
    return py::dict("id"_a = id, "secret"_a = secret,
                    "qr_svg"_a = djglue::global("django.utils.safestring", "mark_safe")(svg));
}

// The recovery codes' part of the account page: how many are left, and the
// new ones when they were just made (shown in that reply only).
void add_recovery_codes(py::dict &context, py::object user, py::object new_codes) {
    context["recovery_codes_left"] = accounts::recovery_codes_left(user);
    context["new_recovery_codes"] = new_codes;
}

// The account page as `user` sees it; `new_app_password` is the one just
// made, with its secret, or None; `new_recovery_codes` the recovery codes
// just made, or None.
py::object account_page(py::object request, py::object user, py::object new_app_password,
                        py::object new_recovery_codes = py::none()) {
    py::dict context;
    context["u"] = user;
    auto [clients, client_table] = signed_in_clients(request.attr("GET"), user);
    context["devices"] = clients;
    context["device_table"] = client_table;
    context["app_passwords"] = djglue::model("AppPassword").attr("objects").attr("of_account")(user);
    context["new_app_password"] = new_app_password;
    py::object second_factor = accounts::second_factor_of(user);
    context["second_factor"] = second_factor;
    context["must_enrol"] = accounts::must_enrol(user);
    add_recovery_codes(context, user, new_recovery_codes);
    if (second_factor.is_none()) {
        // A fresh secret each time the page offers one.
        py::tuple offer = accounts::offer_enrolment(request, user);
        context["enrolment"] = enrolment(offer[0], offer[1]);
    }
    return djglue::global("django.shortcuts", "render")(request, "account.html", context);
}

// The account page's actions on the second factor: turning it on, which makes
// the first recovery codes, and new recovery codes in place of the old. Both
// answer with the page itself, which shows the codes once. None for another
// action.
py::object second_factor_action(py::object request, py::object user, const py::str &action) {
    py::object messages = djglue::global("django.contrib", "messages");
    py::object post = request.attr("POST");
    if (action.equal(py::str("enrol"))) {
        if (!accounts::confirm_factor(request, user, post.attr("get")("enrolment", ""),
                                      post.attr("get")("otp_token", ""))) {
            messages.attr("error")(request, djglue::tr("动态验证码错误，请重试。"));
            return djglue::global("django.http", "HttpResponseRedirect")(kAccountUrl);
        }
        messages.attr("success")(request, djglue::tr("两步验证已开启。"));
    } else if (action.equal(py::str("new_recovery_codes"))) {
        if (!accounts::has_second_factor(user)) {
            djglue::raise(djglue::global("django.core.exceptions", "BadRequest"), "未开启两步验证。");
        }
        messages.attr("success")(request, djglue::tr("已生成新的恢复码，原有的恢复码已失效。"));
    } else {
        return py::none();
    }
    return account_page(request, user, py::none(), accounts::make_recovery_codes(user));
}

// The person's own page: their second factor, their signed-in client devices
// and their app passwords. Changes are posted (with the CSRF token) and
// answered with a redirect back to the page; a new app password's secret and
// new recovery codes are shown once, in the reply to the post that made them
// (the secret is kept nowhere else).
}  // namespace

py::object account(py::object request) {
    py::object user = request.attr("user");
    py::object messages = djglue::global("django.contrib", "messages");
    if (!djglue::is_get(request)) {
        py::object post = request.attr("POST");
        py::str action = post.attr("get")("action", "");
        if (action.equal(py::str("make_app_password"))) {
            py::object name = post.attr("get")("name", "");
            py::object secret;
            try {
                secret = djglue::model("AppPassword").attr("objects").attr("make_for")(user, name);
            } catch (py::error_already_set &e) {
                if (!e.matches(djglue::global("django.core.exceptions", "ValidationError"))) {
                    throw;
                }
                messages.attr("error")(request, djglue::tr("；").attr("join")(e.value().attr("messages")));
                return djglue::global("django.http", "HttpResponseRedirect")(kAccountUrl);
            }
            messages.attr("success")(request, djglue::tr("应用密码已生成。它只显示这一次，请现在复制到客户端。"));
            return account_page(request, user, py::dict("name"_a = py::str(name).attr("strip")(), "secret"_a = secret));
        }
        py::object tokens = core::tokens::of_account(user);
        if (action.equal(py::str("sign_out_device"))) {
            py::str token = post.attr("get")("token", "");
            py::object token_id = djglue::model("CorvelToken").attr("_meta").attr("pk");
            if (core::input::beyond_integer_column(token_id, token)) {
                djglue::raise(djglue::global("django.core.exceptions", "BadRequest"), "未知的设备。");
            }
            if (py::bool_(token.attr("isdigit")()) && py::bool_(token.attr("isascii")())) {
                tokens.attr("filter")("pk"_a = py::int_(token)).attr("delete")();
            }
            messages.attr("success")(request, djglue::tr("该设备已退出登录，需在客户端重新登录。"));
        } else if (action.equal(py::str("revoke_app_password"))) {
            // Only the person's own: another account's id is not found.
            if (!py::bool_(djglue::model("AppPassword")
                               .attr("objects")
                               .attr("revoke")(user, post.attr("get")("app_password", "")))) {
                djglue::raise(djglue::global("django.http", "Http404"), "未知的应用密码。");
            }
            messages.attr("success")(request, djglue::tr("应用密码已撤销，用它登录的客户端已退出登录。"));
        } else if (action.equal(py::str("sign_out_all"))) {
            tokens.attr("delete")();
            messages.attr("success")(request, djglue::tr("全部设备已退出登录，需在客户端重新登录。"));
        } else if (py::object page = second_factor_action(request, user, action); !page.is_none()) {
            return page;
        } else {
            djglue::raise(djglue::global("django.core.exceptions", "BadRequest"), "未知的操作。");
        }
        // Back to the page of the list that the form was on (its search
        // and page number are the query of the address posted to).
        return djglue::global("django.http", "HttpResponseRedirect")(request.attr("get_full_path")());
    }
    return account_page(request, user, py::none());
}

}  // namespace webpages
