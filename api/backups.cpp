// Backup archives of the server's data, and their restore (manage.py backup,
// manage.py restore; README "Backups").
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

#include "djglue.hpp"
#include "dbtools.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

using djglue::builtin;
using djglue::global;

namespace {

constexpr const char *kManifest = "manifest.json";
constexpr const char *kManifestChecksum = "manifest.sha256";
constexpr const char *kSqliteMember = "database.sqlite3";
constexpr const char *kPostgresMember = "database.pgdump";
constexpr const char *kKeyMember = "secret_key";
constexpr int kArchiveFormat = 1;
// The archives that retention counts (and may delete): nothing else in the
// directory is touched. A second archive in the same second gets "-2".
constexpr const char *kArchiveName = R"(corvel-backup-(\d{8})-(\d{6})(?:-(\d+))?\.tar)";
// The connection that reads the snapshot being archived.
constexpr const char *kSnapshotAlias = "corvel_backup_snapshot";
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
constexpr const char *kFullDiskHint = ": free some space on its disk, or choose another directory with --to";

[[noreturn]] void refuse(const std::string &message) { djglue::command_error(message); }

std::string text(py::handle value) { return py::str(value).cast<std::string>(); }

bool truthy(py::handle value) { return py::bool_(py::reinterpret_borrow<py::object>(value)); }

py::object module(const char *name) { return py::module_::import(name); }

py::object path(py::handle value) { return global("pathlib", "Path")(value); }

py::object child(py::handle directory, const char *name) { return directory.attr("__truediv__")(name); }

py::object connection(const char *alias = "default") {
    return global("django.db", "connections")[py::str(alias)];
}

std::string vendor() { return text(connection().attr("vendor")); }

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

std::string file_checksum(py::handle file) {
    return text(global("hashlib", "file_digest")(file, "sha256").attr("hexdigest")());
}

std::string path_checksum(py::handle file_path) {
    py::object file = builtin("open")(file_path, "rb");
    Closing closing{file};
    return file_checksum(file);
}

// The migrations applied in database `alias`, as sorted [app, name] pairs.
py::list applied_migrations(const char *alias) {
    py::object recorder = global("django.db.migrations.recorder", "MigrationRecorder")(connection(alias));
    py::list applied;
    for (py::handle key : builtin("sorted")(recorder.attr("applied_migrations")())) {
        applied.append(py::make_tuple(key[py::int_(0)], key[py::int_(1)]));
    }
    return applied;
}

// An exclusive flock of a directory, held until the scope ends (or the
// process dies, when the kernel gives it back); `busy` is the refusal when
// another process holds it.
class DirectoryLock {
  public:
    DirectoryLock(py::handle directory, const std::string &busy) {
        std::string name = text(directory);
        fd_ = ::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd_ < 0) {
            refuse("cannot open " + name + " (" + std::strerror(errno) + ")");
        }
        if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
            int error = errno;
            ::close(fd_);
            refuse(error == EWOULDBLOCK ? busy : "cannot lock " + name + " (" + std::strerror(error) + ")");
        }
    }
    ~DirectoryLock() { ::close(fd_); }
    DirectoryLock(const DirectoryLock &) = delete;
    DirectoryLock &operator=(const DirectoryLock &) = delete;

  private:
    int fd_;
};

// Removes what a killed run left in `directory`: every entry whose name
// begins with `prefix`. Called under the run's lock, so none is another
// run's. Returns the bytes freed.
long long remove_leftovers(py::object directory, const std::string &prefix) {
    long long freed = 0;
    py::object shutil = module("shutil");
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

// The preexec_fn of a client program: it is killed when this process dies,
// so that a killed restore's psql does not go on to commit without it.
py::cpp_function dies_with_this_process() {
    pid_t parent = ::getpid();
    return py::cpp_function([parent]() {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) {
            ::_exit(1);  // this process died before the setting took
        }
    });
}

bool says_disk_full(const std::string &message) {
    return message.find(std::strerror(ENOSPC)) != std::string::npos ||
           message.find(std::strerror(EDQUOT)) != std::string::npos;
}

void fsync_directory(py::handle directory) {
    py::object os = module("os");
    py::object fd = os.attr("open")(directory, os.attr("O_RDONLY"));
    try {
        os.attr("fsync")(fd);
    } catch (py::error_already_set &) {
        os.attr("close")(fd);
        throw;
    }
    os.attr("close")(fd);
}

