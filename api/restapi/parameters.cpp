#include "restapi/restapi.hpp"

#include "core/input.hpp"

namespace restapi {

// --- times ---------------------------------------------------------------------

py::object IsoTimes::operator()(py::handle value) {
    if (value.is_none()) {
        return py::none();
    }
    py::object hour = value.attr("replace")("minute"_a = 0, "second"_a = 0, "microsecond"_a = 0);
    py::object offset = offsets_.attr("get")(hour);
    if (offset.is_none()) {
        py::object aware = djglue::global("django.utils.timezone", "make_aware")(hour, zone_, "is_dst"_a = false);
        py::str naive_text = hour.attr("isoformat")();
        offset =
            py::str(aware.attr("isoformat")())[py::slice(py::len(naive_text), py::len(aware.attr("isoformat")()), 1)];
        offsets_[hour] = offset;
    }
    return py::str(value.attr("isoformat")()) + py::str(offset);
}

// Query parameter `name` as a stored time: ISO 8601, its offset (if any)
// turned into TIME_ZONE's naive local time; None when absent.
py::object time_parameter(py::handle params, const char *name) {
    py::object text = params.attr("get")(name);
    if (text.is_none()) {
        return text;
    }
    py::object value = py::none();
    try {
        value = djglue::global("django.utils.dateparse", "parse_datetime")(text);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ValueError)) {
            throw;
        }
    }
    if (value.is_none()) {
        refuse_field(name, "字段“%(field)s”须为ISO 8601时间，如 2026-12-25T14:03:07+08:00。");
    }
    if (py::bool_(djglue::global("django.utils.timezone", "is_aware")(value))) {
        // A time at the calendar's ends whose offset takes it past year 1
        // or 9999 in TIME_ZONE (9999-12-31T23:59:59-14:00) has no local time.
        try {
            value = djglue::global("django.utils.timezone", "make_naive")(
                value, djglue::global("django.utils.timezone", "get_default_timezone")());
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_OverflowError)) {
                throw;
            }
            refuse_field(name, "字段“%(field)s”超出可用的时间范围（1年至9999年）。");
        }
    }
    return value;
}

// Query parameter `name` as a yes/no, or None when absent.
py::object bool_parameter(py::handle params, const char *name) {
    py::object text = params.attr("get")(name);
    if (text.is_none()) {
        return text;
    }
    std::string value = py::str(text);
    if (value != "true" && value != "false") {
        refuse_field(name, "字段“%(field)s”须为 true 或 false。");
    }
    return py::bool_(value == "true");
}

// Query parameter `name` as text the database can compare, or None.
py::object text_parameter(py::handle params, const char *name) {
    py::object text = params.attr("get")(name);
    if (!text.is_none() && !core::input::is_storable_text(text)) {
        refuse_field(name, "字段“%(field)s”含有无法保存的字符。");
    }
    return text;
}

// `query` narrowed, for each (parameter, field) whose parameter is given,
// to the rows whose field equals it.
py::object with_exact_values(py::object query, py::handle params,
                             std::initializer_list<std::pair<const char *, const char *>> filters) {
    for (auto [name, field] : filters) {
        py::object value = text_parameter(params, name);
        if (!value.is_none()) {
            py::dict condition;
            condition[field] = value;
            query = query.attr("filter")(**condition);
        }
    }
    return query;
}

}  // namespace restapi
