// DirectoryBackend: which names are the directory's, the servers asked in
// turn, a local account taken over, and the lockout's leave for a
// directory that could not be asked.
#include "directory/directory.hpp"

#include "accounts/accounts.hpp"
#include "core/tokens.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <utility>

namespace directory {

namespace {

[[noreturn]] void refuse() { djglue::raise(djglue::global("django.core.exceptions", "PermissionDenied")); }

// Refuses a sign-in that the directory could not be asked about: the
// sign-in log says so, and the lockout does not count it (refused_unasked).
[[noreturn]] void refuse_unasked(py::handle request) {
    if (!request.is_none()) {
        request.attr("sign_in_result") = "directory_down";
    }
    refuse();
}

// Names the directory as the source that decides the request's sign-in.
void mark_directorys(py::handle request) {
    if (!request.is_none()) {
        request.attr("sign_in_source") = "directory";
    }
}

std::string quoted(py::handle username) { return py::str(py::repr(username)); }

// Whether the directory can say that it has a name without the person's
// password: with the service account's credentials, or with names found by
// a search (an anonymous one, where the directory allows that).
bool names_can_be_looked_up(py::handle backend) {
    py::object conf = backend.attr("settings");
    return conf.attr("USER_DN_TEMPLATE").is_none() || py::bool_(conf.attr("BIND_DN"));
}

// Whether the directory has the person `ldap_user` names: one search (or,
// with a DN template, one read of the entry), bound as the service account.
// Returns the cause when the directory could not be asked.
std::pair<bool, std::string> directory_has(py::handle ldap_user) {
    try {
        LibraryComplaints complaints;
        // A search finds the DN and the entry at once; a DN template's DN
        // is only text, and its entry is read.
        bool found = !ldap_user.attr("dn").is_none() && !ldap_user.attr("attrs").is_none();
        py::list failures = complaints.failures();
        if (py::len(failures) > 0) {
            return {false, py::str(failures[py::int_(0)])};
        }
        return {found, ""};
    } catch (py::error_already_set &e) {
        if (!e.matches(djglue::global("ldap", "LDAPError"))) {
            throw;
        }
        return {false, error_text(e.value())};
    }
}

// DirectoryBackend.authenticate. A name that is a local account's, spelt
// exactly so, is looked up in the directory first: a name the directory
// does not have (or a directory that cannot be asked, or failed a moment
// ago, or has every place taken) is left to ModelBackend and the account's
// local password. Any other name is the directory's to decide, and a
// refusal ends the sign-in there (PermissionDenied): no other backend
// checks a password for it.
py::object authenticate(py::object self, py::object request, py::object username, py::object password, py::kwargs) {
    if (!py::isinstance<py::str>(username) || !py::isinstance<py::str>(password)) {
        return py::none();
    }
    py::object local = djglue::model("UserProfile")
                           .attr("objects")
                           .attr("filter")("username"_a = username)
                           .attr("values_list")("from_directory", "flat"_a = true)
                           .attr("first")();
    bool local_account = !local.is_none() && !py::bool_(local);
    bool empty_password = !py::bool_(password) && !py::bool_(self.attr("settings").attr("PERMIT_EMPTY_PASSWORD"));
    std::string local_sign_in = "the local account " + quoted(username) + " signs in with its local password";
    if (local_account) {
        if (empty_password || !names_can_be_looked_up(self)) {
            return py::none();
        }
        // A directory that failed a moment ago is not waited for again.
        if (auto failure = recent_failure()) {
            logger().attr("warning")(unavailable_text(*failure, local_sign_in));
            return py::none();
        }
    } else {
        mark_directorys(request);
        if (empty_password) {
            refuse();
        }
    }
    DirectoryPlace place;
    if (!place.taken()) {
        if (local_account) {
            logger().attr("warning")(busy_text(local_sign_in));
            return py::none();
        }
        logger().attr("warning")(busy_text("the sign-in of " + quoted(username) + " was refused"));
        refuse_unasked(request);
    }
    // The directory's servers in turn, while they cannot be asked. A local
    // account's name that one of them has is the directory's to decide.
    py::list uris = djglue::setting("CORVEL_LDAP_URIS");
    bool directorys = !local_account;
    for (std::size_t index = 0;; ++index) {
        // This backend object serves this one sign-in (Django makes one for
        // each authenticate call).
        self.attr("settings").attr("SERVER_URI") = uris[py::int_(index)];
        std::optional<Failure> failure;
        py::object ldap_user = djglue::global("django_auth_ldap.backend", "_LDAPUser")(
            self, "username"_a = username.attr("strip")(), "request"_a = request);
        auto asked = std::chrono::steady_clock::now();
        if (!directorys) {
            auto [found, cause] = directory_has(ldap_user);
            if (!cause.empty()) {
                failure = diagnosed(self, cause, came_back_at_once(seconds_since(asked)));
            } else if (!found) {
                note_answer();
                return py::none();
            } else {
                directorys = true;
                mark_directorys(request);
                asked = std::chrono::steady_clock::now();
            }
        }
        py::object user = py::none();
        if (!failure) {
            py::list failures;
            {
                LibraryComplaints complaints;
                user = self.attr("authenticate_ldap_user")(ldap_user, password);
                failures = complaints.failures();
            }
            if (py::len(failures) > 0) {
                failure = diagnosed(self, py::str(failures[py::int_(0)]), came_back_at_once(seconds_since(asked)));
            }
        }
        if (!failure) {
            note_answer();
            if (user.is_none() || !py::bool_(user.attr("is_active"))) {
                refuse();
            }
            return user;
        }
        if (index + 1 < py::len(uris)) {
            logger().attr("warning")(
                unavailable_text(*failure, "asking " + std::string(py::str(uris[py::int_(index + 1)])) + " instead"));
            continue;
        }
        note_failure(*failure);
        if (!directorys) {
            logger().attr("warning")(unavailable_text(*failure, local_sign_in));
            return py::none();
        }
        logger().attr("warning")(unavailable_text(*failure, "the sign-in of " + quoted(username) + " was refused"));
        refuse_unasked(request);
    }
}
// Deletes the rows of `model` (of api.models) whose `uid` names `account`;
// returns how many there were.
long delete_of(const char *model, py::handle account) {
    py::tuple deleted =
        djglue::model(model).attr("objects").attr("filter")("uid"_a = py::str(account.attr("pk"))).attr("delete")();
    return deleted[0].cast<long>();
}

// A local account that the directory takes over starts afresh: whoever made
// it under a name the directory did not have yet (open registration) keeps
// nothing of it. Its local password stops working, which ends its browser
// sessions (their hash is bound to the password); its app passwords, client
// tokens, second factor and address book go. Returns what went, for the log.
std::string clear_for_the_directory(py::handle account) {
    account.attr("set_unusable_password")();
    // The tokens first: an app password's deletion takes those issued with it.
    long tokens = core::tokens::of_account(account).attr("delete")()[py::int_(0)].cast<long>();
    py::tuple app_passwords = djglue::model("AppPassword")
                                  .attr("objects")
                                  .attr("filter")("account_id"_a = account.attr("pk"))
                                  .attr("delete")();
    long factors = accounts::remove_factors_of(py::reinterpret_borrow<py::object>(account));
    long tags = delete_of("CorvelTag", account);
    long peers = delete_of("CorvelPeer", account);
    return std::to_string(app_passwords[0].cast<long>()) + " app password(s) and " + std::to_string(tokens) +
           " client token(s) deleted, " + (factors > 0 ? "its second factor removed, " : "") + "its address book (" +
           std::to_string(tags) + " tag(s), " + std::to_string(peers) + " peer(s)) emptied";
}

// DirectoryBackend.get_or_build_user: the account of the directory's
// spelling of the name, or a new one, marked as the directory's. A local
// account of that name becomes the directory's once the person has passed
// the directory's bind and groups, without anything it held as a local
// account (clear_for_the_directory); from now on sync_directory manages it.
py::object get_or_build_user(py::handle DirectoryBackend, py::object self, py::object username, py::object ldap_user) {
    py::tuple found = djglue::builtin("super")(DirectoryBackend, self).attr("get_or_build_user")(username, ldap_user);
    py::object user = found[0];
    if (disabled_in_directory(ldap_user)) {
        // Active Directory refuses such a bind itself; other servers that
        // keep the flag may not.
        djglue::raise(ldap_user.attr("AuthenticationFailed"), "the account is disabled in the directory");
    }
    if (!py::bool_(found[1]) && !py::bool_(user.attr("from_directory"))) {
        if (!py::bool_(user.attr("is_active"))) {
            // Refused as any deactivated account is, and left as it was.
            djglue::raise(ldap_user.attr("AuthenticationFailed"), "the local account is inactive");
        }
        std::string cleared = clear_for_the_directory(user);
        logger().attr("warning")("The local account " + quoted(user.attr("username")) +
                                 " is the directory's from now on: its local password no longer signs in, " + cleared +
                                 ".");
    }
    user.attr("from_directory") = true;
    return found;
}

// DirectoryBackend.get_user: the account of a session that a directory
// sign-in made, while it is active (as ModelBackend's): a deactivated
// account's sessions end.
py::object get_user(py::handle DirectoryBackend, py::object self, py::object user_id) {
    py::object user = djglue::builtin("super")(DirectoryBackend, self).attr("get_user")(user_id);
    if (user.is_none() || !py::bool_(user.attr("is_active"))) {
        return py::none();
    }
    return user;
}

// AXES_WHITELIST_CALLABLE: a sign-in refused because the directory could
// not be asked had no wrong password, and the lockout does not count it.
bool refused_unasked(py::object request, py::object) {
    py::object result = py::getattr(request, "sign_in_result", py::none());
    return !result.is_none() && py::str(result).equal(py::str("directory_down"));
}

}  // namespace

void define_backend(py::module_ &m) {
    py::object DirectoryBackend = djglue::define_class(
        m, "DirectoryBackend", py::make_tuple(djglue::global("django_auth_ldap.backend", "LDAPBackend")), py::dict());
    djglue::def_authenticate(DirectoryBackend, &authenticate, "Signs in a person of the directory.");
    djglue::def_method(
        DirectoryBackend, "get_user",
        [DirectoryBackend](py::object self, py::object user_id) { return get_user(DirectoryBackend, self, user_id); },
        py::arg("user_id"));
    djglue::def_method(
        DirectoryBackend, "get_or_build_user",
        [DirectoryBackend](py::object self, py::object username, py::object ldap_user) {
            return get_or_build_user(DirectoryBackend, self, username, ldap_user);
        },
        py::arg("username"), py::arg("ldap_user"));
    m.attr("DirectoryBackend") = DirectoryBackend;
}

void define_lockout_whitelist(py::module_ &m) {
    m.def("refused_unasked", &refused_unasked, py::arg("request"), py::arg("credentials") = py::none());
}

}  // namespace directory
