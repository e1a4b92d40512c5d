// Ending what an account of single sign-on holds, and expire_single_sign_on.
//
// The provider's view of a person (their groups, their e-mail, whether it
// knows them at all) reaches this server only when they sign in through it:
// OpenID Connect has no standard way to list a provider's people. What an
// account holds (browser sessions, app passwords, client tokens) is
// therefore ended at the sign-in that shows the change, and by
// `manage.py expire_single_sign_on` for accounts that have not signed in
// through the provider for some days.
#include "singlesignon/singlesignon.hpp"

#include "core/clock.hpp"
#include "core/tokens.hpp"

namespace singlesignon {

namespace {

py::object app_passwords_of(py::handle account) {
    return djglue::model("AppPassword").attr("objects").attr("filter")("account_id"_a = account.attr("pk"));
}

// The accounts of single sign-on (tied to a subject of the provider) that
// are active and whose last sign-in through the provider, as the sign-in
// log has it, is older than `days` days, or not in the log at all: their
// browser sessions, app passwords and client tokens end (with `apply`).
// Returns a line for each such account that held app passwords or client
// tokens. The log keeps CORVEL_AUDIT_DAYS days, the most `days` may be.
py::list expire_single_sign_on(py::handle OpenIdConnectBackend, long days, bool apply) {
    long kept = djglue::setting("CORVEL_AUDIT_DAYS").cast<long>();
    if (days < 1 || days > kept) {
        djglue::command_error("--days must be 1 or more and at most CORVEL_AUDIT_DAYS (" + std::to_string(kept) +
                              "), the days the sign-in log keeps, which the last sign-ins are read from.");
    }
    py::module_ models = py::module_::import("django.db.models");
    py::object cutoff = core::clock::now() - djglue::global("datetime", "timedelta")("days"_a = days);
    py::object subjects = djglue::global("social_django.models", "UserSocialAuth")
                              .attr("objects")
                              .attr("filter")("provider"_a = OpenIdConnectBackend.attr("name"))
                              .attr("values")("user_id");
    py::object through_provider =
        models.attr("Q")("sign_in_events__source"_a = "sso", "sign_in_events__result"_a = "success");
    py::object idle = models.attr("Q")("last_sign_in__lt"_a = cutoff)
                          .attr("__or__")(models.attr("Q")("last_sign_in__isnull"_a = true));
    py::object accounts = djglue::model("UserProfile")
                              .attr("objects")
                              .attr("filter")("pk__in"_a = subjects, "is_active"_a = true)
                              .attr("annotate")("last_sign_in"_a = models.attr("Max")("sign_in_events__time",
                                                                                      "filter"_a = through_provider))
                              .attr("filter")(idle)
                              .attr("order_by")("username");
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

}  // namespace

// Ends the account's browser sessions: their hash is bound to the account's
// password (api.accounts), which an account of single sign-on has no use
// for; a new unusable one ends them (a password an administrator gave the
// account goes with it). A session that signs in afterwards (auth.login)
// takes the new hash.
void end_sessions(py::object account) {
    account.attr("set_unusable_password")();
    account.attr("save")("update_fields"_a = py::make_tuple("password"));
}

std::string ended_text(const Ended &ended) {
    return "its browser sessions, " + std::to_string(ended.app_passwords) + " app password(s) and " +
           std::to_string(ended.tokens) + " client token(s)";
}

// Ends every way in the account has: its browser sessions, its app
// passwords and its client tokens (those issued with an app password go
// with it).
Ended end_sign_ins(py::object account) {
    Ended ended{app_passwords_of(account).attr("count")().cast<long>(),
                core::tokens::of_account(account).attr("count")().cast<long>()};
    end_sessions(account);
    app_passwords_of(account).attr("delete")();
    core::tokens::of_account(account).attr("delete")();
    return ended;
}

// The account tied to the subject of this sign-in, or None.
py::object linked_account(const py::kwargs &step) {
    if (!step.contains("uid")) {
        return py::none();
    }
    py::object link = djglue::global("social_django.models", "UserSocialAuth")
                          .attr("objects")
                          .attr("select_related")("user")
                          .attr("filter")("provider"_a = step["backend"].attr("name"), "uid"_a = step["uid"])
                          .attr("first")();
    return link.is_none() ? py::object(py::none()) : py::object(link.attr("user"));
}

void define_commands(py::module_ &m) {
    py::object OpenIdConnectBackend = m.attr("OpenIdConnectBackend");
    m.def(
        "expire_single_sign_on",
        [OpenIdConnectBackend](long days, bool apply) {
            return expire_single_sign_on(OpenIdConnectBackend, days, apply);
        },
        py::arg("days"), py::arg("apply") = false);
}

}  // namespace singlesignon
