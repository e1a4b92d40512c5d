// PostgreSQL's client programs (pg_dump, pg_restore, psql), run with the
// connection settings of the server's database.
#include "backups/backups.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <utility>

namespace backups {

namespace {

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

}  // namespace

// `program` (pg_dump, pg_restore) with the connection settings of `database`:
// the password goes in the environment, never on the command line, where
// every user of the machine could read it.
ClientCommand postgres_client(const char *program, py::dict database) {
    py::object executable = djglue::global("shutil", "which")(program);
    if (executable.is_none()) {
        djglue::command_error(std::string(program) +
                              " is not installed: install postgresql-client "
                              "(apt-get install postgresql-client)");
    }
    ClientCommand command{py::list(), py::dict(py::module_::import("os").attr("environ"))};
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
    const std::pair<const char *, const char *> options[] = {{"sslmode", "PGSSLMODE"},
                                                             {"sslrootcert", "PGSSLROOTCERT"},
                                                             {"sslcert", "PGSSLCERT"},
                                                             {"sslkey", "PGSSLKEY"},
                                                             {"connect_timeout", "PGCONNECT_TIMEOUT"}};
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
void run_client(ClientCommand &command, const char *what, const char *note) {
    py::object done =
        djglue::global("subprocess", "run")(command.args, "env"_a = command.env, "capture_output"_a = true,
                                            "text"_a = true, "preexec_fn"_a = dies_with_this_process());
    if (done.attr("returncode").cast<int>() != 0) {
        py::list lines = py::str(done.attr("stderr")).attr("strip")().attr("splitlines")();
        std::string reason =
            lines.empty() ? "exit status " + text(done.attr("returncode")) : text(lines[lines.size() - 1]);
        djglue::command_error(std::string(what) + " failed: " + reason + note);
    }
}

}  // namespace backups
