#include "alerts/alerts.hpp"

#include "core/text.hpp"

#include <cctype>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace alerts {

using core::text::one_line;

// --- webhooks -----------------------------------------------------------------
// A webhook is made by hand over a socket rather than by an HTTP library, for
// two things none of them does: it connects to the very address that was
// checked (a second lookup could be answered by a rebinding name server with
// this machine's own address), and the whole request, from connecting to the
// reply's status line, has one deadline (a library's timeout is per read, so
// a receiver that trickles a byte a second holds the sender for as long as it
// likes).

namespace {

// The address kinds a webhook reaches only when CORVEL_ALERT_ALLOWED_NETWORKS
// names them: this machine's own services and the network's. The first that
// holds is named in the refusal.
struct AddressKind {
    const char *property;  // of ipaddress' addresses; "is_global" holds for public ones
    bool holds;            // the value that makes the address refused
    const char *label;
};

constexpr AddressKind kUnreachableKinds[] = {
    {"is_unspecified", true, djglue::tr_noop("未指定地址")},  {"is_loopback", true, djglue::tr_noop("回环地址")},
    {"is_link_local", true, djglue::tr_noop("链路本地地址")}, {"is_multicast", true, djglue::tr_noop("组播地址")},
    {"is_global", false, djglue::tr_noop("内网或保留地址")},
};

// Why a webhook may not reach `text` (an address as the resolver gave it),
// or None when it may: a public address, or one in a network of
// CORVEL_ALERT_ALLOWED_NETWORKS.
py::object address_refusal(py::handle text) {
    py::object address = djglue::global("ipaddress", "ip_address")(text);
    // ::ffff:127.0.0.1 reaches 127.0.0.1; this Python does not say it is loopback.
    py::object mapped = py::getattr(address, "ipv4_mapped", py::none());
    if (!mapped.is_none()) {
        address = mapped;
    }
    for (py::handle network : djglue::setting("CORVEL_ALERT_ALLOWED_NETWORKS")) {
        if (py::bool_(network.attr("version").equal(address.attr("version"))) &&
            py::bool_(network.attr("__contains__")(address))) {
            return py::none();
        }
    }
    for (const AddressKind &kind : kUnreachableKinds) {
        if (py::bool_(address.attr(kind.property)).cast<bool>() == kind.holds) {
            return djglue::tr("%(address)s 是%(kind)s，不在 CORVEL_ALERT_ALLOWED_NETWORKS 之内，不予连接")
                .attr("__mod__")(py::dict("address"_a = py::str(address), "kind"_a = djglue::tr(kind.label)));
        }
    }
    return py::none();
}

// A webhook's URL taken apart into what the request is made of.
struct WebhookTarget {
    bool tls = false;
    py::str hostname;  // ASCII (IDNA): looked up, the TLS server name
    int port = 0;
    py::str host_header;  // hostname[:port], as the URL has it
    py::str target;       // the path and the query
    py::object authorization = py::none();
};

py::str not_a_url() { return djglue::tr("网址不是 http:// 或 https:// 地址"); }

// The URL's parts, or nothing when it is no http:// or https:// URL.
std::optional<WebhookTarget> webhook_target(py::handle url) {
    py::object parse = py::module_::import("urllib.parse");
    py::object address = parse.attr("urlsplit")(py::str(url));
    std::string scheme = py::str(address.attr("scheme"));
    py::object hostname = address.attr("hostname");
    if ((scheme != "http" && scheme != "https") || hostname.is_none() || !py::bool_(hostname)) {
        return std::nullopt;
    }
    WebhookTarget t;
    t.tls = scheme == "https";
    int default_port = t.tls ? 443 : 80;
    py::object port;
    try {
        port = address.attr("port");
        t.hostname = py::str(hostname).attr("encode")("idna").attr("decode")("ascii");
    } catch (py::error_already_set &e) {
        // A port beyond 65535, a name that IDNA cannot hold.
        if (!e.matches(PyExc_ValueError)) {
            throw;
        }
        return std::nullopt;
    }
    t.port = port.is_none() ? default_port : port.cast<int>();
    std::string host = t.hostname;
    if (host.find(':') != std::string::npos) {
        host = "[" + host + "]";
    }
    if (t.port != default_port) {
        host += ":" + std::to_string(t.port);
    }
    t.host_header = py::str(host);
    py::str path = address.attr("path");
    std::string target =
        py::str(djglue::global("requests.utils", "requote_uri")(py::bool_(path) ? path : py::str("/")));
    std::string query = py::str(address.attr("query"));
    if (!query.empty()) {
        target += "?" + std::string(py::str(djglue::global("requests.utils", "requote_uri")(query)));
    }
    for (unsigned char c : target) {
        if (c <= ' ' || c == 0x7f) {
            return std::nullopt;
        }
    }
    t.target = py::str(target);
    if (!address.attr("username").is_none()) {
        py::object unquote = parse.attr("unquote");
        py::object password = address.attr("password");
        py::str credentials = py::str("{}:{}").format(unquote(address.attr("username")),
                                                      password.is_none() ? py::str("") : unquote(password));
        t.authorization =
            py::str("Basic {}")
                .format(
                    djglue::global("base64", "b64encode")(credentials.attr("encode")("utf-8")).attr("decode")("ascii"));
    }
    return t;
}

// The addresses a webhook's name resolves to, as getaddrinfo gives them,
// when every one of them may be reached; else why not.
struct Resolution {
    py::list addresses;
    py::object refusal = py::none();
    bool unresolved = false;
};

Resolution resolve(const WebhookTarget &t) {
    Resolution r;
    py::object socket = py::module_::import("socket");
    py::list found;
    try {
        found = djglue::builtin("list")(socket.attr("getaddrinfo")(t.hostname, t.port, 0, socket.attr("SOCK_STREAM")));
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_OSError)) {
            throw;
        }
        py::object strerror = py::getattr(e.value(), "strerror", py::none());
        r.refusal = one_line(strerror.is_none() ? py::str(e.value()) : strerror);
        r.unresolved = true;
        return r;
    }
    // Any address of the name refused refuses the name: which one a
    // connection would take is the resolver's choice.
    for (py::handle entry : found) {
        py::object refusal = address_refusal(entry[py::int_(4)][py::int_(0)]);
        if (!refusal.is_none()) {
            r.refusal = refusal;
            return r;
        }
        r.addresses.append(entry);
    }
    return r;
}

