#include "restapi/restapi.hpp"

namespace restapi {

namespace {

// --- serializers: the replies' and requests' fields -----------------------------------

py::object serializer(py::module_ &m, const char *name, py::dict fields) {
    py::object cls = djglue::define_class(
        m, name, py::make_tuple(djglue::global("rest_framework.serializers", "Serializer")), std::move(fields));
    m.attr(name) = cls;
    return cls;
}

py::object text_field(bool nullable = false) {
    return djglue::global("rest_framework.serializers", "CharField")("allow_null"_a = nullable, "allow_blank"_a = true);
}
py::object int_field() { return djglue::global("rest_framework.serializers", "IntegerField")(); }
py::object bool_field() { return djglue::global("rest_framework.serializers", "BooleanField")(); }

py::object time_field() { return djglue::global("rest_framework.serializers", "DateTimeField")("allow_null"_a = true); }

// A yes or no of a request: JSON's true or false alone. The framework's
// BooleanField also reads "yes", "on", "1" and 1 as true, so that a script's
// stray string would make an administrator.
py::object strict_bool_field(const py::module_ &m, py::dict options) {
    return m.attr("StrictBooleanField")(**options);
}

void define_strict_boolean(py::module_ &m) {
    py::object StrictBooleanField = djglue::define_class(
        m, "StrictBooleanField", py::make_tuple(djglue::global("rest_framework.serializers", "BooleanField")),
        py::dict("default_error_messages"_a = py::dict("invalid"_a = djglue::tr_lazy("须为 true 或 false。"))));
    djglue::def_method(
        StrictBooleanField, "to_internal_value",
        [](py::object self, py::object data) -> py::object {
            if (!py::isinstance<py::bool_>(data)) {
                self.attr("fail")("invalid");
            }
            return data;
        },
        py::arg("data"));
    m.attr("StrictBooleanField") = StrictBooleanField;
}

// A page of `item`: {"results": [...], "next": cursor or null}.
py::object page_serializer(py::module_ &m, const char *name, py::object item) {
    return serializer(m, name, py::dict("results"_a = item("many"_a = true), "next"_a = text_field(true)));
}

}  // namespace

void define_serializers(py::module_ &m) {
    define_strict_boolean(m);
    py::dict device("id"_a = int_field(), "device_id"_a = text_field(), "uuid"_a = text_field(),
                    "hostname"_a = text_field(), "os"_a = text_field(), "version"_a = text_field(),
                    "cpu"_a = text_field(), "memory"_a = text_field(), "username"_a = text_field(),
                    "online"_a = bool_field(), "last_seen"_a = time_field(),
                    "owners"_a = djglue::global("rest_framework.serializers", "ListField")("child"_a = text_field()));
    page_serializer(m, "DevicePageSerializer", serializer(m, "DeviceSerializer", device));
    py::dict account("id"_a = int_field(), "name"_a = text_field(), "active"_a = bool_field(),
                     "admin"_a = bool_field(), "last_login"_a = time_field(), "second_factor"_a = bool_field(),
                     "clients"_a = int_field());
    page_serializer(m, "AccountPageSerializer", serializer(m, "AccountSerializer", account));
    py::object password =
        djglue::global("rest_framework.serializers", "CharField")("trim_whitespace"_a = false, "max_length"_a = 4096);
    serializer(m, "NewAccountSerializer",
               py::dict("name"_a = djglue::global("rest_framework.serializers", "CharField")(
                            "trim_whitespace"_a = false, "max_length"_a = 50),
                        "password"_a = password, "admin"_a = strict_bool_field(m, py::dict("default"_a = false))));
    serializer(m, "AccountChangeSerializer",
               py::dict("active"_a = strict_bool_field(m, py::dict("required"_a = false)),
                        "admin"_a = strict_bool_field(m, py::dict("required"_a = false))));
    serializer(m, "PasswordSerializer",
               py::dict("password"_a = djglue::global("rest_framework.serializers", "CharField")(
                            "trim_whitespace"_a = false, "max_length"_a = 4096)));
    serializer(m, "SignedOutSerializer", py::dict("signed_out"_a = int_field()));
    py::dict token("id"_a = int_field(), "account"_a = text_field(), "device_id"_a = text_field(),
                   "uuid"_a = text_field(), "issued"_a = time_field(), "valid_until"_a = time_field());
    page_serializer(m, "TokenPageSerializer", serializer(m, "TokenSerializer", token));
    serializer(m, "BookSerializer", py::dict("updated_at"_a = time_field(), "data"_a = text_field()));
    serializer(m, "BookUploadSerializer", py::dict("data"_a = text_field()));
    serializer(m, "BookCountsSerializer", py::dict("peers"_a = int_field(), "tags"_a = int_field()));
    py::dict sign_in("id"_a = int_field(), "time"_a = time_field(), "name"_a = text_field(),
                     "address"_a = text_field(true), "kind"_a = text_field(), "result"_a = text_field(),
                     "source"_a = text_field());
    page_serializer(m, "SignInPageSerializer", serializer(m, "SignInSerializer", sign_in));
    py::object spread = serializer(m, "SpreadSerializer", py::dict("value"_a = text_field(), "count"_a = int_field()));
    serializer(m, "OverviewSerializer",
               py::dict("devices"_a = int_field(), "online"_a = int_field(), "offline"_a = int_field(),
                        "accounts"_a = int_field(), "peers"_a = int_field(),
                        "signins_failed_today"_a = int_field(), "versions"_a = spread("many"_a = true),
                        "systems"_a = spread("many"_a = true)));
    serializer(m, "ErrorSerializer", py::dict("error"_a = text_field()));
}

// The request's body checked by the serializer of its method (the view's
// request_serializers): its values, or 400 naming the fields.
py::dict validated(py::handle view, py::object request) {
    py::object checked = view.attr("request_serializers")[request.attr("method")]("data"_a = request.attr("data"));
    checked.attr("is_valid")("raise_exception"_a = true);
    return checked.attr("validated_data");
}

}  // namespace restapi
