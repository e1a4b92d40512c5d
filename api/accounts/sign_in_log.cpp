#include "accounts/accounts.hpp"

#include "core/clock.hpp"
#include "core/events.hpp"
#include "core/input.hpp"
#include "core/text.hpp"

#include <cstddef>
#include <string>
#include <tuple>

namespace accounts {

// --- the sign-in log --------------------------------------------------------

namespace {

// What the sign-in log stores for its kind and result, with the texts shown
// (stored values, as tests/test_signin_log.py reads them), translated where shown.
using core::text::Choice;
using core::text::choices;
constexpr Choice kSignInKinds[] = {{"client", djglue::tr_noop("客户端")},
                                   {"web", djglue::tr_noop("网页")},
                                   {"admin", djglue::tr_noop("管理后台")},
                                   {"api", djglue::tr_noop("接口")}};
constexpr Choice kSignInResults[] = {{"success", djglue::tr_noop("登录成功")},
                                     {"wrong_credentials", djglue::tr_noop("帐号或密码错误")},
                                     {"locked_out", djglue::tr_noop("已锁定")},
                                     {"cross_site", djglue::tr_noop("跨站请求被拒绝")},
                                     {"wrong_code", djglue::tr_noop("动态验证码错误")},
                                     {"throttled", djglue::tr_noop("动态验证码尝试过于频繁")},
                                     {"directory_down", djglue::tr_noop("目录服务不可用")},
                                     {"not_allowed", djglue::tr_noop("不在允许范围内")},
                                     {"sign_out", djglue::tr_noop("退出登录")},
                                     // An API key past its expiry, or revoked.
                                     {"expired", djglue::tr_noop("已过期")},
                                     {"revoked", djglue::tr_noop("已吊销")}};
// Which source of credentials accepted or refused an attempt: the account's
// own password, the organisation's directory, single sign-on, one of the
// account's app passwords, or an API key (api.restapi).
constexpr Choice kSignInSources[] = {{"local", djglue::tr_noop("本地帐号")},
                                     {"directory", djglue::tr_noop("目录")},
                                     {"sso", djglue::tr_noop("单点登录")},
                                     {"app_password", djglue::tr_noop("应用密码")},
                                     {"api_key", djglue::tr_noop("API密钥")}};

// Width of the log's user-name column: a name as given may be longer than
// any account's.
constexpr std::size_t kGivenNameWidth = 150;

// The kind of sign-in a request makes: the one it names as `sign_in_kind`
// (single sign-on returns to one page for the web front and the admin site),
// else from the view it was routed to: the admin site's, a client endpoint's
// (server/urls.py names them "client_<endpoint>"), or else the web front's.
const char *sign_in_kind(py::handle request) {
    py::object named = py::getattr(request, "sign_in_kind", py::none());
    if (!named.is_none()) {
        return py::str(named).equal(py::str("admin")) ? "admin" : "web";
    }
    py::object match = py::getattr(request, "resolver_match", py::none());
    if (!match.is_none()) {
        if (py::str(match.attr("namespace")).equal(py::str("admin"))) {
            return "admin";
        }
        if (core::input::is_client_endpoint(request)) {
            return "client";
        }
    }
    return "web";
}

// A name as given, in a form every database stores: no NUL, at most the
// column's width.
py::str given_name(py::handle username) {
    if (username.is_none()) {
        return py::str("");
    }
    py::str name = py::str(username).attr("replace")(py::str("\0", 1), "");
    return name[py::slice(0, kGivenNameWidth, 1)];
}

}  // namespace

// A new (unsaved) log entry for the request. The client endpoints put the
// device's (id, uuid) on the request as `corvel_device`; the source that
// decided the attempt names itself on the request as `sign_in_source` (an
// account's own password when none did).
py::object sign_in_entry(py::handle request, const char *result, py::handle username, py::object account_id) {
    py::dict fields;
    fields["kind"] = sign_in_kind(request);
    fields["username"] = given_name(username);
    fields["account_id"] = std::move(account_id);
    fields["address"] = core::input::client_address(request);
    py::object device = py::getattr(request, "corvel_device", py::none());
    if (!device.is_none()) {
        fields["device_id"] = device[py::int_(0)];
        fields["device_uuid"] = device[py::int_(1)];
    }
    fields["result"] = result;
    fields["source"] = py::getattr(request, "sign_in_source", py::str("local"));
    return djglue::model("SignInEvent")(**fields);
}

// Keeps the entry of a refused attempt: in the request's pending list when
// RequestTransactionMiddleware gave it one (written after the request's
// transaction, so that a rolled-back request keeps its record), else at once.
void keep(py::handle request, py::object entry) {
    py::object pending = py::getattr(request, "sign_in_log", py::none());
    if (pending.is_none()) {
        entry.attr("save")();
    } else {
        pending.attr("append")(entry);
    }
}

namespace {

// The id of the account of that name, or None (a name that is not text names
// none).
py::object account_id_named(py::handle username) {
    if (username.is_none() || !py::isinstance<py::str>(username)) {
        return py::none();
    }
    return djglue::model("UserProfile")
        .attr("objects")
        .attr("filter")("username"_a = username)
        .attr("values_list")("pk", "flat"_a = true)
        .attr("first")();
}

// An administrator's sign-in from an address the account never signed in
// from before (its sign-in log, whose entry of this sign-in is written just
// before) is an event.
void announce_new_address(py::handle user, py::object address) {
    if (!py::bool_(py::getattr(user, "is_admin", py::bool_(false))) || address.is_none()) {
        return;
    }
    long seen = djglue::model("SignInEvent")
                    .attr("objects")
                    .attr("filter")("account_id"_a = user.attr("pk"), "address"_a = address, "result"_a = "success")
                    .attr("count")()
                    .cast<long>();
    if (seen <= 1) {
        core::events::send(core::events::Event::admin_new_address,
                           py::dict("account"_a = user, "details"_a = py::dict("address"_a = address)));
    }
}

// The lockout's signal is sent for the failure that locks a pair, which axes
// counts (request.axes_failures_since_start), and again for each attempt
// refused while it is locked, which is no news. Only an account's lockout is
// an event: anyone can lock out names that are no account, as many as they
// like.
void announce_lockout(py::handle request, py::handle username) {
    if (py::getattr(request, "axes_failures_since_start", py::none()).is_none() ||
        !core::input::is_storable_text(username)) {
        return;
    }
    py::object account =
        djglue::model("UserProfile").attr("objects").attr("filter")("username"_a = username).attr("first")();
    if (account.is_none()) {
        return;
    }
    py::str name = py::str(username);
    core::events::send(
        core::events::Event::account_locked,
        py::dict("account"_a = account, "details"_a = py::dict("address"_a = core::input::client_address(request),
                                                               "account_name"_a = name[py::slice(0, 150, 1)])));
}

void on_logged_in(py::object, py::kwargs kwargs) {
    py::object request = kwargs.attr("get")("request");
    py::object user = kwargs.attr("get")("user");
    if (request.is_none() || user.is_none()) {
        return;
    }
    // Written with the sign-in's own writes: a sign-in rolled back did not happen.
    py::object entry = sign_in_entry(request, "success", user.attr("username"), user.attr("pk"));
    entry.attr("save")();
    announce_new_address(user, entry.attr("address"));
}

void on_logged_out(py::object, py::kwargs kwargs) {
    py::object request = kwargs.attr("get")("request");
    py::object user = kwargs.attr("get")("user");
    if (request.is_none() || user.is_none()) {
        return;  // signing out a browser that was not signed in
    }
    sign_in_entry(request, "sign_out", user.attr("username"), user.attr("pk")).attr("save")();
}

// A failed attempt is one entry, whichever of the failure and the lockout
// signals comes first; the request carries it as `sign_in_failure`.
void on_login_failed(py::object, py::kwargs kwargs) {
    py::object request = kwargs.attr("get")("request");
    if (request.is_none() || py::hasattr(request, "sign_in_failure")) {
        return;
    }
    py::object credentials = kwargs.attr("get")("credentials", py::dict());
    py::object username = credentials.attr("get")("username");
    // The second-factor check names its result before it reports the failure;
    // the lockout marks a request it refused as axes_locked_out.
    py::object named = py::getattr(request, "sign_in_result", py::none());
    std::string stored = "wrong_credentials";
    if (!named.is_none()) {
        stored = py::str(named);
    } else if (py::bool_(py::getattr(request, "axes_locked_out", py::bool_(false)))) {
        stored = "locked_out";
    }
    py::object entry = sign_in_entry(request, stored.c_str(), username, account_id_named(username));
    request.attr("sign_in_failure") = entry;
    keep(request, entry);
}

void on_locked_out(py::object, py::kwargs kwargs) {
    py::object request = kwargs.attr("get")("request");
    if (request.is_none()) {
        return;
    }
    // The signal names the pair as the lockout counts it; the log and the
    // alert keep the name as it was given, from the attempt's credentials.
    py::object credentials = py::getattr(request, "axes_credentials", py::none());
    py::object username = credentials.is_none() || !py::bool_(credentials) ? kwargs.attr("get")("username")
                                                                           : credentials.attr("get")("username");
    announce_lockout(request, username);
    py::object entry = py::getattr(request, "sign_in_failure", py::none());
    if (!entry.is_none()) {
        entry.attr("result") = "locked_out";
        if (!py::bool_(entry.attr("_state").attr("adding"))) {
            entry.attr("save")("update_fields"_a = py::make_tuple("result"));
        }
        return;
    }
    entry = sign_in_entry(request, "locked_out", username, account_id_named(username));
    request.attr("sign_in_failure") = entry;
    keep(request, entry);
}

}  // namespace

// Records a client sign-in or sign-out refused before it was looked at (a
// request from another site): the user name and device as the body gives
// them, when it is a JSON object that does.
void record_refused(py::object request, py::str result) {
    py::object username = py::none();
    try {
        py::object body = djglue::global("json", "loads")(request.attr("body"));
        if (py::isinstance<py::dict>(body)) {
            py::object name = body.attr("get")("username");
            username = py::isinstance<py::str>(name) ? name : py::none();
            py::object rid = body.attr("get")("id", "");
            py::object uuid = body.attr("get")("uuid", "");
            if (py::isinstance<py::str>(rid) && py::isinstance<py::str>(uuid)) {
                py::object SignInEvent = djglue::model("SignInEvent");
                auto fitted = [&](py::object value, const char *field) {
                    auto width = static_cast<py::ssize_t>(core::input::column_width(SignInEvent, field));
                    return given_name(value)[py::slice(0, width, 1)];
                };
                request.attr("corvel_device") = py::make_tuple(fitted(rid, "device_id"), fitted(uuid, "device_uuid"));
            }
        }
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) {
            throw;
        }
    }
    keep(request,
         sign_in_entry(request, py::str(result).cast<std::string>().c_str(), username, account_id_named(username)));
}

