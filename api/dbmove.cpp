// Moving an installation from its SQLite database to PostgreSQL
// (manage.py move_to_postgres): every table of the models copied, in one
// transaction on the target, from one consistent read of the source, then
// compared table by table before the commit.
#include "djglue.hpp"
#include "dbtools.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// The connection alias under which the target is added at run time.
constexpr const char *kTarget = "move_target";
constexpr const char *kSource = "default";
// Rows read, written and digested at a time.
constexpr size_t kChunkRows = 2000;

// What `migrate` writes into a new database by itself: a target holding rows
// of these tables alone is still empty. They are replaced by the source's.
const std::vector<std::string> kMigrateTables = {"auth_permission", "django_content_type"};

py::object connections() { return djglue::global("django.db", "connections"); }

[[noreturn]] void refuse(const std::string &message) { djglue::command_error(message); }

// The target as messages name it: never with its password.
std::string describe(py::dict config) {
    auto item = [&](const char *key) {
        py::object value = config.attr("get")(key);
        return value.is_none() ? std::string() : py::str(value).cast<std::string>();
    };
    std::string host = item("HOST").empty() ? "the local socket" : item("HOST");
    std::string port = item("PORT").empty() ? "" : ":" + item("PORT");
    return "database " + item("NAME") + " on " + host + port + " (role " + item("USER") + ")";
}

// Text of an error from the target's driver, with the password taken out
// wherever it shows.
std::string scrubbed(py::handle error, py::dict config) {
    std::string text = py::str(error);
    py::object password = config.attr("get")("PASSWORD");
    std::string secret = password.is_none() ? "" : py::str(password).cast<std::string>();
    if (!secret.empty()) {
        for (size_t at; (at = text.find(secret)) != std::string::npos;) {
            text.replace(at, secret.size(), "***");
        }
    }
    // One line: the driver's messages run over several.
    std::string line;
    for (char c : text) {
        bool blank = c == '\n' || c == '\t' || c == '\r' || c == ' ';
        if (!blank) {
            line += c;
        } else if (!line.empty() && line.back() != ' ') {
            line += ' ';
        }
    }
    while (!line.empty() && line.back() == ' ') {
        line.pop_back();
    }
    return line;
}

// The settings of `url`, parsed as the server parses DATABASE_URL; refused
// unless they name PostgreSQL.
py::dict target_settings(const std::string &url) {
    py::dict config;
    try {
        config = djglue::global("server.settings", "database_settings")(url);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) {
            throw;
        }
        refuse("--to is not a database URL (postgres://USER:PASSWORD@HOST:PORT/NAME)");
    }
    if (!py::str(config["ENGINE"]).equal(py::str("server.postgresql_backend"))) {
        refuse("--to must name a PostgreSQL database (postgres://USER:PASSWORD@HOST:PORT/NAME)");
    }
    return config;
}

std::string table_of(py::handle model) { return model.attr("_meta").attr("db_table").cast<std::string>(); }

// Rows and digest of one table, as one side reads it.
struct TableDigest {
    long long rows = 0;
    std::string sha256;
};

// Reads every row of `model` from database `alias` through the ORM (each
// value converted by its field, as the server reads it), ordered by primary
// key, and digests them: each chunk of kChunkRows rows as canonical JSON
// (keys sorted, other values as text). Both sides read so give the same
// digest for the same rows. `each_chunk` gets the rows of every chunk.
template <typename F>
TableDigest read_table(py::handle model, const char *alias, F &&each_chunk) {
    py::object meta = model.attr("_meta");
    py::list names;
    for (py::handle field : meta.attr("concrete_fields")) {
        names.append(field.attr("attname"));
    }
    py::object order = py::str("pk");
    // Text keys in code-point order, as SQLite compares them; PostgreSQL's
    // default collation would order them otherwise.
    py::object pk = meta.attr("pk");
    if (connections()[alias].attr("vendor").cast<std::string>() == "postgresql" &&
        py::isinstance(pk, djglue::global("django.db.models", "CharField"))) {
        order = djglue::global("django.db.models.functions", "Collate")(pk.attr("attname"), "C");
    }
    py::object rows =
        model.attr("_base_manager").attr("using")(alias).attr("order_by")(order).attr("values_list")(*names);
    py::object sha = djglue::global("hashlib", "sha256")();
    py::object dumps = djglue::global("json", "dumps");
    py::object as_text = djglue::builtin("str");
    TableDigest digest;
    py::list chunk;
    auto flush = [&]() {
        if (py::len(chunk) == 0) {
            return;
        }
        sha.attr("update")(dumps(chunk, "sort_keys"_a = true, "default"_a = as_text).attr("encode")());
        digest.rows += static_cast<long long>(py::len(chunk));
        each_chunk(chunk);
        chunk = py::list();
    };
    for (py::handle row : rows.attr("iterator")("chunk_size"_a = kChunkRows)) {
        chunk.append(row);
        if (py::len(chunk) >= kChunkRows) {
            flush();
        }
    }
    flush();
    digest.sha256 = sha.attr("hexdigest")().cast<std::string>();
    return digest;
}

