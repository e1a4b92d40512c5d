// api.webpages: the web front. Registration and sign-in pages with their form
// actions (the second step's code among them); the work page (the account's
// peers, and for administrators every device and the overview) with the
// record conversion it uses; the person's account page and the password
// change.
//
// The parts, one file each, and what each gives the others; module.cpp binds
// them in its init.
#pragma once

#include "djglue.hpp"

#include <initializer_list>
#include <utility>

namespace webpages {

// Where the pages lead: the sign-in page, the person's account page.
constexpr const char *kLoginUrl = "/api/user_action?action=login";
constexpr const char *kAccountUrl = "/api/account";
// Moments shown to the second: the last heartbeat, the exact time of a moment,
// the overview's link to today's failures.
constexpr const char *kMomentFormat = "%Y-%m-%d %H:%M:%S";

// --- module.cpp: the names the module publishes --------------------------------

void bind_published_names(py::module_ &m);

// --- record_dict.cpp: a record as a dictionary (model_to_dict2) ----------------

void define_record_dict(py::module_ &m);

py::dict model_to_dict2(py::object instance, py::object fields, py::object exclude, py::object replace,
                        py::object defaults);

// A date or date-time as its day text, through the `strftime` of `type`
// ("datetime" or "date" of the datetime module); None stays None.
py::object day_text(const char *type, py::object value);

// --- moments.cpp: moments as the pages show them --------------------------------

void define_moments(py::module_ &m);

// --- sign_in.cpp: the sign-in page, its second step, the front's dispatch -------

void define_sign_in(py::module_ &m);

// A JSON reply (the forms' scripts read them).
py::object json_reply(py::dict body);

// A form's answer, {"code": code, "msg": msg}: the keys the pages' scripts read.
py::dict reply(int code, py::object msg);

// The width of the account name's column.
size_t username_width();

// Whether web registration is turned off (CORVEL_REGISTRATION=closed).
bool registration_closed();

// --- registration.cpp: the registration page -----------------------------------

void define_registration(py::module_ &m);
py::object user_register(py::object request);

// --- entries.cpp: the work page's entries, peers and devices -------------------

void define_entries(py::module_ &m);

// The peers of the address book of account `uid`.
py::object account_peers(py::handle uid);

// The entries of the peers selected by `peers`, one per rid.
py::dict peer_entries(py::handle peers);

// Completes peer entries with what their devices reported (with `own_devices`,
// a set of (rid, uuid), only those show more than their online state);
// `moments` gets each entry's device times by the entry's id.
py::list completed_peer_entries(const py::dict &entries, py::handle devices, py::object own_devices = py::none(),
                                py::object moments = py::none());

// Every device of `devices` as model_to_dict2 gives it, marked with its state,
// its owners and an account whose address book lists it.
py::list device_entries(py::handle devices, py::object peers_of_devices, const py::dict &owners,
                        py::object moments = py::none());

// --- tables.cpp: the work page's tables, search and pages ----------------------

// The parameters of one table on the work page: its search, its page, the
// filters its search form sets beside the search (cleared with it), and the
// id of its section, which every link and form of the table leads back to.
struct Table {
    const char *search;
    const char *page;
    std::initializer_list<const char *> filters;
    const char *anchor;

    bool owns(const py::str &name) const;
};

// The device table's filter of the state, beside its search.
inline constexpr const char *kStateParameter = "dstate";
inline constexpr Table kPeerTable{"q", "page", {}, "my-peers"};
// The account page's signed-in clients.
inline constexpr Table kClientTable{"q", "page", {}, "devices"};
inline constexpr Table kDeviceTable{"dq", "dpage", {kStateParameter}, "all-devices"};

// The `size` parameter: rows per page.
long page_size(py::handle query);

// One page of `items`, as the `page_parameter` of `query` names it.
py::object page_of(py::handle query, const char *page_parameter, py::object items, long size);

// What the template shows around one table.
py::dict table_state(py::handle query, const Table &table, py::object page, py::object refusal);

// The device table's filter of the state, its order, its headings' links.
py::object in_state(py::object devices, py::handle query);
py::tuple device_order(py::handle query);
py::dict sort_links(py::handle query);

// --- overview.cpp: the administrators' overview --------------------------------

py::dict overview();

// --- work.cpp: the work page -----------------------------------------------------

py::object work(py::object request);

// --- account.cpp: the account page -----------------------------------------------

py::object account(py::object request);

// --- password_change.cpp: the password change ------------------------------------

// PasswordChangeForm and PasswordChangeView, and register_admin, which puts
// the view into the admin's pages.
void define_password_change(py::module_ &m);

}  // namespace webpages
