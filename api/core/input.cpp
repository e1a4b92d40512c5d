#include "core/input.hpp"

#include <string_view>

namespace core::input {

namespace {

constexpr const char *kNotUtf8 = "请求内容不是UTF-8编码的文本。";
constexpr const char *kBadEncoding = "请求内容的文本编码无效。";
constexpr const char *kNotJson = "请求内容不是有效的JSON。";
constexpr const char *kNotObject = "请求内容必须是JSON对象。";

}  // namespace

void refuse(const std::string &text) { djglue::raise(djglue::global("django.core.exceptions", "BadRequest"), text); }

std::string quoted(const std::string &name) { return "字段“" + name + "”"; }

py::dict json_object(py::handle text, const char *not_text) {
    py::object value;
    try {
        value = djglue::global("json", "loads")(text);
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_UnicodeDecodeError)) {
            refuse(not_text);
        }
        // Malformed JSON (a ValueError) or nesting too deep for the reader.
        if (e.matches(PyExc_ValueError) || e.matches(PyExc_RecursionError)) {
            refuse(kNotJson);
        }
        throw;
    }
    if (!py::isinstance<py::dict>(value)) {
        refuse(kNotObject);
    }
    return value;
}

py::dict object_body(py::handle request) { return json_object(request.attr("body"), kBadEncoding); }

py::dict utf8_object_body(py::handle request) {
    py::object text;
    try {
        text = request.attr("body").attr("decode")("utf-8");
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_UnicodeDecodeError)) {
            refuse(kNotUtf8);
        }
        throw;
    }
    return json_object(text, kNotUtf8);
}

py::str text_member(const py::dict &data, const char *key, const char *fallback, const std::string &name) {
    if (!data.contains(key)) {
        return py::str(fallback);
    }
    py::object value = data[key];
    if (!is_storable_text(value)) {
        refuse(quoted(name) + "必须是文本。");
    }
    return value;
}

py::str text_member(const py::dict &data, const char *key, const char *fallback) {
    return text_member(data, key, fallback, key);
}

py::str required_text(const py::dict &data, const char *key, const std::string &name) {
    if (!data.contains(key)) {
        refuse("缺少" + quoted(name) + "。");
    }
    return text_member(data, key, "", name);
}

py::str required_text(const py::dict &data, const char *key) { return required_text(data, key, key); }

bool is_text_array(py::handle value) {
    if (!py::isinstance<py::list>(value)) {
        return false;
    }
    for (py::handle item : value) {
        if (!is_storable_text(item)) {
            return false;
        }
    }
    return true;
}

py::list text_array(py::handle value, const std::string &name) {
    if (!is_text_array(value)) {
        refuse(quoted(name) + "必须是文本数组。");
    }
    return py::reinterpret_borrow<py::list>(value);
}

py::dict nested_object(py::handle text, const std::string &name) {
    if (!py::isinstance<py::str>(text)) {
        refuse(quoted(name) + "必须是文本。");
    }
    py::object value;
    try {
        value = djglue::global("json", "loads")(text);
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_ValueError) || e.matches(PyExc_RecursionError)) {
            refuse(quoted(name) + "不是有效的JSON。");
        }
        throw;
    }
    if (!py::isinstance<py::dict>(value)) {
        refuse(quoted(name) + "必须是JSON对象。");
    }
    return value;
}

std::size_t column_width(py::handle model, const char *field) {
    return model.attr("_meta").attr("get_field")(field).attr("max_length").cast<std::size_t>();
}

std::size_t width(const char *model, const char *field) { return column_width(djglue::model(model), field); }

void check_width(py::handle value, std::size_t limit, const std::string &name) {
    if (py::len(value) > limit) {
        refuse(quoted(name) + "不能超过" + std::to_string(limit) + "个字符。");
    }
}

void check_width(py::handle value, const char *model, const char *field, const std::string &name) {
    check_width(value, width(model, field), name);
}

bool is_storable_text(py::handle value) {
    auto utf8 = djglue::utf8_view(value);
    return utf8 && utf8->find('\0') == std::string_view::npos;
}

bool beyond_integer_column(py::handle field, py::handle value) {
    py::object target = py::reinterpret_borrow<py::object>(field);
    while (py::hasattr(target, "target_field")) {
        target = target.attr("target_field");
    }
    py::object ranges =
        djglue::global("django.db.backends.base.operations", "BaseDatabaseOperations").attr("integer_field_ranges");
    if (!py::bool_(ranges.attr("__contains__")(target.attr("get_internal_type")()))) {
        return false;
    }
    py::object number;
    try {
        number = target.attr("to_python")(value);
    } catch (py::error_already_set &e) {
        if (!e.matches(djglue::global("django.core.exceptions", "ValidationError"))) {
            throw;
        }
        // Digits alone that the field refuses are more than the interpreter
        // converts to a number (thousands of them).
        auto text = djglue::utf8_view(value);
        return text && !text->empty() && text->find_first_not_of("0123456789") == std::string_view::npos;
    }
    if (!py::isinstance<py::int_>(number)) {
        return false;
    }
    py::int_ limit = py::int_(1).attr("__lshift__")(63);
    return number >= limit || number < -limit;
}

