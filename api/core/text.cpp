#include "core/text.hpp"

#include <string>
#include <string_view>

namespace core::text {

py::str one_line(py::handle value) {
    if (value.is_none()) {
        return py::str("");
    }
    py::str joined = py::str(" ").attr("join")(py::str(value).attr("split")());
    return djglue::global("re", "sub")("[\\x00-\\x1f\\x7f-\\x9f]", "", joined);
}

py::str for_people(py::handle value, Escapes style) {
    py::str text(value);
    auto utf8 = djglue::utf8_view(text);
    if (!utf8) {
        // Lone surrogates have no UTF-8 form: they are spelled as escapes too.
        text = text.attr("encode")("utf-8", "backslashreplace").attr("decode")("utf-8");
        utf8 = djglue::utf8_view(text);
    }
    std::string_view view = utf8.value_or(std::string_view());
    std::string escaped;
    bool changed = false;
    for (std::size_t i = 0; i < view.size(); ++i) {
        auto byte = static_cast<unsigned char>(view[i]);
        unsigned code = byte;
        if (byte == 0xC2 && i + 1 < view.size() && static_cast<unsigned char>(view[i + 1]) < 0xA0) {
            // U+0080 to U+009F (C1) in UTF-8: C2 followed by 80 to 9F.
            code = static_cast<unsigned char>(view[++i]);
        } else if (byte >= 0x20 && byte != 0x7F) {
            escaped.push_back(view[i]);
            continue;
        }
        if (!changed) {
            escaped.reserve(view.size() + 8);
            changed = true;
        }
        if (code == '\n' || code == '\r' || code == '\t') {
            escaped += code == '\n' ? "\\n" : code == '\r' ? "\\r" : "\\t";
            continue;
        }
        constexpr const char *kHex = "0123456789abcdef";
        escaped += style == Escapes::json ? "\\u00" : "\\x";
        escaped.push_back(kHex[code >> 4]);
        escaped.push_back(kHex[code & 0xF]);
    }
    return changed ? py::str(escaped) : text;
}

py::str spreadsheet_cell(py::handle value) {
    py::str text(value);
    std::string_view view = djglue::utf8_view(text).value_or(std::string_view());
    constexpr std::string_view kFormulaStarts = "=+-@\t\r";
    py::str shown = for_people(text);
    if (view.empty() || kFormulaStarts.find(view.front()) == std::string_view::npos || view == "-") {
        return shown;
    }
    return py::str("'" + std::string(shown));
}

py::list spreadsheet_row(const py::list &values) {
    py::list row;
    for (py::handle value : values) {
        row.append(spreadsheet_cell(value));
    }
    return row;
}

py::str record_title(py::handle record, const std::vector<const char *> &fields) {
    py::list parts;
    for (const char *field : fields) {
        py::object value = record.attr(field);
        if (!value.is_none() && py::bool_(py::str(value))) {
            parts.append(py::str(value));
        }
    }
    if (py::len(parts) == 0) {
        return py::str("#{}").format(record.attr("pk"));
    }
    return py::str(" · ").attr("join")(parts);
}

}  // namespace core::text
