#include "restapi/restapi.hpp"

#include "core/clock.hpp"
#include "core/tokens.hpp"

#include <vector>

namespace restapi {

namespace {

// --- serializers: the replies' and requests' fields -----------------------------------
//
// A record's serializer is declared once (a table of its fields: the name
// in the reply, the kind, the record's field it comes from) and both
// describes the reply to the schema and renders it. Rendering goes through
// RecordSerializer's to_representation, here in C++: it reads the
// serializer's own fields (their names, sources and classes) once per
// class, and a page of a thousand records is then a loop over dicts rather
// than the framework's twelve thousand calls of its fields; times share one
// IsoTimes per page.

py::object drf(const char *name) { return djglue::global("rest_framework.serializers", name); }

py::object serializer(py::module_ &m, const char *name, py::dict fields) {
    py::object cls = djglue::define_class(m, name, py::make_tuple(drf("Serializer")), std::move(fields));
    m.attr(name) = cls;
    return cls;
}

py::object text_field(bool nullable = false) {
    return drf("CharField")("allow_null"_a = nullable, "allow_blank"_a = true);
}
py::object int_field() { return drf("IntegerField")(); }

py::object time_field() { return drf("DateTimeField")("allow_null"_a = true); }

// How a field of a record's reply is made from the record's value.
enum class Kind {
    plain,        // the value as it is stored
    time,         // a stored time, ISO 8601 with TIME_ZONE's offset (LocalTimeField)
    online,       // a last heartbeat, as whether the device is online (OnlineField)
    valid_until,  // a token's issue time, as the time it is valid until (ValidUntilField)
};

// A field of a record's serializer: its name in the reply, its class, and
// the record's field it reads (its name when null).
enum class Type { integer, text, nullable_text, boolean, time, online, valid_until, names, spread };
struct Field {
    const char *name;
    Type type;
    const char *source;
};

constexpr Field kDeviceFields[] = {
    {"id", Type::integer, nullptr},
    {"device_id", Type::text, "rid"},
    {"uuid", Type::text, nullptr},
    {"hostname", Type::text, nullptr},
    {"os", Type::text, nullptr},
    {"version", Type::text, nullptr},
    {"cpu", Type::text, nullptr},
    {"memory", Type::text, nullptr},
    {"username", Type::text, nullptr},
    {"online", Type::online, "update_time"},
    {"last_seen", Type::time, "update_time"},
    {"owners", Type::names, nullptr},
};
constexpr Field kAccountFields[] = {
    {"id", Type::integer, nullptr},         {"name", Type::text, "username"},
    {"active", Type::boolean, "is_active"}, {"admin", Type::boolean, "is_admin"},
    {"last_login", Type::time, nullptr},    {"second_factor", Type::boolean, nullptr},
    {"clients", Type::integer, nullptr},
};
constexpr Field kTokenFields[] = {
    {"id", Type::integer, nullptr},        {"account", Type::text, "username"},
    {"device_id", Type::text, "rid"},      {"uuid", Type::text, nullptr},
    {"issued", Type::time, "create_time"}, {"valid_until", Type::valid_until, "create_time"},
};
constexpr Field kSignInFields[] = {
    {"id", Type::integer, nullptr},   {"time", Type::time, nullptr},
    {"name", Type::text, "username"}, {"address", Type::nullable_text, nullptr},
    {"kind", Type::text, nullptr},    {"result", Type::text, nullptr},
    {"source", Type::text, nullptr},
};

constexpr Field kSpreadFields[] = {{"value", Type::text, nullptr}, {"count", Type::integer, nullptr}};
constexpr Field kOverviewFields[] = {
    {"devices", Type::integer, nullptr}, {"online", Type::integer, nullptr},
    {"offline", Type::integer, nullptr}, {"accounts", Type::integer, nullptr},
    {"peers", Type::integer, nullptr},   {"signins_failed_today", Type::integer, "sign_in_failures_today"},
    {"versions", Type::spread, nullptr}, {"systems", Type::spread, nullptr},
};

py::object field_of(const py::module_ &m, const Field &field) {
    py::dict options;
    if (field.source != nullptr) {
        options["source"] = field.source;
    }
    switch (field.type) {
    case Type::integer: return drf("IntegerField")(**options);
    case Type::text: return drf("CharField")("allow_blank"_a = true, **options);
    case Type::nullable_text: return drf("CharField")("allow_blank"_a = true, "allow_null"_a = true, **options);
    case Type::boolean: return drf("BooleanField")(**options);
    case Type::time: return m.attr("LocalTimeField")("allow_null"_a = true, **options);
    case Type::online: return m.attr("OnlineField")(**options);
    case Type::valid_until: return m.attr("ValidUntilField")("allow_null"_a = true, **options);
    case Type::names: return drf("ListField")("child"_a = text_field(), **options);
    case Type::spread: return m.attr("SpreadSerializer")("many"_a = true, **options);
    }
    throw std::logic_error("a field of no type");
}

// The record serializer `name` of `fields`, made one field after the other:
// the framework orders a serializer's fields by when each was made.
template <std::size_t N>
py::object record_serializer(py::module_ &m, const char *name, const Field (&fields)[N]) {
    py::dict declared;
    for (const Field &field : fields) {
        declared[field.name] = field_of(m, field);
    }
    py::object cls = djglue::define_class(m, name, py::make_tuple(m.attr("RecordSerializer")), declared);
    m.attr(name) = cls;
    return cls;
}

// What rendering needs of one field, read from the serializer's fields.
struct Rendered {
    py::str name;
    py::str source;
    Kind kind;
};

// Where a record serializer's class keeps its fields as rendering reads
// them, and where RecordSerializer names the classes that tell the kinds.
constexpr const char *kPlan = "_rendered_fields";
constexpr const char *kFieldClasses = "_field_classes";

// The fields of `serializer`'s class as rendering reads them: built from
// the bound fields the first time, then kept on the class (as a tuple of
// (name, source, kind)).

std::vector<Rendered> rendered_fields(py::handle serializer) {
    py::object cls = py::type::of(serializer);
    py::object plan = py::reinterpret_borrow<py::dict>(cls.attr("__dict__")).attr("get")(kPlan);
    if (plan.is_none()) {
        py::tuple classes = serializer.attr(kFieldClasses);
        py::list entries;
        for (auto item : py::reinterpret_borrow<py::dict>(serializer.attr("fields").attr("fields"))) {
            py::handle field = item.second;
            py::str source = field.attr("source");
            if (py::bool_(source.attr("__contains__")(".")) || source.equal(py::str("*"))) {
                throw std::logic_error(
                    "a record serializer's field reads one value of the record: no dotted source, no *");
            }
            Kind kind = py::isinstance(field, classes[0])   ? Kind::time
                        : py::isinstance(field, classes[1]) ? Kind::online
                        : py::isinstance(field, classes[2]) ? Kind::valid_until
                                                            : Kind::plain;
            entries.append(py::make_tuple(item.first, source, static_cast<int>(kind)));
        }
        plan = py::tuple(entries);
        py::setattr(cls, kPlan, plan);
    }
    std::vector<Rendered> fields;
    for (py::handle entry : plan) {
        fields.push_back({entry[py::int_(0)], entry[py::int_(1)], static_cast<Kind>(entry[py::int_(2)].cast<int>())});
    }
    return fields;
}

// One record (a dict of a values() query, or an object) as its reply.
class Renderer {
  public:
    explicit Renderer(py::handle serializer) : fields_(rendered_fields(serializer)) {}

