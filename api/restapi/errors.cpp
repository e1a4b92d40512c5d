#include "restapi/restapi.hpp"

namespace restapi {

// --- refusals -----------------------------------------------------------------

[[noreturn]] void refuse(py::handle text) {
    djglue::raise(djglue::global("rest_framework.exceptions", "ParseError"), text);
}

[[noreturn]] void refuse_field(const char *field, const char *text) {
    refuse(djglue::tr_with(text, py::dict("field"_a = field)));
}

[[noreturn]] void not_found() {
    djglue::raise(djglue::global("rest_framework.exceptions", "NotFound"), djglue::tr("没有这条记录。"));
}

[[noreturn]] void conflict(py::handle text) { throw Conflict(py::str(text).cast<std::string>()); }

namespace {

// The refusal's text: a serializer's errors as "field: message", one after
// the other; a framework refusal's own detail.
std::string text_of(py::handle detail) {
    if (py::isinstance<py::dict>(detail)) {
        std::string text;
        for (auto item : py::reinterpret_borrow<py::dict>(detail)) {
            std::string key = py::str(item.first);
            std::string value = text_of(item.second);
            text += (text.empty() ? "" : "; ") + (key == "detail" ? value : key + ": " + value);
        }
        return text;
    }
    if (py::isinstance<py::list>(detail) || py::isinstance<py::tuple>(detail)) {
        std::string text;
        for (py::handle item : detail) {
            text += (text.empty() ? "" : " ") + text_of(item);
        }
        return text;
    }
    return py::str(detail);
}

}  // namespace

// The framework's EXCEPTION_HANDLER for every view here: its reply, as
// {"error": text}. A BadRequest of the address-book upload (core::books::replace)
// is a 400 like the framework's own.
py::object exception_handler(py::object exc, py::object context) {
    if (py::isinstance(exc, djglue::global("django.core.exceptions", "BadRequest"))) {
        exc = djglue::global("rest_framework.exceptions", "ParseError")(py::str(exc));
    }
    py::object response = djglue::global("rest_framework.views", "exception_handler")(exc, context);
    if (response.is_none()) {
        return response;
    }
    response.attr("data") = py::dict("error"_a = text_of(response.attr("data")));
    return response;
}

}  // namespace restapi
