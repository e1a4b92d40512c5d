// model_to_dict2: a record as a dictionary for the pages, its text fields'
// JSON documents read, its dates as days.
#include "webpages/webpages.hpp"

#include <string_view>

namespace webpages {

namespace {

// Dates on the pages are shown as days; the time of day is dropped.
constexpr const char *kDayFormat = "%Y-%m-%d";

constexpr const char *kModelToDictDoc =
    "\n"
    "    :params instance: 模型对象，不能是queryset数据集\n"
    "    :params fields: 指定要展示的字段数据，('字段1','字段2')\n"
    "    :params exclude: 指定排除掉的字段数据,('字段1','字段2')\n"
    "    :params replace: 将字段名字修改成需要的名字，{'数据库字段名':'前端展示名'}\n"
    "    :params default: 新增不存在的字段数据，{'字段':'数据'}\n"
    "    ";

bool exact_type(py::handle obj, py::handle type) { return py::type::of(obj).is(type); }

bool is_plain_dict(py::handle obj) { return exact_type(obj, py::type::of(py::dict())); }

// `name in container`, with the interpreter's full membership protocol.
bool contains(py::handle container, py::handle name) {
    if (is_plain_dict(container)) {
        return py::reinterpret_borrow<py::dict>(container).contains(name);
    }
    return py::bool_(djglue::global("operator", "contains")(container, name));
}

// Blanks that the standard JSON reader skips around a document, and the
// constants it reads besides numbers, texts, arrays and objects.
constexpr std::string_view kJsonBlanks = " \t\n\r";
constexpr std::string_view kJsonWords[] = {"true", "false", "null", "NaN", "Infinity", "-Infinity"};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether `text` is blanks only, from `at` on.
bool only_blanks(std::string_view text, size_t at) {
    return text.find_first_not_of(kJsonBlanks, at) == std::string_view::npos;
}

// Whether `text` from `at` on is a JSON number followed by blanks only, read
// as the standard reader reads one: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][-+]?[0-9]+)?
bool is_json_number(std::string_view text, size_t at) {
    size_t end = text.size();
    if (at < end && text[at] == '-') {
        ++at;
    }
    if (at < end && text[at] == '0') {
        ++at;
    } else if (at < end && is_digit(text[at])) {
        while (at < end && is_digit(text[at])) {
            ++at;
        }
    } else {
        return false;
    }
    if (at + 1 < end && text[at] == '.' && is_digit(text[at + 1])) {
        at += 2;
        while (at < end && is_digit(text[at])) {
            ++at;
        }
    }
    if (at < end && (text[at] == 'e' || text[at] == 'E')) {
        size_t digits = at + 1;
        if (digits < end && (text[digits] == '-' || text[digits] == '+')) {
            ++digits;
        }
        if (digits < end && is_digit(text[digits])) {
            at = digits;
            while (at < end && is_digit(text[at])) {
                ++at;
            }
        }
    }
    return only_blanks(text, at);
}

// What a text field's value is to the standard JSON reader, judged without
// it: surely no document, surely a small whole number (written as -?digits
// with blanks around it, which the reader reads as int() does), or anything
// else, which is left to the reader. Most texts of a device are no JSON, and
// a refusal of the reader costs an exception: over HTTP, 16 connections, the
// work page (50 devices a page) serves 17% more pages a second with this
// judgement than with json.loads alone (SQLite, 3 rounds, 474 to 406
// requests/s).
enum class JsonGuess { NotJson, SmallInteger, Unknown };

JsonGuess guess_json(py::handle value) {
    if (!exact_type(value, py::type::of(py::str()))) {
        return JsonGuess::Unknown;
    }
    auto utf8 = djglue::utf8_view(value);
    if (!utf8) {
        return JsonGuess::Unknown;  // a lone surrogate: let the reader judge
    }
    std::string_view text = *utf8;
    size_t first = text.find_first_not_of(kJsonBlanks);
    if (first == std::string_view::npos) {
        return JsonGuess::NotJson;
    }
    char c = text[first];
    if (c == '"' || c == '{' || c == '[') {
        return JsonGuess::Unknown;
    }
    for (std::string_view word : kJsonWords) {
        if (text.compare(first, word.size(), word) == 0 && only_blanks(text, first + word.size())) {
            return JsonGuess::Unknown;
        }
    }
    if (!is_json_number(text, first)) {
        return JsonGuess::NotJson;
    }
    size_t digits = first + (c == '-' ? 1 : 0);
    size_t end = digits;
    while (end < text.size() && is_digit(text[end])) {
        ++end;
    }
    bool small = end - digits <= 18 && only_blanks(text, end);
    return small ? JsonGuess::SmallInteger : JsonGuess::Unknown;
}

// A text field's value: the JSON document it holds, or the value itself when
// it holds none (not a JSON text, empty, missing).
py::object decoded_or_raw(py::object value) {
    if (value.is_none()) {
        return value;
    }
    switch (guess_json(value)) {
    case JsonGuess::NotJson: return value;
    case JsonGuess::SmallInteger: return py::int_(value);
    case JsonGuess::Unknown: break;
    }
    try {
        return djglue::global("json", "loads")(value);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) {
            throw;
        }
        return value;
    }
}

}  // namespace

