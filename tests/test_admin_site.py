"""The admin site through its real pages: registrations, header and title,
the account pages and forms, and the work records' lists."""
import datetime
import inspect
import re
from urllib.parse import urljoin

import pytest
from django.contrib import admin
from django.contrib.admin.models import LogEntry
from django.contrib.auth.hashers import check_password
from django.contrib.auth.models import Group
from django.contrib.auth.password_validation import password_validators_help_text_html
from django.forms import PasswordInput, ValidationError

from api import alerts, apppasswords, backoffice, fleet, restapi
from api.models import (AppPassword, CorveDevice, CorvelApiKey, CorvelPeer, CorvelTag, CorvelToken, Lockout, SignInEvent,
                        UserProfile)
from harness import factories
from harness.factories import seen
from tests.support.pages import admin_url, shown_table

MISMATCH = "密码校验失败，两次密码不一致。"
HELP_LINK = '<a href="../password/">点击修改密码</a>.'

REGISTRY = {
    UserProfile: backoffice.UserAdmin,
    CorvelToken: fleet.CorvelTokenAdmin,
    CorvelTag: fleet.CorvelTagAdmin,
    CorvelPeer: fleet.CorvelPeerAdmin,
    CorveDevice: fleet.CorveDeviceAdmin,
}
MODELS = list(REGISTRY)
ALERT_REGISTRY = {alerts.AlertRule: alerts.AlertRuleAdmin, alerts.AlertChannel: alerts.AlertChannelAdmin,
                  alerts.AlertDelivery: alerts.AlertDeliveryAdmin, alerts.AlertEvent: alerts.AlertEventAdmin}


def headings(response):
    return shown_table(response).headings


def listed(response):
    return list(response.context["cl"].result_list)


# --- module and form level -------------------------------------------------


def test_module_names_in_order():
    public = [n for n in vars(backoffice) if not n.startswith("_")]
    assert public == ["admin", "models", "forms", "Group", "BaseUserAdmin", "ReadOnlyPasswordHashField",
                      "UserCreationForm", "UserChangeForm", "UserAdmin", "SignInEventAdmin", "LogEntryAdmin",
                      "LockoutAdmin", "SecondFactorAdminForm", "export_devices", "purge_devices", "remove_devices",
                      "FleetCollector"]
    from django import forms
    from django.contrib.auth import admin as auth_admin, forms as auth_forms
    import api.models

    assert backoffice.admin is admin and backoffice.models is api.models and backoffice.forms is forms
    assert backoffice.Group is Group and backoffice.BaseUserAdmin is auth_admin.UserAdmin
    assert backoffice.ReadOnlyPasswordHashField is auth_forms.ReadOnlyPasswordHashField


@pytest.mark.parametrize("obj, doc", [
    (backoffice.UserCreationForm,
     "The form for creating new accounts: all the required fields, plus a repeated password."),
    (backoffice.UserChangeForm,
     "The form for updating accounts: all the account's fields, with the password field replaced by the "
     "admin's read-only display of the password hash."),
    (backoffice.UserCreationForm.clean_password2, "Returns password2; refuses two non-empty entries that differ."),
    (backoffice.UserCreationForm.save,
     "Returns the account with its password set from password1, saved when commit is true."),
    (backoffice.UserChangeForm.clean_password, "Returns the stored password hash that the form started with."),
    (backoffice.UserChangeForm.save,
     "Returns the account, saved when commit is true; the password is not touched."),
])
def test_documentation_strings(obj, doc):
    assert obj.__doc__ == doc


def test_forms_declaration():
    from django import forms

    creation, change = backoffice.UserCreationForm, backoffice.UserChangeForm
    for form in (creation, change):
        assert form.__bases__ == (forms.ModelForm,) and form.__module__ == "api.backoffice"
        assert form.Meta.model is UserProfile and form.Meta.fields == ("username", "is_active", "is_admin")
        assert "__doc__" in vars(form) and "Meta" in vars(form)
    assert creation.Meta.__qualname__ == "UserCreationForm.Meta"
    for name, label in (("password1", "密码"), ("password2", "再次输入密码")):
        field = creation.declared_fields[name]
        assert (type(field), field.label, type(field.widget)) == (forms.CharField, label, PasswordInput)
        assert field.required and not field.strip and field.max_length is None
    # The first entry shows the rules of the validators that the form applies.
    assert str(creation.declared_fields["password1"].help_text) == password_validators_help_text_html()
    assert creation.declared_fields["password2"].help_text == ""
    password = change.declared_fields["password"]
    assert isinstance(password, backoffice.ReadOnlyPasswordHashField)
    assert (password.label, password.help_text) == ("密码Hash值", HELP_LINK)