// The end of a request's time: each step is given what is left of it.
class Deadline {
  public:
    explicit Deadline(double seconds)
        : end_(std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                      std::chrono::duration<double>(seconds))) {}

    // Sets `sock`'s timeout to the time left; TimeoutError once none is.
    void bound(py::handle sock) const {
        double left = std::chrono::duration<double>(end_ - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            djglue::raise(py::handle(PyExc_TimeoutError), "the request's deadline passed");
        }
        sock.attr("settimeout")(left);
    }

  private:
    std::chrono::steady_clock::time_point end_;
};

// A socket connected to the first of `addresses` that takes the connection.
py::object connected_socket(const py::list &addresses, const Deadline &deadline) {
    py::object socket = djglue::global("socket", "socket");
    std::optional<py::error_already_set> last;
    for (py::handle entry : addresses) {
        py::object sock = socket(entry[py::int_(0)], entry[py::int_(1)], entry[py::int_(2)]);
        try {
            deadline.bound(sock);
            sock.attr("connect")(entry[py::int_(4)]);
            return sock;
        } catch (py::error_already_set &e) {
            sock.attr("close")();
            if (!e.matches(PyExc_OSError) || e.matches(PyExc_TimeoutError)) {
                throw;
            }
            last = e;
        }
    }
    throw *last;
}

// The status of the reply (its status line; an interim 1xx answer's block
// is passed over), or nothing when the receiver closed the connection or
// answered what is no HTTP.
std::optional<int> reply_status(py::handle sock, const Deadline &deadline) {
    constexpr size_t kLongestHead = 16384;
    std::string buffer;
    while (buffer.size() <= kLongestHead) {
        size_t line_end = buffer.find("\r\n");
        if (line_end != std::string::npos) {
            std::string line = buffer.substr(0, line_end);
            size_t space = line.find(' ');
            if (line.rfind("HTTP/", 0) != 0 || space == std::string::npos || line.size() < space + 4 ||
                !std::isdigit(static_cast<unsigned char>(line[space + 1])) ||
                !std::isdigit(static_cast<unsigned char>(line[space + 2])) ||
                !std::isdigit(static_cast<unsigned char>(line[space + 3])) ||
                (line.size() > space + 4 && line[space + 4] != ' ')) {
                return std::nullopt;
            }
            int status = std::stoi(line.substr(space + 1, 3));
            if (status >= 200 || status < 100) {
                return status;
            }
            size_t block_end = buffer.find("\r\n\r\n");
            if (block_end != std::string::npos) {
                buffer.erase(0, block_end + 4);
                continue;
            }
        }
        deadline.bound(sock);
        std::string chunk = py::bytes(sock.attr("recv")(4096));
        if (chunk.empty()) {
            return std::nullopt;
        }
        buffer += chunk;
    }
    return std::nullopt;
}

