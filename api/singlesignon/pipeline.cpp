// The pipeline's steps of single sign-on: who may sign in, which account
// they get, and the administrator's rights that the provider's group gives.
#include "singlesignon/singlesignon.hpp"

#include "core/input.hpp"

namespace singlesignon {

namespace {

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
    bool is_verified =
        py::isinstance<py::bool_>(verified)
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
    logger().attr("warning")("Single sign-on refused %s (%s): %s ended.", account.attr("username"), why,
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
    py::list domains = py::list(djglue::setting("CORVEL_OIDC_ALLOWED_DOMAINS"));
    if (py::len(domains) > 0) {
        py::object domain = verified_domain(step);
        if (domain.is_none() || !domains.contains(domain)) {
            end_outsiders_account(step, "no verified e-mail in the allowed domains");
            return refuse_person(request, given_name(step),
                                 djglue::tr("你的帐号没有本服务器允许的域内已验证的邮箱，不能登录。请联系管理员。"));
        }
    }
    py::list allowed_groups = py::list(djglue::setting("CORVEL_OIDC_ALLOWED_GROUPS"));
    if (py::len(allowed_groups) > 0 && !any_in(groups_of(step), allowed_groups)) {
        end_outsiders_account(step, "in none of the allowed groups");
        return refuse_person(request, given_name(step),
                             djglue::tr("你的帐号不属于允许登录本服务器的组。请联系管理员。"));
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
            logger().attr("warning")(
                "Single sign-on: %s is no longer in %s: administrator's rights taken, the "
                "other browser sessions ended.",
                user.attr("username"), group);
        }
    }
    return py::none();
}

}  // namespace

void define_pipeline(py::module_ &m) {
    m.def("refuse_outsiders", &refuse_outsiders);
    m.def("account_for_subject", &account_for_subject);
    m.def("rights_from_admin_group", &rights_from_admin_group);
}

}  // namespace singlesignon
