// api.fleet: the work records (issued tokens, address-book tags and peers,
// reporting devices) and the admin list settings of each.
#include "djglue.hpp"

namespace {

using djglue::define_class;
using djglue::define_meta;

py::object model(py::module_ &m, const char *name, py::dict fields, py::dict meta) {
    fields["Meta"] = define_meta(m, name, std::move(meta));
    return define_class(m, name, py::make_tuple(m.attr("models").attr("Model")), fields);
}

py::object list_admin(py::module_ &m, const char *name, py::tuple list_display,
                      py::tuple search_fields, py::tuple list_filter) {
    py::dict ns("list_display"_a = list_display, "search_fields"_a = search_fields,
                "list_filter"_a = list_filter);
    return define_class(m, name, py::make_tuple(m.attr("admin").attr("ModelAdmin")), ns);
}

}  // namespace

PYBIND11_MODULE(fleet, m) {
    py::object models = djglue::bind_from(m, "django.db", "models");
    djglue::bind_from(m, "django.contrib", "admin");

    py::object CharField = models.attr("CharField");
    py::object DateTimeField = models.attr("DateTimeField");

    // Fields are created in declaration order: Django orders columns by the
    // order in which field objects were made.
    py::dict token;
    token["username"] = CharField("max_length"_a = 20, "verbose_name"_a = "用户名");
    token["rid"] = CharField("max_length"_a = 16, "verbose_name"_a = "Corvel ID");
    token["uid"] = CharField("max_length"_a = 16, "verbose_name"_a = "用户ID");
    token["uuid"] = CharField("max_length"_a = 60, "verbose_name"_a = "uuid");
    // An empty token would match a request that presents none.
    token["access_token"] = CharField("max_length"_a = 60, "verbose_name"_a = "access_token");
    token["create_time"] = DateTimeField("verbose_name"_a = "登录时间", "auto_now_add"_a = true);
    m.attr("CorvelToken") =
        model(m, "CorvelToken", token,
              py::dict("ordering"_a = py::make_tuple("-username"), "verbose_name"_a = "Token",
                       "verbose_name_plural"_a = "Token列表"));
    m.attr("CorvelTokenAdmin") =
        list_admin(m, "CorvelTokenAdmin", py::make_tuple("username", "uid"),
                   py::make_tuple("username", "uid"), py::make_tuple("create_time"));

    py::dict tag;
    tag["uid"] = CharField("max_length"_a = 16, "verbose_name"_a = "所属用户ID");
    tag["tag_name"] = CharField("max_length"_a = 60, "verbose_name"_a = "标签名称");
    tag["tag_color"] =
        CharField("max_length"_a = 60, "verbose_name"_a = "标签颜色", "blank"_a = true);
    m.attr("CorvelTag") =
        model(m, "CorvelTag", tag,
              py::dict("ordering"_a = py::make_tuple("-uid"), "verbose_name"_a = "Tags",
                       "verbose_name_plural"_a = "Tags列表"));
    m.attr("CorvelTagAdmin") =
        list_admin(m, "CorvelTagAdmin", py::make_tuple("tag_name", "uid", "tag_color"),
                   py::make_tuple("tag_name", "uid"), py::make_tuple("uid"));

    py::dict peer;
    peer["uid"] = CharField("max_length"_a = 16, "verbose_name"_a = "用户ID");
    peer["rid"] = CharField("max_length"_a = 60, "verbose_name"_a = "客户端ID");
    peer["username"] = CharField("max_length"_a = 20, "verbose_name"_a = "系统用户名");
    peer["hostname"] = CharField("max_length"_a = 30, "verbose_name"_a = "操作系统名");
    peer["alias"] = CharField("max_length"_a = 30, "verbose_name"_a = "别名");
    peer["platform"] = CharField("max_length"_a = 30, "verbose_name"_a = "平台");
    peer["tags"] = CharField("max_length"_a = 30, "verbose_name"_a = "标签");
    peer["rhash"] = CharField("max_length"_a = 60, "verbose_name"_a = "设备链接密码");
    m.attr("CorvelPeer") =
        model(m, "CorvelPeer", peer,
              py::dict("ordering"_a = py::make_tuple("-username"), "verbose_name"_a = "Peers",
                       "verbose_name_plural"_a = "Peers列表"));
    // The peer's identifying field is its remote-desktop ID, searched first.
    m.attr("CorvelPeerAdmin") = list_admin(
        m, "CorvelPeerAdmin",
        py::make_tuple("rid", "uid", "username", "hostname", "platform", "alias", "tags"),
        py::make_tuple("rid", "alias"), py::make_tuple("rid", "uid"));

    py::dict device;
    device["rid"] = CharField("max_length"_a = 60, "verbose_name"_a = "客户端ID", "blank"_a = true);
    device["cpu"] = CharField("max_length"_a = 20, "verbose_name"_a = "CPU");
    device["hostname"] = CharField("max_length"_a = 20, "verbose_name"_a = "主机名");
    device["memory"] = CharField("max_length"_a = 20, "verbose_name"_a = "内存");
    device["os"] = CharField("max_length"_a = 20, "verbose_name"_a = "操作系统");
    device["uuid"] = CharField("max_length"_a = 60, "verbose_name"_a = "uuid");
    device["username"] =
        CharField("max_length"_a = 60, "verbose_name"_a = "系统用户名", "blank"_a = true);
    device["version"] = CharField("max_length"_a = 20, "verbose_name"_a = "客户端版本");
    device["create_time"] =
        DateTimeField("verbose_name"_a = "设备注册时间", "auto_now_add"_a = true);
    device["update_time"] =
        DateTimeField("verbose_name"_a = "设备更新时间", "auto_now"_a = true, "blank"_a = true);
    m.attr("CorveDevice") =
        model(m, "CorveDevice", device,
              py::dict("ordering"_a = py::make_tuple("-rid"), "verbose_name"_a = "设备",
                       "verbose_name_plural"_a = "设备列表"));
    m.attr("CorveDeviceAdmin") = list_admin(
        m, "CorveDeviceAdmin",
        py::make_tuple("rid", "hostname", "memory", "uuid", "version", "create_time",
                       "update_time"),
        py::make_tuple("hostname", "memory"), py::make_tuple("rid"));
}
