// Backup archives of the server's data, and their restore (manage.py backup,
// manage.py restore; docs/backups.md).
//
// An archive is one tar file, corvel-backup-YYYYMMDD-HHMMSS.tar (the time in
// UTC), holding
//   - the database: database.sqlite3, a copy made with SQLite's online
//     backup, or database.pgdump, pg_dump's custom format;
//   - secret_key, the data directory's key (none when the key comes from
//     DJANGO_SECRET_KEY or DJANGO_SECRET_KEY_FILE: the manifest says so);
//   - manifest.json: the server's version, the engine, the time, the
//     migrations applied, the rows per table and the SHA-256 of each member,
//     all of the one snapshot the database member holds;
//   - manifest.sha256, the SHA-256 of manifest.json, so that a damaged
//     manifest is refused as surely as a damaged database.
// It is written under a temporary name, flushed and linked into place, so a
// name of that pattern is always a whole archive. The archives are checked
// against their checksums, which find damage, but are not signed: whoever
// may write an archive may make one that restore takes.
//
// A backup holds a lock on its directory, and a restore one on the data
// directory, for as long as it runs: what a killed run left there (a staged
// copy of the database, a half-written archive) is then surely not another
// run's, and the next run removes it.
//
// The parts, one file each, and what each gives the others.
#pragma once

#include "djglue.hpp"
#include "dbtools.hpp"

#include <string>
#include <utility>
#include <vector>

namespace backups {

// --- the archive's members and the names a run leaves ----------------------

constexpr const char *kManifest = "manifest.json";
constexpr const char *kManifestChecksum = "manifest.sha256";
constexpr const char *kSqliteMember = "database.sqlite3";
constexpr const char *kPostgresMember = "database.pgdump";
constexpr const char *kKeyMember = "secret_key";
constexpr int kArchiveFormat = 1;
// What a backup stages in its directory (a directory holding the copy of the
// database, the archive being written), and a restore in the data directory
// (the scratch directory of a PostgreSQL restore, the staged key; the staged
// SQLite file, beside the database, is ".db.sqlite3.restore-…").
constexpr const char *kBackupStaging = ".corvel-backup-";
constexpr const char *kRestoreScratch = ".corvel-restore-";
constexpr const char *kKeyStaging = ".secret_key.restore-";
// In the data directory from a restore's first change to its end: a start
// finds a restore that did not finish (server/startup.py).
constexpr const char *kUnfinishedRestore = "restore-unfinished";
// What a refusal adds when the disk (or the quota) is full.
constexpr const char *kFullDiskHint = ": free some space on its disk, or choose another directory with --to";

// --- in this header: conversions, files that close, private files ---------

inline std::string text(py::handle value) { return py::str(value).cast<std::string>(); }

inline bool truthy(py::handle value) { return py::bool_(py::reinterpret_borrow<py::object>(value)); }

// Closes a file, a connection or an archive when the scope ends, whether or
// not an exception leaves it.
struct Closing {
    py::object object;
    ~Closing() {
        try {
            object.attr("close")();
        } catch (...) {
        }
    }
};

// A new file of this user's only in `directory`, filled by `fill(file)` and
// flushed to the disk; its path. Removed again when the filling fails.
template <typename F>
inline py::object write_private_file(py::object directory, const std::string &prefix, const char *suffix, F &&fill) {
    py::object os = py::module_::import("os");
    py::tuple made =
        djglue::global("tempfile", "mkstemp")("dir"_a = directory, "prefix"_a = prefix, "suffix"_a = suffix);
    py::object written = djglue::global("pathlib", "Path")(made[1]);
    try {
        py::object file = os.attr("fdopen")(made[0], "wb");
        Closing close_file{file};
        fill(file);
        file.attr("flush")();
        os.attr("fsync")(file.attr("fileno")());
    } catch (py::error_already_set &) {
        written.attr("unlink")("missing_ok"_a = true);
        throw;
    }
    return written;
}

// --- files.cpp: checksums, locks, leftovers ----------------------------------

// The engine of the server's database ("sqlite", "postgresql").
std::string vendor();

// The SHA-256 of an open file, or of the file at `file_path`, in hex.
std::string file_checksum(py::handle file);
std::string path_checksum(py::handle file_path);

// The migrations applied in database `alias`, as sorted [app, name] pairs.
py::list applied_migrations(const char *alias);

// An exclusive flock of a directory, held until the scope ends (or the
// process dies, when the kernel gives it back); `busy` is the refusal when
// another process holds it.
class DirectoryLock {
  public:
    DirectoryLock(py::handle directory, const std::string &busy);
    ~DirectoryLock();
    DirectoryLock(const DirectoryLock &) = delete;
    DirectoryLock &operator=(const DirectoryLock &) = delete;

