// api.backups, the module: its parts' steps (backups.hpp names each part).
#include "backups/backups.hpp"

PYBIND11_MODULE(backups, m) {
    backups::define_backup(m);
    backups::define_restore(m);
}
