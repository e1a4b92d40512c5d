// api.directory: sign-in through the organisation's directory (LDAP, Active
// Directory). django-auth-ldap binds, searches and reads the groups, as the
// AUTH_LDAP_* settings (server/settings.py) configure it; DirectoryBackend
// decides which names are the directory's (a local account whose name the
// directory has becomes the directory's, keeping nothing it held), asks the
// directory's servers in turn, lets only a few sign-ins of the machine wait
// on the directory at once, and turns an unreachable directory into a
// refusal with one warning that the lockout does not count.
// ActiveDirectoryGroupType adds AD's primary groups to the library's.
// sync_directory deactivates the accounts of people who left (or whose
// account AD disabled) and gives administrator's rights to the admin
// group's members only.
#include "djglue.hpp"
#include "accounts/accounts.hpp"
#include "core/tokens.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr const char *kModule = "api.directory";
// The library's logger, whose warnings and errors say the directory failed.
constexpr const char *kLibraryLogger = "django_auth_ldap";

py::object log() { return djglue::global("logging", "getLogger")(kModule); }

// The library's base class of the backend.
py::object library_backend() { return djglue::global("django_auth_ldap.backend", "LDAPBackend"); }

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

// What django-auth-ldap logs at WARNING or above in this thread while an
// instance lives: it catches the directory's errors (a server that is down,
// an operation that timed out) and only logs them. The records are kept
// from the log; the caller says what went wrong in its own words.
class LibraryComplaints {
  public:
    LibraryComplaints() : logger_(djglue::global("logging", "getLogger")(kLibraryLogger)) {
        py::list complaints = complaints_;
        py::object thread = djglue::global("threading", "get_ident")();
        int warning = djglue::global("logging", "WARNING").cast<int>();
        filter_ = py::cpp_function([complaints, thread, warning](py::object record) {
            if (record.attr("levelno").cast<int>() < warning ||
                !thread.equal(record.attr("thread"))) {
                return true;
            }
            complaints.attr("append")(record.attr("getMessage")());
            return false;
        });
        logger_.attr("addFilter")(filter_);
    }
    ~LibraryComplaints() {
        try {
            logger_.attr("removeFilter")(filter_);
        } catch (py::error_already_set &) {
            // Nothing to do at interpreter shutdown.
        }
    }
    LibraryComplaints(const LibraryComplaints &) = delete;
    LibraryComplaints &operator=(const LibraryComplaints &) = delete;

    // The complaints, without those that only say an entry does not exist
    // (a person gone from a directory whose names are DN templates).
    py::list failures() const {
        py::list found;
        for (py::handle text : complaints_) {
            if (!py::str(text).attr("__contains__")("NO_SUCH_OBJECT").cast<bool>()) {
                found.append(text);
            }
        }
        return found;
    }

  private:
    py::object logger_;
    py::list complaints_;
    py::object filter_;
};

// The directory's own words for an error of python-ldap: its description
// and detail, or the error's name (a timeout has neither).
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

std::string quoted(py::handle username) { return py::str(py::repr(username)); }

// --- what the server's processes on this machine share about the directory --
//
// Files in "directory" under the data directory: "place-0" and on, one for
// each of the CORVEL_LDAP_MAX_CONCURRENT sign-ins that may wait on the
// directory at once, each held as a lock (flock, which the kernel lets go
// of when its holder ends, killed or not); and "unavailable", the cause of
// the directory's last failure, written when it failed and removed when it
// next answered.

// Seconds after a failure of the directory during which local accounts sign
// in with their local passwords without asking it again.
constexpr int kRecheckSeconds = 30;

std::string shared_path(const std::string &name) {
    std::string directory = std::string(py::str(djglue::setting("DATA_DIR"))) + "/directory";
    ::mkdir(directory.c_str(), 0700);  // exists already, mostly; a failure shows at the open
    return directory + "/" + name;
}

// The shared files serve the sign-ins; one that cannot be used leaves a
// warning and the sign-in goes on without it.
void shared_file_failed(const std::string &path, int error) {
    log().attr("warning")("The directory's shared file " + path + " cannot be used (" + std::strerror(error) +
                          "): sign-ins wait on the directory without a bound.");
}

