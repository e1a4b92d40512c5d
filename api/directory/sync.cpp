// sync_directory: the directory accounts compared with the directory, and
// the changes made in one transaction.
#include "directory/directory.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace directory {

namespace {

// Whether the person of `ldap_user` is a member of the group `dn` (through
// groups inside it, where the group type has nested groups).
bool member_of(py::handle ldap_user, py::handle dn) {
    return py::bool_(djglue::global("django_auth_ldap.config", "LDAPGroupQuery")(dn).attr("resolve")(ldap_user));
}

// A flag of an account that the comparison would change.
struct Change {
    py::object account;
    const char *field;
    bool value;
};

// The refusal of a comparison that would deactivate more of the directory's
// accounts at once than CORVEL_LDAP_DEACTIVATE_MAX_PERCENT (a single one is
// always allowed): a required group that no longer names the right one
// (Active Directory's Domain Users, say) deactivates everyone. Empty when
// the share is within the limit.
std::string too_many_deactivations(long deactivated, long accounts) {
    long percent = djglue::setting("CORVEL_LDAP_DEACTIVATE_MAX_PERCENT").cast<long>();
    if (deactivated <= 1 || deactivated * 100 <= accounts * percent) {
        return "";
    }
    return std::to_string(deactivated) + " of the " + std::to_string(accounts) + " directory accounts (" +
           std::to_string(deactivated * 100 / accounts) +
           "%) would be deactivated, more than CORVEL_LDAP_DEACTIVATE_MAX_PERCENT (" + std::to_string(percent) +
           "%) at once";
}

// What sync_directory found at one of the directory's servers: the changes
// and their lines, and how many of them deactivate; or the failure that
// ended the comparison.
struct Comparison {
    std::vector<Change> changes;
    py::list lines;
    long deactivated = 0;
    std::optional<Failure> failure;
};

// Compares the accounts `ids` with the directory server of `backend`.
Comparison compare_accounts(py::object backend, const py::list &ids) {
    py::object require_group = djglue::setting("AUTH_LDAP_REQUIRE_GROUP");
    py::object admin_group = djglue::setting("AUTH_LDAP_USER_FLAGS_BY_GROUP").attr("get")("is_admin");
    Comparison found;
    py::list failures;
    // When the account in hand began: a failure is told apart by how soon it came.
    auto asked = std::chrono::steady_clock::now();
    try {
        LibraryComplaints complaints;
        for (py::handle id : ids) {
            // The first account the directory fails on ends the comparison.
            failures = complaints.failures();
            if (py::len(failures) > 0) {
                break;
            }
            asked = std::chrono::steady_clock::now();
            py::object user = backend.attr("get_user")(id);
            py::object ldap_user = user.attr("ldap_user");
            std::string name = py::str(user.attr("username"));
            const char *gone = nullptr;
            if (ldap_user.attr("attrs").is_none()) {
                gone = "no longer in the directory";
            } else if (disabled_in_directory(ldap_user)) {
                gone = "disabled in the directory";
            } else if (!require_group.is_none() && !member_of(ldap_user, require_group)) {
                gone = "not in the required group";
            }
            if (gone != nullptr) {
                ++found.deactivated;
                found.changes.push_back({user, "is_active", false});
                found.lines.append("deactivate " + name + ": " + gone);
                continue;
            }
            if (!admin_group.is_none()) {
                bool admin = member_of(ldap_user, admin_group);
                if (admin != py::bool_(user.attr("is_admin")).cast<bool>()) {
                    found.changes.push_back({user, "is_admin", admin});
                    found.lines.append(
                        (admin ? "grant administrator's rights to " : "take administrator's rights from ") + name);
                }
            }
        }
        failures = complaints.failures();
    } catch (py::error_already_set &e) {
        if (!e.matches(djglue::global("ldap", "LDAPError"))) {
            throw;
        }
        failures.append(error_text(e.value()));
    }
    if (py::len(failures) > 0) {
        found.failure = diagnosed(backend, py::str(failures[py::int_(0)]), came_back_at_once(seconds_since(asked)));
    }
    return found;
}

// Compares the directory accounts with the directory; with `apply`, makes
// the changes (in one transaction). Returns a line per change, and the
// refusal that --apply would meet (empty when none): a share of
// deactivations beyond the limit is applied only with `force`. A directory
// that fails during the comparison changes nothing.
py::tuple sync_directory(py::handle DirectoryBackend, bool apply, bool force) {
    if (!py::bool_(djglue::setting("CORVEL_LDAP_ENABLED"))) {
        djglue::command_error("No directory is configured (CORVEL_LDAP_URI).");
    }
    py::list ids = djglue::model("UserProfile")
                       .attr("objects")
                       .attr("filter")("from_directory"_a = true, "is_active"_a = true)
                       .attr("order_by")("username")
                       .attr("values_list")("pk", "flat"_a = true);
    // The directory's servers in turn, while they cannot be asked.
    py::list uris = djglue::setting("CORVEL_LDAP_URIS");
    Comparison comparison;
    for (std::size_t index = 0; index < py::len(uris); ++index) {
        py::object backend = DirectoryBackend();
        backend.attr("settings").attr("SERVER_URI") = uris[py::int_(index)];
        comparison = compare_accounts(backend, ids);
        if (!comparison.failure) {
            break;
        }
        if (index + 1 < py::len(uris)) {
            logger().attr("warning")(unavailable_text(
                *comparison.failure,
                "sync_directory asks " + std::string(py::str(uris[py::int_(index + 1)])) + " instead"));
        }
    }
    if (comparison.failure) {
        const Failure &failure = *comparison.failure;
        djglue::command_error("The directory " + failure.uri + " failed; nothing was changed: " +
                              (failure.certificate ? certificate_text() + ": " : std::string()) + failure.text);
    }
    std::string refusal = force ? std::string() : too_many_deactivations(comparison.deactivated, py::len(ids));
    if (apply && !refusal.empty()) {
        djglue::command_error(refusal +
                              "; nothing was changed. Check the directory's settings "
                              "(CORVEL_LDAP_REQUIRE_GROUP) and run it with --force to apply it.");
    }
    if (apply) {
        djglue::atomic([&] {
            for (Change &change : comparison.changes) {
                py::setattr(change.account, change.field, py::bool_(change.value));
                // A deactivated account's save deletes its client tokens.
                change.account.attr("save")();
            }
        });
    }
    return py::make_tuple(comparison.lines, refusal);
}
}  // namespace

void define_sync(py::module_ &m) {
    py::object DirectoryBackend = m.attr("DirectoryBackend");
    m.def(
        "sync_directory",
        [DirectoryBackend](bool apply, bool force) { return sync_directory(DirectoryBackend, apply, force); },
        py::arg("apply") = false, py::arg("force") = false);
}

}  // namespace directory
