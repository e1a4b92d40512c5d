// api.alertsend: one alert message to one channel. An e-mail through
// Django's SMTP backend (the CORVEL_SMTP_* settings), or a webhook POST in the
// receiver's format: "generic" (the message as JSON, signed with the
// channel's secret), "slack", "mattermost" and "discord" (their incoming
// webhooks' JSON). Whatever keeps a message from its receiver raises
// DeliveryFailed, whose text names the channel and the reason; run_alerts
// keeps it as the delivery's last error and tries again later. The reason
// never holds the channel's secret, nor its URL beyond the host: a chat's
// webhook URL is itself a secret.
#include "djglue.hpp"

#include <string>

namespace {

constexpr const char *kModule = "api.alertsend";
// STARTTLS verifies the relay's certificate (Django's own backend does not).
constexpr const char *kSmtpBackend = "api.alertsend.SmtpBackend";
// Characters of a refusing receiver's reply quoted in the reason.
constexpr int kQuotedReply = 100;

struct ChatFormat {
    const char *name;
    // The field of the JSON object that holds the text.
    const char *field;
    // The most characters the chat takes in one message; a longer text is cut.
    int max_characters;
    // Slack reads <...> as links and mentions (<!channel>) and & as an
    // entity's start: a host name must show as written and ping nobody.
    bool escape_markup;
    // Discord pings @everyone written anywhere in the content unless told not to.
    bool no_mentions;
};

constexpr ChatFormat kChatFormats[] = {
    {"slack", "text", 40000, true, false},
    {"mattermost", "text", 16383, false, false},
    {"discord", "content", 2000, false, true},
};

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

// `value` as text on one line: a host name or a title that a client or a
// person wrote cannot forge further lines (or e-mail headers). None is "".
py::str one_line(py::handle value) {
    if (value.is_none()) {
        return py::str("");
    }
    return py::str(" ").attr("join")(py::str(value).attr("split")());
}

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
                                  "headers"_a = py::dict("X-Corvel-Event-Id"_a = one_line(field(message, "id"))))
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

// smtplib.SMTP whose STARTTLS checks the relay's certificate against the
// system's CAs (or CORVEL_SMTP_CA_FILE) and the relay's name: smtplib's
// default context checks neither, and the password follows.
void define_mail_classes(py::module_ &m) {
    py::object VerifiedSMTP =
        djglue::define_class(m, "VerifiedSMTP", py::make_tuple(djglue::global("smtplib", "SMTP")), py::dict());
    // Django passes its (unset) client key and certificate files, which are
    // not used here.
    djglue::def_method(VerifiedSMTP, "starttls", [](py::object self, py::kwargs) {
        py::object ca_file = djglue::settings().attr("CORVEL_SMTP_CA_FILE");
        py::object context = djglue::global("ssl", "create_default_context")(
            "cafile"_a = py::bool_(ca_file) ? ca_file : py::none());
        return djglue::global("smtplib", "SMTP").attr("starttls")(self, "context"_a = context);
    });
    m.attr("VerifiedSMTP") = VerifiedSMTP;
    m.attr("SmtpBackend") = djglue::define_class(
        m, "SmtpBackend", py::make_tuple(djglue::global("django.core.mail.backends.smtp", "EmailBackend")),
        py::dict("connection_class"_a = VerifiedSMTP));
}

// --- webhooks -----------------------------------------------------------------