// One of the places for a sign-in that waits on the directory, the first
// that is free, held while the object lives. None free: taken() is false,
// and the sign-in does not ask the directory at all.
class DirectoryPlace {
  public:
    DirectoryPlace() {
        long places = djglue::setting("CORVEL_LDAP_MAX_CONCURRENT").cast<long>();
        for (long place = 0; place < places; ++place) {
            std::string path = shared_path("place-" + std::to_string(place));
            int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
            if (fd < 0) {
                shared_file_failed(path, errno);
                unbounded_ = true;
                return;
            }
            if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
                fd_ = fd;
                return;
            }
            int error = errno;
            ::close(fd);
            if (error != EWOULDBLOCK) {
                shared_file_failed(path, error);
                unbounded_ = true;
                return;
            }
        }
    }
    ~DirectoryPlace() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    DirectoryPlace(const DirectoryPlace &) = delete;
    DirectoryPlace &operator=(const DirectoryPlace &) = delete;

    bool taken() const { return fd_ >= 0 || unbounded_; }

  private:
    int fd_ = -1;
    bool unbounded_ = false;
};

// The warning of a sign-in that found no place free: `what` happened.
std::string busy_text(const std::string &what) {
    py::object conf = djglue::global("django.conf", "settings");
    return "The directory " + std::string(py::str(conf.attr("AUTH_LDAP_SERVER_URI"))) + " is busy: " +
           std::string(py::str(conf.attr("CORVEL_LDAP_MAX_CONCURRENT"))) +
           " sign-ins (CORVEL_LDAP_MAX_CONCURRENT) wait on it already; " + what;
}

// Why the directory could not be asked: the library's words, and whether
// it is the directory's certificate that this server does not trust.
struct Failure {
    std::string text;
    bool certificate = false;
    // The server that failed (one of CORVEL_LDAP_URI's).
    std::string uri;
};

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

// A failure of the directory told in the library's words `text`, with its
// cause told apart when a TLS connection failed: it is tried again taking
// any certificate, unless `may_retry` is false (the failure waited for a
// timeout, which the second try would wait for again).
Failure diagnosed(py::handle backend, std::string text, bool may_retry) {
    py::object conf = backend.attr("settings");
    bool certificate = may_retry && uses_tls(conf) && only_the_certificate_fails(backend);
    return {std::move(text), certificate, py::str(conf.attr("SERVER_URI"))};
}

// The CA file the directory's certificate is checked against.
std::string trusted_authorities() {
    py::object options = djglue::setting("AUTH_LDAP_CONNECTION_OPTIONS");
    py::object ca_file = options.attr("get")(djglue::global("ldap", "OPT_X_TLS_CACERTFILE"));
    return ca_file.is_none() ? std::string("the CAs that /etc/ldap/ldap.conf names") : std::string(py::str(ca_file));
}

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

// Records that the directory failed, for the other sign-ins of this
// machine: the cause, written whole (a new file put in place).
void note_failure(const Failure &failure) {
    std::string path = shared_path("unavailable");
    std::string written = path + "." + std::to_string(::getpid());
    std::string text = (failure.certificate ? "1" : "0") + failure.uri + "\n" + failure.text;
    int fd = ::open(written.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    bool done = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    int error = errno;
    if (fd >= 0) {
        ::close(fd);
    }
    if (!done || ::rename(written.c_str(), path.c_str()) != 0) {
        error = done ? errno : error;
        ::unlink(written.c_str());
        shared_file_failed(path, error);
    }
}

// The directory answered: it is asked again from now on.
void note_answer() { ::unlink(shared_path("unavailable").c_str()); }

// The directory's failure of the last kRecheckSeconds, if any, with its age.
std::optional<Failure> recent_failure() {
    std::string path = shared_path("unavailable");
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        return std::nullopt;
    }
    auto written = std::chrono::system_clock::time_point(
        std::chrono::seconds(status.st_mtim.tv_sec) + std::chrono::nanoseconds(status.st_mtim.tv_nsec));
    auto age = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now() - written).count();
    if (age < 0 || age >= kRecheckSeconds) {
        return std::nullopt;
    }
    std::ifstream file(path);
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::size_t end_of_uri = text.find('\n');
    if (text.empty() || end_of_uri == std::string::npos) {
        return std::nullopt;
    }
    return Failure{text.substr(end_of_uri + 1) + " (" + std::to_string(age) + " s ago)", text[0] == '1',
                   text.substr(1, end_of_uri - 1)};
}