def test_user_admin_attributes():
    cls = backoffice.UserAdmin
    assert cls.__bases__ == (backoffice.BaseUserAdmin,)
    assert cls.form is backoffice.UserChangeForm and cls.add_form is backoffice.UserCreationForm
    assert cls.list_display == ("username", "rid", "from_directory", "is_admin", "is_active", "last_login",
                                "second_factor_on", "client_count")
    assert cls.list_filter == ("is_admin", "is_active", "from_directory")
    assert cls.fieldsets == (("基本信息", {"fields": (
        "username", "password", "is_active", "is_admin", "rid", "uuid", "deviceInfo")}),
        ("两步验证", {"fields": ("second_factor",)}))
    assert cls.readonly_fields == ("rid", "uuid", "second_factor")
    assert cls.add_fieldsets == ((None, {"classes": ("wide",), "fields": (
        "username", "is_active", "is_admin", "password1", "password2")}),)
    assert list(cls.add_fieldsets[0][1]) == ["classes", "fields"]
    assert (cls.search_fields, cls.ordering, cls.filter_horizontal) == (("username", "rid"), ("username",), ())
    # its own methods are the checks of what a request names, which every
    # record's admin has, and the list's query with its further columns
    assert {k for k, v in vars(cls).items() if inspect.isroutine(v)} == {
        "get_object", "lookup_allowed", "get_search_results", "get_queryset"}


CREATION_CASES = [
    # password1, password2, errors of the bound form
    ("same-pass", "same-pass", {}),
    ("same-pass", "same-pasS", {"password2": [MISMATCH]}),
    ("", "", {"password1": ["这个字段是必填项。"], "password2": ["这个字段是必填项。"]}),
    ("", "other", {"password1": ["这个字段是必填项。"]}),
    ("other", "", {"password2": ["这个字段是必填项。"]}),
]


@pytest.mark.parametrize("password1, password2, errors", CREATION_CASES)
def test_creation_form_validation(db, password1, password2, errors):
    form = backoffice.UserCreationForm({"username": "u1", "is_active": "on",
                                        "password1": password1, "password2": password2})
    assert form.errors == errors
    if not errors:
        assert form.cleaned_data["password2"] == password2


@pytest.mark.parametrize("cleaned, result", [
    ({"password1": "a", "password2": "a"}, "a"),
    ({"password1": "", "password2": "b"}, "b"),
    ({"password1": "a", "password2": ""}, ""),
    ({"password1": "a"}, None),
    ({}, None),
])
def test_clean_password2_returns_second_entry(cleaned, result):
    form = backoffice.UserCreationForm()
    form.cleaned_data = cleaned
    assert form.clean_password2() == result


def test_clean_password2_message_only():
    form = backoffice.UserCreationForm()
    form.cleaned_data = {"password1": "abc", "password2": "abd"}
    with pytest.raises(ValidationError) as caught:
        form.clean_password2()
    assert (caught.value.messages, caught.value.code, caught.value.params) == ([MISMATCH], None, None)


@pytest.mark.parametrize("call, stored", [
    (lambda form: form.save(), True),
    (lambda form: form.save(True), True),
    (lambda form: form.save(commit=True), True),
    (lambda form: form.save(False), False),
    (lambda form: form.save(commit=False), False),
    (lambda form: form.save(commit=0), False),
])
def test_creation_form_save(db, call, stored):
    form = backoffice.UserCreationForm({"username": "newbie", "is_admin": "on",
                                        "password1": "pass-word", "password2": "pass-word"})
    assert form.is_valid()
    user = call(form)
    assert isinstance(user, UserProfile) and user.is_admin and not user.is_active
    assert user.password != "pass-word" and user.check_password("pass-word")
    assert (user.pk is not None) is stored
    assert UserProfile.objects.filter(username="newbie").exists() is stored
    if stored:
        assert UserProfile.objects.get(username="newbie").check_password("pass-word")


@pytest.mark.parametrize("commit, stored", [((), True), ((True,), True), ((False,), False)])
def test_change_form_save_keeps_hash(db, commit, stored):
    user = UserProfile.objects.create_user("keep", "kept-pass")
    hashed = user.password
    form = backoffice.UserChangeForm({"username": "renamed", "is_active": "on", "password": "injected"},
                                     instance=user)
    assert form.is_valid(), form.errors
    assert form.cleaned_data["password"] == form.initial.get("password")
    saved = form.save(*commit)
    assert saved is user and saved.username == "renamed" and saved.password == hashed
    user.refresh_from_db()
    assert user.username == ("renamed" if stored else "keep")
    assert user.password == hashed and user.check_password("kept-pass")


# --- the admin site ----------------------------------------------------------


def test_registry():
    registry = admin.site._registry
    assert {model: type(model_admin) for model, model_admin in registry.items()} == {
        **REGISTRY, SignInEvent: backoffice.SignInEventAdmin, LogEntry: backoffice.LogEntryAdmin,
        AppPassword: apppasswords.AppPasswordAdmin, Lockout: backoffice.LockoutAdmin,
        CorvelApiKey: restapi.CorvelApiKeyAdmin, **ALERT_REGISTRY}
    assert not admin.site.is_registered(Group)
    assert (admin.site.site_header, admin.site.site_title) == ("Corvel自建Web", "未定义")


