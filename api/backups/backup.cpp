// manage.py backup: the backup directory checked, one archive made.
#include "backups/backups.hpp"

#include <cerrno>
#include <unistd.h>

namespace backups {

namespace {

// Makes the directory if it is missing, then puts new and old ones through the same checks:
// access, mode, owner. A refusal leaves through command_error, so a normal return means that all
// of them passed.
void make_backup_directory(py::object directory) {
    bool existed = truthy(directory.attr("exists")());
    if (existed && !truthy(directory.attr("is_dir")())) {
        djglue::command_error(text(directory) + " is not a directory: choose a directory for the backups with --to");
    }
    try {
        directory.attr("mkdir")("mode"_a = 0700, "parents"_a = true, "exist_ok"_a = true);
        // Only a directory made here gets its mode set. One that was there keeps its own, and the
        // checks below judge it.
        if (!existed) {
            directory.attr("chmod")(0700);
        }
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_OSError)) {
            throw;
        }
        djglue::command_error("the backup directory " + text(directory) + " cannot be made (" +
                              text(e.value().attr("strerror")) +
                              "): create it for this user, or choose another with --to");
    }
    py::object os = py::module_::import("os");
    if (!os.attr("access")(directory, os.attr("W_OK") | os.attr("X_OK")).cast<bool>()) {
        djglue::command_error("the backup directory " + text(directory) +
                              " is not writable by this user: choose another with --to");
    }
    // Whoever else may write there may swap an archive, or plant one whose
    // name retention would take for the newest.
    py::object status = os.attr("stat")(directory);
    // Keeps the permission bits and drops the file type. 0775 & 0022 leaves 0020, so a
    // group-writable directory is refused; 0755 & 0022 is 0 and passes. In the message, oct gives
    // "0o775" and substr(2) cuts it to "775".
    long mode = status.attr("st_mode").cast<long>() & 07777;
    if (mode & 0022) {
        djglue::command_error("the backup directory " + text(directory) + " may be written by other users (mode " +
                              text(djglue::builtin("oct")(mode)).substr(2) + "): make it this user's only (chmod 700 " +
                              text(directory) + "), or choose another with --to");
    }
    if (status.attr("st_uid").cast<long>() != static_cast<long>(::geteuid())) {
        djglue::command_error("the backup directory " + text(directory) + " belongs to another user (user id " +
                              text(status.attr("st_uid")) +
                              "): run the backup as that user, or choose another directory with --to");
    }
}