// Seconds since `start`.
double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Whether a failure after `seconds` came back well within the timeout
// (a refusal, not a wait).
bool came_back_at_once(double seconds) { return seconds < djglue::setting("CORVEL_LDAP_TIMEOUT").cast<double>() / 2; }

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
py::object authenticate(py::object self, py::object request, py::object username, py::object password,
                        py::kwargs) {
    if (!py::isinstance<py::str>(username) || !py::isinstance<py::str>(password)) {
        return py::none();
    }
    py::object local = djglue::model("UserProfile").attr("objects").attr("filter")("username"_a = username)
                           .attr("values_list")("from_directory", "flat"_a = true).attr("first")();
    bool local_account = !local.is_none() && !py::bool_(local);
    bool empty_password = !py::bool_(password) &&
                          !py::bool_(self.attr("settings").attr("PERMIT_EMPTY_PASSWORD"));
    std::string local_sign_in = "the local account " + quoted(username) + " signs in with its local password";
    if (local_account) {
        if (empty_password || !names_can_be_looked_up(self)) {
            return py::none();
        }
        // A directory that failed a moment ago is not waited for again.
        if (auto failure = recent_failure()) {
            log().attr("warning")(unavailable_text(*failure, local_sign_in));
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
            log().attr("warning")(busy_text(local_sign_in));
            return py::none();
        }
        log().attr("warning")(busy_text("the sign-in of " + quoted(username) + " was refused"));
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
            log().attr("warning")(unavailable_text(
                *failure, "asking " + std::string(py::str(uris[py::int_(index + 1)])) + " instead"));
            continue;
        }
        note_failure(*failure);
        if (!directorys) {
            log().attr("warning")(unavailable_text(*failure, local_sign_in));
            return py::none();
        }
        log().attr("warning")(unavailable_text(*failure, "the sign-in of " + quoted(username) + " was refused"));
        refuse_unasked(request);
    }
}

// --- Active Directory's own ways -----------------------------------------------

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

// Whether the directory has disabled the person's account.
bool disabled_in_directory(py::handle ldap_user) {
    auto flags = number_of(first_value(ldap_user, "userAccountControl"));
    return flags && (*flags & kAccountDisabled) != 0;
}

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

// ActiveDirectoryGroupType.user_groups: the person's groups as the
// library's nested AD type finds them (the groups that list the person as a
// member, and the groups that hold those), with the person's primary group
// and the groups that hold it (a group made of Domain Users) as well.
py::object user_groups(py::object self, py::object ldap_user, py::object group_search) {
    py::object base = djglue::builtin("super")(djglue::global(kModule, "ActiveDirectoryGroupType"), self);
    auto sid = primary_group_sid(ldap_user);
    if (!sid) {
        return base.attr("user_groups")(ldap_user, group_search);
    }
    py::object connection = ldap_user.attr("connection");
    py::list primary = group_search.attr("search_with_additional_term_string")("(objectSid=" + filter_escaped(*sid) +
                                                                               ")")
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
           " client token(s) deleted, " + (factors > 0 ? "its second factor removed, " : "") +
           "its address book (" + std::to_string(tags) + " tag(s), " + std::to_string(peers) + " peer(s)) emptied";
}

// DirectoryBackend.get_or_build_user: the account of the directory's
// spelling of the name, or a new one, marked as the directory's. A local
// account of that name becomes the directory's once the person has passed
// the directory's bind and groups, without anything it held as a local
// account (clear_for_the_directory); from now on sync_directory manages it.
py::object get_or_build_user(py::object self, py::object username, py::object ldap_user) {
    py::tuple found = djglue::builtin("super")(djglue::global(kModule, "DirectoryBackend"), self)
                          .attr("get_or_build_user")(username, ldap_user);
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
        log().attr("warning")("The local account " + quoted(user.attr("username")) +
                              " is the directory's from now on: its local password no longer signs in, " + cleared +
                              ".");
    }
    user.attr("from_directory") = true;
    return found;
}

// DirectoryBackend.get_user: the account of a session that a directory
// sign-in made, while it is active (as ModelBackend's): a deactivated
// account's sessions end.
py::object get_user(py::object self, py::object user_id) {
    py::object user = djglue::builtin("super")(djglue::global(kModule, "DirectoryBackend"), self)
                          .attr("get_user")(user_id);
    if (user.is_none() || !py::bool_(user.attr("is_active"))) {
        return py::none();
    }
    return user;
}

// Whether the person of `ldap_user` is a member of the group `dn` (through
// groups inside it, where the group type has nested groups).
bool member_of(py::handle ldap_user, py::handle dn) {
    return py::bool_(djglue::global("django_auth_ldap.config", "LDAPGroupQuery")(dn).attr("resolve")(ldap_user));
}