// A date or date-time as its day text, through the `strftime` of `type`
// ("datetime" or "date" of the datetime module: a date field holds a date,
// which the datetime method refuses); an empty (null) value stays None.
py::object day_text(const char *type, py::object value) {
    if (value.is_none()) {
        return value;
    }
    return djglue::global("datetime", type).attr("strftime")(value, kDayFormat);
}

namespace {

// Refuses, before anything is converted, new keys that would hide an
// attribute of the record. Only plain dictionaries are checked.
void refuse_taken_names(py::handle instance, py::handle names, const char *before, const char *after) {
    // The built-in hasattr: a name that is not text is a TypeError.
    py::object hasattr = djglue::builtin("hasattr");
    for (py::handle name : names) {
        if (py::bool_(hasattr(instance, name))) {
            py::str message = py::str("{}{}{}").format(before, name, after);
            djglue::raise(PyExc_Exception, message);
        }
    }
}

}  // namespace

py::dict model_to_dict2(py::object instance, py::object fields, py::object exclude, py::object replace,
                        py::object defaults) {
    if (!py::isinstance(instance, djglue::global("django.db.models", "Model"))) {
        djglue::raise(PyExc_Exception, "model_to_dict接收的参数必须是模型对象");
    }
    bool renaming = py::bool_(replace);
    bool adding = py::bool_(defaults);
    if (renaming && is_plain_dict(replace)) {
        refuse_taken_names(instance, replace.attr("values")(), "model_to_dict,要替换成", "字段已经存在了");
    }
    if (adding && is_plain_dict(defaults)) {
        refuse_taken_names(instance, defaults.attr("keys")(), "model_to_dict,要新增默认值，但字段", "已经存在了");
    }
    py::object DateTimeField = djglue::global("django.db.models.fields", "DateTimeField");
    py::object DateField = djglue::global("django.db.models.fields", "DateField");
    py::object CharField = djglue::global("django.db.models.fields", "CharField");
    py::object TextField = djglue::global("django.db.models.fields", "TextField");
    bool excluding = py::bool_(exclude);
    py::object opts = instance.attr("_meta");
    py::dict data;
    for (py::handle field : djglue::global("itertools", "chain")(
             opts.attr("concrete_fields"), opts.attr("private_fields"), opts.attr("many_to_many"))) {
        // Exact types: a subclass of one of these field classes is treated
        // like any other field.
        bool is_datetime = exact_type(field, DateTimeField);
        bool is_date = exact_type(field, DateField);
        // Automatically stamped times are not editable but are shown.
        if (!py::bool_(py::getattr(field, "editable", py::bool_(false))) && !is_datetime && !is_date) {
            continue;
        }
        py::object name = field.attr("name");
        if ((!fields.is_none() && !contains(fields, name)) || (excluding && contains(exclude, name))) {
            continue;
        }
        py::object value;
        if (is_datetime || is_date) {
            value = day_text(is_datetime ? "datetime" : "date", py::getattr(instance, name));
        } else if (exact_type(field, CharField) || exact_type(field, TextField)) {
            value = decoded_or_raw(py::getattr(instance, name));
        } else {
            value = field.attr("value_from_object")(instance);
        }
        py::object key = name;
        if (renaming && contains(replace.attr("keys")(), name)) {
            key = replace.attr("get")(name);
        }
        data[key] = value;
    }
    if (adding) {
        data.attr("update")(defaults);
    }
    return data;
}

void define_record_dict(py::module_ &m) {
    // The documentation text is the whole of `__doc__`.
    py::options options;
    options.disable_function_signatures();
    m.def("model_to_dict2", &model_to_dict2, kModelToDictDoc, py::arg("instance"), py::arg("fields") = py::none(),
          py::arg("exclude") = py::none(), py::arg("replace") = py::none(), py::arg("default") = py::none());
}

}  // namespace webpages
