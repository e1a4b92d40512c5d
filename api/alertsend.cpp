// api.alertsend: one alert message to one channel. An e-mail through
// Django's SMTP backend (the CORVEL_SMTP_* settings), or a webhook POST in the
// receiver's format: "generic" (the message as JSON, signed with the
// channel's secret), "slack", "mattermost" and "discord" (their incoming
// webhooks' JSON). Whatever keeps a message from its receiver raises
// DeliveryFailed, whose text names the channel and the reason; run_alerts
// keeps it as the delivery's last error and tries again later. The reason
// never holds the channel's secret, nor its URL beyond the host (a chat's
// webhook URL is itself a secret), nor what a receiver answered beyond its
// status. A webhook reaches public addresses only, unless
// CORVEL_ALERT_ALLOWED_NETWORKS names the receiver's.
#include "djglue.hpp"
#include "core/clock.hpp"
#include "core/text.hpp"

#include <cctype>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace {

constexpr const char *kModule = "api.alertsend";
// STARTTLS verifies the relay's certificate (Django's own backend does not).
constexpr const char *kSmtpBackend = "api.alertsend.SmtpBackend";

// How a chat reads its text, and what keeps a device's host name (or any
// text a client reported) from being read as anything but text there.
enum class Markup {
    // Slack reads <...> as links and mentions (<!channel>) and & as an
    // entity's start: these are written as entities.
    slack,
    // Mattermost's and Discord's Markdown: [text](url) is a link showing
    // another address than it goes to, `*_~|` format: each is escaped with a
    // backslash, which both read as the character itself.
    markdown,
};

struct ChatFormat {
    const char *name;
    // The field of the JSON object that holds the text.
    const char *field;
    // The most characters the chat takes in one message; a longer text is cut.
    int max_characters;
    Markup markup;
    // Discord pings @everyone written anywhere in the content unless told not to.
    bool no_mentions;
};

constexpr ChatFormat kChatFormats[] = {
    {"slack", "text", 40000, Markup::slack, false},
    {"mattermost", "text", 16383, Markup::markdown, false},
    {"discord", "content", 2000, Markup::markdown, true},
};

// `text` as plain text in the chat: its markup escaped, and every @ followed
// by a zero-width space, so that "@channel", "@all" or "@someone" in a host
// name shows as written and notifies nobody (the chats take a mention only
// when a name's letters follow the @ at once).
py::str chat_text(py::str text, Markup markup) {
    std::string plain = text;
    std::string written;
    for (char c : plain) {
        if (markup == Markup::slack && (c == '&' || c == '<' || c == '>')) {
            written += c == '&' ? "&amp;" : c == '<' ? "&lt;" : "&gt;";
            continue;
        }
        if (markup == Markup::markdown && std::string_view("\\`*_~|<>[]()").find(c) != std::string_view::npos) {
            written += '\\';
        }
        written += c;
        if (c == '@') {
            written += "\u200b";
        }
    }
    return py::str(written);
}

py::object delivery_failed() { return djglue::global(kModule, "DeliveryFailed"); }

[[noreturn]] void fail(py::handle channel, py::handle reason) {
    djglue::raise(delivery_failed(), py::str("{}: {}").format(channel.attr("name"), reason));
}

double timeout_seconds() { return djglue::settings().attr("CORVEL_ALERT_TIMEOUT").cast<double>(); }

py::str no_answer() {
    return djglue::tr("%(seconds)s 秒内没有应答").attr("__mod__")(
        py::dict("seconds"_a = py::str("{:g}").format(timeout_seconds())));
}

py::str certificate_refused(py::handle verify_message) {
    return djglue::tr("证书未通过验证：%(reason)s").attr("__mod__")(py::dict("reason"_a = verify_message));
}

using core::text::one_line;

// A time in the server's zone; a naive time is taken as one (the stored
// times are naive local times). Anything that is not a time stays as it is.
py::object server_time(py::handle value) {
    py::object timezone = py::module_::import("django.utils.timezone");
    py::object zone = timezone.attr("get_default_timezone")();
    if (!py::isinstance(value, djglue::global("datetime", "datetime"))) {
        return py::reinterpret_borrow<py::object>(value);
    }
    if (py::bool_(timezone.attr("is_naive")(value))) {
        return timezone.attr("make_aware")(value, zone);
    }
    return timezone.attr("localtime")(value, zone);
}

py::object iso_time(py::handle value) {
    py::object time = server_time(value);
    return py::hasattr(time, "isoformat") ? time.attr("isoformat")() : time;
}