// AXES_WHITELIST_CALLABLE: a sign-in refused because the directory could
// not be asked had no wrong password, and the lockout does not count it.
bool refused_unasked(py::object request, py::object) {
    py::object result = py::getattr(request, "sign_in_result", py::none());
    return !result.is_none() && py::str(result).equal(py::str("directory_down"));
}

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

// Compares the directory accounts with the directory; with `apply`, makes
// the changes (in one transaction). Returns a line per change, and the
// refusal that --apply would meet (empty when none): a share of
// deactivations beyond the limit is applied only with `force`. A directory
// that fails during the comparison changes nothing.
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
    py::object conf = djglue::global("django.conf", "settings");
    py::object require_group = conf.attr("AUTH_LDAP_REQUIRE_GROUP");
    py::object admin_group = conf.attr("AUTH_LDAP_USER_FLAGS_BY_GROUP").attr("get")("is_admin");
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
                    found.lines.append((admin ? "grant administrator's rights to " : "take administrator's rights from ") +
                                       name);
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

py::tuple sync_directory(bool apply, bool force) {
    py::object conf = djglue::global("django.conf", "settings");
    if (!py::bool_(py::getattr(conf, "CORVEL_LDAP_ENABLED", py::bool_(false)))) {
        djglue::command_error("No directory is configured (CORVEL_LDAP_URI).");
    }
    py::list ids = djglue::model("UserProfile").attr("objects").attr("filter")("from_directory"_a = true, "is_active"_a = true)
                       .attr("order_by")("username").attr("values_list")("pk", "flat"_a = true);
    // The directory's servers in turn, while they cannot be asked.
    py::list uris = conf.attr("CORVEL_LDAP_URIS");
    Comparison comparison;
    for (std::size_t index = 0; index < py::len(uris); ++index) {
        py::object backend = djglue::global(kModule, "DirectoryBackend")();
        backend.attr("settings").attr("SERVER_URI") = uris[py::int_(index)];
        comparison = compare_accounts(backend, ids);
        if (!comparison.failure) {
            break;
        }
        if (index + 1 < py::len(uris)) {
            log().attr("warning")(unavailable_text(*comparison.failure, "sync_directory asks " +
                                                                            std::string(py::str(uris[py::int_(index + 1)])) +
                                                                            " instead"));
        }
    }
    if (comparison.failure) {
        const Failure &failure = *comparison.failure;
        djglue::command_error("The directory " + failure.uri + " failed; nothing was changed: " +
                              (failure.certificate ? certificate_text() + ": " : std::string()) + failure.text);
    }
    std::string refusal = force ? std::string() : too_many_deactivations(comparison.deactivated, py::len(ids));
    if (apply && !refusal.empty()) {
        djglue::command_error(refusal + "; nothing was changed. Check the directory's settings "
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

void define_backend(py::module_ &m) {
    py::object DirectoryBackend =
        djglue::define_class(m, "DirectoryBackend", py::make_tuple(library_backend()), py::dict());
    djglue::def_authenticate(DirectoryBackend, &authenticate, "Signs in a person of the directory.");
    djglue::def_method(DirectoryBackend, "get_user", &get_user, py::arg("user_id"));
    djglue::def_method(DirectoryBackend, "get_or_build_user", &get_or_build_user, py::arg("username"),
                       py::arg("ldap_user"));
    m.attr("DirectoryBackend") = DirectoryBackend;

    // AD's group type with primary groups (settings.py names it for
    // CORVEL_LDAP_GROUP_TYPE=activeDirectory).
    py::object ActiveDirectoryGroupType = djglue::define_class(
        m, "ActiveDirectoryGroupType",
        py::make_tuple(djglue::global("django_auth_ldap.config", "NestedActiveDirectoryGroupType")), py::dict());
    djglue::def_method(ActiveDirectoryGroupType, "user_groups", &user_groups, py::arg("ldap_user"),
                       py::arg("group_search"));
    m.attr("ActiveDirectoryGroupType") = ActiveDirectoryGroupType;
}

}  // namespace

PYBIND11_MODULE(directory, m) {
    define_backend(m);
    m.def("sync_directory", &sync_directory, py::arg("apply") = false, py::arg("force") = false);
    m.def("refused_unasked", &refused_unasked, py::arg("request"), py::arg("credentials") = py::none());
}
