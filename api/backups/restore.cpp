// manage.py restore: an archive checked whole, then the database and the
// key restored, the rows compared and the newer migrations applied.
#include "backups/backups.hpp"

namespace backups {

namespace {

py::object data_directory() { return djglue::global("pathlib", "Path")(djglue::setting("DATA_DIR")); }

py::object sqlite_target() {
    return djglue::global("pathlib",
                          "Path")(djglue::global("django.db", "connections")["default"].attr("settings_dict")["NAME"]);
}

// The names of the SQLite file a restore stages beside `target`.
std::string sqlite_staging_prefix(py::handle target) { return "." + text(target.attr("name")) + ".restore-"; }

// From a restore's first change to its end the data directory holds a
// marker naming the archive: a restore killed half-way (the database
// restored, the key not yet, say) is found by the next start, which refuses
// (server/startup.py), instead of serving a database with the wrong key.
// Returns whether an earlier restore's marker was there already.
bool mark_restore_unfinished(const Archive &archive) {
    py::object data_dir = data_directory();
    bool earlier = truthy(data_dir.attr("__truediv__")(kUnfinishedRestore).attr("exists")());
    py::bytes named(text(archive.path) + "\n");
    py::object staged =
        write_private_file(data_dir, kRestoreScratch, ".marker", [&](py::object file) { file.attr("write")(named); });
    py::module_::import("os").attr("replace")(staged, data_dir.attr("__truediv__")(kUnfinishedRestore));
    fsync_directory(data_dir);
    return earlier;
}

void mark_restore_finished() {
    py::object data_dir = data_directory();
    data_dir.attr("__truediv__")(kUnfinishedRestore).attr("unlink")("missing_ok"_a = true);
    fsync_directory(data_dir);
}

// SQLite: the new file is written beside the target, checked, and renamed
// over it. The old file is first taken out of WAL mode (which checkpoints
// and removes its log): a log left beside the new file would be replayed
// into it. That needs the file to oneself, so a running server is found here.
void restore_sqlite(Archive &archive, py::list &lines) {
    py::object target = sqlite_target();
    djglue::global("django.db", "connections").attr("close_all")();
    py::object staged = extract_member(archive, kSqliteMember, target.attr("parent"), sqlite_staging_prefix(target));
    py::object sqlite3 = py::module_::import("sqlite3");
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
                    djglue::command_error(text(target) + " is in use: stop the server, then restore again");
                }
            } catch (py::error_already_set &e) {
                if (!e.matches(sqlite3.attr("DatabaseError"))) {
                    throw;
                }
                if (text(e.value()).find("locked") != std::string::npos) {
                    djglue::command_error(text(target) + " is in use: stop the server, then restore again");
                }
                // Not a database at all (damaged): nothing of it is worth keeping.
            }
        }
        mark_restore_unfinished(archive);
        for (const char *suffix : {"-wal", "-shm"}) {
            djglue::global("pathlib", "Path")(py::str(text(target) + suffix)).attr("unlink")("missing_ok"_a = true);
        }
        py::module_::import("os").attr("replace")(staged, target);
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
    py::object cursor = djglue::global("django.db", "connections")["default"].attr("cursor")();
    Closing close_cursor{cursor};
    cursor.attr("execute")(
        "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
        "AND pid <> pg_backend_pid()");
    py::object others = cursor.attr("fetchone")()[py::int_(0)];
    if (truthy(others)) {
        djglue::command_error(describe_database() + " is in use (" + text(others) +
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
    py::dict database = djglue::global("django.db", "connections")["default"].attr("settings_dict");
    ClientCommand script = postgres_client("pg_restore", database);
    ClientCommand load = postgres_client("psql", database);
    refuse_while_connected();
    py::list tables = djglue::global("django.db", "connections")["default"].attr("introspection").attr("table_names")();
    djglue::global("django.db", "connections").attr("close_all")();
    for (const char *flag : {"--no-psqlrc", "--quiet", "--set=ON_ERROR_STOP=1", "--single-transaction"}) {
        load.args.append(flag);
    }
    if (replace && !tables.empty()) {
        py::list quoted;
        for (py::handle table : tables) {
            quoted.append(djglue::global("django.db", "connections")["default"].attr("ops").attr("quote_name")(table));
        }
        load.args.append("--command=DROP TABLE IF EXISTS " + text(py::str(", ").attr("join")(quoted)) + " CASCADE");
        lines.append("Dropped the " + std::to_string(tables.size()) + " tables that " + describe_database() + " held.");
    }
    // In the data directory (private, and cleaned by the next restore), not
    // in /tmp: the dump and its SQL are whole copies of the database.
    py::object scratch = djglue::global("pathlib", "Path")(
        djglue::global("tempfile", "mkdtemp")("dir"_a = data_directory(), "prefix"_a = kRestoreScratch));
    try {
        py::object dump = extract_member(archive, kPostgresMember, scratch, "dump-");
        py::object statements = scratch.attr("__truediv__")("restore.sql");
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
        djglue::global("shutil", "rmtree")(scratch, "ignore_errors"_a = true);
        throw;
    }
    djglue::global("shutil", "rmtree")(scratch, "ignore_errors"_a = true);
    lines.append("Restored " + describe_database() + ".");
}

void restore_key(Archive &archive, py::list &lines) {
    if (!archive.members.contains(kKeyMember)) {
        lines.append(
            "The secret key came from DJANGO_SECRET_KEY when the backup was made: give this server the same "
            "value, or its sessions end.");
        return;
    }
    py::object data_dir = data_directory();
    py::object staged = extract_member(archive, kKeyMember, data_dir, kKeyStaging);
    py::module_::import("os").attr("replace")(staged, data_dir.attr("__truediv__")(kKeyMember));
    fsync_directory(data_dir);
    lines.append("Restored the secret key in " + text(data_dir.attr("__truediv__")(kKeyMember)) + ".");
    if (key_from_environment()) {
        lines.append("DJANGO_SECRET_KEY is set here: the server uses it, not the restored key, while it is.");
    }
}

void migrate_forward(py::list &lines) {
    py::list plan = dbtools::unapplied_migrations();
    if (plan.empty()) {
        lines.append("Every migration of this server was applied already.");
        return;
    }
    djglue::global("django.core.management", "call_command")("migrate", "interactive"_a = false, "verbosity"_a = 0);
    lines.append("Applied " + std::to_string(plan.size()) + " newer migrations, from " + text(plan[0][py::int_(0)]) +
                 " on.");
}

py::list restore(py::object archive_path, bool replace) {
    py::module_::import("os").attr("umask")(0077);
    py::object data_dir = data_directory();
    DirectoryLock running(data_dir, "another restore is running in " + text(data_dir) + ": wait until it ends");
    long long freed = remove_leftovers(data_dir, kRestoreScratch) + remove_leftovers(data_dir, kKeyStaging);
    if (vendor() == "sqlite") {
        py::object target = sqlite_target();
        freed += remove_leftovers(target.attr("parent"), sqlite_staging_prefix(target));
    }
    Archive archive =
        open_archive(djglue::global("pathlib", "Path")(archive_path).attr("expanduser")().attr("absolute")());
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

void define_restore(py::module_ &m) {
    m.def("restore", &restore, py::arg("archive"), py::arg("replace") = false,
          "Restores an archive into the configured database; returns what it did, line by line.");
    // The marker's name in the data directory, for the start-up check.
    m.attr("UNFINISHED_RESTORE") = kUnfinishedRestore;
}

}  // namespace backups
