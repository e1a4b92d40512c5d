// Active Directory's own ways: the flag of a disabled account, and the
// primary group, which AD never lists among a group's members.
#include "directory/directory.hpp"

#include <optional>
#include <string>

namespace directory {

namespace {

// The first value of attribute `name` of the person's entry, as the bytes
// the directory holds, or nothing. The library decodes the values that are
// UTF-8 into text (a binary SID may happen to be) and leaves the others.
std::optional<std::string> first_value(py::handle ldap_user, const char *name) {
    py::object attrs = ldap_user.attr("attrs");
    if (attrs.is_none()) {
        return std::nullopt;
    }
    py::object values = attrs.attr("get")(name);
    if (values.is_none() || py::len(values) == 0) {
        return std::nullopt;
    }
    py::object value = values[py::int_(0)];
    if (py::isinstance<py::str>(value)) {
        value = value.attr("encode")("utf-8");
    }
    if (!py::isinstance<py::bytes>(value)) {
        return std::nullopt;
    }
    return value.cast<std::string>();
}

// A whole number of 32 bits written in decimal, or nothing.
std::optional<unsigned long long> number_of(const std::optional<std::string> &text) {
    if (!text || text->empty() || text->size() > 11) {
        return std::nullopt;
    }
    bool negative = (*text)[0] == '-';
    std::string digits = text->substr(negative ? 1 : 0);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    long long number = std::stoll(digits) * (negative ? -1 : 1);
    if (number < -2147483648LL || number > 4294967295LL) {
        return std::nullopt;
    }
    // AD writes userAccountControl as a signed 32-bit number.
    return static_cast<unsigned long long>(number) & 0xFFFFFFFFULL;
}

// userAccountControl's ACCOUNTDISABLE: disabling the account is AD's usual
// way to off-board someone.
constexpr unsigned long long kAccountDisabled = 0x2;

// The SID of the person's primary group: AD lists a primary group's
// members (everyone's "Domain Users") by their primaryGroupID, the group's
// relative id, never in the group's `member`. The group's SID is the
// person's own with its last sub-authority (the person's relative id)
// replaced: a SID is a revision (1), a count n, a 6-byte authority and n
// sub-authorities of 4 bytes, little-endian.
std::optional<std::string> primary_group_sid(py::handle ldap_user) {
    auto sid = first_value(ldap_user, "objectSid");
    auto rid = number_of(first_value(ldap_user, "primaryGroupID"));
    if (!sid || !rid || sid->size() < 12 || (*sid)[0] != 1) {
        return std::nullopt;
    }
    std::size_t count = static_cast<unsigned char>((*sid)[1]);
    if (count == 0 || sid->size() != 8 + 4 * count) {
        return std::nullopt;
    }
    std::string group = *sid;
    for (std::size_t byte = 0; byte < 4; ++byte) {
        group[group.size() - 4 + byte] = static_cast<char>((*rid >> (8 * byte)) & 0xFF);
    }
    return group;
}

// `value` as a filter's assertion value: every byte escaped (\xx).
std::string filter_escaped(const std::string &value) {
    static const char kDigits[] = "0123456789abcdef";
    std::string escaped;
    for (unsigned char byte : value) {
        escaped += '\\';
        escaped += kDigits[byte >> 4];
        escaped += kDigits[byte & 0xF];
    }
    return escaped;
}

}  // namespace

// Whether the directory has disabled the person's account.
bool disabled_in_directory(py::handle ldap_user) {
    auto flags = number_of(first_value(ldap_user, "userAccountControl"));
    return flags && (*flags & kAccountDisabled) != 0;
}

namespace {

// ActiveDirectoryGroupType.user_groups: the person's groups as the
// library's nested AD type finds them (the groups that list the person as a
// member, and the groups that hold those), with the person's primary group
// and the groups that hold it (a group made of Domain Users) as well.
py::object user_groups(py::handle ActiveDirectoryGroupType, py::object self, py::object ldap_user,
                       py::object group_search) {
    py::object base = djglue::builtin("super")(ActiveDirectoryGroupType, self);
    auto sid = primary_group_sid(ldap_user);
    if (!sid) {
        return base.attr("user_groups")(ldap_user, group_search);
    }
    py::object connection = ldap_user.attr("connection");
    py::list primary =
        group_search.attr("search_with_additional_term_string")("(objectSid=" + filter_escaped(*sid) + ")")
            .attr("execute")(connection);
    if (py::len(primary) != 1) {
        return base.attr("user_groups")(ldap_user, group_search);
    }
    // The library's walk up the nesting, from the person and the primary
    // group at once; a DN is searched with once, so cycles end.
    py::dict found;
    found[primary[py::int_(0)][py::int_(0)]] = primary[py::int_(0)];
    py::set members;
    members.add(ldap_user.attr("dn"));
    members.add(primary[py::int_(0)][py::int_(0)]);
    py::set searched;
    while (py::len(members) > 0) {
        py::set holders;
        for (py::handle info : self.attr("find_groups_with_any_member")(members, group_search, connection)) {
            found[info[py::int_(0)]] = info;
            holders.add(info[py::int_(0)]);
        }
        searched.attr("update")(members);
        members = holders.attr("difference")(searched);
    }
    return found.attr("values")();
}

}  // namespace

void define_group_type(py::module_ &m) {
    // settings.py names it for CORVEL_LDAP_GROUP_TYPE=activeDirectory.
    py::object ActiveDirectoryGroupType = djglue::define_class(
        m, "ActiveDirectoryGroupType",
        py::make_tuple(djglue::global("django_auth_ldap.config", "NestedActiveDirectoryGroupType")), py::dict());
    djglue::def_method(
        ActiveDirectoryGroupType, "user_groups",
        [ActiveDirectoryGroupType](py::object self, py::object ldap_user, py::object group_search) {
            return user_groups(ActiveDirectoryGroupType, self, ldap_user, group_search);
        },
        py::arg("ldap_user"), py::arg("group_search"));
    m.attr("ActiveDirectoryGroupType") = ActiveDirectoryGroupType;
}

}  // namespace directory