def test_index_offers_the_five_records_and_no_groups(staff):
    response = staff.get("/admin/")
    assert response.status_code == 200
    apps = response.context["app_list"]
    models = {app["app_label"]: {m["object_name"] for m in app["models"]} for app in apps}
    assert models == {"admin": {"LogEntry"}, "api": {m.__name__ for m in MODELS} | {"SignInEvent", "AppPassword",
                                                                                  "Lockout", "CorvelApiKey"}
                      | {m.__name__ for m in ALERT_REGISTRY}}
    for model in MODELS:
        assert f'href="{admin_url(model)}"'.encode() in response.content
    assert b"/admin/auth/group/" not in response.content
    assert staff.get("/admin/auth/group/").status_code == 404


@pytest.fixture
def header_pages(staff):
    device = CorveDevice.objects.create(rid="1", hostname="h")
    return ["/admin/", admin_url(UserProfile), admin_url(UserProfile, "add"),
            admin_url(UserProfile, "change", staff.user.pk), admin_url(UserProfile, "password", staff.user.pk),
            admin_url(CorveDevice, "change", device.pk), "/admin/password_change/"]


def test_header_and_titles(staff, header_pages):
    for path in header_pages:
        response = staff.get(path)
        assert response.status_code == 200, path
        html = response.content.decode()
        assert '<h1 id="site-name"><a href="/admin/">Corvel自建Web</a></h1>' in html, path
        title = re.search(r"<title>(.*?)</title>", html, re.S).group(1).strip()
        assert title.endswith("| 未定义"), (path, title)


def test_login_page_has_header_and_title(client, db):
    html = client.get("/admin/login/").content.decode()
    assert "Corvel自建Web" in html
    assert re.search(r"<title>(.*?)</title>", html, re.S).group(1).strip().endswith("未定义")


@pytest.mark.parametrize("model", MODELS, ids=lambda m: m.__name__)
def test_list_and_add_pages(staff, model):
    assert staff.get(admin_url(model)).status_code == 200
    response = staff.get(admin_url(model, "add"))
    assert response.status_code == 200
    assert b'name="_save"' in response.content


@pytest.mark.parametrize("is_active, is_admin", [(True, False), (False, True)])
def test_others_are_kept_out(client, db, is_active, is_admin):
    user = UserProfile.objects.create_user("plain", "plain-pass")
    UserProfile.objects.filter(pk=user.pk).update(is_active=is_active, is_admin=is_admin)
    client.force_login(UserProfile.objects.get(pk=user.pk))
    for path in ("/admin/", admin_url(UserProfile), admin_url(CorvelToken, "add")):
        response = client.get(path)
        assert response.status_code == 302
        assert response["Location"].startswith("/admin/login/?next=")


# An off-site or missing `next` lands on the admin index.
@pytest.mark.parametrize("query, landing", [
    ("?next=/admin/", "/admin/"),
    ("?next=/admin/api/corvedevice/", "/admin/api/corvedevice/"),
    ("?next=https://evil.example/", "/admin/"),
    ("?next=//evil.example/x", "/admin/"),
    ("", "/admin/"),
])
def test_admin_login_form(client, db, query, landing):
    UserProfile.objects.create_superuser("boss", "boss-pass-1")
    UserProfile.objects.create_user("plain", "plain-pass")
    refused = client.post("/admin/login/" + query, {"username": "plain", "password": "plain-pass"})
    assert refused.status_code == 200 and "_auth_user_id" not in client.session
    response = client.post("/admin/login/" + query, {"username": "boss", "password": "boss-pass-1"})
    assert response.status_code == 302 and response["Location"] == landing
    assert client.get(landing).status_code == 200


def add_account(client, password1, password2, username="added"):
    return client.post(admin_url(UserProfile, "add"), {
        "username": username, "is_active": "on", "password1": password1, "password2": password2, "_save": "1"})


def test_add_page_form(staff):
    html = staff.get(admin_url(UserProfile, "add")).content.decode()
    names = re.findall(r'<input type="(?:text|password|checkbox)" name="(\w+)"', html)
    assert names == ["username", "is_active", "is_admin", "password1", "password2"]
    [fieldset] = re.findall(r"<fieldset.*?</fieldset>", html, re.S)
    assert fieldset.startswith('<fieldset class="module aligned wide">') and "<h2>" not in fieldset
    assert '<input type="password" name="password1"' in html


def test_add_account_with_equal_passwords(staff):
    response = add_account(staff, "typed-twice", "typed-twice")
    user = UserProfile.objects.get(username="added")
    assert response.status_code == 302 and response["Location"] == admin_url(UserProfile, "change", user.pk)
    assert user.password != "typed-twice" and check_password("typed-twice", user.password)
    assert (user.is_active, user.is_admin) == (True, False)


def test_added_password_keeps_its_blanks(staff, client):
    add_account(staff, " spaced pass ", " spaced pass ")
    user = UserProfile.objects.get(username="added")
    assert user.check_password(" spaced pass ") and not user.check_password("spaced pass")
    response = client.post("/api/user_action?action=login", {"account": "added", "password": " spaced pass "})
    assert response.json() == {"code": 1, "url": "/api/work"}


def test_add_account_with_different_passwords(staff):
    response = add_account(staff, "typed-twice", "typed-twicE")
    assert response.status_code == 200
    assert MISMATCH in response.content.decode()
    assert response.context["adminform"].form.errors == {"password2": [MISMATCH]}
    assert not UserProfile.objects.filter(username="added").exists()


