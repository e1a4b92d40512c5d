// What a restore checks before it changes anything (the target, the
// archive's engine and migrations) and after (the rows it counted).
#include "backups/backups.hpp"

#include <string>
#include <vector>

namespace backups {

std::string describe_database() {
    py::dict database = djglue::global("django.db", "connections")["default"].attr("settings_dict");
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
        py::object file = djglue::global(
            "pathlib", "Path")(djglue::global("django.db", "connections")["default"].attr("settings_dict")["NAME"]);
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
        djglue::command_error(
            describe_database() + " is not empty (" + std::to_string(records) + " records, " +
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
        djglue::command_error(
            "this archive is of an SQLite database; to move to PostgreSQL restore it on SQLite and use "
            "move_to_postgres");
    }
    djglue::command_error("this archive is of a " + std::string(engine == "postgresql" ? "PostgreSQL" : engine) +
                          " database; restore it with DATABASE_URL naming such a database");
}

// An archive of a newer server holds migrations this code does not know:
// the code would run on tables it does not understand.
void refuse_newer_migrations(const Archive &archive) {
    py::object loader =
        djglue::global("django.db.migrations.loader", "MigrationLoader")(py::none(), "ignore_no_migrations"_a = true);
    // A migration that replaces others (squashed, or renamed apps' as in
    // social_django) is recorded together with the ones it replaces.
    py::set known;
    for (auto item : py::dict(loader.attr("disk_migrations"))) {
        known.add(item.first);
        for (py::handle replaced : item.second.attr("replaces")) {
            known.add(djglue::builtin("tuple")(replaced));
        }
    }
    std::vector<std::string> unknown;
    for (py::handle migration : archive.manifest["migrations"]) {
        py::tuple key = djglue::builtin("tuple")(migration);
        if (!known.contains(key)) {
            unknown.push_back(text(key[0]) + "." + text(key[1]));
        }
    }
    if (!unknown.empty()) {
        djglue::command_error("this archive was made by a newer server (version " +
                              text(archive.manifest.attr("get")("version")) + ") and holds migrations this one (" +
                              text(djglue::setting("CORVEL_VERSION")) + ") does not have, such as " + unknown.front() +
                              ": restore it with that version or a later one");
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
        djglue::command_error("the restored database does not hold what the archive counted: " + joined);
    }
    lines.append("Checked the rows of " + std::to_string(compared) + " tables against the archive's counts.");
}

}  // namespace backups
