// The work page's tables: their pages, their search forms' state, and the
// device table's filter of the state and its order.
#include "webpages/webpages.hpp"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>

namespace webpages {

namespace {

// Rows per page of the work page's tables, unless the `size` parameter asks
// for another number up to the maximum.
constexpr long kDefaultPageSize = 50;
constexpr long kMaxPageSize = 500;

}  // namespace

// The `size` parameter: rows per page, the default when absent or not a
// whole number, at most kMaxPageSize.
long page_size(py::handle query) {
    std::string text = py::str(query.attr("get")("size", ""));
    char *end = nullptr;
    long size = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || size < 1) {
        return kDefaultPageSize;
    }
    return std::min(size, kMaxPageSize);
}

// One page of `items` (a query set or a list), as the `page` query parameter
// names it; a page number past the end gives the last page.
py::object page_of(py::handle query, const char *page_parameter, py::object items, long size) {
    py::object paginator = djglue::global("django.core.paginator", "Paginator")(items, size);
    return paginator.attr("get_page")(query.attr("get")(page_parameter));
}

bool Table::owns(const py::str &name) const {
    if (name.equal(py::str(search)) || name.equal(py::str(page))) {
        return true;
    }
    return std::any_of(filters.begin(), filters.end(), [&](const char *filter) { return name.equal(py::str(filter)); });
}

namespace {

// The address of the work page with `query`, at the table's section.
py::str table_link(const Table &table, py::handle query) {
    return py::str("?") + py::str(query.attr("urlencode")()) + py::str("#") + py::str(table.anchor);
}

}  // namespace

// What the template shows around one table: the search text, the page, the
// query strings of the neighbouring pages, the other parameters of the page
// (kept by the table's search form), and while a search or filter is on,
// the link that clears them.
py::dict table_state(py::handle query, const Table &table, py::object page, py::object refusal) {
    auto link = [&](const char *has, const char *number) -> py::object {
        if (!py::bool_(page.attr(has)())) {
            return py::none();
        }
        py::object changed = query.attr("copy")();
        changed[table.page] = page.attr(number)();
        return table_link(table, changed);
    };
    py::list kept;
    py::object cleared = query.attr("copy")();
    bool searching = false;
    for (py::handle item : query.attr("items")()) {
        py::str name = py::reinterpret_borrow<py::tuple>(item)[0];
        if (!table.owns(name)) {
            kept.append(item);
        } else if (!name.equal(py::str(table.page))) {
            searching = searching || py::len(py::reinterpret_borrow<py::tuple>(item)[1]) > 0;
        }
        if (table.owns(name)) {
            cleared.attr("pop")(name);
        }
    }
    py::dict state;
    state["search_parameter"] = table.search;
    state["search"] = query.attr("get")(table.search, "");
    state["anchor"] = table.anchor;
    state["number"] = page.attr("number");
    state["num_pages"] = page.attr("paginator").attr("num_pages");
    state["count"] = page.attr("paginator").attr("count");
    state["previous"] = link("has_previous", "previous_page_number");
    state["next"] = link("has_next", "next_page_number");
    state["kept"] = kept;
    state["clear"] = searching ? py::object(table_link(table, cleared)) : py::object(py::none());
    // The message that answers a search beyond the limits (None within them).
    state["refused"] = refusal;
    return state;
}

namespace {

constexpr const char *kSortParameter = "dsort";

// The columns the device table may be ordered by (the `dsort` parameter: a
// name, or a name after "-" for descending order), each an indexed field of
// the device: only these names reach order_by. The state sorts by the last
// heartbeat.
constexpr const char *kSortableDeviceFields[] = {"rid",     "hostname",    "username",   "os",
                                                 "version", "create_time", "update_time"};

}  // namespace

// The devices in the state that `dstate` asks for (online, offline: as the
// admin's filter of the state selects them, through the index of the last
// heartbeat); any other value, or none, keeps them all.
py::object in_state(py::object devices, py::handle query) {
    py::str state = query.attr("get")(kStateParameter, "");
    if (state.equal(py::str("online"))) {
        return devices.attr("online")();
    }
    if (state.equal(py::str("offline"))) {
        return devices.attr("offline")();
    }
    return devices;
}

namespace {

// The sortable field that `dsort` names and whether it asks for descending
// order; no field (nullptr) when it names none.
std::pair<const char *, bool> device_sort(py::handle query) {
    std::string asked = py::str(query.attr("get")(kSortParameter, ""));
    bool descending = !asked.empty() && asked.front() == '-';
    std::string name = descending ? asked.substr(1) : asked;
    for (const char *field : kSortableDeviceFields) {
        if (name == field) {
            return {field, descending};
        }
    }
    return {nullptr, false};
}

}  // namespace

// The order of the device table: the asked column, ties broken by the record
// id in the same direction (so that one index serves both); by default the
// record's own order, ties broken as the admin's lists do.
py::tuple device_order(py::handle query) {
    auto [field, descending] = device_sort(query);
    if (field == nullptr) {
        return py::tuple(djglue::model("CorveDevice").attr("_meta").attr("ordering")) + py::make_tuple("-pk");
    }
    std::string sign = descending ? "-" : "";
    return py::make_tuple(sign + field, sign + "pk");
}

// The links of the device table's column headings, by field: `url` orders
// by the column (the other way round when it is the order already; back to
// the first page), `order` is "ascending" or "descending" for the column the
// table is ordered by and None for the others.
py::dict sort_links(py::handle query) {
    auto [current, descending] = device_sort(query);
    py::dict links;
    for (const char *field : kSortableDeviceFields) {
        bool is_current = current != nullptr && std::string_view(current) == field;
        py::object changed = query.attr("copy")();
        changed.attr("pop")(kDeviceTable.page, py::none());
        changed[kSortParameter] = (is_current && !descending ? "-" : "") + std::string(field);
        py::object order = py::none();
        if (is_current) {
            order = py::str(descending ? "descending" : "ascending");
        }
        links[field] = py::dict("url"_a = table_link(kDeviceTable, changed), "order"_a = order);
    }
    return links;
}

}  // namespace webpages