@pytest.fixture
def member(db):
    user = UserProfile.objects.create_user("member", "member-pass")
    UserProfile.objects.filter(pk=user.pk).update(rid="123456789", uuid="uuid-1", deviceInfo='{"os": "x"}')
    return UserProfile.objects.get(pk=user.pk)


def test_change_page_shows_hash_and_read_only_fields(staff, member):
    html = staff.get(admin_url(UserProfile, "change", member.pk)).content.decode()
    assert "<h2>基本信息</h2>" in html
    assert HELP_LINK in html
    for name in ("rid", "uuid", "password"):
        assert f'name="{name}"' not in html
    assert '<div class="readonly">123456789</div>' in html and '<div class="readonly">uuid-1</div>' in html
    order = [html.index(f'field-{name}"') for name in
             ("username", "password", "is_active", "is_admin", "rid", "uuid", "deviceInfo")]
    assert order == sorted(order)


def test_change_page_keeps_hash_rid_and_uuid(staff, member):
    hashed = member.password
    response = staff.post(admin_url(UserProfile, "change", member.pk), {
        "username": "member2", "password": "plain-text", "is_active": "on", "is_admin": "on",
        "rid": "999", "uuid": "forged", "deviceInfo": "{}", "_save": "1"})
    assert response.status_code == 302 and response["Location"] == admin_url(UserProfile)
    member.refresh_from_db()
    assert (member.username, member.is_admin, member.deviceInfo) == ("member2", True, "{}")
    assert (member.password, member.rid, member.uuid) == (hashed, "123456789", "uuid-1")
    assert member.check_password("member-pass")


def test_help_link_opens_password_page(staff, member):
    change = admin_url(UserProfile, "change", member.pk)
    target = urljoin(change, "../password/")
    assert target == admin_url(UserProfile, "password", member.pk)
    page = staff.get(target)
    assert page.status_code == 200 and b'name="password1"' in page.content
    response = staff.post(target, {"password1": "changed-pass", "password2": "changed-pass"})
    assert response.status_code == 302 and response["Location"] == change
    member.refresh_from_db()
    assert member.check_password("changed-pass")


def test_account_list_order_search_and_filters(staff):
    for name, admin_flag, active in [("carol", False, True), ("bob", True, False), ("alice", False, False)]:
        user = UserProfile.objects.create_user(name, "x")
        UserProfile.objects.filter(pk=user.pk).update(is_admin=admin_flag, is_active=active,
                                                      from_directory=name == "carol")
    names = lambda r: [u.username for u in listed(r)]  # noqa: E731
    response = staff.get(admin_url(UserProfile))
    assert names(response) == ["alice", "bob", "carol", "root"]
    assert headings(response) == ["用户名", "Corvel ID", "目录帐号", "是否管理员", "是否激活", "上次登录", "两步验证",
                                  "已登录客户端"]
    assert [spec.title for spec in response.context["cl"].filter_specs] == ["是否管理员", "是否激活", "目录帐号"]
    assert names(staff.get(admin_url(UserProfile), {"q": "O"})) == ["bob", "carol", "root"]
    assert names(staff.get(admin_url(UserProfile), {"is_admin__exact": "1"})) == ["bob", "root"]
    assert names(staff.get(admin_url(UserProfile), {"is_active__exact": "0"})) == ["alice", "bob"]
    assert names(staff.get(admin_url(UserProfile), {"from_directory__exact": "1"})) == ["carol"]
    # an account is also found by the device it last signed in from
    UserProfile.objects.filter(username="carol").update(rid="908070")
    assert names(staff.get(admin_url(UserProfile), {"q": "8070"})) == ["carol"]


# --- the work records' lists ---------------------------------------------------


@pytest.fixture
def records(db):
    CorvelToken.objects.create(username="user123", uid="7", rid="r1", access_token="tok-a")
    CorvelToken.objects.create(username="bob", uid="41234", rid="r2", access_token="tok-b")
    carol = CorvelToken.objects.create(username="carol", uid="9", rid="123", uuid="123",
                                       access_token="deadbeef123")
    CorvelToken.objects.filter(pk=carol.pk).update(create_time=factories.before_now(datetime.timedelta(days=40)))
    CorvelTag.objects.create(uid="3", tag_name="home12", tag_color="0")
    CorvelTag.objects.create(uid="12", tag_name="work", tag_color="5")
    CorvelTag.objects.create(uid="3", tag_name="misc", tag_color="12")
    CorvelPeer.objects.create(uid="1", rid="555001", alias="office", username="a", hostname="ha")
    CorvelPeer.objects.create(uid="2", rid="17", alias="box555", username="b", hostname="hb")
    CorvelPeer.objects.create(uid="555", rid="18", alias="lab", username="555", hostname="555", platform="555",
                              tags="555", rhash="555")
    CorveDevice.objects.create(rid="900001", hostname="alpha-77", memory="8GB", uuid="u1", version="1")
    CorveDevice.objects.create(rid="900002", hostname="beta", memory="77GB", uuid="u2", version="1")
    CorveDevice.objects.create(rid="77", hostname="gamma", memory="4GB", uuid="77", cpu="77", os="77",
                               username="77", version="77")