// A new file of this user's only in `directory`, filled by `fill(file)` and
// flushed to the disk; its path. Removed again when the filling fails.
template <typename F>
py::object write_private_file(py::object directory, const std::string &prefix, const char *suffix, F &&fill) {
    py::object os = module("os");
    py::tuple made = global("tempfile", "mkstemp")("dir"_a = directory, "prefix"_a = prefix, "suffix"_a = suffix);
    py::object written = path(made[1]);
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

// --- PostgreSQL's client programs --------------------------------------------

struct ClientCommand {
    py::list args;
    py::dict env;
};

// `program` (pg_dump, pg_restore) with the connection settings of `database`:
// the password goes in the environment, never on the command line, where
// every user of the machine could read it.
ClientCommand postgres_client(const char *program, py::dict database) {
    py::object executable = global("shutil", "which")(program);
    if (executable.is_none()) {
        refuse(std::string(program) + " is not installed: install postgresql-client "
                                      "(apt-get install postgresql-client)");
    }
    ClientCommand command{py::list(), py::dict(module("os").attr("environ"))};
    command.args.append(executable);
    command.args.append("--no-password");
    const std::pair<const char *, const char *> flags[] = {
        {"HOST", "--host="}, {"PORT", "--port="}, {"USER", "--username="}};
    for (const auto &[key, flag] : flags) {
        py::object value = database.attr("get")(key);
        if (truthy(value)) {
            command.args.append(flag + text(value));
        }
    }
    py::object password = database.attr("get")("PASSWORD");
    if (truthy(password)) {
        command.env["PGPASSWORD"] = py::str(password);
    }
    // The connection options that libpq also reads from the environment.
    const std::pair<const char *, const char *> options[] = {
        {"sslmode", "PGSSLMODE"}, {"sslrootcert", "PGSSLROOTCERT"}, {"sslcert", "PGSSLCERT"},
        {"sslkey", "PGSSLKEY"}, {"connect_timeout", "PGCONNECT_TIMEOUT"}};
    py::object given = database.attr("get")("OPTIONS");
    for (const auto &[option, variable] : options) {
        if (truthy(given) && truthy(given.attr("get")(option))) {
            command.env[variable] = py::str(given.attr("get")(option));
        }
    }
    return command;
}

// Runs the client program; refuses with the last line of its errors (and
// `note`) when it fails.
void run_client(ClientCommand &command, const char *what, const char *note = "") {
    py::object done = global("subprocess", "run")(command.args, "env"_a = command.env, "capture_output"_a = true,
                                                  "text"_a = true, "preexec_fn"_a = dies_with_this_process());
    if (done.attr("returncode").cast<int>() != 0) {
        py::list lines = py::str(done.attr("stderr")).attr("strip")().attr("splitlines")();
        std::string reason = lines.empty() ? "exit status " + text(done.attr("returncode"))
                                           : text(lines[lines.size() - 1]);
        refuse(std::string(what) + " failed: " + reason + note);
    }
}

// --- backup -------------------------------------------------------------------

// What one snapshot of the database gives the archive.
struct Snapshot {
    std::vector<std::pair<std::string, py::object>> members;  // name, file
    py::dict counts;
    py::list migrations;
};

// SQLite: one step of the online backup API copies the whole file within one
// read transaction. In WAL mode a reader never holds the writers' lock, so
// the server's writers carry on meanwhile; a backup in several steps would
// start over after every write another connection commits, and under a
// steady load might never end.
Snapshot sqlite_snapshot(py::object staging) {
    py::object name = connection().attr("settings_dict")["NAME"];
    if (!truthy(path(name).attr("is_file")())) {
        refuse("there is no database at " + text(name) + " to back up");
    }
    py::object sqlite3 = module("sqlite3");
    py::object copy = child(staging, kSqliteMember);
    {
        py::object source = sqlite3.attr("connect")(py::str(name), "timeout"_a = 30);
        Closing close_source{source};
        py::object target = sqlite3.attr("connect")(py::str(copy));
        Closing close_target{target};
        source.attr("backup")(target);
        // The copy stands alone: one file, no write-ahead log beside it.
        target.attr("execute")("PRAGMA journal_mode = DELETE");
    }
    Snapshot snapshot;
    snapshot.members.emplace_back(kSqliteMember, copy);
    dbtools::ExtraConnection reader(kSnapshotAlias,
                                    py::dict("ENGINE"_a = "django.db.backends.sqlite3", "NAME"_a = py::str(copy)));
    snapshot.counts = dbtools::record_counts(kSnapshotAlias);
    snapshot.migrations = applied_migrations(kSnapshotAlias);
    return snapshot;
}

// PostgreSQL: a REPEATABLE READ transaction exports its snapshot, counts the
// rows in it, and pg_dump dumps that same snapshot while the transaction
// stays open: the counts describe what the dump holds.
Snapshot postgres_snapshot(py::object staging) {
    py::dict database(connection().attr("settings_dict").attr("copy")());
    py::dict options(truthy(database.attr("get")("OPTIONS")) ? database["OPTIONS"].attr("copy")() : py::dict());
    options["isolation_level"] = global("psycopg2.extensions", "ISOLATION_LEVEL_REPEATABLE_READ");
    database["OPTIONS"] = options;
    database["ATOMIC_REQUESTS"] = false;
    database["CONN_MAX_AGE"] = 0;
    ClientCommand dump = postgres_client("pg_dump", database);
    py::object file = child(staging, kPostgresMember);
    Snapshot snapshot;
    dbtools::ExtraConnection reader(kSnapshotAlias, database);
    djglue::atomic([&] {
        py::object cursor = connection(kSnapshotAlias).attr("cursor")();
        Closing close_cursor{cursor};
        cursor.attr("execute")("SELECT pg_export_snapshot()");
        py::object exported = cursor.attr("fetchone")()[py::int_(0)];
        snapshot.counts = dbtools::record_counts(kSnapshotAlias);
        snapshot.migrations = applied_migrations(kSnapshotAlias);
        dump.args.append("--format=custom");
        dump.args.append("--snapshot=" + text(exported));
        dump.args.append("--file=" + text(file));
        dump.args.append("--dbname=" + text(database["NAME"]));
        run_client(dump, "pg_dump");
    }, kSnapshotAlias);
    snapshot.members.emplace_back(kPostgresMember, file);
    return snapshot;
}

void make_backup_directory(py::object directory) {
    bool existed = truthy(directory.attr("exists")());
    if (existed && !truthy(directory.attr("is_dir")())) {
        refuse(text(directory) + " is not a directory: choose a directory for the backups with --to");
    }
    try {
        directory.attr("mkdir")("mode"_a = 0700, "parents"_a = true, "exist_ok"_a = true);
        if (!existed) {
            directory.attr("chmod")(0700);
        }
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_OSError)) {
            throw;
        }
        refuse("the backup directory " + text(directory) + " cannot be made (" + text(e.value().attr("strerror")) +
               "): create it for this user, or choose another with --to");
    }
    py::object os = module("os");
    if (!os.attr("access")(directory, os.attr("W_OK") | os.attr("X_OK")).cast<bool>()) {
        refuse("the backup directory " + text(directory) + " is not writable by this user: choose another with --to");
    }
    // Whoever else may write there may swap an archive, or plant one whose
    // name retention would take for the newest.
    py::object status = os.attr("stat")(directory);
    long mode = status.attr("st_mode").cast<long>() & 07777;
    if (mode & 0022) {
        refuse("the backup directory " + text(directory) + " may be written by other users (mode " +
               text(builtin("oct")(mode)).substr(2) + "): make it this user's only (chmod 700 " + text(directory) +
               "), or choose another with --to");
    }
    if (status.attr("st_uid").cast<long>() != static_cast<long>(::geteuid())) {
        refuse("the backup directory " + text(directory) + " belongs to another user (user id " +
               text(status.attr("st_uid")) + "): run the backup as that user, or choose another directory with --to");
    }
}