// Takes the lock, stages a snapshot, describes it in a manifest, then writes and publishes the
// archive. Old archives are pruned only after that, so a run that fails earlier removes none of
// them.
std::string backup(py::object to) {
    py::object os = py::module_::import("os");
    // Every file made here holds password hashes and tokens.
    os.attr("umask")(0077);
    py::object directory = djglue::global("pathlib", "Path")(to.is_none() ? djglue::setting("CORVEL_BACKUP_DIR") : to)
                               .attr("expanduser")()
                               .attr("absolute")();
    make_backup_directory(directory);
    DirectoryLock running(directory, "another backup is running in " + text(directory) + ": wait until it ends");
    // Must come after the lock: the prefix also matches the staging directory of a backup still
    // running, which would be deleted under it.
    long long freed = remove_leftovers(directory, kBackupStaging);

    // One reading of the clock serves the name, the manifest and the archive's mtime, so they
    // agree. 14:07:09 UTC on 5 March 2024 gives the stamp 20240305-140709.
    py::object made =
        djglue::global("datetime", "datetime").attr("now")(djglue::global("datetime", "timezone").attr("utc"));
    std::string stamp = text(made.attr("strftime")("%Y%m%d-%H%M%S"));
    py::object staging = djglue::global(
        "pathlib", "Path")(djglue::global("tempfile", "mkdtemp")("dir"_a = directory, "prefix"_a = kBackupStaging));
    py::object final_path;
    try {
        Snapshot snapshot = vendor() == "postgresql" ? postgres_snapshot(staging) : sqlite_snapshot(staging);
        py::dict manifest;
        manifest["format"] = kArchiveFormat;
        manifest["version"] = djglue::setting("CORVEL_VERSION");
        manifest["engine"] = vendor();
        manifest["created"] = made.attr("isoformat")("timespec"_a = "seconds");
        manifest["migrations"] = snapshot.migrations;
        manifest["counts"] = snapshot.counts;
        if (key_from_environment()) {
            // The name of the variable is recorded, not the key, and it is the same when the key
            // comes from DJANGO_SECRET_KEY_FILE.
            manifest["secret_key"] = "DJANGO_SECRET_KEY";
        } else {
            manifest["secret_key"] = "stored";
            // Added before the checksums are taken, so that the key gets one like the database
            // does.
            snapshot.members.emplace_back(kKeyMember, djglue::setting("DATA_DIR").attr("__truediv__")(kKeyMember));
        }
        py::dict checksums;
        for (const auto &[name, member] : snapshot.members) {
            checksums[py::str(name)] = path_checksum(member);
        }
        manifest["members"] = checksums;
        py::object partial = write_archive(directory, snapshot, json_bytes(manifest), made.attr("timestamp")());
        final_path = publish(partial, directory, stamp);
    } catch (py::error_already_set &e) {
        // The staged copy goes first, whichever error is reported below. Failures to remove it are
        // ignored, so they cannot hide the error that ended the run.
        djglue::global("shutil", "rmtree")(staging, "ignore_errors"_a = true);
        if (e.matches(PyExc_OSError)) {
            py::object number = e.value().attr("errno");
            // An OSError raised with a message alone has None as its errno, which the cast to int
            // would not take.
            bool full = !number.is_none() && (number.cast<int>() == ENOSPC || number.cast<int>() == EDQUOT);
            djglue::command_error("the backup could not be written in " + text(directory) + " (" +
                                  text(e.value().attr("strerror")) + ")" + (full ? kFullDiskHint : ""));
        }
        if (e.matches(djglue::global("sqlite3", "OperationalError"))) {
            // SQLITE_FULL: the copy of the database did not fit.
            bool full = py::getattr(e.value(), "sqlite_errorcode", py::none()).equal(py::int_(13));
            djglue::command_error("the backup could not be written in " + text(directory) + " (" + text(e.value()) +
                                  ")" + (full ? kFullDiskHint : ""));
        }
        // A client program's failure arrives as text without an errno, so a full disk is
        // recognised by its wording. Other refusals fall through to the throw unchanged.
        if (e.matches(djglue::global("django.core.management.base", "CommandError")) &&
            says_disk_full(text(e.value()))) {
            djglue::command_error(text(e.value()) + kFullDiskHint);  // pg_dump's
        }
        throw;
    }
    djglue::global("shutil", "rmtree")(staging, "ignore_errors"_a = true);
    std::string made_line = text(final_path) + " (" + text(final_path.attr("stat")().attr("st_size")) + " bytes)";
    // The new archive is passed along so that it is kept whatever the others are called. With a
    // setting of 7, it and the 6 newest others stay.
    prune(directory, djglue::setting("CORVEL_BACKUP_KEEP").cast<int>(), final_path);
    py::list lines;
    lines.append(made_line);
    note_leftovers(lines, freed, "interrupted backups");
    return text(py::str("\n").attr("join")(lines));
}

}  // namespace

// Backup and restore both ask this. An empty variable counts as unset, and so does a file name of
// spaces only; the file itself is not opened here.
bool key_from_environment() {
    py::object environ = py::module_::import("os").attr("environ");
    return truthy(environ.attr("get")("DJANGO_SECRET_KEY")) ||
           truthy(environ.attr("get")("DJANGO_SECRET_KEY_FILE", "").attr("strip")());
}

void define_backup(py::module_ &m) {
    m.def("backup", &backup, py::arg("to") = py::none(),
          "Makes one archive of the database and the secret key; returns its path and size.");
}

}  // namespace backups
