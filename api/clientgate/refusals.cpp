// The client's replies, the refusal of requests from other sites, and the
// line a refused request leaves in the server's log.
#include "clientgate/clientgate.hpp"

#include "accounts/accounts.hpp"
#include "core/input.hpp"

#include <string>
#include <string_view>
#include <utility>

namespace clientgate {

// --- the client's replies ------------------------------------------------------

namespace {

// This module's own binding `name`, read at call time as the module's Python
// code would read a global: a test rebinds api.clientgate.JsonResponse to make
// the replies fail. Every other name the parts use they read directly.
py::object bound(const char *name) { return djglue::global(kModule, name); }

}  // namespace

py::object json_reply(py::dict body) { return bound("JsonResponse")(std::move(body)); }

py::object json_reply(py::dict body, int status) { return bound("JsonResponse")(std::move(body), "status"_a = status); }

// --- requests from other sites -------------------------------------------------

namespace {

// Schemes of web origins and the port an origin of each leaves out.
constexpr std::pair<std::string_view, std::string_view> kDefaultPorts[] = {{"http://", ":80"}, {"https://", ":443"}};

// An origin ("scheme://host[:port]") in one spelling: lowercase, without the
// scheme's default port.
std::string normal_origin(std::string origin) {
    for (char &c : origin) {
        c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    for (auto [scheme, port] : kDefaultPorts) {
        if (origin.compare(0, scheme.size(), scheme) == 0 && origin.size() > scheme.size() + port.size() &&
            origin.compare(origin.size() - port.size(), port.size(), port) == 0) {
            origin.resize(origin.size() - port.size());
        }
    }
    return origin;
}

}  // namespace

// Whether a browser marks the request as sent by a page of another site:
// Sec-Fetch-Site says "cross-site" or "same-site", or the Origin header names
// another origin than this server's own. The remote-desktop client sends
// neither header. Such a request could otherwise sign in with a visitor's
// browser and lock that person's address out, whatever its Content-Type.
bool is_cross_site(py::handle request) {
    py::object meta = request.attr("META");
    py::object fetch_site = meta.attr("get")("HTTP_SEC_FETCH_SITE");
    if (!fetch_site.is_none()) {
        std::string site = py::str(fetch_site).attr("lower")().cast<std::string>();
        if (site == "cross-site" || site == "same-site") {
            return true;
        }
    }
    py::object origin = meta.attr("get")("HTTP_ORIGIN");
    if (origin.is_none()) {
        return false;
    }
    // Behind TLS (CORVEL_HTTPS) the server's own pages are https ones,
    // whatever scheme the connection to the server has.
    bool https = py::bool_(djglue::setting("CORVEL_HTTPS"));
    std::string scheme = https ? "https" : py::str(request.attr("scheme")).cast<std::string>();
    std::string own = scheme + "://" + py::str(request.attr("get_host")()).cast<std::string>();
    auto sent = djglue::utf8_view(origin);
    return !sent || normal_origin(std::string(*sent)) != normal_origin(own);
}

// The one place where the client endpoints refuse a request from another
// site: HTTP 403 {"error": text}, before anything is read, counted or written.
py::object cross_site_refusal(py::object request) {
    // A refused sign-in or sign-out is kept in the sign-in log.
    if (core::input::is_client_endpoint(request, "login") || core::input::is_client_endpoint(request, "logout")) {
        accounts::record_refused(request, py::str("cross_site"));
    }
    return json_reply(py::dict("error"_a = "拒绝跨站请求！"), 403);
}

// --- refusals in the server's log ---------------------------------------------

namespace {

// The most characters of a device's id or uuid that a log line repeats: a
// refused one can be as long as the body.
constexpr py::ssize_t kLoggedIdentityChars = 64;

py::str logged_identity(py::handle value) {
    py::str text(value);
    if (py::len(text) <= static_cast<size_t>(kLoggedIdentityChars)) {
        return text;
    }
    return py::str(text[py::slice(0, kLoggedIdentityChars, 1)]) + py::str("…");
}

// The device a refused request came from, as a log line names it
// (", device ID (uuid UUID)"), or nothing: the one the endpoint had
// identified (`corvel_device`: a sign-in's, an address book's token's), else
// the body's "id" and "uuid" when it is a JSON object that has them as text.
py::str refused_device(py::handle request) {
    py::object device = py::getattr(request, "corvel_device", py::none());
    py::object rid = py::none();
    py::object uuid = py::none();
    if (!device.is_none()) {
        rid = device[py::int_(0)];
        uuid = device[py::int_(1)];
    } else {
        try {
            py::object body = djglue::global("json", "loads")(request.attr("body"));
            if (py::isinstance<py::dict>(body)) {
                rid = body.attr("get")("id");
                uuid = body.attr("get")("uuid");
            }
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) {
                throw;
            }
        }
    }
    if (!py::isinstance<py::str>(rid) || py::len(rid) == 0) {
        return py::str("");
    }
    // Formatted as texts: what a request sent need not have a UTF-8 form.
    if (!py::isinstance<py::str>(uuid) || py::len(uuid) == 0) {
        return py::str(", device {}").format(logged_identity(rid));
    }
    return py::str(", device {} (uuid {})").format(logged_identity(rid), logged_identity(uuid));
}

}  // namespace

// Logs a refusal (BadRequest) as one readable line that names the address
// and the device: Django's own line for it writes every non-ASCII character
// as a \u escape and names neither, and is left out for a request marked
// `refusal_logged` (server/log.py). Control characters in what the request
// sent are escaped by the log's handler, as in every line.
void log_refusal(py::handle request, py::handle refusal) {
    py::object address = core::input::client_address(request);
    djglue::global("logging", "getLogger")(kModule).attr("warning")(
        "Refused %s %s from %s%s: %s", request.attr("method"), request.attr("path"),
        address.is_none() ? py::object(py::str("an unknown address")) : address, refused_device(request),
        py::str(refusal));
    request.attr("refusal_logged") = true;
}

}  // namespace clientgate