py::object search_refusal(py::handle text) {
    py::list words = text.attr("split")();
    bool too_long = py::len(words) > kSearchWords;
    for (py::handle word : words) {
        too_long = too_long || py::len(word) > kSearchWordLength;
    }
    if (!too_long) {
        return py::none();
    }
    return djglue::tr_with("搜索条件过长：最多%(words)s个词，每个词最多%(length)s个字符。",
                           py::dict("words"_a = kSearchWords, "length"_a = kSearchWordLength));
}

py::object control_characters_refused(py::object message) {
    return djglue::global("django.core.validators", "RegexValidator")(R"([\x00-\x1f\x7f-\x9f])", "message"_a = message,
                                                                      "code"_a = "invalid", "inverse_match"_a = true);
}

namespace {

// Whether a change list filter (`lookup`=`value`, as the query string has
// it) compares an integer column with a whole number beyond any column; a list
// of `__in` is checked number by number. A lookup that names no field is left
// to the framework.
bool filter_beyond_integer_column(py::handle model, const py::str &lookup, py::handle value) {
    py::object fields_of = djglue::global("django.contrib.admin.utils", "get_fields_from_path");
    py::object field = py::none();
    py::list parts = lookup.attr("split")("__");
    // The path names a field, or a field and then its comparison.
    for (py::object path : {py::object(lookup), py::str("__").attr("join")(parts[py::slice(0, -1, 1)])}) {
        try {
            field = py::list(fields_of(model, path))[py::int_(-1)];
            break;
        } catch (py::error_already_set &e) {
            if (!e.matches(djglue::global("django.core.exceptions", "FieldDoesNotExist")) &&
                !e.matches(djglue::global("django.contrib.admin.utils", "NotRelationField"))) {
                throw;
            }
        }
    }
    if (field.is_none() || !py::isinstance<py::str>(value)) {
        return false;
    }
    for (py::handle number : value.attr("split")(",")) {
        if (beyond_integer_column(field, number)) {
            return true;
        }
    }
    return false;
}

}  // namespace

void guard_admin_reads(py::object cls, py::object search) {
    djglue::def_method(
        cls, "get_object",
        [cls](py::object self, py::object request, py::object object_id, py::object from_field) {
            py::object opts = self.attr("model").attr("_meta");
            py::object field = from_field.is_none() ? opts.attr("pk") : opts.attr("get_field")(from_field);
            if (beyond_integer_column(field, object_id)) {
                return py::object(py::none());
            }
            return djglue::builtin("super")(cls, self).attr("get_object")(request, object_id, from_field);
        },
        py::arg("request"), py::arg("object_id"), py::arg("from_field") = py::none());
    djglue::def_method(
        cls, "lookup_allowed",
        [cls](py::object self, py::object lookup, py::object value) {
            if (filter_beyond_integer_column(self.attr("model"), lookup, value)) {
                return false;
            }
            return py::bool_(djglue::builtin("super")(cls, self).attr("lookup_allowed")(lookup, value)).cast<bool>();
        },
        py::arg("lookup"), py::arg("value"));
    djglue::def_method(
        cls, "get_search_results",
        [cls, search](py::object self, py::object request, py::object queryset, py::object search_term) {
            py::object refusal = search_refusal(search_term);
            if (refusal.is_none() && !search.is_none()) {
                return search(self, request, queryset, search_term);
            }
            if (refusal.is_none()) {
                return djglue::builtin("super")(cls, self).attr("get_search_results")(request, queryset, search_term);
            }
            py::object messages = djglue::global("django.contrib", "messages");
            self.attr("message_user")(request, refusal, messages.attr("WARNING"));
            return py::object(py::make_tuple(queryset.attr("none")(), false));
        },
        py::arg("request"), py::arg("queryset"), py::arg("search_term"));
}

py::object client_address(py::handle request) {
    return djglue::global("axes.helpers", "get_client_ip_address")(request);
}

bool is_client_endpoint(py::handle request, const char *endpoint) {
    py::object match = py::getattr(request, "resolver_match", py::none());
    if (match.is_none() || match.attr("url_name").is_none()) {
        return false;
    }
    py::str name = match.attr("url_name");
    std::string prefix = std::string("client_") + endpoint;
    return *endpoint ? name.equal(py::str(prefix)) : name.attr("startswith")(prefix).cast<bool>();
}

}  // namespace core::input
