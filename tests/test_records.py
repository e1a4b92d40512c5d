"""The records' schema as stored, and their default orders."""
import pytest
from django.db import connection

from api import accounts, fleet
from api.models import CorveDevice, CorvelPeer, CorvelTag, CorvelToken, UserProfile

SCHEMA = {
    CorvelToken: [
        ("username", 50, "用户名"),  # the account's own width
        ("rid", 16, "Corvel ID"),
        ("uid", 16, "用户ID"),
        ("uuid", 60, "uuid"),
        ("access_token", 60, "access_token"),
        ("create_time", None, "登录时间"),
        # the app password a token was issued with, none for the password
        ("app_password", None, "应用密码"),
        # when the token was issued; none for the tokens issued before it was kept
        ("issue_time", None, "签发时间"),
    ],
    CorvelTag: [
        ("uid", 16, "所属用户ID"),
        ("tag_name", 60, "标签名称"),
        ("tag_color", 60, "标签颜色"),
    ],
    CorvelPeer: [
        ("uid", 16, "用户ID"),
        ("rid", 60, "客户端ID"),
        ("username", 255, "系统用户名"),
        ("hostname", 255, "操作系统名"),
        ("alias", 255, "别名"),
        ("platform", 30, "平台"),
        ("tags", 1024, "标签"),
        ("rhash", 60, "设备链接密码"),
    ],
    CorveDevice: [
        ("rid", 60, "客户端ID"),
        ("cpu", 255, "CPU"),
        ("hostname", 255, "主机名"),
        ("memory", 64, "内存"),
        ("os", 255, "操作系统"),
        ("uuid", 60, "uuid"),
        ("username", 255, "系统用户名"),
        ("version", 64, "客户端版本"),
        ("create_time", None, "设备注册时间"),
        ("update_time", None, "设备更新时间"),
    ],
}

META = {
    CorvelToken: ("api_corveltoken", ["-username"], "Token", "Token列表"),
    CorvelTag: ("api_corveltag", ["-uid"], "Tags", "Tags列表"),
    CorvelPeer: ("api_corvelpeer", ["-username"], "Peers", "Peers列表"),
    CorveDevice: ("api_corvedevice", ["-rid"], "设备", "设备列表"),
}


@pytest.mark.parametrize("model", list(SCHEMA), ids=lambda m: m.__name__)
def test_columns_as_stored(db, model):
    with connection.cursor() as cursor:
        columns = [c.name for c in connection.introspection.get_table_description(cursor, model._meta.db_table)]
    assert columns == ["id"] + [model._meta.get_field(name).column for name, _, _ in SCHEMA[model]]
    for name, max_length, label in SCHEMA[model]:
        field = model._meta.get_field(name)
        assert field.max_length == max_length
        assert field.verbose_name == label
        assert field.null == (field.is_relation or name == "issue_time")


@pytest.mark.parametrize("model", list(META), ids=lambda m: m.__name__)
def test_meta(model):
    table, ordering, name, plural = META[model]
    assert model._meta.db_table == table
    assert list(model._meta.ordering) == ordering
    assert (model._meta.verbose_name, model._meta.verbose_name_plural) == (name, plural)
    assert model.__module__ == "api.fleet"
    assert model.__bases__ == (fleet.models.Model,)


def test_blank_and_auto_options():
    assert not CorvelToken._meta.get_field("access_token").blank
    assert not CorvelToken._meta.get_field("username").blank
    assert CorvelToken._meta.get_field("create_time").auto_now_add
    assert CorveDevice._meta.get_field("update_time").auto_now
    assert CorveDevice._meta.get_field("rid").blank and CorveDevice._meta.get_field("username").blank
    assert CorvelTag._meta.get_field("tag_color").blank


