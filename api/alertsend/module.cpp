// api.alertsend, the module: its exception, the SMTP backend's classes and
// the functions of sending (alertsend.hpp names each part).
#include "alertsend/alertsend.hpp"

PYBIND11_MODULE(alertsend, m) {
    // The C++ DeliveryFailed reaches Python as this module's DeliveryFailed.
    py::object failed = py::register_exception<alertsend::DeliveryFailed>(m, "DeliveryFailed", PyExc_Exception);
    failed.attr("__doc__") = "An alert message did not reach its channel; the text names the channel and why.";
    alertsend::define_mail_classes(m);
    m.def("send", &alertsend::send, py::arg("channel"), py::arg("message"),
          "Sends `message` to `channel`; raises DeliveryFailed when it does not arrive.");
    m.def("send_test", &alertsend::send_test, py::arg("channel"), "Sends a test message to `channel`.");
    m.def("url_refusal", &alertsend::url_refusal, py::arg("url"),
          "Why a webhook may not be sent to `url` (no http(s) URL, an address it may not reach), or None.");
}
