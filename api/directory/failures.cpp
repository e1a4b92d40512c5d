// The directory's failures: what the library only logs, caught; the cause
// told apart (an untrusted certificate); the operators' warnings.
#include "directory/directory.hpp"

namespace directory {

namespace {

// The library's logger, whose warnings and errors say the directory failed.
constexpr const char *kLibraryLogger = "django_auth_ldap";

}  // namespace

py::object logger() { return djglue::global("logging", "getLogger")("api.directory"); }

LibraryComplaints::LibraryComplaints() : logger_(djglue::global("logging", "getLogger")(kLibraryLogger)) {
    py::list complaints = complaints_;
    py::object thread = djglue::global("threading", "get_ident")();
    int warning = djglue::global("logging", "WARNING").cast<int>();
    filter_ = py::cpp_function([complaints, thread, warning](py::object record) {
        if (record.attr("levelno").cast<int>() < warning || !thread.equal(record.attr("thread"))) {
            return true;
        }
        complaints.attr("append")(record.attr("getMessage")());
        return false;
    });
    logger_.attr("addFilter")(filter_);
}

LibraryComplaints::~LibraryComplaints() {
    try {
        logger_.attr("removeFilter")(filter_);
    } catch (py::error_already_set &) {
        // Nothing to do at interpreter shutdown.
    }
}

py::list LibraryComplaints::failures() const {
    py::list found;
    for (py::handle text : complaints_) {
        if (!py::str(text).attr("__contains__")("NO_SUCH_OBJECT").cast<bool>()) {
            found.append(text);
        }
    }
    return found;
}

std::string error_text(py::handle error) {
    py::object args = error.attr("args");
    std::string name = py::str(error.get_type().attr("__name__"));
    if (py::len(args) == 0 || !py::isinstance<py::dict>(args[py::int_(0)])) {
        return name;
    }
    py::dict detail = args[py::int_(0)];
    std::string text = py::str(detail.attr("get")("desc", name));
    std::string info = py::str(detail.attr("get")("info", ""));
    return info.empty() ? text : text + " (" + info + ")";
}

namespace {

bool uses_tls(py::handle conf) {
    return py::bool_(conf.attr("START_TLS")) ||
           py::str(conf.attr("SERVER_URI")).attr("lower")().attr("startswith")("ldaps://").cast<bool>();
}

// Whether a connection to the directory that takes any certificate gets
// through its TLS handshake: then the one that failed was refused for the
// certificate (libldap reports that as "Can't contact LDAP server"). It
// binds anonymously, sending no credentials.
bool only_the_certificate_fails(py::handle backend) {
    py::object conf = backend.attr("settings");
    py::module_ ldap = py::module_::import("ldap");
    py::object require_cert = ldap.attr("OPT_X_TLS_REQUIRE_CERT");
    py::object new_context = ldap.attr("OPT_X_TLS_NEWCTX");
    py::object connection = backend.attr("ldap").attr("initialize")(conf.attr("SERVER_URI"), "bytes_mode"_a = false);
    for (auto option : py::dict(conf.attr("CONNECTION_OPTIONS"))) {
        if (!option.first.equal(require_cert) && !option.first.equal(new_context)) {
            connection.attr("set_option")(option.first, option.second);
        }
    }
    connection.attr("set_option")(require_cert, ldap.attr("OPT_X_TLS_ALLOW"));
    // Last: the options above take effect in a new context.
    connection.attr("set_option")(new_context, 0);
    bool through = true;
    try {
        if (py::bool_(conf.attr("START_TLS"))) {
            connection.attr("start_tls_s")();
        }
        connection.attr("simple_bind_s")("", "");
    } catch (py::error_already_set &e) {
        if (!e.matches(ldap.attr("LDAPError"))) {
            throw;
        }
        // Any answer of the directory's (a refused anonymous bind too) came
        // over the handshake.
        through = !e.matches(ldap.attr("SERVER_DOWN")) && !e.matches(ldap.attr("CONNECT_ERROR")) &&
                  !e.matches(ldap.attr("TIMEOUT"));
    }
    try {
        connection.attr("unbind_s")();
    } catch (py::error_already_set &) {
        // Nothing to close.
    }
    return through;
}

}  // namespace

// A failure of the directory told in the library's words `text`, with its
// cause told apart when a TLS connection failed: it is tried again taking
// any certificate, unless `may_retry` is false (the failure waited for a
// timeout, which the second try would wait for again).
Failure diagnosed(py::handle backend, std::string text, bool may_retry) {
    py::object conf = backend.attr("settings");
    bool certificate = may_retry && uses_tls(conf) && only_the_certificate_fails(backend);
    return {std::move(text), certificate, py::str(conf.attr("SERVER_URI"))};
}

namespace {

// The CA file the directory's certificate is checked against.
std::string trusted_authorities() {
    py::object options = djglue::setting("AUTH_LDAP_CONNECTION_OPTIONS");
    py::object ca_file = options.attr("get")(djglue::global("ldap", "OPT_X_TLS_CACERTFILE"));
    return ca_file.is_none() ? std::string("the CAs that /etc/ldap/ldap.conf names") : std::string(py::str(ca_file));
}

}  // namespace

std::string certificate_text() {
    return "its certificate is not trusted (not signed by " + trusted_authorities() +
           ", or not made out to the URI's host)";
}

// The warning of a sign-in that the directory's failure decided: `what`
// happened, and why.
std::string unavailable_text(const Failure &failure, const std::string &what) {
    const std::string &uri = failure.uri;
    if (failure.certificate) {
        return "The directory " + uri + " cannot be used: " + certificate_text() + "; " + what + ": " + failure.text;
    }
    std::string timeout = py::str(djglue::setting("CORVEL_LDAP_TIMEOUT"));
    return "The directory " + uri + " is unavailable (timeout " + timeout + " s); " + what + ": " + failure.text;
}

// Seconds since `start`.
double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Whether a failure after `seconds` came back well within the timeout
// (a refusal, not a wait).
bool came_back_at_once(double seconds) { return seconds < djglue::setting("CORVEL_LDAP_TIMEOUT").cast<double>() / 2; }

}  // namespace directory
