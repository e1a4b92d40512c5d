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
//
// The parts, one file each, and what each gives the others.
#pragma once

#include "djglue.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <utility>

namespace directory {

// --- failures.cpp: the directory's failures, caught and told ----------------

// The module's logger, for the operators' warnings.
py::object logger();

// What django-auth-ldap logs at WARNING or above in this thread while an
// instance lives: it catches the directory's errors (a server that is down,
// an operation that timed out) and only logs them. The records are kept
// from the log; the caller says what went wrong in its own words.
class LibraryComplaints {
  public:
    LibraryComplaints();
    ~LibraryComplaints();
    LibraryComplaints(const LibraryComplaints &) = delete;
    LibraryComplaints &operator=(const LibraryComplaints &) = delete;

    // The complaints, without those that only say an entry does not exist
    // (a person gone from a directory whose names are DN templates).
    py::list failures() const;

  private:
    py::object logger_;
    py::list complaints_;
    py::object filter_;
};

// The directory's own words for an error of python-ldap: its description
// and detail, or the error's name (a timeout has neither).
std::string error_text(py::handle error);

// Why the directory could not be asked: the library's words, and whether
// it is the directory's certificate that this server does not trust.
struct Failure {
    std::string text;
    bool certificate = false;
    // The server that failed (one of CORVEL_LDAP_URI's).
    std::string uri;
};

// A failure of the directory told in the library's words `text`, with its
// cause told apart when a TLS connection failed: it is tried again taking
// any certificate, unless `may_retry` is false (the failure waited for a
// timeout, which the second try would wait for again).
Failure diagnosed(py::handle backend, std::string text, bool may_retry);

// What an untrusted certificate is told as.
std::string certificate_text();

// The warning of a sign-in that the directory's failure decided: `what`
// happened, and why.
std::string unavailable_text(const Failure &failure, const std::string &what);

// Seconds since `start`.
double seconds_since(std::chrono::steady_clock::time_point start);

// Whether a failure after `seconds` came back well within the timeout
// (a refusal, not a wait).
bool came_back_at_once(double seconds);

// --- shared_files.cpp: what the server's processes on this machine share ----

// One of the places for a sign-in that waits on the directory, the first
// that is free, held while the object lives. None free: taken() is false,
// and the sign-in does not ask the directory at all.
class DirectoryPlace {
  public:
    DirectoryPlace();
    ~DirectoryPlace();
    DirectoryPlace(const DirectoryPlace &) = delete;
    DirectoryPlace &operator=(const DirectoryPlace &) = delete;

    bool taken() const { return fd_ >= 0 || unbounded_; }

  private:
    int fd_ = -1;
    bool unbounded_ = false;
};

// The warning of a sign-in that found no place free: `what` happened.
std::string busy_text(const std::string &what);

// Records that the directory failed, for the other sign-ins of this machine.
void note_failure(const Failure &failure);

// The directory answered: it is asked again from now on.
void note_answer();

// The directory's failure of the last few seconds, if any, with its age.
std::optional<Failure> recent_failure();

// --- active_directory.cpp: Active Directory's own ways ----------------------

// ActiveDirectoryGroupType: AD's nested groups with the primary group.
void define_group_type(py::module_ &m);

// Whether the directory has disabled the person's account.
bool disabled_in_directory(py::handle ldap_user);

// --- backend.cpp: the authentication backend ---------------------------------

// DirectoryBackend, on django-auth-ldap's LDAPBackend.
void define_backend(py::module_ &m);

// AXES_WHITELIST_CALLABLE `refused_unasked`: a sign-in the directory could
// not be asked about is not counted by the lockout.
void define_lockout_whitelist(py::module_ &m);

// --- sync.cpp: sync_directory's comparison and apply -------------------------

// sync_directory, with DirectoryBackend (defined before) for the look-ups.
void define_sync(py::module_ &m);

}  // namespace directory