py::bytes json_bytes(py::handle value) {
    return py::str(global("json", "dumps")(value, "indent"_a = 2, "sort_keys"_a = true, "ensure_ascii"_a = false))
        .attr("encode")("utf-8");
}

void add_bytes(py::object archive, const char *name, py::bytes data, py::object mtime) {
    py::object info = global("tarfile", "TarInfo")(name);
    info.attr("size") = builtin("len")(data);
    info.attr("mode") = 0600;
    info.attr("mtime") = mtime;
    archive.attr("addfile")(info, global("io", "BytesIO")(data));
}

// Writes the archive under a temporary name in `directory`, flushed to the
// disk; returns that name.
py::object write_archive(py::object directory, const Snapshot &snapshot, py::bytes manifest, py::object mtime) {
    return write_private_file(directory, kBackupStaging, ".partial", [&](py::object file) {
        py::object archive = global("tarfile", "open")("fileobj"_a = file, "mode"_a = "w",
                                                       "format"_a = global("tarfile", "PAX_FORMAT"));
        Closing close_archive{archive};
        add_bytes(archive, kManifest, manifest, mtime);
        std::string checksum = text(global("hashlib", "sha256")(manifest).attr("hexdigest")()) + "\n";
        add_bytes(archive, kManifestChecksum, py::bytes(checksum), mtime);
        for (const auto &[name, member] : snapshot.members) {
            archive.attr("add")(member, "arcname"_a = name, "recursive"_a = false);
        }
        archive.attr("close")();
    });
}

