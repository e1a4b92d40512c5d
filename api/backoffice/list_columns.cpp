// The lists' further columns: after each list's own, what a record is tied to
// (a token's device, a device's owners), and values shown as a person reads
// them (a tag's colour, a uuid on one line). Each is read with the page's
// rows (an annotation of the list's query, or one query for the whole page),
// never by a query per row. The account list's columns are in account_admin.cpp.
#include "backoffice/backoffice.hpp"

#include "core/devices.hpp"
#include "core/tokens.hpp"

#include <string>

namespace backoffice {

namespace {

// The style sheet of the columns below.
constexpr const char *kAdminStyles = "corvel/admin.css";

// `read(rows)` runs once on each page of `cls`'s list, and on each batch of
// its CSV export (prepare_rows), before the rows' cells are read: it sets on
// the rows what their columns show, with one query for them all.
void read_with_each_page(py::object cls, void (*read)(py::handle)) {
    djglue::def_method(
        cls, "get_changelist_instance",
        [cls, read](py::object self, py::object request) {
            py::object changelist = djglue::builtin("super")(cls, self).attr("get_changelist_instance")(request);
            py::list page(changelist.attr("result_list"));
            read(page);
            changelist.attr("result_list") = page;
            return changelist;
        },
        py::arg("request"));
    djglue::def_method(
        cls, "prepare_rows", [read](py::object, py::object rows) { read(rows); }, py::arg("rows"));
}

// The admin's pages of `cls` load the columns' style sheet.
void use_admin_styles(const py::module_ &m, py::object cls, const std::string &name) {
    py::dict css("all"_a = py::make_tuple(kAdminStyles));
    cls.attr("Media") = djglue::define_class(m, name + ".Media", py::tuple(), py::dict("css"_a = css));
}

// A record's device pair: its remote-desktop ID and uuid.
py::tuple device_pair(py::handle record) { return py::make_tuple(record.attr("rid"), record.attr("uuid")); }

// In one query, the rows of the record class `name` whose device pair, both
// parts given, may be one of `records`' (each row's pair is to be checked):
// `(rid, uuid, *columns)`, in `order`, each row once.
py::list rows_of_same_devices(py::handle records, const char *name, py::tuple order, py::tuple columns) {
    py::set rids, uuids;
    for (py::handle each : records) {
        rids.add(each.attr("rid"));
        uuids.add(each.attr("uuid"));
    }
    if (py::len(rids) == 0) {
        return py::list();
    }
    return py::list(djglue::model(name)
                        .attr("objects")
                        .attr("filter")("rid__in"_a = rids, "uuid__in"_a = uuids)
                        .attr("exclude")("rid"_a = "")
                        .attr("exclude")("uuid"_a = "")
                        .attr("order_by")(*order)
                        .attr("values_list")("rid", "uuid", *columns)
                        .attr("distinct")());
}

// A device's owners (core::devices::attach_owners: read with the page's rows).
py::object device_owners(py::object device) {
    if (!py::hasattr(device, "owners")) {
        core::devices::attach_owners(py::make_tuple(device));
    }
    py::list names = device.attr("owners");
    return py::len(names) ? py::object(py::str(", ").attr("join")(names)) : py::object(py::none());
}

// A uuid on one line, cut to the column's width, whole on hover.
py::object uuid_on_one_line(py::object record) {
    py::object uuid = record.attr("uuid");
    if (!py::bool_(uuid)) {
        return uuid;
    }
    return djglue::global("django.utils.html", "format_html")("<span class=\"corvel-cut\" title=\"{}\">{}</span>", uuid,
                                                              uuid);
}

// A tag's colour: a swatch of it, and the stored value. The client sends the
// colour as an integer whose lowest three bytes are red, green and blue
// (above them, its opacity); a value that is no integer is shown alone.
py::object tag_colour(py::object tag) {
    py::object value = tag.attr("tag_color");
    py::object number;
    try {
        number = djglue::builtin("int")(value);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ValueError)) {
            throw;
        }
        return value;
    }
    py::str colour = py::str("#{:06x}").format(number.attr("__and__")(0xFFFFFF));
    return djglue::global("django.utils.html", "format_html")(
        "<span class=\"corvel-swatch\" style=\"background-color: {}\"></span>{}", colour, value);
}

// The device of each of `tokens`, set on it (as `corvel_device`) with one
// query: the (pk, host name) of the record of the same ID and uuid seen last,
// or None.
constexpr const char *kDeviceAttr = "corvel_device";

void attach_devices(py::handle tokens) {
    // The last seen comes last and is the one kept. (The order's columns are
    // read too: PostgreSQL orders a distinct query only by what it reads.)
    py::dict devices;
    for (py::handle row : rows_of_same_devices(tokens, "CorveDevice", py::make_tuple("update_time", "id"),
                                               py::make_tuple("pk", "hostname", "update_time"))) {
        devices[py::make_tuple(row[py::int_(0)], row[py::int_(1)])] =
            py::make_tuple(row[py::int_(2)], row[py::int_(3)]);
    }
    for (py::handle token : tokens) {
        py::setattr(token, kDeviceAttr, devices.attr("get")(device_pair(token)));
    }
}

