// One snapshot of the database for an archive: the copy, and the rows and
// migrations it holds.
#include "backups/backups.hpp"

namespace backups {

namespace {

// The connection that reads the snapshot being archived.
constexpr const char *kSnapshotAlias = "corvel_backup_snapshot";

}  // namespace

// SQLite: one step of the online backup API copies the whole file within one
// read transaction. In WAL mode a reader never holds the writers' lock, so
// the server's writers carry on meanwhile; a backup in several steps would
// start over after every write another connection commits, and under a
// steady load might never end.
Snapshot sqlite_snapshot(py::object staging) {
    py::object name = djglue::global("django.db", "connections")["default"].attr("settings_dict")["NAME"];
    if (!truthy(djglue::global("pathlib", "Path")(name).attr("is_file")())) {
        djglue::command_error("there is no database at " + text(name) + " to back up");
    }
    py::object sqlite3 = py::module_::import("sqlite3");
    py::object copy = staging.attr("__truediv__")(kSqliteMember);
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
    py::dict database(djglue::global("django.db", "connections")["default"].attr("settings_dict").attr("copy")());
    py::dict options(truthy(database.attr("get")("OPTIONS")) ? database["OPTIONS"].attr("copy")() : py::dict());
    options["isolation_level"] = djglue::global("psycopg2.extensions", "ISOLATION_LEVEL_REPEATABLE_READ");
    database["OPTIONS"] = options;
    database["ATOMIC_REQUESTS"] = false;
    database["CONN_MAX_AGE"] = 0;
    ClientCommand dump = postgres_client("pg_dump", database);
    py::object file = staging.attr("__truediv__")(kPostgresMember);
    Snapshot snapshot;
    dbtools::ExtraConnection reader(kSnapshotAlias, database);
    djglue::atomic(
        [&] {
            py::object cursor = djglue::global("django.db", "connections")[kSnapshotAlias].attr("cursor")();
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
        },
        kSnapshotAlias);
    snapshot.members.emplace_back(kPostgresMember, file);
    return snapshot;
}

}  // namespace backups