    py::dict operator()(py::handle record) {
        bool is_dict = py::isinstance<py::dict>(record);
        py::dict reply;
        for (const Rendered &field : fields_) {
            py::object value = is_dict ? py::object(record[field.source]) : py::object(record.attr(field.source));
            switch (field.kind) {
            case Kind::plain: reply[field.name] = value; break;
            case Kind::time: reply[field.name] = iso_(value); break;
            case Kind::online:
                if (since_.is_none()) {
                    since_ = core::clock::online_since();
                }
                reply[field.name] = py::bool_(core::clock::is_online(value, since_));
                break;
            case Kind::valid_until:
                reply[field.name] = value.is_none() ? py::object(py::none()) : iso_(core::tokens::valid_until(value));
                break;
            }
        }
        return reply;
    }

  private:
    std::vector<Rendered> fields_;
    IsoTimes iso_;
    py::object since_ = py::none();
};

}  // namespace

py::dict render_record(py::handle serializer, py::handle record) { return Renderer(serializer)(record); }

namespace {

// The fields that render a stored value differently from the framework's
// own; their own to_representation says the same for a lone value.
void define_record_fields(py::module_ &m) {
    py::object LocalTimeField =
        djglue::define_class(m, "LocalTimeField", py::make_tuple(drf("DateTimeField")), py::dict());
    djglue::def_method(
        LocalTimeField, "to_representation", [](py::object, py::object value) { return IsoTimes()(value); },
        py::arg("value"));
    m.attr("LocalTimeField") = LocalTimeField;
    py::object OnlineField = djglue::define_class(m, "OnlineField", py::make_tuple(drf("BooleanField")), py::dict());
    djglue::def_method(
        OnlineField, "to_representation",
        [](py::object, py::object seen) { return py::bool_(core::clock::is_online(seen)); }, py::arg("value"));
    m.attr("OnlineField") = OnlineField;
    py::object ValidUntilField =
        djglue::define_class(m, "ValidUntilField", py::make_tuple(drf("DateTimeField")), py::dict());
    djglue::def_method(
        ValidUntilField, "to_representation",
        [](py::object, py::object issued) { return IsoTimes()(core::tokens::valid_until(issued)); }, py::arg("value"));
    m.attr("ValidUntilField") = ValidUntilField;

    py::object RecordList =
        djglue::define_class(m, "RecordListSerializer", py::make_tuple(drf("ListSerializer")), py::dict());
    djglue::def_method(
        RecordList, "to_representation",
        [](py::object self, py::object records) {
            Renderer render(self.attr("child"));
            py::list replies;
            for (py::handle record : records) {
                replies.append(render(record));
            }
            return replies;
        },
        py::arg("data"));
    m.attr("RecordListSerializer") = RecordList;
    py::dict options;
    options[kFieldClasses] = py::make_tuple(LocalTimeField, OnlineField, ValidUntilField);
    options["Meta"] = djglue::define_meta(m, "RecordSerializer", py::dict("list_serializer_class"_a = RecordList));
    py::object Record = djglue::define_class(m, "RecordSerializer", py::make_tuple(drf("Serializer")), options);
    djglue::def_method(
        Record, "to_representation", [](py::object self, py::object record) { return render_record(self, record); },
        py::arg("instance"));
    m.attr("RecordSerializer") = Record;
}

// A yes or no of a request: JSON's true or false alone. The framework's
// BooleanField also reads "yes", "on", "1" and 1 as true, so that a script's
// stray string would make an administrator.
py::object strict_bool_field(const py::module_ &m, py::dict options) { return m.attr("StrictBooleanField")(**options); }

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

}  // namespace

void define_serializers(py::module_ &m) {
    define_strict_boolean(m);
    define_record_fields(m);
    record_serializer(m, "DeviceSerializer", kDeviceFields);
    record_serializer(m, "AccountSerializer", kAccountFields);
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
    record_serializer(m, "TokenSerializer", kTokenFields);
    serializer(m, "BookSerializer", py::dict("updated_at"_a = time_field(), "data"_a = text_field()));
    serializer(m, "BookUploadSerializer", py::dict("data"_a = text_field()));
    serializer(m, "BookCountsSerializer", py::dict("peers"_a = int_field(), "tags"_a = int_field()));
    record_serializer(m, "SignInSerializer", kSignInFields);
    record_serializer(m, "SpreadSerializer", kSpreadFields);
    record_serializer(m, "OverviewSerializer", kOverviewFields);
    serializer(m, "ErrorSerializer", py::dict("error"_a = text_field()));
}

py::list record_columns(py::handle serializer, py::handle model) {
    py::object meta = model.attr("_meta");
    py::list columns;
    for (auto item : py::reinterpret_borrow<py::dict>(serializer.attr("_declared_fields"))) {
        py::object source = item.second.attr("source");
        py::object column = source.is_none() ? py::reinterpret_borrow<py::object>(item.first) : source;
        try {
            meta.attr("get_field")(column);
        } catch (py::error_already_set &e) {
            if (!e.matches(djglue::global("django.core.exceptions", "FieldDoesNotExist"))) {
                throw;
            }
            continue;
        }
        if (!py::bool_(columns.attr("__contains__")(column))) {
            columns.append(column);
        }
    }
    return columns;
}

}  // namespace restapi
