// api.singlesignon, the module: its parts' steps in the order of binding
// (singlesignon.hpp names each part).
#include "singlesignon/singlesignon.hpp"

PYBIND11_MODULE(singlesignon, m) {
    singlesignon::define_backend(m);
    singlesignon::define_pipeline(m);
    // The views and the command make OpenIdConnectBackend, defined above.
    singlesignon::define_views(m);
    singlesignon::define_commands(m);
}
