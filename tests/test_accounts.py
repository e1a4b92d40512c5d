"""The account record and its manager."""
import pytest
from django.contrib.auth import authenticate
from django.db import IntegrityError, connection
from django.test import RequestFactory

from api.models import UserProfile


@pytest.mark.parametrize("username", ["", None])
def test_create_user_needs_a_name(db, username):
    with pytest.raises(ValueError, match="^Users must have an username$"):
        UserProfile.objects.create_user(username, password="pw")
    assert UserProfile.objects.count() == 0


def test_fresh_account_defaults(db):
    user = UserProfile.objects.create_user("alice", "secret")
    user.refresh_from_db()
    assert (user.autoLogin, user.is_active, user.is_admin, user.is_superuser) == (True, True, False, False)
    assert (user.rid, user.uuid, user.rtype, user.deviceInfo, user.last_login) == ("", "", "", "", None)
    assert user.check_password("secret") and user.password != "secret"
    # the lockout backend needs the request (it counts failures per address)
    assert authenticate(RequestFactory().post("/"), username="alice", password="secret") == user


def test_create_user_without_password_cannot_sign_in(db):
    user = UserProfile.objects.create_user("nopw")
    assert not user.has_usable_password()
    assert authenticate(RequestFactory().post("/"), username="nopw", password="") is None


def test_create_superuser(db):
    user = UserProfile.objects.create_superuser("root", "secret")
    user.refresh_from_db()
    assert user.is_admin and not user.is_superuser and user.is_staff


def test_duplicate_name_fails_in_database(db):
    UserProfile.objects.create_user("alice", "x")
    with pytest.raises(IntegrityError):
        UserProfile.objects.create_user("alice", "y")


def test_manager_saves_to_its_database(db, django_assert_num_queries):
    with django_assert_num_queries(2):  # insert, then the update of is_admin
        UserProfile.objects.create_superuser("root", "secret")


@pytest.mark.parametrize(
    "is_active, is_admin, expected",
    [(True, True, True), (True, False, False), (False, True, False), (False, False, False)],
)
def test_permissions_follow_active_admin(db, is_active, is_admin, expected):
    user = UserProfile(username="u", is_active=is_active, is_admin=is_admin)
    assert user.has_perm("api.view_task") is expected
    assert user.has_perm("anything", obj=object()) is expected
    assert user.has_module_perms("auth") is expected
    assert user.is_staff is is_admin


def test_is_staff_is_read_only():
    user = UserProfile(username="u")
    with pytest.raises(AttributeError):
        user.is_staff = True


@pytest.mark.parametrize("method", ["get_session_auth_hash", "_legacy_get_session_auth_hash"])
def test_session_hash_without_a_factor_is_djangos(db, method):
    """Sessions signed in by an account without a second factor stay valid."""
    from django.contrib.auth.base_user import AbstractBaseUser

    user = UserProfile.objects.create_user("alice", "secret")
    assert getattr(user, method)() == getattr(AbstractBaseUser, method)(user)


def test_names():
    user = UserProfile(username="张三")
    assert str(user) == user.get_full_name() == user.get_short_name() == "张三"


def test_meta_and_permissions_stored(db):
    from django.contrib.auth.models import Permission

    assert (UserProfile._meta.verbose_name, UserProfile._meta.verbose_name_plural) == ("用户", "用户列表")
    assert UserProfile._meta.db_table == "api_userprofile"
    assert UserProfile.USERNAME_FIELD == "username" and UserProfile.REQUIRED_FIELDS == []
    codenames = set(Permission.objects.filter(content_type__app_label="api", content_type__model="userprofile")
                    .values_list("codename", "name"))
    assert {("view_task", "Can see available tasks"),
            ("change_task_status", "Can change the status of tasks"),
            ("close_task", "Can remove a task by setting its status as closed")} <= codenames
    tables = connection.introspection.table_names()
    assert {"api_userprofile_groups", "api_userprofile_user_permissions"} <= set(tables)


def test_field_labels():
    labels = [(f.name, f.verbose_name) for f in UserProfile._meta.local_fields if f.name in
              ("username", "rid", "uuid", "autoLogin", "rtype", "deviceInfo", "is_active", "is_admin")]
    assert labels == [("username", "用户名"), ("rid", "Corvel ID"), ("uuid", "uuid"), ("autoLogin", "autoLogin"),
                      ("rtype", "rtype"), ("deviceInfo", "登录信息:"), ("is_active", "是否激活"),
                      ("is_admin", "是否管理员")]
    assert UserProfile._meta.get_field("username").unique