HEADINGS = {
    CorvelToken: ["用户名", "用户ID", "设备", "签发时间", "有效期至"],
    CorvelTag: ["标签名称", "所属用户ID", "标签颜色"],
    CorvelPeer: ["客户端ID", "用户ID", "系统用户名", "操作系统名", "平台", "别名", "标签"],
    # the admin capitalises the first letter of a label
    CorveDevice: ["客户端ID", "在线", "主机名", "内存", "Uuid", "客户端版本", "设备注册时间", "设备更新时间", "操作系统",
                  "所属帐号"],
}


@pytest.mark.parametrize("model", list(HEADINGS), ids=lambda m: m.__name__)
def test_column_headings(staff, records, model):
    assert headings(staff.get(admin_url(model))) == HEADINGS[model]


def test_hidden_columns(staff, records):
    tokens = staff.get(admin_url(CorvelToken)).content.decode()
    assert "deadbeef123" not in tokens
    devices = staff.get(admin_url(CorveDevice)).content.decode()
    assert 'class="field-cpu"' not in devices and 'class="field-username"' not in devices


SEARCHES = [
    # user names, account ids and device IDs
    (CorvelToken, "123", "username", {"user123", "bob", "carol"}),
    (CorvelToken, "r2", "username", {"bob"}),
    (CorvelToken, "9", "username", {"carol"}),
    (CorvelToken, "deadbeef", "username", set()),
    (CorvelTag, "12", "tag_name", {"home12", "work"}),
    (CorvelTag, "3", "tag_name", {"home12", "misc"}),
    (CorvelTag, "5", "tag_name", set()),
    (CorvelPeer, "555", "alias", {"office", "box555", "lab"}),
    (CorvelPeer, "OFFICE", "alias", {"office"}),
    (CorvelPeer, "17", "alias", {"box555"}),
    (CorvelPeer, "HB", "alias", {"box555"}),
    (CorvelPeer, "a", "alias", {"office", "lab"}),
    # device ID, uuid, host name, system user name, OS and version, as the
    # work page and the API search them (not the memory: beta's is 77GB)
    (CorveDevice, "77", "hostname", {"alpha-77", "gamma"}),
    (CorveDevice, "ALPHA u1", "hostname", {"alpha-77"}),
    (CorveDevice, "U2", "hostname", {"beta"}),
    (CorveDevice, "900001", "hostname", {"alpha-77"}),
    (CorveDevice, "900001 beta", "hostname", set()),
]


@pytest.mark.parametrize("model, q, key, expected", SEARCHES, ids=lambda v: getattr(v, "__name__", None))
def test_list_searches(staff, records, model, q, key, expected):
    response = staff.get(admin_url(model), {"q": q})
    assert response.status_code == 200
    assert {getattr(row, key) for row in listed(response)} == expected


FILTER_TITLES = {
    CorvelTag: ["所属用户ID"],
    CorvelPeer: ["客户端ID", "用户ID", "平台"],
    CorveDevice: ["在线状态", "最后在线", "操作系统", "客户端版本", "客户端ID"],
}

# Filters on a value per device or per account take the value typed in: the
# page offers a text box, not one link per value.
TYPED_FILTERS = [
    (CorvelTag, {"uid__exact": "3"}, "tag_name", ["home12", "misc"]),  # o=1: by the first column
    (CorvelPeer, {"rid__exact": "17"}, "alias", ["box555"]),
    (CorvelPeer, {"uid__exact": "555"}, "alias", ["lab"]),
    (CorvelPeer, {"uid__exact": "55"}, "alias", []),
    (CorveDevice, {"rid__exact": "77"}, "hostname", ["gamma"]),
]


@pytest.mark.parametrize("model, query, key, expected", TYPED_FILTERS, ids=lambda v: getattr(v, "__name__", None))
def test_typed_value_filters(staff, records, model, query, key, expected):
    [(parameter, value)] = query.items()
    unfiltered = staff.get(admin_url(model))
    html = unfiltered.content.decode()
    assert [spec.title for spec in unfiltered.context["cl"].filter_specs] == FILTER_TITLES[model]
    assert f'<input type="text" name="{parameter}" value=""' in html
    assert f"{parameter}=" not in html  # no link per value
    response = staff.get(admin_url(model), {**query, "q": "", "o": "1"})
    assert [getattr(row, key) for row in listed(response)] == expected
    # the filter's form shows the value in use and keeps the list's other parameters
    [form] = [form for form in re.findall(r'<form method="get" class="corvel-value-filter">.*?</form>',
                                          response.content.decode(), re.S)
              if f'type="text" name="{parameter}"' in form]
    assert f'<input type="text" name="{parameter}" value="{value}"' in form
    assert '<input type="hidden" name="o" value="1">' in form and f'type="hidden" name="{parameter}"' not in form