namespace {

// Writes the entries that the request's sign-ins and sign-outs left pending.
void save_sign_in_log(py::object request) {
    py::object pending = py::getattr(request, "sign_in_log", py::none());
    if (!pending.is_none() && py::len(pending) > 0) {
        djglue::model("SignInEvent").attr("objects").attr("bulk_create")(pending);
        pending.attr("clear")();
    }
}

// Removes the log entries older than `days` (CORVEL_AUDIT_DAYS when None);
// returns how many were removed.
long purge_sign_in_log(py::object days) {
    if (days.is_none()) {
        days = djglue::setting("CORVEL_AUDIT_DAYS");
    }
    py::object cutoff = core::clock::now() - djglue::global("datetime", "timedelta")("days"_a = days);
    py::tuple removed =
        djglue::model("SignInEvent").attr("objects").attr("filter")("time__lt"_a = cutoff).attr("delete")();
    return removed[0].cast<long>();
}

}  // namespace

// SignInEvent refers to UserProfile, so it comes after the account record.
void define_sign_in_log(py::module_ &m) {
    py::object models = m.attr("models");
    py::object CharField = models.attr("CharField");
    py::dict event;
    event["time"] = models.attr("DateTimeField")("verbose_name"_a = djglue::tr_lazy("时间"), "auto_now_add"_a = true,
                                                 "db_index"_a = true);
    event["kind"] =
        CharField("max_length"_a = 10, "verbose_name"_a = djglue::tr_lazy("类型"), "choices"_a = choices(kSignInKinds));
    event["username"] =
        CharField("max_length"_a = kGivenNameWidth, "verbose_name"_a = djglue::tr_lazy("用户名"), "blank"_a = true);
    event["account"] = models.attr("ForeignKey")(m.attr("UserProfile"), "on_delete"_a = models.attr("SET_NULL"),
                                                 "null"_a = true, "blank"_a = true, "related_name"_a = "sign_in_events",
                                                 "verbose_name"_a = djglue::tr_lazy("帐号"));
    event["address"] = models.attr("GenericIPAddressField")("verbose_name"_a = djglue::tr_lazy("地址"), "null"_a = true,
                                                            "blank"_a = true);
    event["device_id"] =
        CharField("max_length"_a = 60, "verbose_name"_a = djglue::tr_lazy("客户端ID"), "blank"_a = true);
    event["device_uuid"] = CharField("max_length"_a = 60, "verbose_name"_a = "uuid", "blank"_a = true);
    event["result"] = CharField("max_length"_a = 20, "verbose_name"_a = djglue::tr_lazy("结果"),
                                "choices"_a = choices(kSignInResults));
    event["source"] = CharField("max_length"_a = 20, "verbose_name"_a = djglue::tr_lazy("来源"), "default"_a = "local",
                                "choices"_a = choices(kSignInSources));
    event["Meta"] = djglue::define_meta(
        m, "SignInEvent",
        py::dict(
            "ordering"_a = py::make_tuple("-time", "-id"), "verbose_name"_a = djglue::tr_lazy("登录记录"),
            "verbose_name_plural"_a = djglue::tr_lazy("登录记录列表"),
            // The sign-in rate's count: one address's recent attempts; the
            // admin's list filtered by kind, result or source, newest first;
            // the account page's last sign-in of each client device.
            "indexes"_a = py::make_tuple(
                models.attr("Index")("fields"_a = py::make_tuple("address", "time"),
                                     "name"_a = "api_signin_address_time"),
                models.attr("Index")("fields"_a = py::make_tuple("kind", "time"), "name"_a = "api_signin_kind_time"),
                models.attr("Index")("fields"_a = py::make_tuple("result", "time"),
                                     "name"_a = "api_signin_result_time"),
                models.attr("Index")("fields"_a = py::make_tuple("source", "time"),
                                     "name"_a = "api_signin_source_time"),
                models.attr("Index")("fields"_a = py::make_tuple("device_id", "device_uuid", "time"),
                                     "name"_a = "api_signin_device_time"))));
    m.attr("SignInEvent") = djglue::define_class(m, "SignInEvent", py::make_tuple(models.attr("Model")), event);
    // An entry's title: when, where, who and how it ended.
    djglue::def_method(m.attr("SignInEvent"), "__str__", [](py::object self) {
        py::list parts;
        if (!self.attr("time").is_none()) {
            parts.append(self.attr("time").attr("strftime")("%Y-%m-%d %H:%M:%S"));
        }
        parts.append(self.attr("get_kind_display")());
        if (py::bool_(self.attr("username"))) {
            parts.append(self.attr("username"));
        }
        parts.append(self.attr("get_result_display")());
        return py::str(" · ").attr("join")(parts);
    });
    m.def("save_sign_in_log", &save_sign_in_log, py::arg("request"));
    m.def("record_refused", &record_refused, py::arg("request"), py::arg("result"));
    m.def("purge_sign_in_log", &purge_sign_in_log, py::arg("days") = py::none());
}

// One receiver per signal; the kind of sign-in comes from the request. They
// write SignInEvent, so they are connected once it is defined.
void connect_sign_in_receivers(py::module_ &m) {
    for (auto [module, signal, receiver] :
         {std::tuple("django.contrib.auth.signals", "user_logged_in", &on_logged_in),
          std::tuple("django.contrib.auth.signals", "user_logged_out", &on_logged_out),
          std::tuple("django.contrib.auth.signals", "user_login_failed", &on_login_failed),
          std::tuple("axes.signals", "user_locked_out", &on_locked_out)}) {
        djglue::connect_receiver(m, djglue::global(module, signal), std::string("on_") + signal, receiver);
    }
}

}  // namespace accounts
