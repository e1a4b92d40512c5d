#include "restapi/restapi.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace restapi {

namespace {

// --- the rate's count -------------------------------------------------------------
//
// The "api_rate" cache keeps its entries in files that every worker of the
// machine shares. Django's file cache reads and then writes in add and incr
// (as the framework's throttle reads a history and writes it back), so two
// workers counting at once both read 4 and both write 5: a request more gets
// through for each such pair. RateCountCache makes the two atomic
// between the processes: each holds an exclusive flock of the directory's
// lock file while it reads and writes. Its incr also keeps the entry's
// expiry (the base class's writes the value again with the default
// timeout, which would keep a count beyond its window).

[[noreturn]] void raise_os_error(const std::string &path) {
    int error = errno;
    djglue::raise(py::handle(PyExc_OSError), error, std::strerror(error), path);
}

// The exclusive flock of `path`, held for the scope. The wait runs without
// the interpreter's lock, so another thread can finish and let it go; a
// signal that interrupts it runs its Python handler, which may end the wait.
class ExclusiveFileLock {
  public:
    explicit ExclusiveFileLock(const std::string &path)
        : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
        if (fd_ < 0) {
            raise_os_error(path);
        }
        for (;;) {
            int taken;
            {
                py::gil_scoped_release unlocked;
                taken = ::flock(fd_, LOCK_EX);
            }
            if (taken == 0) {
                return;
            }
            if (errno != EINTR) {
                ::close(fd_);
                raise_os_error(path);
            }
            if (PyErr_CheckSignals() != 0) {
                ::close(fd_);
                throw py::error_already_set();
            }
        }
    }
    ~ExclusiveFileLock() { ::close(fd_); }
    ExclusiveFileLock(const ExclusiveFileLock &) = delete;
    ExclusiveFileLock &operator=(const ExclusiveFileLock &) = delete;

  private:
    int fd_;
};

// The lock of the cache `cache`'s directory (made again if it was removed).
// The file is no cache entry (those end in .djcache): culls and clears
// leave it.
ExclusiveFileLock cache_lock(py::handle cache) {
    cache.attr("_createdir")();
    return ExclusiveFileLock(py::str(djglue::global("os.path", "join")(cache.attr("_dir"), "rate.lock")));
}

bool counting_add(py::handle cls, py::object self, py::object key, py::object value, py::object timeout,
                  py::object version) {
    ExclusiveFileLock held = cache_lock(self);
    return py::bool_(djglue::builtin("super")(cls, self).attr("add")(key, value, timeout, version));
}

py::object counting_incr(py::object self, py::object key, py::object delta, py::object version) {
    ExclusiveFileLock held = cache_lock(self);
    py::handle missing = PyExc_ValueError;
    py::str not_found = py::str("Key '{}' not found").format(key);
    py::object stored;
    try {
        stored = djglue::global("io", "BytesIO")(
            djglue::global("pathlib", "Path")(self.attr("_key_to_file")(key, version)).attr("read_bytes")());
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_FileNotFoundError)) {
            throw;
        }
        djglue::raise(missing, not_found);
    }
    // An entry is its expiry (a time, or None for never), then its value; an
    // empty file, as the base class reads it, has expired.
    py::object expiry;
    try {
        expiry = djglue::global("pickle", "load")(stored);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_EOFError)) {
            throw;
        }
        djglue::raise(missing, not_found);
    }
    py::object timeout = py::none();
    if (!expiry.is_none()) {
        timeout = expiry - djglue::global("time", "time")();
        if (timeout <= py::float_(0.0)) {
            djglue::raise(missing, not_found);
        }
    }
    py::object value = djglue::global("pickle", "loads")(djglue::global("zlib", "decompress")(stored.attr("read")()));
    py::object counted = value + delta;
    self.attr("set")(key, counted, timeout, version);
    return counted;
}

}  // namespace

void define_rate_cache(py::module_ &m) {
    py::object RateCountCache = djglue::define_class(
        m, "RateCountCache", py::make_tuple(djglue::global("django.core.cache.backends.filebased", "FileBasedCache")),
        py::dict());
    py::object default_timeout = djglue::global("django.core.cache.backends.base", "DEFAULT_TIMEOUT");
    djglue::def_method(
        RateCountCache, "add",
        [RateCountCache](py::object self, py::object key, py::object value, py::object timeout, py::object version) {
            return counting_add(RateCountCache, self, key, value, timeout, version);
        },
        py::arg("key"), py::arg("value"), py::arg("timeout") = default_timeout, py::arg("version") = py::none());
    djglue::def_method(RateCountCache, "incr", &counting_incr, py::arg("key"), py::arg("delta") = 1,
                       py::arg("version") = py::none());
    m.attr("RateCountCache") = RateCountCache;
}

}  // namespace restapi