def test_typed_value_is_escaped(staff, records):
    html = staff.get(admin_url(CorveDevice), {"rid__exact": '"><script>x</script>'}).content.decode()
    assert "<script>x</script>" not in html and "&quot;&gt;&lt;script&gt;" in html


@pytest.mark.parametrize("model, parameter, value, key, expected", [
    (CorveDevice, "os__exact", "77", "hostname", ["gamma"]),
    (CorveDevice, "version__exact", "1", "hostname", ["beta", "alpha-77"]),
    (CorvelPeer, "platform__exact", "555", "alias", ["lab"]),
])
def test_os_and_version_filters(staff, records, model, parameter, value, key, expected):
    field = parameter.split("__")[0]
    cl = staff.get(admin_url(model)).context["cl"]
    [spec] = [spec for spec in cl.filter_specs if getattr(spec, "field_path", None) == field]
    assert {c["display"] for c in spec.choices(cl)} - {"全部"} == set(model.objects.values_list(field, flat=True))
    assert [getattr(row, key) for row in listed(staff.get(admin_url(model), {parameter: value}))] == expected


def test_token_date_filter(staff, records):
    cl = staff.get(admin_url(CorvelToken)).context["cl"]
    [spec] = cl.filter_specs
    assert spec.title == "登录时间"
    choices = {c["display"]: c["query_string"] for c in spec.choices(cl)}
    assert list(choices) == ["任意日期", "今天", "过去7天", "本月", "今年"]
    recent = {t.username for t in listed(staff.get(admin_url(CorvelToken) + choices["过去7天"]))}
    assert recent == {"user123", "bob"}
    assert {t.username for t in listed(staff.get(admin_url(CorvelToken) + choices["任意日期"]))} == {
        "user123", "bob", "carol"}


# --- record titles -------------------------------------------------------------


TITLED = [
    (lambda: CorveDevice.objects.create(rid="123456789", hostname="alice-pc"), lambda r: "123456789 · alice-pc"),
    (lambda: CorveDevice.objects.create(rid="", hostname=""), lambda r: f"#{r.pk}"),
    (lambda: CorvelToken.objects.create(username="alice", rid="123456789", access_token="t"),
     lambda r: "alice · 123456789"),
    (lambda: CorvelPeer.objects.create(rid="555001", alias="office"), lambda r: "555001 · office"),
    (lambda: CorvelPeer.objects.create(rid="555002"), lambda r: "555002"),
    (lambda: CorvelTag.objects.create(uid="1", tag_name="home"), lambda r: "home"),
    (lambda: SignInEvent.objects.create(kind="web", username="alice", result="success"),
     lambda r: f"{r.time:%Y-%m-%d %H:%M:%S} · 网页 · alice · 登录成功"),
    (lambda: UserProfile.objects.create_user("bob", "bob-pass-1"), lambda r: "bob"),
]


@pytest.mark.parametrize("make, title", TITLED)
def test_change_pages_carry_the_record_title(staff, make, title):
    record = make()
    html = staff.get(admin_url(type(record), "change", record.pk)).content.decode()
    crumbs = re.search(r'<div class="breadcrumbs">(.*?)</div>', html, re.S).group(1)
    assert crumbs.rsplit("&rsaquo;", 1)[1].strip() == title(record)
    assert str(record) == title(record)


# --- actions that ask first and leave a change history ---------------------------


@pytest.fixture
def signed_in_fleet(db):
    """Two accounts with tokens on two devices, and an account without clients."""
    for name in ("alice", "bob", "carol"):
        UserProfile.objects.create_user(name, "pass-word-1")
    alice, bob = (UserProfile.objects.get(username=n) for n in ("alice", "bob"))
    for account, rid, uuid in [(alice, "100", "u1"), (alice, "200", "u2"), (bob, "200", "u2")]:
        CorvelToken.objects.create(username=account.username, uid=str(account.pk), rid=rid, uuid=uuid,
                                   access_token=f"{account.username}-{rid}")
    for rid, uuid, hostname in [("100", "u1", "office"), ("200", "u2", "lab"), ("300", "u3", "<b>spare</b>")]:
        CorveDevice.objects.create(rid=rid, uuid=uuid, hostname=hostname)


def state():
    return sorted(CorvelToken.objects.values_list("access_token", flat=True)), CorveDevice.objects.count()


ACTIONS = [
    # action, the selection, the lines of the confirmation page, what remains
    # after, the change history's entries (title, flag, message)
    ("sign_out_clients", UserProfile, ["alice", "carol"], ["alice：2 个客户端", "carol：0 个客户端"],
     (["bob-200"], 3), [("alice", 2, "注销了 2 个客户端。")]),
    ("delete_with_tokens", CorveDevice, ["office", "<b>spare</b>"], ["300 · <b>spare</b>", "100 · office"],
     (["alice-200", "bob-200"], 1),
     [("100 · office", 3, "与其令牌一起删除。"), ("300 · <b>spare</b>", 3, "与其令牌一起删除。")]),
]


