// api.backoffice, the module: its parts' steps in the order of binding
// (backoffice.hpp names each part).
#include "backoffice/backoffice.hpp"

// Each step binds its names after those of the steps before it and may read
// them; the namespace keeps this order, which
// test_admin_site.py::test_module_names_in_order holds.
PYBIND11_MODULE(backoffice, m) {
    py::options options;
    options.disable_function_signatures();
    m.doc() =
        "The admin site: account forms, the account admin class and the registrations; "
        "the administrators' tools on the fleet.";

    backoffice::bind_framework_names(m);
    // The forms before the account admin, which names them.
    backoffice::register_account_forms(m);
    backoffice::register_account_admin(m);
    backoffice::add_second_factor_to_account_admin(m);
    backoffice::register_log_admins(m);
    backoffice::register_lockout_admin(m);
    backoffice::register_admin_login_form(m);
    // Every admin class and form before the site's set-up, which registers,
    // extends and guards them.
    backoffice::set_up_admin_site(m);
    backoffice::register_fleet_commands(m);
    backoffice::register_fleet_collector(m);
}