  private:
    int fd_;
};

// Removes what a killed run left in `directory` (every entry whose name
// begins with `prefix`); returns the bytes freed. note_leftovers tells it.
long long remove_leftovers(py::object directory, const std::string &prefix);
void note_leftovers(py::list &lines, long long freed, const char *what);

// Whether an error's text says the disk (or the quota) is full.
bool says_disk_full(const std::string &message);

void fsync_directory(py::handle directory);

// --- postgres_client.cpp: PostgreSQL's client programs -----------------------

struct ClientCommand {
    py::list args;
    py::dict env;
};

// `program` (pg_dump, pg_restore, psql) with the connection settings of
// `database`, the password in the environment.
ClientCommand postgres_client(const char *program, py::dict database);

// Runs the client program; refuses with the last line of its errors (and
// `note`) when it fails.
void run_client(ClientCommand &command, const char *what, const char *note = "");

// --- snapshot.cpp: the database's snapshot -----------------------------------

// What one snapshot of the database gives the archive.
struct Snapshot {
    std::vector<std::pair<std::string, py::object>> members;  // name, file
    py::dict counts;
    py::list migrations;
};

Snapshot sqlite_snapshot(py::object staging);
Snapshot postgres_snapshot(py::object staging);

// --- archive.cpp: the archive, its manifest and checksums --------------------

// The manifest's JSON, as the archive holds it.
py::bytes json_bytes(py::handle value);

// Writes the archive under a temporary name in `directory`, flushed to the
// disk; returns that name.
py::object write_archive(py::object directory, const Snapshot &snapshot, py::bytes manifest, py::object mtime);

// An archive whose every member matches its manifest.
struct Archive {
    py::object path;
    py::object tar;
    py::dict manifest;
    py::dict members;  // name -> TarInfo
};

[[noreturn]] void damaged(py::handle archive, const std::string &what);

// Opens the archive and checks every member against the manifest, before
// anything is touched.
Archive open_archive(py::object file);

// Writes member `name` of the archive to a new private file in `directory`;
// returns its path.
py::object extract_member(Archive &archive, const char *name, py::object directory, const std::string &prefix);

// --- retention.cpp: the archive put in place, the old ones pruned ------------

// Links the finished archive `partial` in under the first free name of its
// second; returns that name.
py::object publish(py::object partial, py::object directory, const std::string &stamp);

// Keeps `made` and the newest `keep` - 1 other archives in `directory`.
void prune(py::object directory, int keep, py::object made);

// --- backup.cpp: manage.py backup ---------------------------------------------

void define_backup(py::module_ &m);

// Whether the secret key is the environment's, not the data directory's:
// DJANGO_SECRET_KEY, or the file DJANGO_SECRET_KEY_FILE names (then no
// archive holds it).
bool key_from_environment();

// --- restore_checks.cpp: what a restore checks --------------------------------

// The configured database, as the messages name it.
std::string describe_database();

// Refuses a target that holds anything, an archive of another engine, and
// one with migrations this code does not have.
void refuse_unless_empty();
void refuse_other_engine(const Archive &archive);
void refuse_newer_migrations(const Archive &archive);

// Refuses a restored database whose rows are not those the manifest counted.
void compare_counts(const Archive &archive, py::list &lines);

// --- restore.cpp: manage.py restore -------------------------------------------

void define_restore(py::module_ &m);

}  // namespace backups