// Links the finished archive in under the first free name of its second
// (a link never replaces a file, so two backups in one second both stay).
py::object publish(py::object partial, py::object directory, const std::string &stamp) {
    py::object os = module("os");
    for (int number = 1;; ++number) {
        std::string name = "corvel-backup-" + stamp + (number == 1 ? "" : "-" + std::to_string(number)) + ".tar";
        py::object final_path = child(directory, name.c_str());
        try {
            os.attr("link")(partial, final_path);
        } catch (py::error_already_set &e) {
            if (e.matches(PyExc_FileExistsError)) {
                continue;
            }
            throw;
        }
        partial.attr("unlink")();
        fsync_directory(directory);
        return final_path;
    }
}

// Keeps `made`, the archive just written, and the newest `keep` - 1 other
// archives in `directory`; other files stay. Newest by the time each was
// written (its mtime), not by its name, which anyone with a wrong clock or a
// copy may have given it; `made` is kept whatever the others' times.
void prune(py::object directory, int keep, py::object made) {
    py::object pattern = global("re", "compile")(kArchiveName);
    py::list archives;
    for (py::handle entry : directory.attr("iterdir")()) {
        py::object match = pattern.attr("fullmatch")(entry.attr("name"));
        if (match.is_none() || !truthy(entry.attr("is_file")()) || entry.equal(made)) {
            continue;
        }
        archives.append(py::make_tuple(entry.attr("stat")().attr("st_mtime_ns"), entry.attr("name"), entry));
    }
    py::list ordered = builtin("sorted")(archives, "reverse"_a = true);
    for (int index = keep - 1; index < static_cast<int>(ordered.size()); ++index) {
        ordered[index][py::int_(2)].attr("unlink")("missing_ok"_a = true);
    }
}

// The key is the environment's, not the data directory's: DJANGO_SECRET_KEY,
// or the file that DJANGO_SECRET_KEY_FILE names (server/settings.py).
bool key_from_environment() {
    py::object environ = module("os").attr("environ");
    return truthy(environ.attr("get")("DJANGO_SECRET_KEY")) ||
           truthy(environ.attr("get")("DJANGO_SECRET_KEY_FILE", "").attr("strip")());
}

std::string backup(py::object to) {
    py::object os = module("os");
    py::object settings = djglue::global("django.conf", "settings");
    // Every file made here holds password hashes and tokens.
    os.attr("umask")(0077);
    py::object directory =
        path(to.is_none() ? settings.attr("CORVEL_BACKUP_DIR") : to).attr("expanduser")().attr("absolute")();
    make_backup_directory(directory);
    DirectoryLock running(directory, "another backup is running in " + text(directory) + ": wait until it ends");
    long long freed = remove_leftovers(directory, kBackupStaging);

    py::object made = global("datetime", "datetime").attr("now")(global("datetime", "timezone").attr("utc"));
    std::string stamp = text(made.attr("strftime")("%Y%m%d-%H%M%S"));
    py::object staging = path(global("tempfile", "mkdtemp")("dir"_a = directory, "prefix"_a = kBackupStaging));
    py::object final_path;
    try {
        Snapshot snapshot = vendor() == "postgresql" ? postgres_snapshot(staging) : sqlite_snapshot(staging);
        py::dict manifest;
        manifest["format"] = kArchiveFormat;
        manifest["version"] = settings.attr("CORVEL_VERSION");
        manifest["engine"] = vendor();
        manifest["created"] = made.attr("isoformat")("timespec"_a = "seconds");
        manifest["migrations"] = snapshot.migrations;
        manifest["counts"] = snapshot.counts;
        if (key_from_environment()) {
            manifest["secret_key"] = "DJANGO_SECRET_KEY";
        } else {
            manifest["secret_key"] = "stored";
            snapshot.members.emplace_back(kKeyMember, child(settings.attr("DATA_DIR"), kKeyMember));
        }
        py::dict checksums;
        for (const auto &[name, member] : snapshot.members) {
            checksums[py::str(name)] = path_checksum(member);
        }
        manifest["members"] = checksums;
        py::object partial = write_archive(directory, snapshot, json_bytes(manifest), made.attr("timestamp")());
        final_path = publish(partial, directory, stamp);
    } catch (py::error_already_set &e) {
        global("shutil", "rmtree")(staging, "ignore_errors"_a = true);
        if (e.matches(PyExc_OSError)) {
            py::object number = e.value().attr("errno");
            bool full = !number.is_none() && (number.cast<int>() == ENOSPC || number.cast<int>() == EDQUOT);
            refuse("the backup could not be written in " + text(directory) + " (" +
                   text(e.value().attr("strerror")) + ")" + (full ? kFullDiskHint : ""));
        }
        if (e.matches(global("sqlite3", "OperationalError"))) {
            // SQLITE_FULL: the copy of the database did not fit.
            bool full = py::getattr(e.value(), "sqlite_errorcode", py::none()).equal(py::int_(13));
            refuse("the backup could not be written in " + text(directory) + " (" + text(e.value()) + ")" +
                   (full ? kFullDiskHint : ""));
        }
        if (e.matches(global("django.core.management.base", "CommandError")) && says_disk_full(text(e.value()))) {
            refuse(text(e.value()) + kFullDiskHint);  // pg_dump's
        }
        throw;
    }
    global("shutil", "rmtree")(staging, "ignore_errors"_a = true);
    std::string made_line = text(final_path) + " (" + text(final_path.attr("stat")().attr("st_size")) + " bytes)";
    prune(directory, settings.attr("CORVEL_BACKUP_KEEP").cast<int>(), final_path);
    py::list lines;
    lines.append(made_line);
    note_leftovers(lines, freed, "interrupted backups");
    return text(py::str("\n").attr("join")(lines));
}