// The request's bytes: HTTP/1.1, one request on the connection.
py::bytes request_bytes(const WebhookTarget &t, const py::bytes &body, const py::dict &headers) {
    std::string head = "POST " + std::string(t.target) + " HTTP/1.1\r\nHost: " + std::string(t.host_header) + "\r\n";
    py::dict all("Content-Type"_a = "application/json; charset=utf-8", "User-Agent"_a = "Corvel-Alerts",
                 "Content-Length"_a = py::str(py::int_(py::len(body))), "Connection"_a = "close");
    if (!t.authorization.is_none()) {
        all["Authorization"] = t.authorization;
    }
    for (auto item : headers) {
        all[item.first] = item.second;
    }
    for (auto item : all) {
        head += std::string(py::str(item.first)) + ": " + std::string(one_line(item.second)) + "\r\n";
    }
    head += "\r\n";
    return py::bytes(head + std::string(body));
}

// Why the network refused the request, in a few words.
py::str network_failure(const py::error_already_set &e, bool connected) {
    if (e.matches(PyExc_TimeoutError)) {
        return connected ? no_answer() : djglue::tr("连接超时");
    }
    py::object error = e.value();
    py::object verify_message = py::getattr(error, "verify_message", py::none());
    if (!verify_message.is_none()) {
        return certificate_refused(verify_message);
    }
    py::object strerror = py::getattr(error, "strerror", py::none());
    if (py::isinstance<py::str>(strerror)) {
        return one_line(strerror);
    }
    py::str text = one_line(error);
    return py::bool_(text) ? text : py::str(py::type::of(error).attr("__name__"));
}

}  // namespace

// POSTs `body` to the channel's URL. Only the reply's status is read: what a
// receiver answers beyond it is never shown, so a URL pointed at some other
// service cannot read that service's pages through the deliveries' errors.
// A redirect is a refusal: following it would carry the signed body (and a
// chat's secret URL) wherever the receiver points.
void post(py::handle channel, const py::bytes &body, const py::dict &headers) {
    std::optional<WebhookTarget> target = webhook_target(channel.attr("url"));
    if (!target) {
        fail(channel, not_a_url());
    }
    py::str host = one_line(target->hostname);
    Resolution resolved = resolve(*target);
    if (!resolved.refusal.is_none()) {
        fail(channel, py::str("{}: {}").format(host, resolved.refusal));
    }
    Deadline deadline(timeout_seconds());
    py::object sock = py::none();
    bool connected = false;
    std::optional<int> status;
    try {
        sock = connected_socket(resolved.addresses, deadline);
        connected = true;
        if (target->tls) {
            deadline.bound(sock);
            sock = djglue::global("ssl", "create_default_context")().attr("wrap_socket")(
                sock, "server_hostname"_a = target->hostname);
        }
        deadline.bound(sock);
        sock.attr("sendall")(request_bytes(*target, body, headers));
        status = reply_status(sock, deadline);
        sock.attr("close")();
    } catch (py::error_already_set &e) {
        if (!sock.is_none()) {
            sock.attr("close")();
        }
        // The socket's and TLS's errors, timeouts among them, are OSErrors.
        if (!e.matches(PyExc_OSError)) {
            throw;
        }
        py::str reason = network_failure(e, connected);
        fail(channel, py::str("{}: {}").format(host, reason));
    }
    if (!status) {
        fail(channel, py::str("{}: {}").format(host, djglue::tr("没有HTTP应答")));
    }
    if (*status >= 300) {
        py::str shown = py::str("HTTP {}").format(*status);
        try {
            shown = py::str("{} {}").format(shown, djglue::global("http", "HTTPStatus")(*status).attr("phrase"));
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_ValueError)) {
                throw;
            }
        }
        fail(channel, py::str("{}: {}").format(host, shown));
    }
}

// Why a channel's URL may not be saved: no http(s) URL, or a name whose
// addresses a webhook may not reach; None when it may. A name that does not
// resolve now may be saved (it is looked up again at each sending).
py::object url_refusal(py::object url) {
    std::optional<WebhookTarget> target = webhook_target(url);
    if (!target) {
        return not_a_url();
    }
    Resolution resolved = resolve(*target);
    if (resolved.unresolved) {
        return py::none();
    }
    return resolved.refusal;
}

}  // namespace alerts
