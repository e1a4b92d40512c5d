// api.singlesignon: single sign-on for the web front and the admin site with
// an OpenID Connect provider. social-auth does the protocol (discovery, the
// redirect, the state, the code exchange, the ID token's signature and
// claims); this module subclasses its generic backend for PKCE and for a
// nonce bound to the browser session, supplies the pipeline steps that decide
// who may sign in and which account they get (and end what an account holds
// once the provider no longer allows its person), the views around them: the
// start, the provider's return, the second factor's code, the refusal page;
// and expire_single_sign_on, for accounts idle at the provider.
#include "djglue.hpp"
#include "accounts/accounts.hpp"
#include "core/input.hpp"
#include "core/clock.hpp"
#include "core/tokens.hpp"

#include <string>

namespace {

constexpr const char *kModule = "api.singlesignon";
// The backend's dotted path, as AUTHENTICATION_BACKENDS lists it and as a
// signed-in session records it.
constexpr const char *kBackendPath = "api.singlesignon.OpenIdConnectBackend";
// The session's keys of one sign-in under way (stored data: a sign-in may
// span a restart). The nonce and the code verifier go with the state that
// social-auth keeps as "oidc_state".
constexpr const char *kKindKey = "corvel_sso_kind";
constexpr const char *kNonceKey = "corvel_sso_nonce";
constexpr const char *kVerifierKey = "corvel_sso_code_verifier";
// Characters of the PKCE code verifier (43 to 128 are allowed).
constexpr int kVerifierLength = 64;

constexpr const char *kCodePath = "/sso/code/";
constexpr const char *kWebSignIn = "/api/user_action?action=login";
constexpr const char *kAdminSignIn = "/admin/login/";

// The module's log (operators' texts).
py::object log() { return djglue::global("logging", "getLogger")(kModule); }

bool configured() { return py::bool_(djglue::setting("CORVEL_OIDC_ISSUER")); }

py::list setting_list(const char *name) { return py::list(djglue::global("django.conf", "settings").attr(name)); }

// --- the backend: social-auth's OpenID Connect with PKCE and a session nonce -

py::object super_of(py::handle self) {
    return djglue::builtin("super")(djglue::global(kModule, "OpenIdConnectBackend"), self);
}

// The backend's strategy, which holds the browser session (session_set, session_pop).
py::object strategy_of(py::handle backend) { return backend.attr("strategy"); }

// The authorization request's parameters: social-auth's (client, redirect,
// state, nonce), and a PKCE challenge (S256) whose verifier this session
// keeps. The nonce is kept too, so that an ID token must carry the one this
// very browser was given.
py::object auth_params(py::object self, py::object state) {
    py::dict params = super_of(self).attr("auth_params")(state);
    py::object strategy = strategy_of(self);
    // oauthlib's client makes the verifier and its challenge.
    py::object pkce = djglue::global("oauthlib.oauth2", "WebApplicationClient")(py::none());
    py::object verifier = pkce.attr("create_code_verifier")(kVerifierLength);
    strategy.attr("session_set")(kVerifierKey, verifier);
    strategy.attr("session_set")(kNonceKey, params["nonce"]);
    params["code_challenge"] = pkce.attr("create_code_challenge")(verifier, "S256");
    params["code_challenge_method"] = "S256";
    return std::move(params);
}

// The state is good for one return: a replayed return finds none.
py::object validate_state(py::object self) {
    py::object state = super_of(self).attr("validate_state")();
    strategy_of(self).attr("session_pop")(py::str(self.attr("name")) + py::str("_state"));
    return state;
}

// The code exchange's parameters, with this session's code verifier (used
// once). A session that holds none (its sign-in begun by a server that kept
// none) is refused here rather than sent without one.
py::object auth_complete_params(py::object self, py::object state) {
    py::dict params = super_of(self).attr("auth_complete_params")(state);
    py::object verifier = strategy_of(self).attr("session_pop")(kVerifierKey);
    if (verifier.is_none()) {
        djglue::raise(djglue::global("social_core.exceptions", "AuthMissingParameter"), self, "code_verifier");
    }
    params["code_verifier"] = verifier;
    return std::move(params);
}

// The ID token's nonce must be the one this session was given (then
// social-auth checks it was issued and not used, and removes it).
void validate_claims(py::object self, py::object id_token) {
    py::object expected = strategy_of(self).attr("session_pop")(kNonceKey);
    py::object nonce = id_token.attr("get")("nonce");
    bool same = !expected.is_none() && py::isinstance<py::str>(nonce) &&
                py::bool_(djglue::global("django.utils.crypto", "constant_time_compare")(nonce, expected));
    if (!same) {
        djglue::raise(djglue::global("social_core.exceptions", "AuthTokenError"), self, "Incorrect id_token: nonce");
    }
    super_of(self).attr("validate_claims")(id_token);
}

// The account of a signed-in session, as Django's own backend loads it: none
// once the account is deactivated (social-auth's loader would keep it).
py::object get_user(py::object, py::object user_id) {
    return djglue::global("django.contrib.auth.backends", "ModelBackend")().attr("get_user")(user_id);
}

// The backend for this request, returning to the provider's redirect URI.
py::object backend_for(py::object request) {
    py::object strategy = djglue::global("social_django.utils", "load_strategy")(request);
    py::object path = djglue::global("django.urls", "reverse")("sso_complete");
    return djglue::global(kModule, "OpenIdConnectBackend")(strategy, path);
}

// --- the sign-in log and the refusal page ------------------------------------

// "web" or "admin": which sign-in page the person started from, kept in the
// session from the start to the end of the sign-in.
std::string kind_of(py::object request) {
    py::object kind = request.attr("session").attr("get")(kKindKey, "web");
    return py::str(kind).equal(py::str("admin")) ? "admin" : "web";
}

// Names the request's sign-in as single sign-on's, of the kind it started as,
// for the sign-in log (api.accounts reads both attributes).
void mark_sign_in(py::object request) {
    request.attr("sign_in_source") = "sso";
    request.attr("sign_in_kind") = kind_of(request);
}

// The refusal page, in the sign-in pages' style, with the sign-in page to
// go back to.
py::object refusal_page(py::object request, py::str reason, int status) {
    bool admin = kind_of(request) == "admin";
    py::dict context("reason"_a = reason, "back"_a = admin ? kAdminSignIn : kWebSignIn);
    return djglue::global("django.shortcuts", "render")(request, "sso_refused.html", context,
                                                        "status"_a = status);
}

// A person the provider signed in whom this server refuses: the sign-in log
// records the attempt under the name they came with (and the lockout counts
// it, as every failed sign-in), and they get the refusal page.
py::object refuse_person(py::object request, py::object username, py::str reason) {
    mark_sign_in(request);
    request.attr("sign_in_result") = "not_allowed";
    djglue::global("django.contrib.auth.signals", "user_login_failed")
        .attr("send")("sender"_a = kModule, "credentials"_a = py::dict("username"_a = username),
                      "request"_a = request);
    return refusal_page(request, reason, 403);
}

// --- ending what an account of single sign-on holds ---------------------------
//
// The provider's view of a person (their groups, their e-mail, whether it
// knows them at all) reaches this server only when they sign in through it:
// OpenID Connect has no standard way to list a provider's people. What an
// account holds (browser sessions, app passwords, client tokens) is
// therefore ended at the sign-in that shows the change, and by
// `manage.py expire_single_sign_on` for accounts that have not signed in
// through the provider for some days.

// Ends the account's browser sessions: their hash is bound to the account's
// password (api.accounts), which an account of single sign-on has no use
// for; a new unusable one ends them (a password an administrator gave the
// account goes with it). A session that signs in afterwards (auth.login)
// takes the new hash.
void end_sessions(py::object account) {
    account.attr("set_unusable_password")();
    account.attr("save")("update_fields"_a = py::make_tuple("password"));
}

py::object app_passwords_of(py::handle account) {
    return djglue::model("AppPassword").attr("objects").attr("filter")("account_id"_a = account.attr("pk"));
}

struct Ended {
    long app_passwords;
    long tokens;
};

// Ends every way in the account has: its browser sessions, its app
// passwords and its client tokens (those issued with an app password go
// with it).
Ended end_sign_ins(py::object account) {
    Ended ended{app_passwords_of(account).attr("count")().cast<long>(), core::tokens::of_account(account).attr("count")().cast<long>()};
    end_sessions(account);
    app_passwords_of(account).attr("delete")();
    core::tokens::of_account(account).attr("delete")();
    return ended;
}

std::string ended_text(const Ended &ended) {
    return "its browser sessions, " + std::to_string(ended.app_passwords) + " app password(s) and " +
           std::to_string(ended.tokens) + " client token(s)";
}

// The account tied to the subject of this sign-in, or None.
py::object linked_account(const py::kwargs &step) {
    if (!step.contains("uid")) {
        return py::none();
    }
    py::object link = djglue::global("social_django.models", "UserSocialAuth").attr("objects")
                          .attr("select_related")("user")
                          .attr("filter")("provider"_a = step["backend"].attr("name"), "uid"_a = step["uid"])
                          .attr("first")();
    return link.is_none() ? py::object(py::none()) : py::object(link.attr("user"));
}

// The accounts of single sign-on (tied to a subject of the provider) that
// are active and whose last sign-in through the provider, as the sign-in
// log has it, is older than `days` days, or not in the log at all: their
// browser sessions, app passwords and client tokens end (with `apply`).
// Returns a line for each such account that held app passwords or client
// tokens. The log keeps CORVEL_AUDIT_DAYS days, the most `days` may be.
py::list expire_single_sign_on(long days, bool apply) {
    long kept = djglue::setting("CORVEL_AUDIT_DAYS").cast<long>();
    if (days < 1 || days > kept) {
        djglue::command_error("--days must be 1 or more and at most CORVEL_AUDIT_DAYS (" + std::to_string(kept) +
                              "), the days the sign-in log keeps, which the last sign-ins are read from.");
    }
    py::module_ models = py::module_::import("django.db.models");
    py::object cutoff = core::clock::now() - djglue::global("datetime", "timedelta")("days"_a = days);
    py::object subjects = djglue::global("social_django.models", "UserSocialAuth").attr("objects")
                              .attr("filter")("provider"_a = djglue::global(kModule, "OpenIdConnectBackend").attr("name"))
                              .attr("values")("user_id");
    py::object through_provider = models.attr("Q")("sign_in_events__source"_a = "sso",
                                                   "sign_in_events__result"_a = "success");
    py::object idle = models.attr("Q")("last_sign_in__lt"_a = cutoff)
                          .attr("__or__")(models.attr("Q")("last_sign_in__isnull"_a = true));
    py::object accounts = djglue::model("UserProfile").attr("objects")
                              .attr("filter")("pk__in"_a = subjects, "is_active"_a = true)
                              .attr("annotate")("last_sign_in"_a = models.attr("Max")("sign_in_events__time",
                                                                                      "filter"_a = through_provider))
                              .attr("filter")(idle).attr("order_by")("username");
    py::list lines;
    djglue::atomic([&] {
        for (py::handle handle : accounts) {
            py::object account = py::reinterpret_borrow<py::object>(handle);
            py::object last = account.attr("last_sign_in");
            Ended held{app_passwords_of(account).attr("count")().cast<long>(),
                       core::tokens::of_account(account).attr("count")().cast<long>()};
            if (apply) {
                end_sign_ins(account);
            }
            if (held.app_passwords + held.tokens == 0) {
                continue;
            }
            std::string when = last.is_none() ? std::string("not signed in through the provider within the sign-in log")
                                              : "last signed in through the provider on " +
                                                    std::string(py::str(last.attr("strftime")("%Y-%m-%d")));
            lines.append("end the sign-ins of " + std::string(py::str(account.attr("username"))) + " (" +
                         std::to_string(held.app_passwords) + " app password(s), " + std::to_string(held.tokens) +
                         " client token(s)): " + when);
        }
    });
    return lines;
}

// --- the pipeline's steps ----------------------------------------------------

// A claim of the person: from the user info (the pipeline's `response`, which
// social-auth fills from the userinfo endpoint), else from the ID token.
py::object claim(const py::kwargs &step, const char *name) {
    py::object value = py::dict(step["response"]).attr("get")(name);
    if (value.is_none()) {
        py::object id_token = step["backend"].attr("id_token");
        if (!id_token.is_none()) {
            value = id_token.attr("get")(name);
        }
    }
    return value;
}

// The name the person goes by at the provider, for the log and a new account.
py::object given_name(const py::kwargs &step) {
    py::object name = claim(step, "preferred_username");
    if (!py::isinstance<py::str>(name) || !py::bool_(name)) {
        py::object email = claim(step, "email");
        name = py::isinstance<py::str>(email) ? email.attr("split")("@")[py::int_(0)] : py::object(py::str(""));
    }
    return name;
}

py::list groups_of(const py::kwargs &step) {
    py::object groups = claim(step, "groups");
    if (py::isinstance<py::str>(groups)) {
        return py::list(py::make_tuple(groups));
    }
    py::list names;
    if (py::isinstance<py::list>(groups) || py::isinstance<py::tuple>(groups)) {
        for (py::handle group : groups) {
            if (py::isinstance<py::str>(group)) {
                names.append(group);
            }
        }
    }
    return names;
}

// The domain of the person's e-mail when the provider says it is verified
// (lower case), else None.
py::object verified_domain(const py::kwargs &step) {
    py::object email = claim(step, "email");
    py::object verified = claim(step, "email_verified");
    // Some providers send the flag as text.
    bool is_verified = py::isinstance<py::bool_>(verified)
                           ? py::bool_(verified).cast<bool>()
                           : py::isinstance<py::str>(verified) && py::str(verified).attr("lower")().equal(py::str("true"));
    if (!is_verified || !py::isinstance<py::str>(email) || !py::bool_(py::str(email).attr("count")("@"))) {
        return py::none();
    }
    return py::str(email).attr("rsplit")("@", 1)[py::int_(1)].attr("lower")();
}

bool any_in(const py::list &these, const py::list &allowed) {
    for (py::handle item : these) {
        if (allowed.contains(item)) {
            return true;
        }
    }
    return false;
}

// A person with an account here whom the provider no longer shows in the
// allowed domains or groups: the account keeps no way in (browser sessions,
// app passwords, client tokens), nor, where CORVEL_OIDC_ADMIN_GROUP decides
// them, administrator's rights. It stays active: allowed again, the person
// signs in again.
void end_outsiders_account(const py::kwargs &step, const char *why) {
    py::object account = linked_account(step);
    if (account.is_none()) {
        return;
    }
    if (py::bool_(djglue::setting("CORVEL_OIDC_ADMIN_GROUP")) && py::bool_(account.attr("is_admin"))) {
        account.attr("is_admin") = false;
        account.attr("save")("update_fields"_a = py::make_tuple("is_admin"));
    }
    Ended ended = end_sign_ins(account);
    log().attr("warning")("Single sign-on refused %s (%s): %s ended.", account.attr("username"), why,
                          ended_text(ended));
}

// Refuses a person outside the allowed e-mail domains or groups (and ends
// what their account held), and user info that speaks of another subject
// than the ID token.
py::object refuse_outsiders(py::args, py::kwargs step) {
    py::object request = step["strategy"].attr("request");
    py::object id_token = step["backend"].attr("id_token");
    py::object info_subject = py::dict(step["response"]).attr("get")("sub");
    if (id_token.is_none() || !info_subject.equal(id_token.attr("get")("sub"))) {
        return refuse_person(request, given_name(step), djglue::tr("提供方返回的用户信息与身份令牌不符。"));
    }
    py::list domains = setting_list("CORVEL_OIDC_ALLOWED_DOMAINS");
    if (py::len(domains) > 0) {
        py::object domain = verified_domain(step);
        if (domain.is_none() || !domains.contains(domain)) {
            end_outsiders_account(step, "no verified e-mail in the allowed domains");
            return refuse_person(request, given_name(step),
                                 djglue::tr("你的帐号没有本服务器允许的域内已验证的邮箱，不能登录。请联系管理员。"));
        }
    }
    py::list allowed_groups = setting_list("CORVEL_OIDC_ALLOWED_GROUPS");
    if (py::len(allowed_groups) > 0 && !any_in(groups_of(step), allowed_groups)) {
        end_outsiders_account(step, "in none of the allowed groups");
        return refuse_person(request, given_name(step), djglue::tr("你的帐号不属于允许登录本服务器的组。请联系管理员。"));
    }
    return py::none();
}

// The account of a subject seen for the first time: a new one under the name
// the person goes by, with no usable password. A name that an account here
// already has (in any letter case) is refused, not taken over: that account
// may be someone else's (a local one, or another subject's), and a changed
// name (alice-2) would hand the person an account under a name they do not
// know.
py::object account_for_subject(py::args, py::kwargs step) {
    if (step.contains("user") && !step["user"].is_none()) {
        return py::none();
    }
    py::object request = step["strategy"].attr("request");
    py::object name = given_name(step);
    py::object UserProfile = djglue::model("UserProfile");
    py::object field = UserProfile.attr("_meta").attr("get_field")("username");
    bool usable = py::bool_(name) && core::input::is_storable_text(name) &&
                  py::len(name) <= core::input::column_width(UserProfile, "username");
    if (usable) {
        try {
            field.attr("run_validators")(name);
        } catch (py::error_already_set &e) {
            if (!e.matches(djglue::global("django.core.exceptions", "ValidationError"))) {
                throw;
            }
            usable = false;
        }
    }
    if (!usable) {
        return refuse_person(request, name, djglue::tr("提供方没有给出可用作帐号名的用户名。请联系管理员。"));
    }
    py::str taken = djglue::tr("本服务器已有名为“{}”的帐号，单点登录不会接管它。请联系管理员。").attr("format")(name);
    // In any letter case: "Alice" beside a local "alice" would be one person's
    // two accounts, or two people taken for one.
    if (py::bool_(UserProfile.attr("objects").attr("filter")("username__iexact"_a = name).attr("exists")())) {
        return refuse_person(request, name, taken);
    }
    py::object account = UserProfile("username"_a = name);
    account.attr("set_unusable_password")();
    try {
        djglue::atomic([&] { return account.attr("save")(); });
    } catch (py::error_already_set &e) {
        if (!e.matches(djglue::global("django.db", "IntegrityError"))) {
            throw;
        }
        return refuse_person(request, name, taken);  // made meanwhile by another sign-in
    }
    return py::dict("user"_a = account, "is_new"_a = true);
}

// With CORVEL_OIDC_ADMIN_GROUP set, the account administers the server
// exactly while the person is in that group. Rights taken away end the
// account's other browser sessions (this sign-in's session begins after).
py::object rights_from_admin_group(py::args, py::kwargs step) {
    py::str group = djglue::setting("CORVEL_OIDC_ADMIN_GROUP");
    py::object user = step.contains("user") ? py::object(step["user"]) : py::object(py::none());
    if (!py::bool_(group) || user.is_none()) {
        return py::none();
    }
    bool member = groups_of(step).contains(group);
    if (py::bool_(user.attr("is_admin")).cast<bool>() != member) {
        user.attr("is_admin") = member;
        user.attr("save")("update_fields"_a = py::make_tuple("is_admin"));
        if (!member) {
            end_sessions(user);
            log().attr("warning")("Single sign-on: %s is no longer in %s: administrator's rights taken, the "
                                  "other browser sessions ended.", user.attr("username"), group);
        }
    }
    return py::none();
}

// --- the views ---------------------------------------------------------------

void refuse_unless_configured() {
    if (!configured()) {
        djglue::raise(djglue::global("django.http", "Http404"), "未启用单点登录。");
    }
}

// Whether the provider could not be reached or answered with a server error.
// social-auth reports a refused or failed connection as AuthFailed raised
// while handling the ConnectionError.
bool is_unreachable(py::error_already_set &e) {
    if (e.matches(djglue::global("requests", "RequestException")) ||
        e.matches(djglue::global("social_core.exceptions", "AuthUnreachableProvider"))) {
        return true;
    }
    return e.matches(djglue::global("social_core.exceptions", "AuthFailed")) &&
           py::isinstance(e.value().attr("__context__"), djglue::global("requests", "ConnectionError"));
}

py::object unreachable_page(py::object request, py::error_already_set &e) {
    log().attr("warning")("Single sign-on: the provider cannot be reached: %s", py::str(e.value()));
    return refusal_page(request, djglue::tr("暂时无法连接单点登录服务，请稍后再试。"), 502);
}

py::object redirect(const char *url) { return djglue::global("django.http", "HttpResponseRedirect")(url); }

// Where a signed-in person goes: an administrator who must turn on a second
// factor to their account page first, else the page they started from.
py::object signed_in_redirect(py::object request, py::object user) {
    if (accounts::must_enrol(user)) {
        return redirect("/api/account");
    }
    return redirect(kind_of(request) == "admin" ? "/admin/" : "/api/work");
}

// /sso/login/ (?site=admin from the admin's sign-in): off to the provider.
py::object begin(py::object request) {
    refuse_unless_configured();
    py::object site = request.attr("GET").attr("get")("site", "");
    request.attr("session")[kKindKey] = py::str(site).equal(py::str("admin")) ? "admin" : "web";
    try {
        return backend_for(request).attr("start")();
    } catch (py::error_already_set &e) {
        if (!is_unreachable(e)) {
            throw;
        }
        return unreachable_page(request, e);
    }
}

// /sso/complete/: the provider's redirect back. The account the pipeline
// gives is signed in, after its second factor's code when it has one.
py::object complete(py::object request) {
    refuse_unless_configured();
    mark_sign_in(request);
    py::object user;
    try {
        user = backend_for(request).attr("complete")("user"_a = py::none(), "request"_a = request);
    } catch (py::error_already_set &e) {
        if (is_unreachable(e)) {
            return unreachable_page(request, e);
        }
        if (!e.matches(djglue::global("social_core.exceptions", "SocialAuthBaseException"))) {
            throw;
        }
        log().attr("warning")("Single sign-on refused: %s", py::str(e.value()));
        return refusal_page(request, djglue::tr("单点登录未能完成：验证未通过或已过期。请重新登录。"), 403);
    }
    if (user.is_none()) {
        return refusal_page(request, djglue::tr("单点登录未能完成。请重新登录。"), 403);
    }
    if (!py::isinstance(user, djglue::model("UserProfile"))) {
        return user;  // a step's refusal page
    }
    if (!py::bool_(user.attr("is_active"))) {
        return refuse_person(request, user.attr("username"), djglue::tr("该帐号已停用。请联系管理员。"));
    }
    user.attr("backend") = kBackendPath;
    if (accounts::has_second_factor(user)) {
        accounts::begin_second_step(request, user);
        return redirect(kCodePath);
    }
    djglue::global("django.contrib", "auth").attr("login")(request, user);
    return signed_in_redirect(request, user);
}

// The account waiting for its code after single sign-on, or None.
py::object pending_account(py::object request) {
    py::object user = accounts::pending_sign_in(request);
    if (user.is_none() || !py::str(user.attr("backend")).equal(py::str(kBackendPath))) {
        return py::none();
    }
    return user;
}

py::object code_page(py::object request, py::object message) {
    return djglue::global("django.shortcuts", "render")(request, "sso_code.html",
                                                        py::dict("message"_a = message));
}

// /sso/code/: the second factor's six-digit code of an account that single
// sign-on signed in, checked as the password sign-ins check it (lockout,
// sign-in log).
py::object second_step(py::object request) {
    refuse_unless_configured();
    py::object user = pending_account(request);
    if (user.is_none()) {
        return refusal_page(request, djglue::tr("验证已超时，请重新登录。"), 403);
    }
    if (djglue::is_get(request)) {
        return code_page(request, py::none());
    }
    mark_sign_in(request);
    py::object code = request.attr("POST").attr("get")("otp_token", "");
    py::object device = accounts::verify_second_factor(request, user, code);
    if (device.is_none()) {
        return code_page(request, request.attr("second_factor_refusal"));
    }
    accounts::end_second_step(request);
    user.attr("otp_device") = device;
    djglue::global("django.contrib", "auth").attr("login")(request, user);
    return signed_in_redirect(request, user);
}

// The template context's `single_sign_on`: whether the sign-in pages offer it.
py::dict single_sign_on(py::object) { return py::dict("single_sign_on"_a = configured()); }

// --- the module's steps -------------------------------------------------------

void define_backend(py::module_ &m) {
    py::object OpenIdConnectBackend = djglue::define_class(
        m, "OpenIdConnectBackend",
        py::make_tuple(djglue::global("social_core.backends.open_id_connect", "OpenIdConnectAuth")), py::dict());
    djglue::def_method(OpenIdConnectBackend, "auth_params", &auth_params, py::arg("state") = py::none());
    djglue::def_method(OpenIdConnectBackend, "validate_state", &validate_state);
    djglue::def_method(OpenIdConnectBackend, "auth_complete_params", &auth_complete_params,
                       py::arg("state") = py::none());
    djglue::def_method(OpenIdConnectBackend, "validate_claims", &validate_claims, py::arg("id_token"));
    djglue::def_method(OpenIdConnectBackend, "get_user", &get_user, py::arg("user_id"));
    m.attr("OpenIdConnectBackend") = OpenIdConnectBackend;
}

void define_commands(py::module_ &m) {
    m.def("expire_single_sign_on", &expire_single_sign_on, py::arg("days"), py::arg("apply") = false);
}

void define_pipeline(py::module_ &m) {
    m.def("refuse_outsiders", &refuse_outsiders);
    m.def("account_for_subject", &account_for_subject);
    m.def("rights_from_admin_group", &rights_from_admin_group);
}

void define_views(py::module_ &m) {
    py::object never_cache = djglue::global("django.views.decorators.cache", "never_cache");
    m.attr("begin") = never_cache(djglue::def_view(m, "begin", &begin));
    m.attr("complete") = never_cache(djglue::def_view(m, "complete", &complete));
    m.attr("second_step") = never_cache(djglue::def_view(m, "second_step", &second_step));
    m.def("single_sign_on", &single_sign_on, py::arg("request"));
}

}  // namespace

PYBIND11_MODULE(singlesignon, m) {
    define_backend(m);
    define_pipeline(m);
    define_views(m);
    define_commands(m);
}
