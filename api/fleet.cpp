// api.fleet: the work records (issued tokens, address-book tags and peers,
// reporting devices) and the admin list settings of each.
//
// The records' class names, field names, lengths and labels, orders and index
// names are the stored schema (api/migrations) and the names the client's
// endpoints and the admin site read: tests/test_records.py holds each of them.
#include "djglue.hpp"
#include "core/clock.hpp"
#include "core/devices.hpp"
#include "core/text.hpp"

#include <cstddef>
#include <initializer_list>
#include <string>
#include <vector>

namespace {

using djglue::define_class;
using djglue::define_meta;

constexpr const char *kValueFilterTemplate = "admin/corvel_value_filter.html";

// A record's table options: its order and labels, the columns that get an
// index of their own, and the column groups that are looked up together.
struct RecordOptions {
    const char *ordering;
    const char *verbose_name;
    const char *verbose_name_plural;
    std::initializer_list<const char *> indexed_columns;
    std::initializer_list<std::initializer_list<const char *>> indexed_column_groups = {};
};

// Indexes on the columns that the lists order by and look rows up by, one per
// column or column group, named "api_<short name>_<column>[_<column>...]"
// (the names the migrations store).
py::list column_indexes(const char *short_name, const RecordOptions &options) {
    py::list indexes;
    auto add = [&](std::initializer_list<const char *> columns) {
        std::string name = std::string("api_") + short_name;
        py::list fields;
        for (const char *column : columns) {
            name += std::string("_") + column;
            fields.append(column);
        }
        indexes.append(djglue::global("django.db.models", "Index")("fields"_a = py::tuple(fields), "name"_a = name));
    };
    for (const char *column : options.indexed_columns) {
        add({column});
    }
    for (auto columns : options.indexed_column_groups) {
        add(columns);
    }
    return indexes;
}

// The record class `name` with `fields`; its indexes are named after `short_name`.
py::object record(py::module_ &m, const char *name, const char *short_name, py::dict fields,
                  const RecordOptions &options) {
    py::dict meta("ordering"_a = py::make_tuple(options.ordering),
                  "verbose_name"_a = djglue::tr_lazy(options.verbose_name),
                  "verbose_name_plural"_a = djglue::tr_lazy(options.verbose_name_plural),
                  "indexes"_a = column_indexes(short_name, options));
    fields["Meta"] = define_meta(m, name, std::move(meta));
    return define_class(m, name, py::make_tuple(djglue::global("django.db.models", "Model")), fields);
}

// Gives `cls` the title (__str__) made of the values of `fields`
// (core::text::record_title).
void titled_by(py::object cls, std::vector<const char *> fields) {
    djglue::def_method(cls, "__str__", [fields](py::object self) { return core::text::record_title(self, fields); });
}

// An admin list class: its columns, searched fields and filters, and any
// further attributes in `extra`.
py::object list_admin(py::module_ &m, const char *name, py::tuple list_display, py::tuple search_fields,
                      py::tuple list_filter, py::dict extra = py::dict()) {
    py::dict ns("list_display"_a = list_display, "search_fields"_a = search_fields, "list_filter"_a = list_filter);
    ns.attr("update")(extra);
    return define_class(m, name, py::make_tuple(djglue::global("django.contrib.admin", "ModelAdmin")), ns);
}

// --- the filter of one exact value, typed in ----------------------------------
//
// A text field with a value per device or per account (a remote-desktop ID, an
// account's id) would list thousands of links and read every distinct value
// on each page; this filter offers a text box instead and filters on the
// typed value, with the query parameter the value links had (`rid__exact`).

py::list value_filter_parameters(py::object self) {
    py::list names;
    names.append(py::str(self.attr("field_path")) + py::str("__exact"));
    return names;
}

// One entry for the filter's template: the parameter, the value in use, the
// other parameters of the list (kept as hidden fields of the form) and the
// query string that drops the filter.
py::list value_filter_choices(py::object self, py::object changelist) {
    py::str parameter = value_filter_parameters(self)[0];
    py::list kept;
    for (auto item : py::dict(changelist.attr("params"))) {
        if (!py::str(item.first).equal(parameter)) {
            kept.append(py::make_tuple(item.first, item.second));
        }
    }
    py::object value = self.attr("used_parameters").attr("get")(parameter);
    py::list remove;
    remove.append(parameter);
    py::dict choice;
    choice["parameter"] = parameter;
    choice["value"] = value.is_none() ? py::object(py::str("")) : value;
    choice["selected"] = !value.is_none();
    choice["kept"] = kept;
    choice["clear_query_string"] = changelist.attr("get_query_string")("remove"_a = remove);
    py::list choices;
    choices.append(choice);
    return choices;
}

py::object value_filter(py::module_ &m) {
    py::dict ns("template"_a = kValueFilterTemplate);
    py::object cls = define_class(m, "ExactValueFilter",
                                  py::make_tuple(djglue::global("django.contrib.admin", "FieldListFilter")), ns);
    djglue::def_method(cls, "expected_parameters", &value_filter_parameters);
    djglue::def_method(cls, "choices", &value_filter_choices, py::arg("changelist"));
    return cls;
}

// --- online and last seen ------------------------------------------------------
//
// A device is online while its last heartbeat (update_time) is recent enough
// (core::clock::is_online).

py::object device_online(py::object device) { return py::bool_(core::clock::is_online(device.attr("update_time"))); }

py::object online_lookups(py::object, py::object, py::object) {
    return py::make_tuple(py::make_tuple("yes", djglue::tr("在线")), py::make_tuple("no", djglue::tr("离线")));
}

py::object online_queryset(py::object self, py::object, py::object queryset) {
    py::object value = self.attr("value")();
    if (value.is_none()) {
        return queryset;
    }
    if (py::str(value).equal(py::str("yes"))) {
        return queryset.attr("online")();
    }
    if (py::str(value).equal(py::str("no"))) {
        return queryset.attr("offline")();
    }
    return queryset;
}

// The last-seen choices: a parameter value, its label, and the days it spans.
// "older" is everything before the longest span.
struct SeenSpan {
    const char *value;
    const char *label;
    int days;
};
constexpr SeenSpan kSeenSpans[] = {{"day", djglue::tr_noop("一天内"), 1},
                                   {"week", djglue::tr_noop("一周内"), 7},
                                   {"month", djglue::tr_noop("一个月内"), 30}};
constexpr const char *kSeenOlder = "older";

py::object seen_lookups(py::object, py::object, py::object) {
    py::list lookups;
    for (const SeenSpan &span : kSeenSpans) {
        lookups.append(py::make_tuple(span.value, djglue::tr(span.label)));
    }
    lookups.append(py::make_tuple(kSeenOlder, djglue::tr("一个月以前")));
    return lookups;
}

py::object seen_queryset(py::object self, py::object, py::object queryset) {
    py::object value = self.attr("value")();
    if (value.is_none()) {
        return queryset;
    }
    py::object now = core::clock::now();
    auto before = [&](int days) { return now - djglue::global("datetime", "timedelta")("days"_a = days); };
    py::str chosen(value);
    for (const SeenSpan &span : kSeenSpans) {
        if (chosen.equal(py::str(span.value))) {
            return queryset.attr("filter")("update_time__gte"_a = before(span.days));
        }
    }
    if (chosen.equal(py::str(kSeenOlder))) {
        int longest = std::end(kSeenSpans)[-1].days;
        return queryset.attr("filter")("update_time__lt"_a = before(longest));
    }
    return queryset;
}

py::object choice_filter(py::module_ &m, const char *name, const char *title, const char *parameter,
                         py::object (*lookups)(py::object, py::object, py::object),
                         py::object (*queryset)(py::object, py::object, py::object)) {
    py::dict ns("title"_a = djglue::tr_lazy(title), "parameter_name"_a = parameter);
    py::object cls =
        define_class(m, name, py::make_tuple(djglue::global("django.contrib.admin", "SimpleListFilter")), ns);
    djglue::def_method(cls, "lookups", lookups, py::arg("request"), py::arg("model_admin"));
    djglue::def_method(cls, "queryset", queryset, py::arg("request"), py::arg("queryset"));
    return cls;
}

// --- searching a large list -----------------------------------------------------

// The order of a searched peer list: the user name, descending, as an
// expression rather than the column. Ordered by the column itself, SQLite
// walks the whole user-name index and reads every row from the table to test
// the search (some 200 ms at 100,000 peers); ordered by an expression it
// scans the table and sorts the few matches (some 40 ms). Without a search
// the index serves the pages directly.
py::object peer_ordering(py::object self, py::object request) {
    if (!py::bool_(request.attr("GET").attr("get")("q"))) {
        return self.attr("model").attr("_meta").attr("ordering");
    }
    py::object username = djglue::global("django.db.models.functions", "Coalesce")(
        djglue::global("django.db.models", "F")("username"), djglue::global("django.db.models", "Value")(""));
    return py::make_tuple(username.attr("desc")());
}

// --- the records and their lists ------------------------------------------------

// A text field of a record: its name, width and label, and whether a form
// may leave it empty.
struct TextField {
    const char *name;
    int max_length;
    const char *label;
    bool blank = false;
};

// The record's text fields, in table order: Django orders a record's columns
// by the order in which its field objects were made.
template <std::size_t N>
py::dict text_fields(const TextField (&table)[N]) {
    py::object CharField = djglue::global("django.db.models", "CharField");
    py::dict fields;
    for (const TextField &field : table) {
        py::dict options("max_length"_a = field.max_length, "verbose_name"_a = djglue::tr_lazy(field.label));
        if (field.blank) {
            options["blank"] = true;
        }
        fields[field.name] = CharField(**options);
    }
    return fields;
}

// Widths of what a device reports about itself and the address book says of
// a machine. A host name may be a whole DNS name (253 characters); a
// processor's or an operating system's description runs to some 60 to 100
// ("Intel(R) Core(TM) i7-10750H CPU @ 2.60GHz", "Windows 11 Pro for
// Workstations 23H2 (22631.2861)"); a user name may be a domain account
// ("CORP\\firstname.lastname" or one with an e-mail form); the memory and
// the version are short texts ("15.84 GB", "1.4.2-nightly+20261224").
constexpr int kDescriptionWidth = 255;
constexpr int kShortDescriptionWidth = 64;
// A peer's tags, joined with commas: 16 tags of the longest tag name (60).
constexpr int kJoinedTagsWidth = 1024;
// An account's name as the account holds it, so that every account can get
// a token.
constexpr int kAccountNameWidth = 50;

constexpr TextField kTokenTextFields[] = {
    {"username", kAccountNameWidth, djglue::tr_noop("用户名")},
    {"rid", 16, "Corvel ID"},
    {"uid", 16, djglue::tr_noop("用户ID")},
    {"uuid", 60, "uuid"},
    // Not blank: an empty token would match a request that presents none.
    {"access_token", 60, "access_token"},
};
constexpr TextField kTagTextFields[] = {
    {"uid", 16, djglue::tr_noop("所属用户ID")},
    {"tag_name", 60, djglue::tr_noop("标签名称")},
    {"tag_color", 60, djglue::tr_noop("标签颜色"), true},
};
constexpr TextField kPeerTextFields[] = {
    {"uid", 16, djglue::tr_noop("用户ID")},
    {"rid", 60, djglue::tr_noop("客户端ID")},
    {"username", kDescriptionWidth, djglue::tr_noop("系统用户名")},
    {"hostname", kDescriptionWidth, djglue::tr_noop("操作系统名")},
    // The name a person gives the machine, as long as a host name may be.
    {"alias", kDescriptionWidth, djglue::tr_noop("别名")},
    {"platform", 30, djglue::tr_noop("平台")},
    {"tags", kJoinedTagsWidth, djglue::tr_noop("标签")},
    {"rhash", 60, djglue::tr_noop("设备链接密码")},
};
constexpr TextField kDeviceTextFields[] = {
    {"rid", 60, djglue::tr_noop("客户端ID"), true},
    {"cpu", kDescriptionWidth, "CPU"},
    {"hostname", kDescriptionWidth, djglue::tr_noop("主机名")},
    {"memory", kShortDescriptionWidth, djglue::tr_noop("内存")},
    {"os", kDescriptionWidth, djglue::tr_noop("操作系统")},
    {"uuid", 60, "uuid"},
    {"username", kDescriptionWidth, djglue::tr_noop("系统用户名"), true},
    {"version", kShortDescriptionWidth, djglue::tr_noop("客户端版本")},
};

// The fields a device is searched by (core::devices), as an admin's search_fields.
py::tuple searched_fields() {
    py::list fields;
    for (const char *field : core::devices::kDeviceSearchFields) {
        fields.append(field);
    }
    return py::tuple(fields);
}

// A list filter entry: the field, filtered on a typed-in value.
py::tuple typed_value(py::handle exact_value_filter, const char *field) {
    return py::make_tuple(field, exact_value_filter);
}

void define_token_record(py::module_ &m) {
    py::dict token = text_fields(kTokenTextFields);
    token["create_time"] = djglue::global("django.db.models", "DateTimeField")(
        "verbose_name"_a = djglue::tr_lazy("登录时间"), "auto_now_add"_a = true);
    // The app password the token was issued with (none: the account's own
    // password); revoking the app password signs its clients out.
    token["app_password"] = djglue::global("django.db.models", "ForeignKey")(
        "api.AppPassword", "on_delete"_a = djglue::global("django.db.models", "CASCADE"), "null"_a = true,
        "blank"_a = true, "related_name"_a = "tokens", "verbose_name"_a = djglue::tr_lazy("应用密码"));
    // When the token was issued: create_time starts there, but heartbeats move
    // it on (the token is reused by sign-ins while it is younger than
    // EFFECTIVE_SECONDS). None for the tokens issued before it was kept.
    token["issue_time"] = djglue::global("django.db.models", "DateTimeField")(
        "verbose_name"_a = djglue::tr_lazy("签发时间"), "auto_now_add"_a = true, "null"_a = true);
    m.attr("CorvelToken") =
        // A heartbeat renews its device's tokens by (rid, uuid); the address
        // book finds its token by access_token; the account page lists an
        // account's tokens newest first; the admin's list filters by date.
        record(m, "CorvelToken", "token", token,
               {"-username",
                djglue::tr_noop("Token"),
                djglue::tr_noop("Token列表"),
                {"username", "access_token", "create_time"},
                {{"rid", "uuid"}, {"uid", "create_time"}}});
    // A token is its account's sign-in on one device.
    titled_by(m.attr("CorvelToken"), {"username", "rid"});
    m.attr("CorvelTokenAdmin") = list_admin(m, "CorvelTokenAdmin", py::make_tuple("username", "uid"),
                                            py::make_tuple("username", "uid", "rid"), py::make_tuple("create_time"),
                                            // A text box for the app password's id: a list of every
                                            // account's app passwords has no place in a token's form.
                                            py::dict("raw_id_fields"_a = py::make_tuple("app_password")));
}

void define_tag_record(py::module_ &m, py::handle exact_value_filter) {
    m.attr("CorvelTag") = record(m, "CorvelTag", "tag", text_fields(kTagTextFields),
                                 {"-uid", djglue::tr_noop("Tags"), djglue::tr_noop("Tags列表"), {"uid"}});
    titled_by(m.attr("CorvelTag"), {"tag_name"});
    m.attr("CorvelTagAdmin") =
        list_admin(m, "CorvelTagAdmin", py::make_tuple("tag_name", "uid", "tag_color"),
                   py::make_tuple("tag_name", "uid"), py::make_tuple(typed_value(exact_value_filter, "uid")));
}

void define_peer_record(py::module_ &m, py::handle exact_value_filter) {
    // Many peers share a user name (Administrator, say): the list's order,
    // the user name and then the id, is served by one index on PostgreSQL
    // too, whose indexes do not order equal values by id.
    m.attr("CorvelPeer") = record(m, "CorvelPeer", "peer", text_fields(kPeerTextFields),
                                  {"-username",
                                   djglue::tr_noop("Peers"),
                                   djglue::tr_noop("Peers列表"),
                                   {"uid", "rid", "platform"},
                                   {{"username", "id"}}});
    titled_by(m.attr("CorvelPeer"), {"rid", "alias"});
    // The peer's identifying field is its remote-desktop ID, searched first.
    py::object peer_admin = list_admin(
        m, "CorvelPeerAdmin", py::make_tuple("rid", "uid", "username", "hostname", "platform", "alias", "tags"),
        py::make_tuple("rid", "alias", "username", "hostname", "platform"),
        py::make_tuple(typed_value(exact_value_filter, "rid"), typed_value(exact_value_filter, "uid"), "platform"));
    djglue::def_method(peer_admin, "get_ordering", &peer_ordering, py::arg("request"));
    m.attr("CorvelPeerAdmin") = peer_admin;
}

// --- the devices' queryset: the fleet's rules on CorveDevice.objects ----------
//
// CorveDevice.objects.online(), .offline(), .searched(text) and
// .with_owners(), as a queryset's methods chain (core::devices decides each).
// Bound as the private _DeviceQuerySet: the module's public names are fixed,
// and a pickled query finds its class by that name.

constexpr const char *kWithOwners = "_corvel_with_owners";

bool wants_owners(py::handle queryset) { return py::bool_(py::getattr(queryset, kWithOwners, py::bool_(false))); }

py::object define_device_queryset(py::module_ &m) {
    py::object cls =
        define_class(m, "_DeviceQuerySet", py::make_tuple(djglue::global("django.db.models", "QuerySet")), py::dict());
    djglue::def_method(cls, "online", [](py::object self) { return core::devices::online(self); });
    djglue::def_method(cls, "offline", [](py::object self) { return core::devices::offline(self); });
    djglue::def_method(
        cls, "searched", [](py::object self, py::object text) { return core::devices::devices_searched(self, text); },
        py::arg("text"));
    // The owners (core::devices::attach_owners) are set on the devices as
    // `owners` when the query's rows are read: one more query for a page,
    // whatever its size.
    djglue::def_method(cls, "with_owners", [](py::object self) {
        py::object chained = self.attr("_chain")();
        py::setattr(chained, kWithOwners, py::bool_(true));
        return chained;
    });
    djglue::def_method(cls, "_clone", [cls](py::object self) {
        py::object clone = djglue::builtin("super")(cls, self).attr("_clone")();
        if (wants_owners(self)) {
            py::setattr(clone, kWithOwners, py::bool_(true));
        }
        return clone;
    });
    djglue::def_method(cls, "_fetch_all", [cls](py::object self) {
        bool fresh = self.attr("_result_cache").is_none();
        djglue::builtin("super")(cls, self).attr("_fetch_all")();
        // Records only: values() and values_list() rows have no place for them.
        if (fresh && wants_owners(self) &&
            py::object(self.attr("_iterable_class")).is(djglue::global("django.db.models.query", "ModelIterable"))) {
            core::devices::attach_owners(self.attr("_result_cache"));
        }
    });
    m.attr("_DeviceQuerySet") = cls;
    return cls;
}

// CorveDevice.objects: the manager of _DeviceQuerySet. Django copies a
// queryset's Python functions onto it, not compiled ones; these four are
// the queryset's own.
py::object device_manager(py::module_ &m) {
    py::object manager = define_device_queryset(m).attr("as_manager")();
    py::object cls = py::type::of(manager);
    djglue::def_method(cls, "online", [](py::object self) { return self.attr("get_queryset")().attr("online")(); });
    djglue::def_method(cls, "offline", [](py::object self) { return self.attr("get_queryset")().attr("offline")(); });
    djglue::def_method(
        cls, "searched",
        [](py::object self, py::object text) { return self.attr("get_queryset")().attr("searched")(text); },
        py::arg("text"));
    djglue::def_method(cls, "with_owners",
                       [](py::object self) { return self.attr("get_queryset")().attr("with_owners")(); });
    return manager;
}

void define_device_record(py::module_ &m, py::handle exact_value_filter) {
    py::object DateTimeField = djglue::global("django.db.models", "DateTimeField");
    py::dict device = text_fields(kDeviceTextFields);
    device["objects"] = device_manager(m);
    device["create_time"] = DateTimeField("verbose_name"_a = djglue::tr_lazy("设备注册时间"), "auto_now_add"_a = true);
    device["update_time"] =
        DateTimeField("verbose_name"_a = djglue::tr_lazy("设备更新时间"), "auto_now"_a = true, "blank"_a = true);
    // "CorveDevice", without the l of the other records, is the stored name
    // (table api_corvedevice) and the one every module imports; held by
    // tests/test_records.py::test_meta and ::test_module_namespaces.
    // The work page's device table also sorts by host name, user name and
    // first report, ties broken by id: on PostgreSQL too, whose indexes do
    // not order equal values by id, one index serves each such page.
    m.attr("CorveDevice") = record(m, "CorveDevice", "device", device,
                                   {"-rid",
                                    djglue::tr_noop("设备"),
                                    djglue::tr_noop("设备列表"),
                                    {"rid", "update_time", "os", "version"},
                                    {{"hostname", "id"}, {"username", "id"}, {"create_time", "id"}}});
    titled_by(m.attr("CorveDevice"), {"rid", "hostname"});
    // The online column sorts by the last heartbeat, as the update_time column does.
    py::dict device_admin;
    device_admin["online"] =
        djglue::with_attributes(py::cpp_function(&device_online), "online",
                                py::dict("short_description"_a = djglue::tr_lazy("在线"), "boolean"_a = true,
                                         "admin_order_field"_a = "update_time"));
    py::object OnlineFilter =
        choice_filter(m, "OnlineFilter", djglue::tr_noop("在线状态"), "online", &online_lookups, &online_queryset);
    py::object LastSeenFilter =
        choice_filter(m, "LastSeenFilter", djglue::tr_noop("最后在线"), "seen", &seen_lookups, &seen_queryset);
    m.attr("CorveDeviceAdmin") = list_admin(
        m, "CorveDeviceAdmin",
        py::make_tuple("rid", "online", "hostname", "memory", "uuid", "version", "create_time", "update_time"),
        // Searched as everywhere else (api.backoffice searches owners too).
        searched_fields(),
        py::make_tuple(OnlineFilter, LastSeenFilter, "os", "version", typed_value(exact_value_filter, "rid")),
        device_admin);
}

}  // namespace

PYBIND11_MODULE(fleet, m) {
    // `models` and `admin` are module names that api.accounts re-exports and
    // the tests read (tests/test_records.py::test_module_namespaces): the
    // module's public names are exactly these and the eight classes below.
    djglue::bind_from(m, "django.db", "models");
    djglue::bind_from(m, "django.contrib", "admin");

    // One filter class serves every typed-in value filter.
    py::object exact_value_filter = value_filter(m);
    define_token_record(m);
    define_tag_record(m, exact_value_filter);
    define_peer_record(m, exact_value_filter);
    define_device_record(m, exact_value_filter);
}