def test_uid_orders_as_text(db):
    CorvelTag.objects.create(uid=10, tag_name="ten")
    CorvelTag.objects.create(uid=9, tag_name="nine")
    CorvelTag.objects.create(uid=100, tag_name="hundred")
    assert list(CorvelTag.objects.values_list("tag_name", flat=True)) == ["nine", "hundred", "ten"]
    # an integer account id is found again through its text form
    assert CorvelTag.objects.get(uid=9).uid == "9"


def test_default_orders(db):
    for name in ["bob", "carol", "alice"]:
        CorvelToken.objects.create(username=name)
        CorvelPeer.objects.create(username=name)
    for rid in ["2", "10", "3"]:
        CorveDevice.objects.create(rid=rid)
    assert list(CorvelToken.objects.values_list("username", flat=True)) == ["carol", "bob", "alice"]
    assert list(CorvelPeer.objects.values_list("username", flat=True)) == ["carol", "bob", "alice"]
    assert list(CorveDevice.objects.values_list("rid", flat=True)) == ["3", "2", "10"]


def test_missing_text_is_empty_and_times_are_filled(db):
    token = CorvelToken.objects.create(username="u")
    assert token.access_token == "" and token.rid == ""
    created = token.create_time
    token.save()
    token.refresh_from_db()
    assert token.create_time == created

    device = CorveDevice.objects.create(rid="1")
    first = device.update_time
    device.save()
    assert device.update_time > first
    CorveDevice.objects.filter(pk=device.pk).update(cpu="x")
    device.refresh_from_db()
    assert device.update_time > first and device.cpu == "x"


def test_no_field_is_unique(db):
    CorveDevice.objects.create(rid="1", uuid="u")
    CorveDevice.objects.create(rid="1", uuid="u")
    assert CorveDevice.objects.filter(rid="1", uuid="u").count() == 2


def filter_names(list_filter):
    """Each filter's field, or the parameter of a filter of its own."""
    return tuple(entry if isinstance(entry, str) else entry[0] if isinstance(entry, tuple)
                 else entry.parameter_name for entry in list_filter)


@pytest.mark.parametrize(
    "admin_name, list_display, search_fields, list_filter",
    [
        # the admin site adds columns of its own after the lists' (api.backoffice)
        ("CorvelTokenAdmin", ("username", "uid", "device", "issue_time", "valid_until"), ("username", "uid", "rid"),
         ("create_time",)),
        ("CorvelTagAdmin", ("tag_name", "uid", "colour_swatch"), ("tag_name", "uid"), ("uid",)),
        (
            "CorvelPeerAdmin",
            ("rid", "uid", "username", "hostname", "platform", "alias", "tags"),
            ("rid", "alias", "username", "hostname", "platform"),
            ("rid", "uid", "platform"),
        ),
        (
            "CorveDeviceAdmin",
            ("rid", "online", "hostname", "memory", "uuid_on_one_line", "version", "create_time", "update_time",
             "os", "owners"),
            ("rid", "uuid", "hostname", "username", "os", "version"),
            ("online", "seen", "os", "version", "rid"),
        ),
    ],
)
def test_admin_list_classes(admin_name, list_display, search_fields, list_filter):
    cls = getattr(fleet, admin_name)
    assert cls.__bases__ == (fleet.admin.ModelAdmin,)
    assert cls.__module__ == "api.fleet"
    assert (cls.list_display, cls.search_fields, filter_names(cls.list_filter)) == (
        list_display, search_fields, list_filter)


def test_module_namespaces():
    public = {n for n in vars(fleet) if not n.startswith("_")}
    assert public == {
        "models", "admin", "CorvelToken", "CorvelTokenAdmin", "CorvelTag", "CorvelTagAdmin",
        "CorvelPeer", "CorvelPeerAdmin", "CorveDevice", "CorveDeviceAdmin",
    }
    for name in public:
        assert getattr(accounts, name) is getattr(fleet, name)
    for name in ["BaseUserManager", "AbstractBaseUser", "PermissionsMixin", "MyUserManager", "UserProfile"]:
        assert hasattr(accounts, name)
    assert UserProfile is accounts.UserProfile
