// api.fleet: the work records (issued tokens, address-book tags and peers,
// reporting devices) and the admin list settings of each.
#include "djglue.hpp"

#include <initializer_list>
#include <string>

namespace {

using djglue::define_class;
using djglue::define_meta;

constexpr const char *kValueFilterTemplate = "admin/corvel_value_filter.html";

py::object model(py::module_ &m, const char *name, py::dict fields, py::dict meta) {
    fields["Meta"] = define_meta(m, name, std::move(meta));
    return define_class(m, name, py::make_tuple(m.attr("models").attr("Model")), fields);
}

// Indexes on the columns that the lists order by and look rows up by, one per
// column, named "api_<record>_<column>".
py::list column_indexes(py::module_ &m, const char *table, std::initializer_list<const char *> columns) {
    py::list indexes;
    for (const char *column : columns) {
        py::list fields;
        fields.append(column);
        std::string name = std::string("api_") + table + "_" + column;
        indexes.append(m.attr("models").attr("Index")("fields"_a = fields, "name"_a = name));
    }
    return indexes;
}

py::object list_admin(py::module_ &m, const char *name, py::tuple list_display,
                      py::tuple search_fields, py::tuple list_filter, py::dict extra = py::dict()) {
    py::dict ns("list_display"_a = list_display, "search_fields"_a = search_fields,
                "list_filter"_a = list_filter);
    ns.attr("update")(extra);
    return define_class(m, name, py::make_tuple(m.attr("admin").attr("ModelAdmin")), ns);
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
                                  py::make_tuple(m.attr("admin").attr("FieldListFilter")), ns);
    djglue::def_method(cls, "expected_parameters", &value_filter_parameters);
    djglue::def_method(cls, "choices", &value_filter_choices, py::arg("changelist"));
    return cls;
}

// --- online and last seen ------------------------------------------------------
//
// A device is online while its last heartbeat (update_time) is recent enough
// (settings.CORVEL_ONLINE_SECONDS).

py::object device_online(py::object device) {
    py::object last_seen = device.attr("update_time");
    return py::bool_(last_seen >= djglue::online_since());
}

py::object online_lookups(py::object, py::object, py::object) {
    return py::make_tuple(py::make_tuple("yes", "在线"), py::make_tuple("no", "离线"));
}

