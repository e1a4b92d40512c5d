// The archive: one tar file with the database's snapshot, the secret key,
// the manifest and the manifest's checksum; written, and read back checked
// member by member.
#include "backups/backups.hpp"

namespace backups {

namespace {

// A tar header precedes its data and `addfile` copies just `info.size` bytes, so the size must
// come from the same `data`: left at TarInfo's default of 0, the member would be stored empty.
void add_bytes(py::object archive, const char *name, py::bytes data, py::object mtime) {
    py::object info = djglue::global("tarfile", "TarInfo")(name);
    info.attr("size") = djglue::builtin("len")(data);
    info.attr("mode") = 0600;
    info.attr("mtime") = mtime;
    archive.attr("addfile")(info, djglue::global("io", "BytesIO")(data));
}

// Reads the whole member into memory, which suits the manifest, its checksum and the key. It looks
// only in `archive.members`, so `open_archive` must have filled that map first.
py::bytes member_bytes(Archive &archive, const char *name) {
    if (!archive.members.contains(name)) {
        damaged(archive.path, std::string(name) + " is missing");
    }
    return archive.tar.attr("extractfile")(archive.members[name]).attr("read")();
}

}  // namespace

// Sorted keys make equal values give equal bytes whatever their insertion order: {"b": 1, "a": 2}
// is written with "a" first.
py::bytes json_bytes(py::handle value) {
    return py::str(
               djglue::global("json", "dumps")(value, "indent"_a = 2, "sort_keys"_a = true, "ensure_ascii"_a = false))
        .attr("encode")("utf-8");
}

// Writes the archive under a temporary name in `directory`, flushed to the
// disk; returns that name.
py::object write_archive(py::object directory, const Snapshot &snapshot, py::bytes manifest, py::object mtime) {
    return write_private_file(directory, kBackupStaging, ".partial", [&](py::object file) {
        py::object archive = djglue::global("tarfile", "open")("fileobj"_a = file, "mode"_a = "w",
                                                               "format"_a = djglue::global("tarfile", "PAX_FORMAT"));
        Closing close_archive{archive};
        add_bytes(archive, kManifest, manifest, mtime);
        // Hashes the exact bytes stored as the manifest. The line is 64 hex digits and a newline,
        // which `open_archive` strips before comparing.
        std::string checksum = text(djglue::global("hashlib", "sha256")(manifest).attr("hexdigest")()) + "\n";
        add_bytes(archive, kManifestChecksum, py::bytes(checksum), mtime);
        for (const auto &[name, member] : snapshot.members) {
            // `arcname` stores the snapshot's name for the member instead of its path on disk;
            // `open_archive` looks members up by stored name.
            archive.attr("add")(member, "arcname"_a = name, "recursive"_a = false);
        }
        // Closing writes the tar's end-of-archive blocks, so it has to happen before the callback
        // returns. tarfile leaves a `fileobj` it was handed open.
        archive.attr("close")();
    });
}

// Callers rely on this not returning: `member_bytes`, for one, goes straight on to the lookup
// after its check.
[[noreturn]] void damaged(py::handle archive, const std::string &what) {
    djglue::command_error(text(archive) + " is damaged: " + what);
}

// Opens the archive and checks every member against the manifest, before
// anything is touched.
Archive open_archive(py::object file) {
    if (!truthy(file.attr("is_file")())) {
        djglue::command_error(text(file) + " is not a file");
    }
    py::object tar_error = djglue::global("tarfile", "TarError");
    // `tar` starts as None so that the handler below can tell whether there is anything to close.
    Archive archive{file, py::none(), py::dict(), py::dict()};
    try {
        // "r:" accepts an uncompressed tar only; a gzipped one raises a TarError and ends as
        // damaged.
        archive.tar = djglue::global("tarfile", "open")(file, "r:");
        for (py::handle info : archive.tar.attr("getmembers")()) {
            // manage.py backup writes regular files only; reading a link or a
            // device would read something else than the archive holds.
            if (!truthy(info.attr("isreg")())) {
                djglue::command_error(text(file) + " is not a backup archive of this server: its member " +
                                      text(djglue::builtin("repr")(info.attr("name"))) + " is not a regular file");
            }
            // If a name occurs twice, the later entry replaces the earlier, and both the checks
            // and `extract_member` use that one.
            archive.members[info.attr("name")] = info;
        }
        py::bytes manifest = member_bytes(archive, kManifest);
        py::bytes checksum = member_bytes(archive, kManifestChecksum);
        // "replace" turns non-ASCII bytes into a character no hex digest has, so they end as a
        // mismatch and not as a decoding error.
        std::string expected = text(checksum.attr("decode")("ascii", "replace").attr("strip")());
        if (text(djglue::global("hashlib", "sha256")(manifest).attr("hexdigest")()) != expected) {
            damaged(file, std::string(kManifest) + " does not match its checksum");
        }
        py::object parsed;
        try {
            parsed = djglue::global("json", "loads")(manifest);
        } catch (py::error_already_set &e) {
            // ValueError covers both malformed JSON and bytes that do not decode as text.
            if (!e.matches(PyExc_ValueError)) {
                throw;
            }
            damaged(file, std::string(kManifest) + " is not JSON");
        }
        // The dict test comes first because the others call `get`; an absent key gives None, which
        // fails its test.
        if (!py::isinstance<py::dict>(parsed) || !parsed.attr("get")("format").equal(py::int_(kArchiveFormat)) ||
            !py::isinstance<py::dict>(parsed.attr("get")("members")) ||
            !py::isinstance<py::dict>(parsed.attr("get")("counts")) ||
            !py::isinstance<py::list>(parsed.attr("get")("migrations"))) {
            djglue::command_error(text(file) + " is not a backup archive of this server (its manifest is not one)");
        }
        archive.manifest = py::dict(parsed);
        py::dict checksums = archive.manifest["members"];
        // This loop finds members the manifest does not list, the next one listed members that are
        // absent or altered. The manifest and its checksum are exempt, having been checked above.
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
        // A matching checksum does not rule this out, as an empty file matches its own. A key of
        // only whitespace, such as a lone newline, counts as empty; an archive without the key
        // member passes.
        if (archive.members.contains(kKeyMember) && !truthy(member_bytes(archive, kKeyMember).attr("strip")())) {
            djglue::command_error(text(file) +
                                  " holds an empty secret key, which no server can sign its sessions with: "
                                  "restore another archive");
        }
    } catch (py::error_already_set &e) {
        // Truncated or malformed tars are reported as damaged, other Python errors go on
        // unchanged. Both ways close the tar first, since the caller gets no Archive to close.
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
    // The tar is still open here, as `extract_member` reads from it.
    return archive;
}

// Writes member `name` of the archive to a new private file in `directory`;
// returns its path.
py::object extract_member(Archive &archive, const char *name, py::object directory, const std::string &prefix) {
    // Copies in chunks, so a large member need not fit in memory. It does not hash again but
    // relies on the checks in `open_archive`, and `name` must be in `members`, or the lookup
    // raises KeyError.
    return write_private_file(directory, prefix, "", [&](py::object file) {
        djglue::global("shutil", "copyfileobj")(archive.tar.attr("extractfile")(archive.members[name]), file);
    });
}

}  // namespace backups
