// Database tooling of the backup and the move to PostgreSQL: the models a
// database stores, their rows per table, the migrations not yet applied, and
// a connection added for the length of a scope.
#pragma once

#include "djglue.hpp"

#include <string>

namespace dbtools {

// The models whose rows a database holds: every managed, non-proxy one (the
// auto-created many-to-many tables too), in the order of their tables. What
// a backup counts and a move copies.
inline py::list stored_models() {
    py::list stored;
    for (py::handle model : djglue::global("django.apps", "apps").attr("get_models")("include_auto_created"_a = true)) {
        py::object meta = model.attr("_meta");
        if (meta.attr("managed").cast<bool>() && !meta.attr("proxy").cast<bool>()) {
            stored.append(model);
        }
    }
    stored.attr("sort")("key"_a = djglue::global("operator", "attrgetter")("_meta.db_table"));
    return stored;
}

// Rows per table of database `alias`, for the stored models whose table
// exists there, by table name in sorted order. What a backup's manifest
// records and a move compares.
inline py::dict record_counts(const std::string &alias) {
    py::object connection = djglue::global("django.db", "connections")[py::str(alias)];
    py::object tables = djglue::global("builtins", "set")(connection.attr("introspection").attr("table_names")());
    py::dict counts;
    for (py::handle model : stored_models()) {
        py::object table = model.attr("_meta").attr("db_table");
        if (tables.contains(table)) {
            counts[table] = model.attr("_base_manager").attr("using")(alias).attr("count")().cast<long long>();
        }
    }
    return counts;
}

// The migrations of this code not yet applied to database `alias`, in the
// order `migrate` would apply them.
inline py::list unapplied_migrations(const char *alias = "default") {
    py::object executor = djglue::global("django.db.migrations.executor", "MigrationExecutor")(
        djglue::global("django.db", "connections")[py::str(alias)]);
    return executor.attr("migration_plan")(executor.attr("loader").attr("graph").attr("leaf_nodes")());
}

// A database connection added at run time under `alias` with the settings
// `database` (a move's target, a backup's snapshot reader); closed and gone
// again when the scope ends.
class ExtraConnection {
  public:
    ExtraConnection(const char *alias, py::dict database) : alias_(alias) {
        djglue::global("django.db", "connections").attr("databases")[alias_] = database;
    }
    ~ExtraConnection() {
        py::object connections = djglue::global("django.db", "connections");
        try {
            connections[alias_].attr("close")();
            connections.attr("__delitem__")(alias_);
        } catch (py::error_already_set &) {
            // Never connected: nothing to close.
        }
        try {
            connections.attr("databases").attr("pop")(alias_, py::none());
        } catch (py::error_already_set &) {
        }
    }
    ExtraConnection(const ExtraConnection &) = delete;
    ExtraConnection &operator=(const ExtraConnection &) = delete;

  private:
    const char *alias_;
};

}  // namespace dbtools
