// Texts for people: what a client or a person wrote, shown on one line, in a
// listing or in a spreadsheet; a record's title; a field's choices.
#pragma once

#include "djglue.hpp"

#include <utility>
#include <vector>

namespace core::text {

// `value` as text on one line, for a message that shows what a client or a
// person wrote (a host name): it cannot forge further lines (or e-mail
// headers), nor carry the control characters (a terminal's escapes) that a
// mail reader would pass on. None is "".
py::str one_line(py::handle value);

// How for_people spells a control character: as in Python's text (\n, \t,
// \r, \x1b) or as in JSON (\n, \t, \r, \u001b).
enum class Escapes { text, json };

// Text for a person's screen: control characters (C0, DEL, C1) as escapes,
// so that a value a device reported can neither start a line of its own in
// a listing nor drive the terminal that shows it. Everything else, Chinese
// included, is kept as it is.
py::str for_people(py::handle value, Escapes style = Escapes::text);

// A cell as a spreadsheet may safely read it: text that begins with a
// character that starts a formula (= + - @, or a tab or carriage return,
// which some spreadsheets skip before one) gets a leading apostrophe, so it
// is shown as text and never run. A lone "-" (the admin's empty value, the
// client's unknown user name) cannot be a formula and is kept as it is.
// Control characters are escaped (for_people), as in every listing.
py::str spreadsheet_cell(py::handle value);

// Each value of a CSV row as spreadsheet_cell writes it.
py::list spreadsheet_row(const py::list &values);

// A record's title (its __str__), as the admin's pages, breadcrumbs and
// change history show it: the values of `fields` that are not empty, joined
// by " · "; a record with all of them empty is "#" and its id.
py::str record_title(py::handle record, const std::vector<const char *> &fields);

// A stored value and its label (a text for the catalog, djglue::tr_noop),
// for a field's choices.
using Choice = std::pair<const char *, const char *>;

// The choices of a field: each value with its label, translated where shown.
template <std::size_t N>
py::list choices(const Choice (&table)[N]) {
    py::list list;
    for (const Choice &choice : table) {
        list.append(py::make_tuple(choice.first, djglue::tr_lazy(choice.second)));
    }
    return list;
}

}  // namespace core::text