py::str shown_time(py::handle value) {
    py::object time = server_time(value);
    if (!py::hasattr(time, "strftime")) {
        return one_line(time);
    }
    return py::str(time.attr("strftime")("%Y-%m-%d %H:%M:%S %Z").attr("strip")());
}

py::object field(py::handle mapping, const char *name) { return mapping.attr("get")(name); }

// One line per event: its time, the device's ID and host name, the account.
py::list event_lines(py::handle message) {
    py::list lines;
    py::object events = field(message, "events");
    if (events.is_none()) {
        return lines;
    }
    for (py::handle event : events) {
        py::list pieces;
        pieces.append(shown_time(field(event, "time")));
        for (const char *name : {"device_id", "hostname", "account"}) {
            pieces.append(one_line(field(event, name)));
        }
        py::list shown;
        for (py::handle piece : pieces) {
            if (py::len(piece) > 0) {
                shown.append(piece);
            }
        }
        lines.append(py::str(" · ").attr("join")(shown));
    }
    return lines;
}

// The message's text and its events, as an e-mail's body.
py::str body_text(py::handle message) {
    py::list paragraphs;
    py::object text = field(message, "text");
    if (!text.is_none() && py::bool_(text)) {
        paragraphs.append(py::str(text));
    }
    py::list lines = event_lines(message);
    if (py::len(lines) > 0) {
        paragraphs.append(py::str("\n").attr("join")(lines));
    }
    return py::str("\n\n").attr("join")(paragraphs);
}

// The title, the text and the events: a chat message.
py::str full_text(py::handle message) {
    py::str title = one_line(field(message, "title"));
    py::str body = body_text(message);
    if (!py::bool_(body)) {
        return title;
    }
    return py::str("{}\n{}").format(title, body);
}

py::bytes json_bytes(py::handle payload) {
    return djglue::global("json", "dumps")(payload, "ensure_ascii"_a = false).attr("encode")("utf-8");
}

// --- e-mail -------------------------------------------------------------------

// The relay's refusal or the connection's failure, in a few words.
py::str mail_failure(const py::error_already_set &e) {
    py::object error = e.value();
    py::object smtplib = py::module_::import("smtplib");
    if (e.matches(smtplib.attr("SMTPRecipientsRefused"))) {
        py::list refused;
        for (auto item : py::dict(error.attr("recipients"))) {
            py::tuple answer = py::reinterpret_borrow<py::tuple>(item.second);
            refused.append(py::str("{} ({} {})").format(
                item.first, answer[0], answer[1].attr("decode")("utf-8", "replace")));
        }
        return djglue::tr("收件人被拒绝：%(recipients)s")
            .attr("__mod__")(py::dict("recipients"_a = py::str(", ").attr("join")(refused)));
    }
    if (e.matches(smtplib.attr("SMTPResponseException"))) {
        py::object text = error.attr("smtp_error");
        if (py::isinstance<py::bytes>(text)) {
            text = text.attr("decode")("utf-8", "replace");
        }
        return py::str("{} {}").format(error.attr("smtp_code"), one_line(text));
    }
    // smtplib says a read that timed out closed the connection.
    for (py::object cause = error; !cause.is_none(); cause = cause.attr("__context__")) {
        if (py::isinstance(cause, py::handle(PyExc_TimeoutError))) {
            return no_answer();
        }
    }
    py::object verify_message = py::getattr(error, "verify_message", py::none());
    if (!verify_message.is_none()) {
        return certificate_refused(verify_message);
    }
    py::object strerror = py::getattr(error, "strerror", py::none());
    return one_line(strerror.is_none() ? py::str(error) : strerror);
}

// The name of this server in its messages' ids: the first real name of
// DJANGO_ALLOWED_HOSTS (not a pattern, an address or localhost), else the
// machine's own full name.
py::str server_name() {
    for (py::handle allowed : djglue::settings().attr("ALLOWED_HOSTS")) {
        std::string name = py::str(allowed);
        name.erase(0, name.find_first_not_of('.'));  // ".example.org" allows its subdomains
        if (name.empty() || name.find_first_of("*[]:") != std::string::npos || name == "localhost" ||
            name.find('.') == std::string::npos) {
            continue;
        }
        try {
            djglue::global("ipaddress", "ip_address")(name);
            continue;
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_ValueError)) {
                throw;
            }
        }
        return py::str(name);
    }
    return djglue::global("socket", "getfqdn")();
}

// Django's own Date is in UTC with the unknown offset "-0000", and its
// Message-ID names the machine as the resolver has it (often "localhost").
py::dict mail_headers(py::handle message) {
    py::dict headers;
    headers["Date"] = djglue::global("email.utils", "format_datetime")(server_time(core::clock::now()));
    headers["Message-ID"] = djglue::global("email.utils", "make_msgid")("domain"_a = server_name());
    headers["X-Corvel-Event-Id"] = one_line(field(message, "id"));
    return headers;
}

