#include "alerts/alerts.hpp"

#include "core/clock.hpp"
#include "core/text.hpp"

#include <string>

namespace alerts {

using core::text::one_line;

namespace {

// STARTTLS verifies the relay's certificate (Django's own backend does not).
constexpr const char *kSmtpBackend = "api.alerts.SmtpBackend";

// --- e-mail -------------------------------------------------------------------

// The relay's refusal or the connection's failure, in a few words.
py::str mail_failure(const py::error_already_set &e) {
    py::object error = e.value();
    py::object smtplib = py::module_::import("smtplib");
    if (e.matches(smtplib.attr("SMTPRecipientsRefused"))) {
        py::list refused;
        for (auto item : py::dict(error.attr("recipients"))) {
            py::tuple answer = py::reinterpret_borrow<py::tuple>(item.second);
            refused.append(
                py::str("{} ({} {})").format(item.first, answer[0], answer[1].attr("decode")("utf-8", "replace")));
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
    for (py::handle allowed : djglue::setting("ALLOWED_HOSTS")) {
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

}  // namespace

void send_email(py::handle channel, py::handle message) {
    if (!py::bool_(djglue::setting("EMAIL_HOST"))) {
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
                                  "from_email"_a = djglue::setting("DEFAULT_FROM_EMAIL"), "to"_a = recipients,
                                  "connection"_a = connection, "headers"_a = mail_headers(message))
            .attr("send")();
    } catch (py::error_already_set &e) {
        // OSError: the relay's refusals (smtplib's errors), the connection's
        // and TLS's failures; ValueError: an address the message cannot hold.
        if (!e.matches(PyExc_OSError) && !e.matches(PyExc_ValueError)) {
            throw;
        }
        py::str reason = mail_failure(e);
        fail(channel,
             py::str("SMTP {}:{}: {}").format(djglue::setting("EMAIL_HOST"), djglue::setting("EMAIL_PORT"), reason));
    }
}

namespace {

// The seconds left before `deadline` (a time.monotonic() value); TimeoutError
// once there are none.
double time_left(double deadline) {
    double left = deadline - djglue::global("time", "monotonic")().cast<double>();
    if (left <= 0) {
        djglue::raise(py::handle(PyExc_TimeoutError), "the message's deadline passed");
    }
    return left;
}

}  // namespace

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
                                                djglue::setting("CORVEL_ALERT_TIMEOUT").cast<double>();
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
        py::object ca_file = djglue::setting("CORVEL_SMTP_CA_FILE");
        py::object context =
            djglue::global("ssl", "create_default_context")("cafile"_a = py::bool_(ca_file) ? ca_file : py::none());
        return SMTP.attr("starttls")(self, "context"_a = context);
    });
    m.attr("DeadlineLines") = DeadlineLines;
    m.attr("VerifiedSMTP") = VerifiedSMTP;
    m.attr("SmtpBackend") = djglue::define_class(
        m, "SmtpBackend", py::make_tuple(djglue::global("django.core.mail.backends.smtp", "EmailBackend")),
        py::dict("connection_class"_a = VerifiedSMTP));
}

}  // namespace alerts