@pytest.mark.parametrize("action, model, chosen, lines, after, history", ACTIONS, ids=[a[0] for a in ACTIONS])
def test_actions_ask_first_and_are_recorded(staff, signed_in_fleet, action, model, chosen, lines, after, history):
    key = "username" if model is UserProfile else "hostname"
    pks = [str(model.objects.get(**{key: name}).pk) for name in chosen]
    form = {"action": action, "_selected_action": pks}
    before = state()
    page = staff.post(admin_url(model), form)
    html = page.content.decode()
    assert page.status_code == 200 and state() == before and not LogEntry.objects.exists()
    assert re.findall(r"<li>(.*?)</li>", re.search(r'<ul class="corvel-confirmation-list">(.*?)</ul>', html,
                                                   re.S).group(1)) == [line.replace("<", "&lt;").replace(">", "&gt;")
                                                                       for line in lines]
    # the confirmation posts the selection back, as the admin's own deletion does
    posted = re.findall(r'<input type="hidden" name="(_selected_action|action|post)" value="([^"]*)">', html)
    assert sorted(posted) == sorted([("_selected_action", pk) for pk in pks] + [("action", action), ("post", "yes")])
    response = staff.post(admin_url(model), {**form, "post": "yes"})
    assert response.status_code == 302 and state() == after
    entries = LogEntry.objects.order_by("object_repr")
    assert [(e.object_repr, e.action_flag, e.change_message, e.user_id) for e in entries] == [
        (*entry, staff.user.pk) for entry in history]
    assert all(e.content_type.model_class() is model for e in entries)


# --- the lists' further columns ----------------------------------------------------


def column(response, heading):
    """The cells of the change list's column `heading` (which follows the
    sort priority on a sorted column); none on a list without rows."""
    table = shown_table(response)
    if not table.rows:
        return []
    [index] = [i for i, text in enumerate(table.headings) if text.endswith(heading)]
    return [row[index] for row in table.rows]


def test_account_columns(staff, signed_in_fleet):
    from django_otp.plugins.otp_totp.models import TOTPDevice

    alice = UserProfile.objects.get(username="alice")
    TOTPDevice.objects.create(user=alice, name="phone", confirmed=True)
    TOTPDevice.objects.create(user=UserProfile.objects.get(username="bob"), name="unconfirmed", confirmed=False)
    UserProfile.objects.filter(username="alice").update(last_login=datetime.datetime(2026, 3, 4, 5, 6))
    UserProfile.objects.filter(username="bob").update(is_active=False)
    response = staff.get(admin_url(UserProfile))
    assert column(response, "用户名") == ["alice", "bob", "carol", "root"]
    assert column(response, "是否管理员") == ["否", "否", "否", "是"]
    assert column(response, "是否激活") == ["是", "否", "是", "是"]
    assert column(response, "上次登录")[0].startswith("2026年3月4日") and column(response, "上次登录")[2] == "-"
    assert column(response, "两步验证") == ["是", "否", "否", "否"]
    assert column(response, "已登录客户端") == ["2", "1", "0", "0"]
    # sorted by the number of clients, most first; by second factor
    assert column(staff.get(admin_url(UserProfile), {"o": "-8.1"}), "用户名") == ["alice", "bob", "carol", "root"]
    assert column(staff.get(admin_url(UserProfile), {"o": "-7.1"}), "用户名")[0] == "alice"


def test_token_columns(staff, signed_in_fleet):
    CorvelToken.objects.update(create_time=datetime.datetime(2026, 3, 4, 5, 6))
    CorvelToken.objects.create(username="dave", uid="9", rid="400", uuid="u4", access_token="dave-400")
    response = staff.get(admin_url(CorvelToken), {"o": "-1.-3"})
    assert column(response, "用户名") == ["dave", "bob", "alice", "alice"]
    assert column(response, "设备") == ["400", "200 · lab", "200 · lab", "100 · office"]
    # the device is a link to its record
    lab = CorveDevice.objects.get(hostname="lab")
    assert response.content.decode().count(f'<a href="{admin_url(CorveDevice, "change", lab.pk)}">200 · lab</a>') == 2
    # valid for the client's token lifetime after the stored time
    assert column(response, "有效期至")[1:] == ["2026年3月4日 07:06"] * 3


def test_device_columns_and_owner_search(staff, signed_in_fleet):
    CorveDevice.objects.filter(rid="200").update(os="Windows", uuid="u2")
    response = staff.get(admin_url(CorveDevice))
    assert column(response, "主机名") == ["<b>spare</b>", "lab", "office"]
    assert column(response, "所属帐号") == ["-", "alice, bob", "alice"]
    assert column(response, "操作系统") == ["", "Windows", ""]
    # sorted by owner: the first owner by name decides; devices without one last
    assert column(staff.get(admin_url(CorveDevice), {"o": "10.1"}), "主机名") == ["office", "lab", "<b>spare</b>"]
    assert column(staff.get(admin_url(CorveDevice), {"o": "-10.1"}), "主机名") == ["<b>spare</b>", "office", "lab"]


