// What the server's processes on this machine share about the directory:
// the places of the sign-ins that wait on it, and its last failure.
#include "directory/directory.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

namespace directory {

// --- what the server's processes on this machine share about the directory --
//
// Files in "directory" under the data directory: "place-0" and on, one for
// each of the CORVEL_LDAP_MAX_CONCURRENT sign-ins that may wait on the
// directory at once, each held as a lock (flock, which the kernel lets go
// of when its holder ends, killed or not); and "unavailable", the cause of
// the directory's last failure, written when it failed and removed when it
// next answered.

namespace {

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
    logger().attr("warning")("The directory's shared file " + path + " cannot be used (" + std::strerror(error) +
                             "): sign-ins wait on the directory without a bound.");
}

}  // namespace

DirectoryPlace::DirectoryPlace() {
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

DirectoryPlace::~DirectoryPlace() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

std::string busy_text(const std::string &what) {
    return "The directory " + std::string(py::str(djglue::setting("AUTH_LDAP_SERVER_URI"))) +
           " is busy: " + std::string(py::str(djglue::setting("CORVEL_LDAP_MAX_CONCURRENT"))) +
           " sign-ins (CORVEL_LDAP_MAX_CONCURRENT) wait on it already; " + what;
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
    auto written = std::chrono::system_clock::time_point(std::chrono::seconds(status.st_mtim.tv_sec) +
                                                         std::chrono::nanoseconds(status.st_mtim.tv_nsec));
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

}  // namespace directory