// Writes `chunk` (rows as the ORM reads them) into `model`'s table on the
// target, each value prepared by its field for PostgreSQL, with one INSERT
// of many rows per chunk.
void write_chunk(py::handle model, py::handle cursor, py::list chunk) {
    py::object target = connections()[kTarget];
    py::object quote = target.attr("ops").attr("quote_name");
    py::list fields = py::list(model.attr("_meta").attr("concrete_fields"));
    std::string columns;
    for (py::handle field : fields) {
        columns += (columns.empty() ? "" : ", ") + quote(field.attr("column")).cast<std::string>();
    }
    std::vector<py::object> prepare;
    for (py::handle field : fields) {
        prepare.push_back(field.attr("get_db_prep_save"));
    }
    py::list prepared;
    for (py::handle row : chunk) {
        py::tuple values(prepare.size());
        py::tuple read = py::reinterpret_borrow<py::tuple>(row);
        for (size_t i = 0; i < prepare.size(); ++i) {
            values[i] = prepare[i](read[i], "connection"_a = target);
        }
        prepared.append(values);
    }
    std::string sql = "INSERT INTO " + quote(table_of(model)).cast<std::string>() + " (" + columns + ") VALUES %s";
    djglue::global("psycopg2.extras", "execute_values")(cursor, sql, prepared, "page_size"_a = kChunkRows);
}

// One read transaction on the SQLite source: a deferred BEGIN, whose first
// read fixes the snapshot that every later read sees. In WAL mode it takes
// no lock that the server's writers wait for (the server's own transactions
// take the writers' lock; this one never writes).
class SourceSnapshot {
  public:
    SourceSnapshot() {
        py::object source = connections()[kSource];
        source.attr("ensure_connection")();
        raw_ = source.attr("connection");
        raw_.attr("execute")("BEGIN DEFERRED");
        raw_.attr("execute")("SELECT count(*) FROM sqlite_master").attr("fetchone")();
    }
    ~SourceSnapshot() {
        try {
            raw_.attr("execute")("ROLLBACK");
        } catch (py::error_already_set &) {
            // The connection is gone: so is its transaction.
        }
    }
    SourceSnapshot(const SourceSnapshot &) = delete;
    SourceSnapshot &operator=(const SourceSnapshot &) = delete;

  private:
    py::object raw_;
};

void write_line(py::handle out, const std::string &line) { out.attr("write")(line); }

std::string format_row(const std::string &table, const std::string &rows, const std::string &check) {
    char line[160];
    std::snprintf(line, sizeof line, "%-40s %10s  %s", table.c_str(), rows.c_str(), check.c_str());
    return line;
}

// Checks that the target may receive the data, migrating it first when its
// tables are missing or behind the code's migrations.
void prepare_target(py::handle out, const std::string &target_name) {
    py::dict counts = dbtools::record_counts(kTarget);
    for (auto item : counts) {
        std::string table = py::str(item.first);
        long long rows = item.second.cast<long long>();
        bool migrate_wrote_it = std::find(kMigrateTables.begin(), kMigrateTables.end(), table) != kMigrateTables.end();
        if (rows > 0 && !migrate_wrote_it) {
            refuse("the target " + target_name + " is not empty (" + table + " holds " + std::to_string(rows) +
                   " rows): move into a new, empty database");
        }
    }
    if (py::len(dbtools::unapplied_migrations(kTarget)) > 0) {
        write_line(out, "Migrating the target " + target_name + "...");
        djglue::global("django.core.management", "call_command")("migrate", "database"_a = kTarget,
                                                                 "interactive"_a = false, "verbosity"_a = 0);
    }
}

