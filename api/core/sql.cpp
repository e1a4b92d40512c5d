#include "core/sql.hpp"

#include <algorithm>

namespace core::sql {

TableOf::TableOf(const char *model, const std::vector<const char *> &fields)
    : connection_(djglue::global("django.db", "connection")), meta_(djglue::model(model).attr("_meta")) {
    table_ = quoted(meta_.attr("db_table"));
    for (const char *field : fields) {
        py::object object = meta_.attr("get_field")(field);
        fields_.append(object);
        columns_.push_back(quoted(object.attr("column")));
    }
}

py::object TableOf::prepared(std::size_t i, py::handle value) const {
    return fields_[i].attr("get_db_prep_save")(value, "connection"_a = connection_);
}

Statement TableOf::update(py::handle value, std::initializer_list<py::handle> where) const {
    Statement statement{"UPDATE " + table_ + " SET " + columns_.at(0) + " = %s WHERE " + this->where(1), py::list()};
    statement.params.append(prepared(0, value));
    for (py::handle key : where) {
        statement.params.append(key);
    }
    return statement;
}

std::string TableOf::where(std::size_t first) const {
    std::string text;
    for (std::size_t i = first; i < columns_.size(); ++i) {
        text += (i == first ? "" : " AND ") + columns_[i] + " = %s";
    }
    return text;
}

std::vector<Statement> TableOf::inserts(const py::list &rows) const {
    std::vector<Statement> statements;
    std::size_t total = py::len(rows);
    std::size_t batch =
        std::max<std::size_t>(1, connection_.attr("ops").attr("bulk_batch_size")(fields_, rows).cast<std::size_t>());
    std::string head = "INSERT INTO " + table_ + " (";
    std::string row = "(";
    for (std::size_t i = 0; i < columns_.size(); ++i) {
        head += (i ? ", " : "") + columns_[i];
        row += i ? ", %s" : "%s";
    }
    head += ") VALUES ";
    row += ")";
    for (std::size_t start = 0; start < total; start += batch) {
        Statement statement{head, py::list()};
        for (std::size_t k = start; k < std::min(total, start + batch); ++k) {
            statement.sql += (k == start ? "" : ", ") + row;
            for (auto value : rows[k]) {
                statement.params.append(value);
            }
        }
        statements.push_back(std::move(statement));
    }
    return statements;
}

std::string TableOf::quoted(py::handle name) const {
    return connection_.attr("ops").attr("quote_name")(name).cast<std::string>();
}

void run(const std::vector<Statement> &statements) {
    py::object connection = djglue::global("django.db", "connection");
    std::vector<Statement> joined;
    if (py::str(connection.attr("vendor")).equal(py::str("postgresql")) && !statements.empty()) {
        joined.push_back({"", py::list()});
        for (const Statement &statement : statements) {
            joined[0].sql += (joined[0].sql.empty() ? "" : "; ") + statement.sql;
            for (auto value : statement.params) {
                joined[0].params.append(value);
            }
        }
    }
    py::object cursor = connection.attr("cursor")();
    try {
        for (const Statement &statement : joined.empty() ? statements : joined) {
            cursor.attr("execute")(statement.sql, statement.params);
        }
    } catch (...) {
        cursor.attr("close")();
        throw;
    }
    cursor.attr("close")();
}

}  // namespace core::sql
