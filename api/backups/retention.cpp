// A finished archive put in place under its name, and the older archives
// beyond CORVEL_BACKUP_KEEP removed.
#include "backups/backups.hpp"

namespace backups {

namespace {

// The archives that retention counts (and may delete): nothing else in the
// directory is touched. A second archive in the same second gets "-2".
constexpr const char *kArchiveName = R"(corvel-backup-(\d{8})-(\d{6})(?:-(\d+))?\.tar)";

}  // namespace

// Links the finished archive in under the first free name of its second
// (a link never replaces a file, so two backups in one second both stay).
py::object publish(py::object partial, py::object directory, const std::string &stamp) {
    py::object os = py::module_::import("os");
    for (int number = 1;; ++number) {
        std::string name = "corvel-backup-" + stamp + (number == 1 ? "" : "-" + std::to_string(number)) + ".tar";
        py::object final_path = directory.attr("__truediv__")(name.c_str());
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
    py::object pattern = djglue::global("re", "compile")(kArchiveName);
    py::list archives;
    for (py::handle entry : directory.attr("iterdir")()) {
        py::object match = pattern.attr("fullmatch")(entry.attr("name"));
        if (match.is_none() || !truthy(entry.attr("is_file")()) || entry.equal(made)) {
            continue;
        }
        archives.append(py::make_tuple(entry.attr("stat")().attr("st_mtime_ns"), entry.attr("name"), entry));
    }
    py::list ordered = djglue::builtin("sorted")(archives, "reverse"_a = true);
    for (int index = keep - 1; index < static_cast<int>(ordered.size()); ++index) {
        ordered[index][py::int_(2)].attr("unlink")("missing_ok"_a = true);
    }
}

}  // namespace backups