// --- restore ------------------------------------------------------------------

// An archive whose every member matches its manifest.
struct Archive {
    py::object path;
    py::object tar;
    py::dict manifest;
    py::dict members;  // name -> TarInfo
};

[[noreturn]] void damaged(py::handle archive, const std::string &what) {
    refuse(text(archive) + " is damaged: " + what);
}

py::bytes member_bytes(Archive &archive, const char *name) {
    if (!archive.members.contains(name)) {
        damaged(archive.path, std::string(name) + " is missing");
    }
    return archive.tar.attr("extractfile")(archive.members[name]).attr("read")();
}

// Opens the archive and checks every member against the manifest, before
// anything is touched.
Archive open_archive(py::object file) {
    if (!truthy(file.attr("is_file")())) {
        refuse(text(file) + " is not a file");
    }
    py::object tar_error = global("tarfile", "TarError");
    Archive archive{file, py::none(), py::dict(), py::dict()};
    try {
        archive.tar = global("tarfile", "open")(file, "r:");
        for (py::handle info : archive.tar.attr("getmembers")()) {
            // manage.py backup writes regular files only; reading a link or a
            // device would read something else than the archive holds.
            if (!truthy(info.attr("isreg")())) {
                refuse(text(file) + " is not a backup archive of this server: its member " +
                       text(builtin("repr")(info.attr("name"))) + " is not a regular file");
            }
            archive.members[info.attr("name")] = info;
        }
        py::bytes manifest = member_bytes(archive, kManifest);
        py::bytes checksum = member_bytes(archive, kManifestChecksum);
        std::string expected = text(checksum.attr("decode")("ascii", "replace").attr("strip")());
        if (text(global("hashlib", "sha256")(manifest).attr("hexdigest")()) != expected) {
            damaged(file, std::string(kManifest) + " does not match its checksum");
        }
        py::object parsed;
        try {
            parsed = global("json", "loads")(manifest);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_ValueError)) {
                throw;
            }
            damaged(file, std::string(kManifest) + " is not JSON");
        }
        if (!py::isinstance<py::dict>(parsed) || !parsed.attr("get")("format").equal(py::int_(kArchiveFormat)) ||
            !py::isinstance<py::dict>(parsed.attr("get")("members")) ||
            !py::isinstance<py::dict>(parsed.attr("get")("counts")) ||
            !py::isinstance<py::list>(parsed.attr("get")("migrations"))) {
            refuse(text(file) + " is not a backup archive of this server (its manifest is not one)");
        }
        archive.manifest = py::dict(parsed);
        py::dict checksums = archive.manifest["members"];
        for (auto item : archive.members) {
            std::string name = text(item.first);
            if (name != kManifest && name != kManifestChecksum && !checksums.contains(item.first)) {
                damaged(file, name + " is not in its manifest");
            }
        }
        for (auto item : checksums) {
            std::string name = text(item.first);
            if (!archive.members.contains(item.first)) {
                damaged(file, name + " is missing");
            }
            py::object member = archive.tar.attr("extractfile")(archive.members[item.first]);
            if (member.is_none() || file_checksum(member) != text(item.second)) {
                damaged(file, name + " does not match its checksum");
            }
        }
        if (archive.members.contains(kKeyMember) &&
            !truthy(member_bytes(archive, kKeyMember).attr("strip")())) {
            refuse(text(file) + " holds an empty secret key, which no server can sign its sessions with: "
                                "restore another archive");
        }
    } catch (py::error_already_set &e) {
        if (e.matches(tar_error) || e.matches(PyExc_EOFError)) {
            if (!archive.tar.is_none()) {
                archive.tar.attr("close")();
            }
            damaged(file, "it cannot be read whole (" + text(e.value()) + ")");
        }
        if (!archive.tar.is_none()) {
            archive.tar.attr("close")();
        }
        throw;
    }
    return archive;
}