void send_email(py::handle channel, py::handle message) {
    py::object settings = djglue::settings();
    if (!py::bool_(settings.attr("EMAIL_HOST"))) {
        fail(channel, djglue::tr("未设置 CORVEL_SMTP_HOST，无法发送电子邮件"));
    }
    py::list recipients;
    for (py::handle address : py::str(channel.attr("email_to")).attr("split")(",")) {
        py::str stripped = address.attr("strip")();
        if (py::bool_(stripped)) {
            recipients.append(stripped);
        }
    }
    if (py::len(recipients) == 0) {
        fail(channel, djglue::tr("没有收件人地址"));
    }
    py::object mail = py::module_::import("django.core.mail");
    try {
        py::object connection = mail.attr("get_connection")(kSmtpBackend, "fail_silently"_a = false);
        mail.attr("EmailMessage")("subject"_a = one_line(field(message, "title")), "body"_a = body_text(message),
                                  "from_email"_a = settings.attr("DEFAULT_FROM_EMAIL"), "to"_a = recipients,
                                  "connection"_a = connection,
                                  "headers"_a = mail_headers(message))
            .attr("send")();
    } catch (py::error_already_set &e) {
        // OSError: the relay's refusals (smtplib's errors), the connection's
        // and TLS's failures; ValueError: an address the message cannot hold.
        if (!e.matches(PyExc_OSError) && !e.matches(PyExc_ValueError)) {
            throw;
        }
        py::str reason = mail_failure(e);
        fail(channel, py::str("SMTP {}:{}: {}").format(settings.attr("EMAIL_HOST"), settings.attr("EMAIL_PORT"),
                                                      reason));
    }
}

// The seconds left before `deadline` (a time.monotonic() value); TimeoutError
// once there are none.
double time_left(double deadline) {
    double left = deadline - djglue::global("time", "monotonic")().cast<double>();
    if (left <= 0) {
        djglue::raise(py::handle(PyExc_TimeoutError), "the message's deadline passed");
    }
    return left;
}

// smtplib.SMTP with one deadline for the whole message, CORVEL_ALERT_TIMEOUT
// from its making: smtplib's timeout is per read, so a relay that trickles
// its replies would hold the sender as long as it likes. Its replies are read
// through a DeadlineLines, a socket's each step is given the time left. Its
// STARTTLS checks the relay's certificate against the system's CAs (or
// CORVEL_SMTP_CA_FILE) and the relay's name: smtplib's default context checks
// neither, and the password follows.
void define_mail_classes(py::module_ &m) {
    // The lines of a relay's replies, as smtplib reads them (readline), each
    // byte read within what is left of the deadline. A byte a call: replies
    // are a few hundred bytes, and nothing is read past a line, so nothing
    // read before STARTTLS is left for after it.
    py::object DeadlineLines =
        djglue::define_class(m, "DeadlineLines", py::make_tuple(djglue::builtin("object")), py::dict());
    djglue::def_method(
        DeadlineLines, "readline",
        [](py::object self, long size) {
            py::object sock = self.attr("sock");
            double deadline = self.attr("deadline").cast<double>();
            std::string line;
            while (size < 0 || static_cast<long>(line.size()) < size) {
                sock.attr("settimeout")(time_left(deadline));
                std::string byte = py::bytes(sock.attr("recv")(1));
                if (byte.empty()) {
                    break;
                }
                line += byte;
                if (byte == "\n") {
                    break;
                }
            }
            return py::bytes(line);
        },
        py::arg("size") = -1);
    djglue::def_method(DeadlineLines, "close", [](py::object self) { self.attr("sock") = py::none(); });

    py::object SMTP = djglue::global("smtplib", "SMTP");
    py::object VerifiedSMTP = djglue::define_class(m, "VerifiedSMTP", py::make_tuple(SMTP), py::dict());
    // pybind11 takes a function named __init__ for a constructor of a class of
    // its own (and would look for its C++ instance): made under another name.
    py::setattr(VerifiedSMTP, "__init__",
                py::cpp_function(
                    [SMTP](py::object self, py::args args, py::kwargs kwargs) {
                        self.attr("deadline") = djglue::global("time", "monotonic")().cast<double>() +
                                                djglue::settings().attr("CORVEL_ALERT_TIMEOUT").cast<double>();
                        SMTP.attr("__init__")(self, *args, **kwargs);
                    },
                    py::name("start"), py::is_method(VerifiedSMTP)));
    djglue::def_method(VerifiedSMTP, "_get_socket", [](py::object self, py::object host, py::object port, py::object) {
        return djglue::global("socket", "create_connection")(
            py::make_tuple(host, port), time_left(self.attr("deadline").cast<double>()), self.attr("source_address"));
    });
    djglue::def_method(VerifiedSMTP, "send", [SMTP](py::object self, py::object text) {
        py::object sock = py::getattr(self, "sock", py::none());
        if (!sock.is_none()) {
            sock.attr("settimeout")(time_left(self.attr("deadline").cast<double>()));
        }
        return SMTP.attr("send")(self, text);
    });
    djglue::def_method(VerifiedSMTP, "getreply", [SMTP, DeadlineLines](py::object self) {
        py::object sock = py::getattr(self, "sock", py::none());
        if (py::getattr(self, "file", py::none()).is_none() && !sock.is_none()) {
            py::object lines = DeadlineLines();
            lines.attr("sock") = sock;
            lines.attr("deadline") = self.attr("deadline");
            self.attr("file") = lines;
        }
        return SMTP.attr("getreply")(self);
    });
    // Django passes its (unset) client key and certificate files, which are
    // not used here.
    djglue::def_method(VerifiedSMTP, "starttls", [SMTP](py::object self, py::kwargs) {
        py::object ca_file = djglue::settings().attr("CORVEL_SMTP_CA_FILE");
        py::object context = djglue::global("ssl", "create_default_context")(
            "cafile"_a = py::bool_(ca_file) ? ca_file : py::none());
        return SMTP.attr("starttls")(self, "context"_a = context);
    });
    m.attr("DeadlineLines") = DeadlineLines;
    m.attr("VerifiedSMTP") = VerifiedSMTP;
    m.attr("SmtpBackend") = djglue::define_class(
        m, "SmtpBackend", py::make_tuple(djglue::global("django.core.mail.backends.smtp", "EmailBackend")),
        py::dict("connection_class"_a = VerifiedSMTP));
}

