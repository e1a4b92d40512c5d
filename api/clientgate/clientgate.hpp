// api.clientgate: the JSON endpoints of the remote-desktop client. Sign-in,
// sign-out and "who am I" with access tokens; the address-book download and
// upload; device reports and heartbeats; two fixed acknowledgements.
//
// Input that an endpoint cannot act on (a body that is not a JSON object, a
// missing key, a value of the wrong type) is refused with Django's
// `BadRequest`, which the project's 400 handler answers {"error": text}; the
// exception leaves the request's transaction, so whatever the request wrote
// is rolled back. Endpoints check their whole input before they write
// anything, the width of every text they store included: SQLite would keep a
// text longer than its column and PostgreSQL would fail on it, so both
// refuse it alike here.
//
// The parts, one file each, and what each gives the others.
#pragma once

#include "djglue.hpp"

namespace clientgate {

// The module's name, as its log lines and its own bindings name it.
constexpr const char *kModule = "api.clientgate";

// --- refusals.cpp: the client's replies, requests from other sites, refusals in the log

// A JSON reply, the client's only kind of answer, made by the module's own
// binding of JsonResponse.
py::object json_reply(py::dict body);
py::object json_reply(py::dict body, int status);

// Whether a browser marks the request as sent by a page of another site.
bool is_cross_site(py::handle request);

// The one place where the client endpoints refuse a request from another
// site: HTTP 403 {"error": text}, before anything is read, counted or written.
py::object cross_site_refusal(py::object request);

// Logs a refusal (BadRequest) as one readable line that names the address
// and the device.
void log_refusal(py::handle request, py::handle refusal);

// A view that refuses requests from other sites (cross_site_refusal) and
// logs the refusals of its input.
template <py::object (*View)(py::object)>
py::object client_view(py::object request) {
    if (is_cross_site(request)) {
        return cross_site_refusal(request);
    }
    try {
        return View(request);
    } catch (py::error_already_set &e) {
        if (e.matches(djglue::global("django.core.exceptions", "BadRequest"))) {
            log_refusal(request, e.value());
        }
        throw;
    }
}

// --- sign_in.cpp: sign-in, sign-out and "who am I" -----------------------------

// getStrMd5, login, logout, currentUser.
void define_sign_in(py::module_ &m);

// The access token that the Authorization header presents: the text after
// the last "Bearer ", or the whole header when it has no such prefix.
py::str bearer_token(py::handle request);

// Whether the pair names a device: an empty (or missing) id or uuid names
// none, not the accounts and devices that never reported one.
bool names_device(const py::str &rid, const py::str &uuid);

// --- address_book.cpp: the address book ----------------------------------------

// ab.
void define_address_book(py::module_ &m);

// --- devices.cpp: device reports, heartbeats and the fixed acknowledgements ----

// sysinfo, heartbeat, users, peers.
void define_device_reports(py::module_ &m);

}  // namespace clientgate
