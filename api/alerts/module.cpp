// api.alerts, the module: its parts' steps in the order of binding
// (alerts.hpp names each part).
#include "alerts/alerts.hpp"

PYBIND11_MODULE(alerts, m) {
    // Each record names the ones defined before it (a rule its channels, a
    // delivery its channel and events, a device's state its rule).
    alerts::define_event(m);
    alerts::define_channel(m);
    alerts::define_rule(m);
    alerts::define_delivery(m);
    alerts::define_device_state(m);
    m.def("raise_event", &alerts::raise_event, py::arg("kind"), py::arg("account") = py::none(),
          py::arg("device_id") = "", py::arg("device_uuid") = "", py::arg("hostname") = "",
          py::arg("details") = py::none());
    // The receivers write AlertEvent and AlertDelivery.
    alerts::receive_events(m);
    m.def("detect", &alerts::detect);
    m.def("message_of", &alerts::message_of, py::arg("delivery"));
    m.def("deliver_due", &alerts::deliver_due);
    m.def("run_cycle", &alerts::run_cycle);
    m.def("run_forever", &alerts::run_forever, py::arg("interval"));

    // Sending one message: the C++ DeliveryFailed reaches Python as this
    // module's DeliveryFailed.
    py::object failed = py::register_exception<alerts::DeliveryFailed>(m, "DeliveryFailed", PyExc_Exception);
    failed.attr("__doc__") = "An alert message did not reach its channel; the text names the channel and why.";
    alerts::define_mail_classes(m);
    m.def("send", &alerts::send, py::arg("channel"), py::arg("message"),
          "Sends `message` to `channel`; raises DeliveryFailed when it does not arrive.");
    m.def("send_test", &alerts::send_test, py::arg("channel"), "Sends a test message to `channel`.");
    m.def("url_refusal", &alerts::url_refusal, py::arg("url"),
          "Why a webhook may not be sent to `url` (no http(s) URL, an address it may not reach), or None.");

    // Called by api.admin, once the records are registered with the admin site.
    m.def("register_admin", [m]() mutable { alerts::register_admin(m); });
}
