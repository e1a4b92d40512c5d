#include "core/json.hpp"

namespace core::json {

void JsonText::text(py::handle value) {
    if (auto utf8 = djglue::utf8_view(value)) {
        out_.push_back('"');
        escaped(*utf8);
        out_.push_back('"');
        return;
    }
    dumped(value);
}

void JsonText::split_list(py::handle value) {
    auto utf8 = djglue::utf8_view(value);
    if (!utf8) {
        dumped(value.attr("split")(","));
        return;
    }
    std::string_view rest = *utf8;
    out_.push_back('[');
    // A comma is one byte in UTF-8 and never part of a longer sequence.
    for (bool first = true;; first = false) {
        size_t comma = rest.find(',');
        if (!first) {
            out_.append(", ");
        }
        out_.push_back('"');
        escaped(rest.substr(0, comma));
        out_.push_back('"');
        if (comma == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(comma + 1);
    }
    out_.push_back(']');
}

py::str JsonText::take() {
    py::str result(out_);
    std::string().swap(out_);
    return result;
}

void JsonText::dumped(py::handle value) {
    py::object text = djglue::global("json", "dumps")(value);
    out_.append(py::cast<std::string_view>(text));
}

void JsonText::hex4(unsigned unit) {
    static constexpr char digits[] = "0123456789abcdef";
    char escape[6] = {
        '\\', 'u', digits[(unit >> 12) & 15], digits[(unit >> 8) & 15], digits[(unit >> 4) & 15], digits[unit & 15]};
    out_.append(escape, sizeof escape);
}

void JsonText::escaped(std::string_view utf8) {
    const auto *at = reinterpret_cast<const unsigned char *>(utf8.data());
    const auto *end = at + utf8.size();
    while (at < end) {
        const auto *run = at;
        while (at < end && *at >= 0x20 && *at <= 0x7e && *at != '"' && *at != '\\') {
            ++at;
        }
        out_.append(reinterpret_cast<const char *>(run), static_cast<size_t>(at - run));
        if (at == end) {
            break;
        }
        unsigned c = *at++;
        switch (c) {
        case '"': out_.append("\\\""); continue;
        case '\\': out_.append("\\\\"); continue;
        case '\b': out_.append("\\b"); continue;
        case '\f': out_.append("\\f"); continue;
        case '\n': out_.append("\\n"); continue;
        case '\r': out_.append("\\r"); continue;
        case '\t': out_.append("\\t"); continue;
        default: break;
        }
        if (c >= 0x80) {
            int more = c >= 0xf0 ? 3 : c >= 0xe0 ? 2 : 1;
            c &= more == 3 ? 0x07 : more == 2 ? 0x0f : 0x1f;
            for (; more > 0 && at < end; --more) {
                c = (c << 6) | (*at++ & 0x3f);
            }
        }
        if (c >= 0x10000) {
            c -= 0x10000;
            hex4(0xd800 | (c >> 10));
            hex4(0xdc00 | (c & 0x3ff));
        } else {
            hex4(c);
        }
    }
}

}  // namespace core::json