// Copies every table inside the target's transaction, compares both sides
// and resets the target's sequences; raises (so the transaction rolls
// back) on any difference.
long long copy_and_compare(py::handle out, py::list models) {
    py::object target = connections()[kTarget];
    py::object quote = target.attr("ops").attr("quote_name");
    py::object cursor = target.attr("connection").attr("cursor")();
    // Django declares PostgreSQL's foreign keys DEFERRABLE INITIALLY
    // DEFERRED: checked at the commit, so the tables go in any order.
    cursor.attr("execute")("SET CONSTRAINTS ALL DEFERRED");
    for (py::handle model : models) {
        cursor.attr("execute")("DELETE FROM " + quote(table_of(model)).cast<std::string>());
    }
    std::vector<TableDigest> copied;
    {
        SourceSnapshot snapshot;
        for (py::handle model : models) {
            copied.push_back(read_table(model, kSource, [&](py::list chunk) { write_chunk(model, cursor, chunk); }));
        }
    }
    py::object style = djglue::global("django.core.management.color", "no_style")();
    for (py::handle statement : target.attr("ops").attr("sequence_reset_sql")(style, models)) {
        cursor.attr("execute")(statement);
    }
    write_line(out, format_row("table", "rows", "checksum"));
    long long total = 0;
    size_t i = 0;
    for (py::handle model : models) {
        const TableDigest &source = copied[i++];
        TableDigest moved = read_table(model, kTarget, [](py::list) {});
        std::string table = table_of(model);
        if (moved.rows != source.rows || moved.sha256 != source.sha256) {
            refuse("the copy of " + table + " differs from the source (" + std::to_string(source.rows) + " rows, " +
                   std::to_string(moved.rows) + " copied" + (moved.rows == source.rows ? ", other values" : "") +
                   "): nothing was moved");
        }
        write_line(out, format_row(table, std::to_string(source.rows), "ok"));
        total += source.rows;
    }
    return total;
}

void move_to_postgres(const std::string &url, py::object out) {
    auto started = std::chrono::steady_clock::now();
    if (connections()[kSource].attr("vendor").cast<std::string>() != "sqlite") {
        refuse(
            "the configured database is not SQLite: run move_to_postgres on the server that uses SQLite "
            "(without DATABASE_URL)");
    }
    py::dict config = target_settings(url);
    std::string target_name = describe(config);
    if (py::len(dbtools::unapplied_migrations(kSource)) > 0) {
        refuse("the SQLite database has unapplied migrations: run manage.py migrate first");
    }
    dbtools::ExtraConnection target(kTarget, config);
    // Django's errors and those of the driver's own cursor, which the rows
    // are written with.
    py::object database_error = djglue::global("django.db", "DatabaseError");
    py::object driver_error = djglue::global("psycopg2", "Error");
    py::list models = dbtools::stored_models();
    long long total = 0;
    try {
        prepare_target(out, target_name);
        write_line(out, "Copying " + std::to_string(py::len(models)) + " tables into " + target_name + "...");
        total = djglue::atomic([&] { return copy_and_compare(out, models); }, kTarget);
    } catch (py::error_already_set &e) {
        if (!e.matches(database_error) && !e.matches(driver_error)) {
            throw;
        }
        refuse("the move into " + target_name + " failed, nothing was moved: " + scrubbed(e.value(), config));
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    char done[200];
    std::snprintf(done, sizeof done, "Moved %lld rows of %zu tables in %.1f s.", total, py::len(models), seconds);
    write_line(out, done);
}

}  // namespace

PYBIND11_MODULE(dbmove, m) {
    m.doc() = "Moving the data of the SQLite database into PostgreSQL (manage.py move_to_postgres).";
    m.def("move_to_postgres", &move_to_postgres, py::arg("url"), py::arg("out"),
          "Copies every table of the configured SQLite database into the PostgreSQL database of `url` "
          "(migrated first when needed, refused when not empty), compares them and resets the sequences; "
          "writes its progress to `out`.");
}
