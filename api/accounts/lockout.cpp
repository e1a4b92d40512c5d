#include "accounts/accounts.hpp"

#include "core/input.hpp"

namespace accounts {

// --- the names the lockout counts ------------------------------------------
//
// The lockout counts failures per (address, name), with the name folded as a
// directory compares names: in Unicode's compatibility form (a full-width
// "ｂｏｂ" is "bob"), without case, without surrounding blanks and with runs
// of blanks inside made one. `bob`, `Bob`, ` bob` and `ｂｏｂ` reach the same
// directory person, so guesses under each spelling are one count. Local
// names are folded alike: accounts whose names differ only so share their
// counts, which merges counters and never accounts.

namespace {

// The width of the lockout's name column (axes' AccessAttempt.username).
constexpr py::ssize_t kLockoutNameWidth = 255;

// `username` as the lockout counts it; a value that is no text (None: no
// name) as it is.
py::object lockout_name(py::handle username) {
    if (!py::isinstance<py::str>(username)) {
        return py::reinterpret_borrow<py::object>(username);
    }
    py::object normalize = djglue::global("unicodedata", "normalize");
    // Folding the case can leave text outside the compatibility form, which
    // the second normalisation restores.
    py::str folded = normalize("NFKC", normalize("NFKC", username).attr("casefold")());
    folded = py::str(" ").attr("join")(folded.attr("split")());
    return folded[py::slice(0, kLockoutNameWidth, 1)];
}

// Where lockout_username leaves the name as it was given, for the lockout's
// log lines (lockout_client_str).
constexpr const char *kGivenNameAttr = "lockout_given_name";

}  // namespace

namespace {

// AXES_USERNAME_CALLABLE: the attempt's name where axes finds it (the
// credentials' `username`, else the posted one), as the lockout counts it.
// Every count, check and reset of axes goes through it.
py::object lockout_username(py::object request, py::object credentials) {
    py::object given = py::none();
    if (!credentials.is_none() && py::bool_(credentials)) {
        given = credentials.attr("get")("username");
    } else if (!request.is_none()) {
        py::object posted = py::getattr(request, "data", py::none());
        given = (posted.is_none() ? request.attr("POST") : posted).attr("get")("username");
    }
    if (!request.is_none()) {
        py::setattr(request, kGivenNameAttr, given);
    }
    return lockout_name(given);
}

// AXES_CLIENT_STR_CALLABLE: an attempt as the lockout's log lines name it,
// in axes' own form, with the name as it was given rather than as counted:
// the log shows what was sent.
py::str lockout_client_str(py::object username, py::object ip_address, py::object user_agent, py::object path_info,
                           py::object request) {
    py::object given = py::getattr(request, kGivenNameAttr, py::none());
    if (py::isinstance<py::tuple>(path_info) || py::isinstance<py::list>(path_info)) {
        path_info = path_info[py::int_(0)];
    }
    return py::str("{{username: \"{}\", ip_address: \"{}\", user_agent: \"{}\", path_info: \"{}\"}}")
        .format(given.is_none() ? username : given, ip_address, user_agent, path_info);
}

}  // namespace

// --- the lockout as the locked person and the administrators see it --------

namespace {

// The lockout's records of failed attempts (django-axes' database handler).
py::object access_attempts() { return djglue::global("axes.models", "AccessAttempt").attr("objects"); }

}  // namespace

// How long a locked pair stays locked (AXES_COOLOFF_TIME as axes reads it),
// or None: locked until an administrator unlocks it.
py::object cool_off() { return djglue::global("axes.helpers", "get_cool_off")(); }

namespace {

// The moment shown for the end of a lock, as the account page shows its
// times.
py::str moment_text(py::handle moment) { return moment.attr("strftime")("%Y-%m-%d %H:%M:%S"); }

}  // namespace

// What a locked (address, `username`) pair is told: that there were too many
// failures, and when it may try again (the last counted failure and the
// cool-off: attempts while locked are not counted, so the end does not move).
// None when the pair is not locked.
py::object lockout_refusal(py::object request, py::object username) {
    py::object lockout = djglue::global("axes.handlers.proxy", "AxesProxyHandler");
    if (py::bool_(lockout.attr("is_allowed")(request, py::dict("username"_a = username)))) {
        return py::none();
    }
    py::object last = access_attempts()
                          .attr("filter")("username"_a = lockout_name(username),
                                          "ip_address"_a = core::input::client_address(request))
                          .attr("aggregate")("last"_a = djglue::global("django.db.models", "Max")("attempt_time"))
                          .attr("get")("last");
    py::object duration = cool_off();
    if (last.is_none() || duration.is_none()) {
        return djglue::tr("登录失败次数过多，已被锁定，请联系管理员解除锁定。");
    }
    return djglue::tr("登录失败次数过多，已暂时锁定，请在 %(until)s 之后再试。")
        .attr("__mod__")(py::dict("until"_a = moment_text(last + duration)));
}

// The lockout's message for a locked pair, and the locked pairs as the admin
// lists them (a proxy of axes' records, so that the list sits with the
// server's own records and needs no change to axes).
void define_lockouts(py::module_ &m) {
    m.def("lockout_refusal", &lockout_refusal, py::arg("request"), py::arg("username"));
    m.def("lockout_username", &lockout_username, py::arg("request"), py::arg("credentials") = py::none());
    m.def("lockout_client_str", &lockout_client_str, py::arg("username"), py::arg("ip_address"), py::arg("user_agent"),
          py::arg("path_info"), py::arg("request"));
    py::dict lockout;
    lockout["Meta"] = djglue::define_meta(m, "Lockout",
                                          py::dict("proxy"_a = true, "verbose_name"_a = djglue::tr_lazy("登录锁定"),
                                                   "verbose_name_plural"_a = djglue::tr_lazy("登录锁定列表")));
    py::object Lockout =
        djglue::define_class(m, "Lockout", py::make_tuple(djglue::global("axes.models", "AccessAttempt")), lockout);
    djglue::def_method(Lockout, "__str__", [](py::object self) {
        return py::str("{} @ {}").format(self.attr("username"), self.attr("ip_address"));
    });
    m.attr("Lockout") = Lockout;
    m.def("cool_off", &cool_off);
}

}  // namespace accounts