// Writes member `name` of the archive to a new private file in `directory`;
// returns its path.
py::object extract_member(Archive &archive, const char *name, py::object directory, const std::string &prefix) {
    return write_private_file(directory, prefix, "", [&](py::object file) {
        global("shutil", "copyfileobj")(archive.tar.attr("extractfile")(archive.members[name]), file);
    });
}

std::string describe_database() {
    py::dict database = connection().attr("settings_dict");
    if (vendor() == "sqlite") {
        return text(database["NAME"]);
    }
    py::object host = database.attr("get")("HOST");
    return "the PostgreSQL database " + text(database["NAME"]) + (truthy(host) ? " on " + text(host) : "");
}

// Refuses a target that holds anything: a row in a table of this server's
// models, or an applied migration.
void refuse_unless_empty() {
    if (vendor() == "sqlite") {
        py::object file = path(connection().attr("settings_dict")["NAME"]);
        if (!truthy(file.attr("exists")()) || file.attr("stat")().attr("st_size").cast<long long>() == 0) {
            return;
        }
    }
    long long records = 0;
    for (auto item : dbtools::record_counts("default")) {
        records += item.second.cast<long long>();
    }
    size_t migrations = applied_migrations("default").size();
    if (records || migrations) {
        refuse(describe_database() + " is not empty (" + std::to_string(records) + " records, " +
               std::to_string(migrations) +
               " migrations applied): restore into an empty data directory or database, or add --replace to "
               "replace what it holds");
    }
}

void refuse_other_engine(const Archive &archive) {
    std::string engine = text(archive.manifest["engine"]);
    if (engine == vendor()) {
        return;
    }
    if (engine == "sqlite") {
        refuse("this archive is of an SQLite database; to move to PostgreSQL restore it on SQLite and use "
               "move_to_postgres");
    }
    refuse("this archive is of a " + std::string(engine == "postgresql" ? "PostgreSQL" : engine) +
           " database; restore it with DATABASE_URL naming such a database");
}

// An archive of a newer server holds migrations this code does not know:
// the code would run on tables it does not understand.
void refuse_newer_migrations(const Archive &archive) {
    py::object loader = global("django.db.migrations.loader", "MigrationLoader")(py::none(),
                                                                                 "ignore_no_migrations"_a = true);
    // A migration that replaces others (squashed, or renamed apps' as in
    // social_django) is recorded together with the ones it replaces.
    py::set known;
    for (auto item : py::dict(loader.attr("disk_migrations"))) {
        known.add(item.first);
        for (py::handle replaced : item.second.attr("replaces")) {
            known.add(builtin("tuple")(replaced));
        }
    }
    std::vector<std::string> unknown;
    for (py::handle migration : archive.manifest["migrations"]) {
        py::tuple key = builtin("tuple")(migration);
        if (!known.contains(key)) {
            unknown.push_back(text(key[0]) + "." + text(key[1]));
        }
    }
    if (!unknown.empty()) {
        refuse("this archive was made by a newer server (version " + text(archive.manifest.attr("get")("version")) +
               ") and holds migrations this one (" + text(djglue::setting("CORVEL_VERSION")) +
               ") does not have, such as " + unknown.front() + ": restore it with that version or a later one");
    }
}

py::object data_directory() { return path(djglue::setting("DATA_DIR")); }

py::object sqlite_target() { return path(connection().attr("settings_dict")["NAME"]); }

// The names of the SQLite file a restore stages beside `target`.
std::string sqlite_staging_prefix(py::handle target) { return "." + text(target.attr("name")) + ".restore-"; }

// From a restore's first change to its end the data directory holds a
// marker naming the archive: a restore killed half-way (the database
// restored, the key not yet, say) is found by the next start, which refuses
// (server/startup.py), instead of serving a database with the wrong key.
// Returns whether an earlier restore's marker was there already.
bool mark_restore_unfinished(const Archive &archive) {
    py::object data_dir = data_directory();
    bool earlier = truthy(child(data_dir, kUnfinishedRestore).attr("exists")());
    py::bytes named(text(archive.path) + "\n");
    py::object staged = write_private_file(data_dir, kRestoreScratch, ".marker",
                                           [&](py::object file) { file.attr("write")(named); });
    module("os").attr("replace")(staged, child(data_dir, kUnfinishedRestore));
    fsync_directory(data_dir);
    return earlier;
}

void mark_restore_finished() {
    py::object data_dir = data_directory();
    child(data_dir, kUnfinishedRestore).attr("unlink")("missing_ok"_a = true);
    fsync_directory(data_dir);
}