// --- webhooks -----------------------------------------------------------------
// A webhook is made by hand over a socket rather than by an HTTP library, for
// two things none of them does: it connects to the very address that was
// checked (a second lookup could be answered by a rebinding name server with
// this machine's own address), and the whole request, from connecting to the
// reply's status line, has one deadline (a library's timeout is per read, so
// a receiver that trickles a byte a second holds the sender for as long as it
// likes).

// The address kinds a webhook reaches only when CORVEL_ALERT_ALLOWED_NETWORKS
// names them: this machine's own services and the network's. The first that
// holds is named in the refusal.
struct AddressKind {
    const char *property;  // of ipaddress' addresses; "is_global" holds for public ones
    bool holds;            // the value that makes the address refused
    const char *label;
};

constexpr AddressKind kUnreachableKinds[] = {
    {"is_unspecified", true, djglue::tr_noop("未指定地址")},
    {"is_loopback", true, djglue::tr_noop("回环地址")},
    {"is_link_local", true, djglue::tr_noop("链路本地地址")},
    {"is_multicast", true, djglue::tr_noop("组播地址")},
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
    for (py::handle network : djglue::settings().attr("CORVEL_ALERT_ALLOWED_NETWORKS")) {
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
    py::str hostname;     // ASCII (IDNA): looked up, the TLS server name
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
    std::string target = py::str(djglue::global("requests.utils", "requote_uri")(py::bool_(path) ? path : py::str("/")));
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
        t.authorization = py::str("Basic {}").format(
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
        found = djglue::builtin("list")(
            socket.attr("getaddrinfo")(t.hostname, t.port, 0, socket.attr("SOCK_STREAM")));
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
        : end_(std::chrono::steady_clock::now() +
               std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds))) {}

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

// The generic format: the message as JSON, signed so that the receiver can
// tell it came from here and refuse an old one played again.
void send_generic(py::handle channel, py::handle message) {
    py::str secret = py::str(channel.attr("secret"));
    if (!py::bool_(secret)) {
        fail(channel, djglue::tr("generic 格式需要密钥"));
    }
    py::list events;
    py::object given = field(message, "events");
    if (!given.is_none()) {
        for (py::handle event : given) {
            events.append(py::dict("id"_a = field(event, "id"), "kind"_a = field(event, "kind"),
                                   "time"_a = iso_time(field(event, "time")), "device_id"_a = field(event, "device_id"),
                                   "hostname"_a = field(event, "hostname"), "account"_a = field(event, "account")));
        }
    }
    py::bytes body = json_bytes(py::dict("id"_a = field(message, "id"), "kind"_a = field(message, "kind"),
                                         "time"_a = iso_time(field(message, "time")), "title"_a = field(message, "title"),
                                         "text"_a = field(message, "text"), "events"_a = events));
    py::bytes timestamp = py::str(py::int_(djglue::global("time", "time")())).attr("encode")();
    py::bytes signed_part = py::bytes(timestamp.attr("__add__")(py::bytes(".")).attr("__add__")(body));
    py::str digest = djglue::global("hmac", "new")(secret.attr("encode")("utf-8"), signed_part,
                                                   djglue::global("hashlib", "sha256"))
                         .attr("hexdigest")();
    py::dict headers;
    headers["X-Corvel-Signature"] = py::str("t={},v1={}").format(timestamp.attr("decode")(), digest);
    headers["X-Corvel-Event-Id"] = one_line(field(message, "id"));
    post(channel, body, headers);
}

void send_chat(py::handle channel, py::handle message, const ChatFormat &format) {
    py::str text = chat_text(full_text(message), format.markup);
    if (py::len(text) > static_cast<size_t>(format.max_characters)) {
        text = py::str("{}…").format(text[py::slice(0, format.max_characters - 1, 1)]);
    }
    py::dict payload;
    payload[format.field] = text;
    if (format.no_mentions) {
        payload["allowed_mentions"] = py::dict("parse"_a = py::list());
    }
    // The chats ignore it; a receiver of its own tells a message sent twice by it.
    py::dict headers;
    headers["X-Corvel-Event-Id"] = one_line(field(message, "id"));
    post(channel, json_bytes(payload), headers);
}

void send_webhook(py::handle channel, py::handle message) {
    py::str format = py::str(channel.attr("format"));
    if (format.equal(py::str("generic"))) {
        send_generic(channel, message);
        return;
    }
    for (const ChatFormat &chat : kChatFormats) {
        if (format.equal(py::str(chat.name))) {
            send_chat(channel, message, chat);
            return;
        }
    }
    fail(channel, djglue::tr("未知的格式：%(format)s").attr("__mod__")(py::dict("format"_a = format)));
}

// --- sending ------------------------------------------------------------------

// Runs `body()` in the server's language: the messages go out in it,
// whoever's request sends them (an administrator's test from the admin site
// in another language).
template <typename F>
auto in_server_language(F &&body) -> decltype(body()) {
    py::object language = djglue::global("django.utils.translation", "override")(
        djglue::settings().attr("LANGUAGE_CODE"));
    language.attr("__enter__")();
    try {
        auto result = body();
        language.attr("__exit__")(py::none(), py::none(), py::none());
        return result;
    } catch (...) {
        language.attr("__exit__")(py::none(), py::none(), py::none());
        throw;
    }
}

void send(py::object channel, py::object message) {
    in_server_language([&] {
        py::str kind = py::str(channel.attr("kind"));
        if (kind.equal(py::str("email"))) {
            send_email(channel, message);
        } else if (kind.equal(py::str("webhook"))) {
            send_webhook(channel, message);
        } else {
            fail(channel, djglue::tr("未知的通道类型：%(kind)s").attr("__mod__")(py::dict("kind"_a = kind)));
        }
        return true;
    });
}

void send_test(py::object channel) {
    py::dict message = in_server_language([&] {
        return py::dict("title"_a = djglue::tr("Corvel 测试消息"),
                        "text"_a = djglue::tr("这是通道“%(name)s”的测试消息：它已送达。")
                                       .attr("__mod__")(py::dict("name"_a = one_line(channel.attr("name")))));
    });
    message["id"] = py::str("test-{}").format(djglue::global("uuid", "uuid4")().attr("hex"));
    message["kind"] = "test";
    message["time"] = core::clock::now();
    message["events"] = py::list();
    send(channel, message);
}

}  // namespace

PYBIND11_MODULE(alertsend, m) {
    m.attr("DeliveryFailed") = djglue::define_class(
        m, "DeliveryFailed", py::make_tuple(djglue::builtin("Exception")),
        py::dict("__doc__"_a = "An alert message did not reach its channel; the text names the channel and why."));
    define_mail_classes(m);
    m.def("send", &send, py::arg("channel"), py::arg("message"),
          "Sends `message` to `channel`; raises DeliveryFailed when it does not arrive.");
    m.def("send_test", &send_test, py::arg("channel"), "Sends a test message to `channel`.");
    m.def("url_refusal", &url_refusal, py::arg("url"),
          "Why a webhook may not be sent to `url` (no http(s) URL, an address it may not reach), or None.");
}
