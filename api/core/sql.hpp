// Writes built ahead of the writers' lock.
//
// The hottest writes (a heartbeat's two updates, an upload's replacement of a
// book) are SQL statements written here from the records' schema, and built
// whole before the first of them runs. The ORM compiles each statement as it
// runs it, and SQLite holds its one writers' lock from a transaction's first
// write to its commit: every compiled statement after the first (bulk_create
// spends some 30 µs of Python per peer on it) is time that no other writer
// gets. The values are those that the fields would send (all text, and
// date-times through the backend's own adaptation).
#pragma once

#include "djglue.hpp"

#include <cstddef>
#include <initializer_list>
#include <string>
#include <vector>

namespace core::sql {

struct Statement {
    std::string sql;
    py::list params;
};

// The table of record `model` (of api.models) and the columns of its
// `fields`, quoted for the database of the request.
class TableOf {
  public:
    TableOf(const char *model, const std::vector<const char *> &fields);

    const std::string &table() const { return table_; }
    const std::string &column(std::size_t i) const { return columns_.at(i); }

    // `value` as field `i` sends it to the database in a write.
    py::object prepared(std::size_t i, py::handle value) const;

    // `UPDATE table SET first column = %s WHERE the others = %s`, with the
    // new value and the others' values.
    Statement update(py::handle value, std::initializer_list<py::handle> where) const;

    // `column = %s AND ...` of every column from `first` on.
    std::string where(std::size_t first) const;

    // The rows (tuples in the order of the fields) as INSERT statements of as
    // many rows each as the database takes parameters for (Django's own
    // batch size, as bulk_create uses).
    std::vector<Statement> inserts(const py::list &rows) const;

  private:
    std::string quoted(py::handle name) const;

    py::object connection_;
    py::object meta_;
    py::list fields_;
    std::string table_;
    std::vector<std::string> columns_;
};

// Runs the statements in order, on one cursor of the request's connection.
// PostgreSQL's driver takes them as one text (its parameters are filled in
// before sending), one round trip for all; SQLite's takes one statement a
// call. A heartbeat is then four round trips instead of five: over HTTP, 16
// connections, 0.61 against 0.43 of the floor on PostgreSQL (medians of five
// runs each, alternated); uploads gained less than the machine's noise.
void run(const std::vector<Statement> &statements);

}  // namespace core::sql