py::object online_queryset(py::object self, py::object, py::object queryset) {
    py::object value = self.attr("value")();
    if (value.is_none()) {
        return queryset;
    }
    py::object since = djglue::online_since();
    if (py::str(value).equal(py::str("yes"))) {
        return queryset.attr("filter")("update_time__gte"_a = since);
    }
    if (py::str(value).equal(py::str("no"))) {
        return queryset.attr("filter")("update_time__lt"_a = since);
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
constexpr SeenSpan kSeenSpans[] = {{"day", "一天内", 1}, {"week", "一周内", 7}, {"month", "一个月内", 30}};
constexpr const char *kSeenOlder = "older";

py::object seen_lookups(py::object, py::object, py::object) {
    py::list lookups;
    for (const SeenSpan &span : kSeenSpans) {
        lookups.append(py::make_tuple(span.value, span.label));
    }
    lookups.append(py::make_tuple(kSeenOlder, "一个月以前"));
    return lookups;
}

py::object seen_queryset(py::object self, py::object, py::object queryset) {
    py::object value = self.attr("value")();
    if (value.is_none()) {
        return queryset;
    }
    py::object datetime = py::module_::import("datetime");
    py::object now = datetime.attr("datetime").attr("now")();
    auto before = [&](int days) { return now - datetime.attr("timedelta")("days"_a = days); };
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

py::object choice_filter(py::module_ &m, const char *name, const char *title,
                         const char *parameter, py::object (*lookups)(py::object, py::object, py::object),
                         py::object (*queryset)(py::object, py::object, py::object)) {
    py::dict ns("title"_a = title, "parameter_name"_a = parameter);
    py::object cls = define_class(m, name,
                                  py::make_tuple(m.attr("admin").attr("SimpleListFilter")), ns);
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
    py::object functions = py::module_::import("django.db.models.functions");
    py::object models = py::module_::import("django.db.models");
    py::object username =
        functions.attr("Coalesce")(models.attr("F")("username"), models.attr("Value")(""));
    return py::make_tuple(username.attr("desc")());
}

// A computed column of an admin list: a callable of the record that carries
// its options as attributes, where admin.display would put them on a function.
py::object list_column(const char *name, py::cpp_function compute, py::dict options) {
    return djglue::with_attributes(std::move(compute), name, options);
}

}  // namespace

PYBIND11_MODULE(fleet, m) {
    py::object models = djglue::bind_from(m, "django.db", "models");
    djglue::bind_from(m, "django.contrib", "admin");

    py::object CharField = models.attr("CharField");
    py::object DateTimeField = models.attr("DateTimeField");
    py::object ExactValueFilter = value_filter(m);
    auto typed_value = [&](const char *field) { return py::make_tuple(field, ExactValueFilter); };

    // Fields are created in declaration order: Django orders columns by the
    // order in which field objects were made.
    py::dict token;
    token["username"] =
        CharField("max_length"_a = 20, "verbose_name"_a = "用户名");
    token["rid"] = CharField("max_length"_a = 16, "verbose_name"_a = "Corvel ID");
    token["uid"] = CharField("max_length"_a = 16, "verbose_name"_a = "用户ID");
    token["uuid"] = CharField("max_length"_a = 60, "verbose_name"_a = "uuid");
    // An empty token would match a request that presents none.
    token["access_token"] = CharField("max_length"_a = 60, "verbose_name"_a = "access_token");
    token["create_time"] = DateTimeField("verbose_name"_a = "登录时间", "auto_now_add"_a = true);
    m.attr("CorvelToken") =
        model(m, "CorvelToken", token,
              py::dict("ordering"_a = py::make_tuple("-username"), "verbose_name"_a = "Token",
                       "verbose_name_plural"_a = "Token列表",
                       "indexes"_a = column_indexes(m, "token", {"username"})));
    m.attr("CorvelTokenAdmin") =
        list_admin(m, "CorvelTokenAdmin", py::make_tuple("username", "uid"),
                   py::make_tuple("username", "uid", "rid"), py::make_tuple("create_time"));

    py::dict tag;
    tag["uid"] = CharField("max_length"_a = 16, "verbose_name"_a = "所属用户ID");
    tag["tag_name"] = CharField("max_length"_a = 60, "verbose_name"_a = "标签名称");
    tag["tag_color"] =
        CharField("max_length"_a = 60, "verbose_name"_a = "标签颜色", "blank"_a = true);
    m.attr("CorvelTag") =
        model(m, "CorvelTag", tag,
              py::dict("ordering"_a = py::make_tuple("-uid"), "verbose_name"_a = "Tags",
                       "verbose_name_plural"_a = "Tags列表",
                       "indexes"_a = column_indexes(m, "tag", {"uid"})));
    m.attr("CorvelTagAdmin") =
        list_admin(m, "CorvelTagAdmin", py::make_tuple("tag_name", "uid", "tag_color"),
                   py::make_tuple("tag_name", "uid"), py::make_tuple(typed_value("uid")));

    py::dict peer;
    peer["uid"] = CharField("max_length"_a = 16, "verbose_name"_a = "用户ID");
    peer["rid"] = CharField("max_length"_a = 60, "verbose_name"_a = "客户端ID");
    peer["username"] =
        CharField("max_length"_a = 20, "verbose_name"_a = "系统用户名");
    peer["hostname"] = CharField("max_length"_a = 30, "verbose_name"_a = "操作系统名");
    peer["alias"] = CharField("max_length"_a = 30, "verbose_name"_a = "别名");
    peer["platform"] =
        CharField("max_length"_a = 30, "verbose_name"_a = "平台");
    peer["tags"] = CharField("max_length"_a = 30, "verbose_name"_a = "标签");
    peer["rhash"] = CharField("max_length"_a = 60, "verbose_name"_a = "设备链接密码");
    m.attr("CorvelPeer") =
        model(m, "CorvelPeer", peer,
              py::dict("ordering"_a = py::make_tuple("-username"), "verbose_name"_a = "Peers",
                       "verbose_name_plural"_a = "Peers列表",
                       "indexes"_a = column_indexes(m, "peer", {"uid", "rid", "username", "platform"})));
    // The peer's identifying field is its remote-desktop ID, searched first.
    m.attr("CorvelPeerAdmin") = list_admin(
        m, "CorvelPeerAdmin",
        py::make_tuple("rid", "uid", "username", "hostname", "platform", "alias", "tags"),
        py::make_tuple("rid", "alias", "username", "hostname", "platform"),
        py::make_tuple(typed_value("rid"), typed_value("uid"), "platform"));
    djglue::def_method(m.attr("CorvelPeerAdmin"), "get_ordering", &peer_ordering, py::arg("request"));

    py::dict device;
    device["rid"] = CharField("max_length"_a = 60, "verbose_name"_a = "客户端ID", "blank"_a = true);
    device["cpu"] = CharField("max_length"_a = 20, "verbose_name"_a = "CPU");
    device["hostname"] = CharField("max_length"_a = 20, "verbose_name"_a = "主机名");
    device["memory"] = CharField("max_length"_a = 20, "verbose_name"_a = "内存");
    device["os"] = CharField("max_length"_a = 20, "verbose_name"_a = "操作系统");
    device["uuid"] = CharField("max_length"_a = 60, "verbose_name"_a = "uuid");
    device["username"] =
        CharField("max_length"_a = 60, "verbose_name"_a = "系统用户名", "blank"_a = true);
    device["version"] =
        CharField("max_length"_a = 20, "verbose_name"_a = "客户端版本");
    device["create_time"] =
        DateTimeField("verbose_name"_a = "设备注册时间", "auto_now_add"_a = true);
    device["update_time"] =
        DateTimeField("verbose_name"_a = "设备更新时间", "auto_now"_a = true, "blank"_a = true);
    m.attr("CorveDevice") =
        model(m, "CorveDevice", device,
              py::dict("ordering"_a = py::make_tuple("-rid"), "verbose_name"_a = "设备",
                       "verbose_name_plural"_a = "设备列表",
                       "indexes"_a = column_indexes(m, "device", {"rid", "update_time", "os", "version"})));
    // The online column sorts by the last heartbeat, as the update_time column does.
    py::dict device_admin;
    device_admin["online"] = list_column(
        "online", py::cpp_function(&device_online),
        py::dict("short_description"_a = "在线", "boolean"_a = true,
                 "admin_order_field"_a = "update_time"));
    py::object OnlineFilter = choice_filter(m, "OnlineFilter", "在线状态", "online",
                                            &online_lookups, &online_queryset);
    py::object LastSeenFilter = choice_filter(m, "LastSeenFilter", "最后在线", "seen",
                                              &seen_lookups, &seen_queryset);
    m.attr("CorveDeviceAdmin") = list_admin(
        m, "CorveDeviceAdmin",
        py::make_tuple("rid", "online", "hostname", "memory", "uuid", "version", "create_time",
                       "update_time"),
        py::make_tuple("hostname", "memory", "rid", "username", "os", "version"),
        py::make_tuple(OnlineFilter, LastSeenFilter, "os", "version", typed_value("rid")),
        device_admin);
}