// Why a request failed, without its URL (the library's messages quote it):
// a timeout, an address that is no URL, else the innermost error of the
// network (connection refused, name not known, a certificate refused).
py::str request_failure(const py::error_already_set &e) {
    py::object exceptions = py::module_::import("requests.exceptions");
    if (e.matches(exceptions.attr("ConnectTimeout"))) {
        return djglue::tr("连接超时");
    }
    if (e.matches(exceptions.attr("Timeout"))) {
        return no_answer();
    }
    for (const char *invalid : {"InvalidURL", "MissingSchema", "InvalidSchema", "URLRequired"}) {
        if (e.matches(exceptions.attr(invalid))) {
            return djglue::tr("网址不是 http:// 或 https:// 地址");
        }
    }
    py::object base = djglue::builtin("BaseException");
    py::object error = e.value();
    py::object innermost = py::none();
    // requests wraps urllib3's error, which holds the socket's as its reason
    // or as the exception it was raised in.
    for (int depth = 0; depth < 10 && !error.is_none(); ++depth) {
        std::string module = py::str(py::type::of(error).attr("__module__"));
        if (module.rfind("requests", 0) != 0 && module.rfind("urllib3", 0) != 0) {
            innermost = error;
        }
        py::object verify_message = py::getattr(error, "verify_message", py::none());
        if (!verify_message.is_none()) {
            return certificate_refused(verify_message);
        }
        py::object strerror = py::getattr(error, "strerror", py::none());
        if (py::isinstance<py::str>(strerror)) {
            return py::str(strerror);
        }
        py::object next = py::getattr(error, "reason", py::none());
        py::tuple args = error.attr("args");
        if (!py::isinstance(next, base) && py::len(args) > 0 && py::isinstance(args[0], base)) {
            next = args[0];
        }
        if (!py::isinstance(next, base)) {
            next = error.attr("__cause__");
        }
        if (next.is_none()) {
            next = error.attr("__context__");
        }
        error = next;
    }
    if (!innermost.is_none() && py::bool_(py::str(innermost))) {
        return one_line(innermost);
    }
    return py::str(py::type::of(e.value()).attr("__name__"));
}

// The start of a refusing receiver's reply (Slack's "invalid_token", say).
py::str quoted_reply(py::handle response) {
    try {
        py::object chunk = djglue::builtin("next")(response.attr("iter_content")(kQuotedReply * 4), py::bytes(""));
        py::str text = one_line(chunk.attr("decode")("utf-8", "replace"));
        return text[py::slice(0, kQuotedReply, 1)];
    } catch (py::error_already_set &e) {
        if (!e.matches(djglue::global("requests.exceptions", "RequestException"))) {
            throw;
        }
        return py::str("");
    }
}

void post(py::handle channel, const py::bytes &body, py::dict headers) {
    py::object url = channel.attr("url");
    py::object address = djglue::global("urllib.parse", "urlsplit")(py::str(url));
    py::str scheme = address.attr("scheme");
    if ((!scheme.equal(py::str("http")) && !scheme.equal(py::str("https"))) || !py::bool_(address.attr("netloc"))) {
        fail(channel, djglue::tr("网址不是 http:// 或 https:// 地址"));
    }
    headers["Content-Type"] = "application/json; charset=utf-8";
    headers["User-Agent"] = "Corvel-Alerts";
    py::object response;
    py::str host = one_line(address.attr("hostname"));
    try {
        // A redirect is a refusal: following it would carry the signed body
        // (and a chat's secret URL) wherever the receiver points.
        response = djglue::global("requests", "post")(url, "data"_a = body, "headers"_a = headers,
                                                      "timeout"_a = timeout_seconds(), "allow_redirects"_a = false,
                                                      "stream"_a = true);
    } catch (py::error_already_set &e) {
        if (!e.matches(djglue::global("requests.exceptions", "RequestException"))) {
            throw;
        }
        py::str reason = request_failure(e);
        fail(channel, py::str("{}: {}").format(host, reason));
    }
    int status = response.attr("status_code").cast<int>();
    if (status >= 300) {
        py::str reply = quoted_reply(response);
        response.attr("close")();
        py::str reason = py::str("{}: HTTP {} {}").format(host, status, one_line(response.attr("reason")));
        fail(channel, py::bool_(reply) ? py::str("{}: {}").format(reason, reply) : reason);
    }
    response.attr("close")();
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
    py::str text = full_text(message);
    if (format.escape_markup) {
        text = text.attr("replace")("&", "&amp;").attr("replace")("<", "&lt;").attr("replace")(">", "&gt;");
    }
    if (py::len(text) > static_cast<size_t>(format.max_characters)) {
        text = py::str("{}…").format(text[py::slice(0, format.max_characters - 1, 1)]);
    }
    py::dict payload;
    payload[format.field] = text;
    if (format.no_mentions) {
        payload["allowed_mentions"] = py::dict("parse"_a = py::list());
    }
    post(channel, json_bytes(payload), py::dict());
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
    message["time"] = djglue::now();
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
}