def test_device_owners_are_the_accounts_as_they_are_now(staff, signed_in_fleet):
    """The owners column, its order and its search name an account as it is
    now, as the work page and the API do: a renamed account by its new name,
    a removed one not at all, whatever name its tokens were issued under."""
    UserProfile.objects.filter(username="alice").update(username="zoe")
    UserProfile.objects.filter(username="bob").delete()
    CorvelToken.objects.create(username="bob", uid="999", rid="300", uuid="u3", access_token="gone")
    assert column(staff.get(admin_url(CorveDevice)), "所属帐号") == ["-", "zoe", "zoe"]
    assert column(staff.get(admin_url(CorveDevice), {"q": "zoe"}), "主机名") == ["lab", "office"]
    assert column(staff.get(admin_url(CorveDevice), {"q": "bob"}), "主机名") == []
    assert column(staff.get(admin_url(CorveDevice), {"o": "-10.1"}), "主机名")[0] == "<b>spare</b>"


@pytest.mark.parametrize("q, hosts", [
    ("alice", ["lab", "office"]),
    ("BOB", ["lab"]),
    ("bob lab", ["lab"]),
    ("bob office", []),
    ('"ali"', ["lab", "office"]),
    ("spare", ["<b>spare</b>"]),
])
def test_device_search_by_owner(staff, signed_in_fleet, q, hosts):
    # alice's second token on the lab device lists it once
    CorvelToken.objects.create(username="alice", uid="1", rid="200", uuid="u2", access_token="again")
    assert column(staff.get(admin_url(CorveDevice), {"q": q}), "主机名") == hosts


MANAGER_QUERIES = [
    # CorveDevice.objects' own rules: the state by the last heartbeat, the
    # one search (fields and owners), chained with the framework's methods
    (lambda d: d.online(), ["office", "<b>spare</b>"]),
    (lambda d: d.offline(), ["lab"]),
    (lambda d: d.filter(rid__gte="200").online(), ["<b>spare</b>"]),
    (lambda d: d.searched("u2"), ["lab"]),
    (lambda d: d.searched("bob"), ["lab"]),
    (lambda d: d.searched("ALICE off"), ["office"]),
    (lambda d: d.searched(""), ["office", "lab", "<b>spare</b>"]),
    (lambda d: d.offline().searched("alice"), ["lab"]),
]


@pytest.mark.parametrize("query, hosts", MANAGER_QUERIES)
def test_the_device_managers_rules(signed_in_fleet, query, hosts):
    seen(CorveDevice.objects.get(hostname="lab"), datetime.timedelta(days=1))
    assert list(query(CorveDevice.objects).order_by("rid").values_list("hostname", flat=True)) == hosts


def test_devices_with_owners_read_them_in_one_query(signed_in_fleet, django_assert_num_queries):
    CorvelToken.objects.create(username="alice", uid="1", rid="200", uuid="u2", access_token="again")
    page = CorveDevice.objects.with_owners().order_by("rid").filter(rid__lte="300")[:3]
    with django_assert_num_queries(2):
        owners = [(d.hostname, d.owners) for d in page]
    assert owners == [("office", ["alice"]), ("lab", ["alice", "bob"]), ("<b>spare</b>", [])]
    # rows that are no records are left as they are
    assert list(CorveDevice.objects.with_owners().order_by("rid").values_list("rid", flat=True)) == ["100", "200", "300"]


def test_the_device_list_reads_owners_once_a_page(staff, signed_in_fleet):
    from django.db import connection
    from django.test.utils import CaptureQueriesContext

    def queries():
        with CaptureQueriesContext(connection) as captured:
            assert staff.get(admin_url(CorveDevice)).status_code == 200
        return len(captured)

    few = queries()
    for n in range(20):
        CorveDevice.objects.create(rid=f"9{n:02}", uuid=f"x{n}", hostname=f"h{n}")
        CorvelToken.objects.create(username="carol", uid=str(UserProfile.objects.get(username="carol").pk),
                                   rid=f"9{n:02}", uuid=f"x{n}", access_token=f"carol-{n}")
    assert queries() == few


def test_uuid_on_one_line(staff, db):
    CorveDevice.objects.create(rid="1", uuid='3f2b-"long"-uuid')
    html = staff.get(admin_url(CorveDevice)).content.decode()
    assert ('<td class="field-uuid_on_one_line"><span class="corvel-cut" title="3f2b-&quot;long&quot;-uuid">'
            '3f2b-&quot;long&quot;-uuid</span></td>') in html
    assert '<link href="/static/corvel/admin.css" type="text/css" media="all" rel="stylesheet">' in html


@pytest.mark.parametrize("stored, cell", [
    ("4294901760", '<span class="corvel-swatch" style="background-color: #ff0000"></span>4294901760'),
    ("255", '<span class="corvel-swatch" style="background-color: #0000ff"></span>255'),
    ("-16711936", '<span class="corvel-swatch" style="background-color: #00ff00"></span>-16711936'),
    ("", ""),
    ("<i>red</i>", "&lt;i&gt;red&lt;/i&gt;"),
])
def test_tag_colour_swatch(staff, db, stored, cell):
    CorvelTag.objects.create(uid="1", tag_name="t", tag_color=stored)
    html = staff.get(admin_url(CorvelTag)).content.decode()
    assert f'<td class="field-colour_swatch">{cell}</td>' in html