// A token's device, as its title (a link to it when the server knows it).
py::object token_device(py::object token) {
    if (!py::hasattr(token, kDeviceAttr)) {
        attach_devices(py::make_tuple(token));
    }
    py::object device = token.attr(kDeviceAttr);
    py::object rid = token.attr("rid");
    if (device.is_none()) {
        return py::bool_(rid) ? rid : py::object(py::none());
    }
    py::list parts;
    for (py::object value : {rid, py::object(device[py::int_(1)])}) {
        if (py::bool_(value)) {
            parts.append(value);
        }
    }
    py::object url = djglue::global("django.urls", "reverse")("admin:api_corvedevice_change",
                                                              "args"_a = py::make_tuple(device[py::int_(0)]));
    return djglue::global("django.utils.html", "format_html")("<a href=\"{}\">{}</a>", url,
                                                              py::str(" · ").attr("join")(parts));
}

// Until when a sign-in of the token's device reuses the token: its stored
// time (which each heartbeat moves ahead) plus the client's token lifetime.
py::object token_valid_until(py::object token) { return core::tokens::valid_until(token.attr("create_time")); }

// The token list: the device (the record of the same ID and uuid that was
// seen last), read once per page, when the token was issued and the end of

}  // namespace

// `cls`'s list columns: its own, each renamed as `shown_as` says (a column
// shown by a function of its own, in the same place), then `added`.
void set_columns(py::object cls, const py::dict &shown_as, std::initializer_list<const char *> added) {
    py::list columns;
    for (py::handle name : cls.attr("list_display")) {
        columns.append(shown_as.attr("get")(name, name));
    }
    for (const char *name : added) {
        columns.append(name);
    }
    cls.attr("list_display") = py::tuple(columns);
}

// The device list's search: each word in one of the searched fields or in
// the name of one of the device's owners (CorveDevice.objects.searched).
py::object device_search(py::object, py::object, py::object queryset, py::object search_term) {
    return py::make_tuple(queryset.attr("searched")(search_term), false);
}

// its validity.
void extend_token_list(const py::module_ &m) {
    py::object cls = m.attr("models").attr("CorvelTokenAdmin");
    read_with_each_page(cls, &attach_devices);
    add_column(cls, "device", &token_device,
               py::dict("short_description"_a = djglue::tr_lazy("设备"), "admin_order_field"_a = "rid"));
    add_column(cls, "valid_until", &token_valid_until,
               py::dict("short_description"_a = djglue::tr_lazy("有效期至"), "admin_order_field"_a = "create_time"));
    set_columns(cls, py::dict(), {"device", "issue_time", "valid_until"});
}

// The device list: the uuid on one line, the operating system and the owners,
// searched by owner too, and the owners read once per page.
void extend_device_list(const py::module_ &m) {
    py::object models = m.attr("models");
    py::object cls = models.attr("CorveDeviceAdmin");
    // Sorted by owner, the first owner by name decides; devices without one
    // come last, on every database (reversed: first).
    add_column(cls, "owners", &device_owners,
               py::dict("short_description"_a = djglue::tr_lazy("所属帐号"),
                        "admin_order_field"_a = core::devices::first_owner()));
    add_column(cls, "uuid_on_one_line", &uuid_on_one_line,
               py::dict("short_description"_a =
                            models.attr("CorveDevice").attr("_meta").attr("get_field")("uuid").attr("verbose_name"),
                        "admin_order_field"_a = "uuid", "shows_field"_a = "uuid"));
    set_columns(cls, py::dict("uuid"_a = "uuid_on_one_line"), {"os", "owners"});
    // A page of the list reads its devices' owners with it (with_owners);
    // the CSV export's batches, read by iterator(), do so in prepare_rows.
    djglue::def_method(
        cls, "get_changelist_instance",
        [cls](py::object self, py::object request) {
            py::object changelist = djglue::builtin("super")(cls, self).attr("get_changelist_instance")(request);
            changelist.attr("result_list") = changelist.attr("result_list").attr("with_owners")();
            return changelist;
        },
        py::arg("request"));
    djglue::def_method(
        cls, "prepare_rows", [](py::object, py::object rows) { core::devices::attach_owners(rows); }, py::arg("rows"));
    use_admin_styles(m, cls, "CorveDeviceAdmin");
}

// The tag list: the colour as a swatch beside its value.
void extend_tag_list(const py::module_ &m) {
    py::object cls = m.attr("models").attr("CorvelTagAdmin");
    add_column(
        cls, "colour_swatch", &tag_colour,
        py::dict(
            "short_description"_a =
                m.attr("models").attr("CorvelTag").attr("_meta").attr("get_field")("tag_color").attr("verbose_name"),
            "admin_order_field"_a = "tag_color"));
    set_columns(cls, py::dict("tag_color"_a = "colour_swatch"), {});
    use_admin_styles(m, cls, "CorvelTagAdmin");
}

}  // namespace backoffice