// SQLite: the new file is written beside the target, checked, and renamed
// over it. The old file is first taken out of WAL mode (which checkpoints
// and removes its log): a log left beside the new file would be replayed
// into it. That needs the file to oneself, so a running server is found here.
void restore_sqlite(Archive &archive, py::list &lines) {
    py::object target = sqlite_target();
    global("django.db", "connections").attr("close_all")();
    py::object staged = extract_member(archive, kSqliteMember, target.attr("parent"), sqlite_staging_prefix(target));
    py::object sqlite3 = module("sqlite3");
    try {
        py::object check = sqlite3.attr("connect")(py::str(staged));
        Closing close_check{check};
        py::object result = check.attr("execute")("PRAGMA integrity_check").attr("fetchone")()[py::int_(0)];
        if (text(result) != "ok") {
            damaged(archive.path,
                    std::string(kSqliteMember) + " fails SQLite's integrity check (" + text(result) + ")");
        }
        if (truthy(target.attr("exists")())) {
            try {
                py::object old = sqlite3.attr("connect")(py::str(target), "timeout"_a = 2);
                Closing close_old{old};
                py::object mode = old.attr("execute")("PRAGMA journal_mode = DELETE").attr("fetchone")()[py::int_(0)];
                if (text(mode) != "delete") {
                    refuse(text(target) + " is in use: stop the server, then restore again");
                }
            } catch (py::error_already_set &e) {
                if (!e.matches(sqlite3.attr("DatabaseError"))) {
                    throw;
                }
                if (text(e.value()).find("locked") != std::string::npos) {
                    refuse(text(target) + " is in use: stop the server, then restore again");
                }
                // Not a database at all (damaged): nothing of it is worth keeping.
            }
        }
        mark_restore_unfinished(archive);
        for (const char *suffix : {"-wal", "-shm"}) {
            path(py::str(text(target) + suffix)).attr("unlink")("missing_ok"_a = true);
        }
        module("os").attr("replace")(staged, target);
    } catch (py::error_already_set &) {
        staged.attr("unlink")("missing_ok"_a = true);
        throw;
    }
    fsync_directory(target.attr("parent"));
    lines.append("Restored the SQLite database " + text(target) + ".");
}

