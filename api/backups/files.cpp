// What a run of backup or restore does with files: checksums, the lock of
// its directory, what a killed run left, files flushed to the disk.
#include "backups/backups.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace backups {

std::string vendor() { return text(djglue::global("django.db", "connections")["default"].attr("vendor")); }

std::string file_checksum(py::handle file) {
    return text(djglue::global("hashlib", "file_digest")(file, "sha256").attr("hexdigest")());
}

std::string path_checksum(py::handle file_path) {
    py::object file = djglue::builtin("open")(file_path, "rb");
    Closing closing{file};
    return file_checksum(file);
}

// The migrations applied in database `alias`, as sorted [app, name] pairs.
py::list applied_migrations(const char *alias) {
    py::object recorder = djglue::global("django.db.migrations.recorder", "MigrationRecorder")(
        djglue::global("django.db", "connections")[py::str(alias)]);
    py::list applied;
    for (py::handle key : djglue::builtin("sorted")(recorder.attr("applied_migrations")())) {
        applied.append(py::make_tuple(key[py::int_(0)], key[py::int_(1)]));
    }
    return applied;
}

DirectoryLock::DirectoryLock(py::handle directory, const std::string &busy) {
    std::string name = text(directory);
    fd_ = ::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) {
        djglue::command_error("cannot open " + name + " (" + std::strerror(errno) + ")");
    }
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        int error = errno;
        ::close(fd_);
        djglue::command_error(error == EWOULDBLOCK ? busy : "cannot lock " + name + " (" + std::strerror(error) + ")");
    }
}

DirectoryLock::~DirectoryLock() { ::close(fd_); }

// Removes what a killed run left in `directory`: every entry whose name
// begins with `prefix`. Called under the run's lock, so none is another
// run's. Returns the bytes freed.
long long remove_leftovers(py::object directory, const std::string &prefix) {
    long long freed = 0;
    py::object shutil = py::module_::import("shutil");
    for (py::handle entry : directory.attr("iterdir")()) {
        if (text(entry.attr("name")).rfind(prefix, 0) != 0) {
            continue;
        }
        if (truthy(entry.attr("is_dir")()) && !truthy(entry.attr("is_symlink")())) {
            for (py::handle file : entry.attr("rglob")("*")) {
                if (truthy(file.attr("is_file")()) && !truthy(file.attr("is_symlink")())) {
                    freed += file.attr("stat")().attr("st_size").cast<long long>();
                }
            }
            shutil.attr("rmtree")(entry, "ignore_errors"_a = true);
        } else {
            freed += entry.attr("lstat")().attr("st_size").cast<long long>();
            entry.attr("unlink")("missing_ok"_a = true);
        }
    }
    return freed;
}

void note_leftovers(py::list &lines, long long freed, const char *what) {
    if (freed > 0) {
        lines.append("Removed what " + std::string(what) + " had left (" + std::to_string(freed) + " bytes).");
    }
}

bool says_disk_full(const std::string &message) {
    return message.find(std::strerror(ENOSPC)) != std::string::npos ||
           message.find(std::strerror(EDQUOT)) != std::string::npos;
}

void fsync_directory(py::handle directory) {
    py::object os = py::module_::import("os");
    py::object fd = os.attr("open")(directory, os.attr("O_RDONLY"));
    try {
        os.attr("fsync")(fd);
    } catch (py::error_already_set &) {
        os.attr("close")(fd);
        throw;
    }
    os.attr("close")(fd);
}

}  // namespace backups
