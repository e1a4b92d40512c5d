// api.accounts, the module: its parts' steps in the order of binding
// (accounts.hpp names each part).
#include "accounts/accounts.hpp"

PYBIND11_MODULE(accounts, m) {
    // Every record of api.fleet is defined (by importing it) before UserProfile.
    accounts::bind_outside_names(m);
    accounts::define_account_manager(m);
    accounts::define_account_record(m);
    // SignInEvent and CodeFailures refer to UserProfile.
    accounts::define_sign_in_log(m);
    accounts::define_code_failures(m);
    // The receivers write SignInEvent.
    accounts::connect_sign_in_receivers(m);
    accounts::define_second_factor(m);
    accounts::define_lockouts(m);
    accounts::define_sign_in_rate_middleware(m);
}
