// api.directory, the module: its parts' steps in the order of binding
// (directory.hpp names each part).
#include "directory/directory.hpp"

PYBIND11_MODULE(directory, m) {
    directory::define_backend(m);
    directory::define_group_type(m);
    // sync_directory looks people up with the DirectoryBackend defined above.
    directory::define_sync(m);
    directory::define_lockout_whitelist(m);
}