// A server still connected to the database would write between the drop
// and the restore, or serve a database that changes under it.
void refuse_while_connected() {
    py::object cursor = connection().attr("cursor")();
    Closing close_cursor{cursor};
    cursor.attr("execute")("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                           "AND pid <> pg_backend_pid()");
    py::object others = cursor.attr("fetchone")()[py::int_(0)];
    if (truthy(others)) {
        refuse(describe_database() + " is in use (" + text(others) +
               " other connections): stop the server, then restore again");
    }
}

// PostgreSQL: pg_restore writes the dump out as SQL, and psql runs it in one
// transaction that stops at the first error; with --replace the tables
// there are dropped at the start of that same transaction. A restore that
// fails leaves the database as it was; so does one killed while psql runs,
// since psql dies with it (dies_with_this_process) and its transaction is
// rolled back.
void restore_postgres(Archive &archive, bool replace, py::list &lines) {
    py::dict database = connection().attr("settings_dict");
    ClientCommand script = postgres_client("pg_restore", database);
    ClientCommand load = postgres_client("psql", database);
    refuse_while_connected();
    py::list tables = connection().attr("introspection").attr("table_names")();
    global("django.db", "connections").attr("close_all")();
    for (const char *flag : {"--no-psqlrc", "--quiet", "--set=ON_ERROR_STOP=1", "--single-transaction"}) {
        load.args.append(flag);
    }
    if (replace && !tables.empty()) {
        py::list quoted;
        for (py::handle table : tables) {
            quoted.append(connection().attr("ops").attr("quote_name")(table));
        }
        load.args.append("--command=DROP TABLE IF EXISTS " + text(py::str(", ").attr("join")(quoted)) + " CASCADE");
        lines.append("Dropped the " + std::to_string(tables.size()) + " tables that " + describe_database() +
                     " held.");
    }
    // In the data directory (private, and cleaned by the next restore), not
    // in /tmp: the dump and its SQL are whole copies of the database.
    py::object scratch = path(global("tempfile", "mkdtemp")("dir"_a = data_directory(), "prefix"_a = kRestoreScratch));
    try {
        py::object dump = extract_member(archive, kPostgresMember, scratch, "dump-");
        py::object statements = child(scratch, "restore.sql");
        for (const char *flag : {"--no-owner", "--no-privileges"}) {
            script.args.append(flag);
        }
        script.args.append("--file=" + text(statements));
        script.args.append(py::str(dump));
        run_client(script, "pg_restore");
        load.args.append("--file=" + text(statements));
        load.args.append("--dbname=" + text(database["NAME"]));
        bool earlier = mark_restore_unfinished(archive);
        try {
            run_client(load, "the restore", " (nothing was changed)");
        } catch (py::error_already_set &) {
            // Rolled back: the database is as it was, and so is what an
            // earlier unfinished restore left, whose marker stays.
            if (!earlier) {
                mark_restore_finished();
            }
            throw;
        }
    } catch (py::error_already_set &) {
        global("shutil", "rmtree")(scratch, "ignore_errors"_a = true);
        throw;
    }
    global("shutil", "rmtree")(scratch, "ignore_errors"_a = true);
    lines.append("Restored " + describe_database() + ".");
}

void restore_key(Archive &archive, py::list &lines) {
    if (!archive.members.contains(kKeyMember)) {
        lines.append("The secret key came from DJANGO_SECRET_KEY when the backup was made: give this server the same "
                     "value, or its sessions end.");
        return;
    }
    py::object data_dir = data_directory();
    py::object staged = extract_member(archive, kKeyMember, data_dir, kKeyStaging);
    module("os").attr("replace")(staged, child(data_dir, kKeyMember));
    fsync_directory(data_dir);
    lines.append("Restored the secret key in " + text(child(data_dir, kKeyMember)) + ".");
    if (key_from_environment()) {
        lines.append("DJANGO_SECRET_KEY is set here: the server uses it, not the restored key, while it is.");
    }
}

// The restored database must hold the rows the manifest counted, for every
// table of a model this code still has.
void compare_counts(const Archive &archive, py::list &lines) {
    py::dict restored = dbtools::record_counts("default");
    py::set model_tables;
    for (py::handle model : dbtools::stored_models()) {
        model_tables.add(model.attr("_meta").attr("db_table"));
    }
    std::vector<std::string> differences;
    size_t compared = 0;
    for (auto item : py::dict(archive.manifest["counts"])) {
        if (restored.contains(item.first)) {
            ++compared;
            if (!py::object(restored[item.first]).equal(item.second)) {
                differences.push_back(text(item.first) + " has " + text(restored[item.first]) + " rows, not " +
                                      text(item.second));
            }
        } else if (model_tables.contains(item.first)) {
            differences.push_back(text(item.first) + " is missing");
        }
    }
    if (!differences.empty()) {
        std::string joined = differences.front();
        for (size_t i = 1; i < differences.size() && i < 5; ++i) {
            joined += ", " + differences[i];
        }
        refuse("the restored database does not hold what the archive counted: " + joined);
    }
    lines.append("Checked the rows of " + std::to_string(compared) + " tables against the archive's counts.");
}

void migrate_forward(py::list &lines) {
    py::list plan = dbtools::unapplied_migrations();
    if (plan.empty()) {
        lines.append("Every migration of this server was applied already.");
        return;
    }
    global("django.core.management", "call_command")("migrate", "interactive"_a = false, "verbosity"_a = 0);
    lines.append("Applied " + std::to_string(plan.size()) + " newer migrations, from " +
                 text(plan[0][py::int_(0)]) + " on.");
}

py::list restore(py::object archive_path, bool replace) {
    module("os").attr("umask")(0077);
    py::object data_dir = data_directory();
    DirectoryLock running(data_dir, "another restore is running in " + text(data_dir) + ": wait until it ends");
    long long freed = remove_leftovers(data_dir, kRestoreScratch) + remove_leftovers(data_dir, kKeyStaging);
    if (vendor() == "sqlite") {
        py::object target = sqlite_target();
        freed += remove_leftovers(target.attr("parent"), sqlite_staging_prefix(target));
    }
    Archive archive = open_archive(path(archive_path).attr("expanduser")().attr("absolute")());
    Closing close_archive{archive.tar};
    refuse_other_engine(archive);
    refuse_newer_migrations(archive);
    if (!replace) {
        refuse_unless_empty();
    }
    py::list lines;
    note_leftovers(lines, freed, "an interrupted restore");
    lines.append("Archive " + text(archive.path) + ": made " + text(archive.manifest.attr("get")("created")) +
                 " by version " + text(archive.manifest.attr("get")("version")) + ", every member checked.");
    if (vendor() == "sqlite") {
        restore_sqlite(archive, lines);
    } else {
        restore_postgres(archive, replace, lines);
    }
    restore_key(archive, lines);
    compare_counts(archive, lines);
    migrate_forward(lines);
    mark_restore_finished();
    return lines;
}

}  // namespace

PYBIND11_MODULE(backups, m) {
    m.def("backup", &backup, py::arg("to") = py::none(),
          "Makes one archive of the database and the secret key; returns its path and size.");
    m.def("restore", &restore, py::arg("archive"), py::arg("replace") = false,
          "Restores an archive into the configured database; returns what it did, line by line.");
    // The marker's name in the data directory, for the start-up check.
    m.attr("UNFINISHED_RESTORE") = kUnfinishedRestore;
}
