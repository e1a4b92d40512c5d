"""Sign-in through the organisation's directory, against a real slapd
(tests/support/directory.py): the client's, the web's and the admin's sign-ins, the
names the directory decides, administrator's rights from its group, the
lockout, an unreachable directory, TLS, the AD-like layout and
sync_directory."""
import io
import json
import re
import time
from urllib.parse import urlencode

import ldap
import pytest
from django.core.management import CommandError, call_command
from django.test import Client

from api.models import CorvelToken, SignInEvent, UserProfile
from harness.servers import SilentListener
from tests.support import directory as tree
from tests.support.directory import configure, sign_in  # noqa: F401 (a fixture)

SIGN_IN = "/api/user_action?action=login"


AD = {"CORVEL_LDAP_USER_BASE": tree.AD_PEOPLE, "CORVEL_LDAP_USER_FILTER": "(sAMAccountName=%(user)s)",
      "CORVEL_LDAP_GROUP_BASE": tree.AD_GROUPS, "CORVEL_LDAP_GROUP_TYPE": "activeDirectory",
      "CORVEL_LDAP_REQUIRE_GROUP": tree.AD_USERS_GROUP, "CORVEL_LDAP_ADMIN_GROUP": tree.AD_ADMINS_GROUP}
POSIX = {"CORVEL_LDAP_GROUP_TYPE": "posixGroup", "CORVEL_LDAP_REQUIRE_GROUP": f"cn=corvel,{tree.GROUPS}",
         "CORVEL_LDAP_ADMIN_GROUP": None}
TEMPLATE = {"CORVEL_LDAP_USER_DN_TEMPLATE": f"uid=%(user)s,{tree.PEOPLE}", "CORVEL_LDAP_USER_BASE": None,
            "CORVEL_LDAP_USER_FILTER": None, "CORVEL_LDAP_BIND_DN": None, "CORVEL_LDAP_BIND_PASSWORD": None}


def last_entry():
    return SignInEvent.objects.values_list("username", "result", "source").first()


@pytest.mark.parametrize("kind", ["client", "web", "admin"])
def test_a_directory_person_signs_in_everywhere(configure, kind):
    """root is in the admin group: the first sign-in makes the account with
    the directory's spelling of the name, no local password, marked as the
    directory's and an administrator."""
    assert sign_in(kind, "ROOT", "root-secret-1")
    account = UserProfile.objects.get()
    assert (account.username, account.from_directory, account.is_admin) == ("root", True, True)
    assert not account.has_usable_password()
    assert last_entry() == ("root", "success", "directory")
    assert sign_in(kind, "root", "root-secret-1")
    assert UserProfile.objects.count() == 1


@pytest.mark.parametrize("username, password, why", [
    ("alice", "wrong", "a wrong directory password"),
    ("mallory", "mallory-secret", "not in the required group"),
    ("nobody", "whatever", "unknown to the directory and to the server"),
])
@pytest.mark.parametrize("kind", ["client", "web"])
def test_the_directory_refuses(configure, kind, username, password, why):
    assert not sign_in(kind, username, password), why
    assert last_entry() == (username, "wrong_credentials", "directory")
    assert not UserProfile.objects.filter(username=username).exists()


def test_the_code_step_of_a_directory_account(configure, client):
    """A directory account with a second factor gets the code step; both
    steps are logged as the directory's."""
    from tests.support.second_factor import enrol, next_code, wrong

    assert sign_in("web", "alice", "alice-secret")
    secret = enrol(client, UserProfile.objects.get(username="alice"))
    assert client.post(SIGN_IN, {"account": "alice", "password": "alice-secret"}).json()["code"] == 2
    code = next_code(secret)
    assert client.post(SIGN_IN, {"otp_token": wrong(code)}).json()["code"] == 0
    assert client.post(SIGN_IN, {"otp_token": code}).json() == {"code": 1, "url": "/api/work"}
    assert list(SignInEvent.objects.order_by("-id").values_list("result", "source")[:2]) == [
        ("success", "directory"), ("wrong_code", "directory")]


def test_a_directory_account_has_no_local_password(configure, directory):
    """A local password put on a directory account does not sign it in: the
    directory decides its name."""
    assert sign_in("client", "alice", "alice-secret")
    account = UserProfile.objects.get(username="alice")
    account.set_password("local-pass-1")
    account.save()
    assert not sign_in("client", "alice", "local-pass-1")
    assert last_entry() == ("alice", "wrong_credentials", "directory")


@pytest.mark.parametrize("kind, spelling", [("client", "alice"), ("web", "Alice")])
def test_a_local_account_the_directory_has_becomes_the_directorys(configure, directory, django_user_model,
                                                                   kind, spelling):
    """alice, made by hand as a local administrator: the directory decides
    her name, so her local password is refused; her first directory
    sign-in makes the account the directory's (no usable local password,
    its client tokens ended, administrator's rights from the admin group),
    and sync_directory deactivates it once she leaves."""
    account = django_user_model.objects.create_superuser("alice", "local-pass-1")
    CorvelToken.objects.create(username="alice", uid=str(account.id), rid="r", uuid="u", access_token="old")
    assert not sign_in(kind, "alice", "local-pass-1")
    assert last_entry() == ("alice", "wrong_credentials", "directory")
    assert not UserProfile.objects.get().from_directory
    assert sign_in(kind, spelling, "alice-secret")
    assert last_entry() == ("alice", "success", "directory")
    account = UserProfile.objects.get()
    assert (account.from_directory, account.is_admin, account.has_usable_password()) == (True, False, False)
    assert not CorvelToken.objects.filter(access_token="old").exists()
    assert not sign_in("client", "alice", "local-pass-1")
    directory.remove_person("alice")
    try:
        assert sync_directory("--apply") == ["deactivate alice: no longer in the directory", "Made 1 change(s)."]
    finally:
        directory.add_person("alice", "alice-secret")
    assert not UserProfile.objects.get().is_active
    assert not sign_in(kind, "alice", "alice-secret")


def test_a_squatted_name_is_taken_over_without_what_the_squatter_made(configure, directory, client, client_api,
                                                                     django_user_model):
    """Someone registers a name the directory does not have yet and makes
    an app password, an address book and a second factor under it; when the
    directory gets that person, their first directory sign-in makes the
    account theirs with none of it: the squatter's sessions, app passwords,
    client tokens, book and second factor are gone."""
    from django_otp.plugins.otp_totp.models import TOTPDevice

    from api.models import CorvelPeer, CorvelTag
    from tests.support.client import peer, upload_body
    from tests.support.app_passwords import make, secret_of

    django_user_model.objects.create_user("newhire", password="squat-pass-1")
    assert sign_in("web", "newhire", "squat-pass-1", client)
    secret = secret_of(make(client, "squatter's laptop"))
    token = client_api.login("newhire", "squat-pass-1")
    assert client_api.call("ab", upload_body(tags=["stolen"], peers=[peer("rid-1", tags=["stolen"])]),
                    token=token).status_code == 200
    squatted = UserProfile.objects.get(username="newhire")
    TOTPDevice.objects.create(user=squatted, name="default", confirmed=True)
    assert (CorvelTag.objects.count(), CorvelPeer.objects.count(), CorvelToken.objects.count()) == (1, 1, 1)

    directory.add_person("newhire", "newhire-secret")
    try:
        assert sign_in("client", "newhire", "newhire-secret", Client())
    finally:
        directory.remove_person("newhire")
    account = UserProfile.objects.get(username="newhire")
    assert account.from_directory and account.pk == squatted.pk
    assert client.get("/api/work").status_code == 302
    assert not sign_in("client", "newhire", secret)
    assert not account.app_passwords.exists() and not TOTPDevice.objects.filter(user=account).exists()
    assert not CorvelTag.objects.exists() and not CorvelPeer.objects.exists()
    assert not CorvelToken.objects.filter(access_token=token).exists()


def test_an_inactive_local_account_is_not_taken_over(configure, django_user_model):
    account = django_user_model.objects.create_user("alice", password="local-pass-1")
    UserProfile.objects.filter(pk=account.pk).update(is_active=False)
    assert not sign_in("client", "alice", "alice-secret")
    account = UserProfile.objects.get()
    assert (account.from_directory, account.check_password("local-pass-1")) == (False, True)


@pytest.mark.parametrize("layout, username, accepted, operations", [
    # The directory does not have keeper: one look-up, as the service account.
    ({}, "keeper", True, {"BIND": 1, "SRCH": 1, "CMP": 0}),
    # It has bob: the look-up, then bob's bind with the local password fails.
    ({}, "bob", False, {"BIND": 2, "SRCH": 1, "CMP": 0}),
    # DN templates and a service account: the look-up reads the entry.
    ({**TEMPLATE, "CORVEL_LDAP_BIND_DN": tree.SERVICE_DN, "CORVEL_LDAP_BIND_PASSWORD": tree.SERVICE_PASSWORD},
     "bob", False, {"BIND": 2, "SRCH": 1, "CMP": 0}),
    # DN templates and no service account: nothing to ask, the name stays local.
    (TEMPLATE, "bob", True, {"BIND": 0, "SRCH": 0, "CMP": 0}),
])
def test_a_local_sign_in_asks_the_directory_once(configure, directory, django_user_model, layout, username,
                                                 accepted, operations):
    django_user_model.objects.create_superuser(username, "local-pass-1")
    configure(**layout)
    before = directory.operations()
    assert sign_in("admin", username, "local-pass-1") is accepted
    after = directory.operations()
    assert {name: after[name] - before[name] for name in after} == operations
    assert last_entry() == (username, "success" if accepted else "wrong_credentials",
                            "local" if accepted else "directory")
    assert not UserProfile.objects.get().from_directory


def test_a_directory_account_on_its_account_page(configure, directory, client):
    """bob has no local password: the page offers no password change (a
    posted one is refused), but makes app passwords that sign the client
    in, until sync_directory deactivates him."""
    from tests.support.app_passwords import make, secret_of

    assert sign_in("web", "bob", "bob-secret", client)
    page = client.get("/api/account").content.decode()
    assert "密码由目录管理" in page and "password-change-link" not in page
    form = client.get("/accounts/password_change/").content.decode()
    assert "密码由目录管理" in form and "new_password1" not in form
    refused = client.post("/accounts/password_change/", {
        "old_password": "bob-secret", "new_password1": "new-pass-123", "new_password2": "new-pass-123"})
    assert refused.status_code == 403 and not UserProfile.objects.get().has_usable_password()
    secret = secret_of(make(client, "办公室电脑"))
    assert sign_in("client", "bob", secret)
    assert last_entry() == ("bob", "success", "app_password")
    directory.remove_member("bob", tree.USERS_GROUP)
    try:
        assert sync_directory("--apply") == ["deactivate bob: not in the required group", "Made 1 change(s)."]
    finally:
        directory.admin().modify_s(tree.USERS_GROUP, [(ldap.MOD_ADD, "member", [tree.person_dn("bob").encode()])])
    assert not sign_in("client", "bob", secret)


def test_admin_rights_follow_the_admin_group(configure, directory):
    directory.add_person("chief", "chief-secret", (tree.USERS_GROUP, tree.ADMINS_GROUP))
    try:
        assert sign_in("admin", "chief", "chief-secret")
        directory.remove_member("chief", tree.ADMINS_GROUP)
        assert not sign_in("admin", "chief", "chief-secret")
        assert sign_in("client", "chief", "chief-secret")
        assert not UserProfile.objects.get(username="chief").is_admin
    finally:
        directory.remove_person("chief")


def test_a_locked_pair_is_refused_before_any_bind(configure, directory, settings):
    for _ in range(settings.AXES_FAILURE_LIMIT):
        assert not sign_in("client", "alice", "wrong")
    before = directory.operations()
    assert not sign_in("client", "alice", "alice-secret")
    assert directory.operations() == before
    assert last_entry() == ("alice", "locked_out", "local")


@pytest.mark.parametrize("down", ["stopped", "silent"])
@pytest.mark.parametrize("kind", ["client", "web", "admin"])
def test_an_unavailable_directory_refuses_in_bounded_time(configure, directory, django_user_model, caplog,
                                                          down, kind):
    """The directory's root is refused, the local keeper signs in with the
    local password; each within the timeout and with one warning."""
    django_user_model.objects.create_superuser("keeper", "keeper-pass-1")
    with SilentListener() as silent:
        if down == "stopped":
            directory.stop()
            configure(CORVEL_LDAP_TIMEOUT="1")
        else:
            configure(CORVEL_LDAP_TIMEOUT="1", CORVEL_LDAP_URI=silent.uri)
        for username, password, entry, warning in [
            ("root", "root-secret-1", ("directory_down", "directory"), "the sign-in of 'root' was refused"),
            ("keeper", "keeper-pass-1", ("success", "local"), "'keeper' signs in with its local password"),
        ]:
            caplog.clear()
            started = time.monotonic()
            assert sign_in(kind, username, password) is (entry[0] == "success")
            # One operation waits for its timeout (1 s); the margin is generous.
            assert time.monotonic() - started < 4
            assert last_entry() == (username, *entry)
            complaints = [record for record in caplog.records
                          if record.name.startswith(("api.", "django_auth_ldap"))]
            assert [(record.name, record.levelname) for record in complaints] == [("api.directory", "WARNING")]
            message = complaints[0].getMessage()
            assert "\n" not in message and warning in message
            assert ("Can't contact LDAP server" if down == "stopped" else "TIMEOUT") in message


def test_local_sign_ins_do_not_wait_on_a_directory_that_just_failed(configure, directory, django_user_model):
    """After the directory failed, local accounts sign in with their local
    passwords without asking it for a while; once it answers a directory
    sign-in again, their names are looked up again."""
    django_user_model.objects.create_superuser("keeper", "keeper-pass-1")
    directory.stop()
    assert not sign_in("client", "root", "root-secret-1")
    directory.start()
    configure()
    before = directory.operations()
    assert sign_in("admin", "keeper", "keeper-pass-1")
    assert directory.operations() == before
    assert sign_in("client", "root", "root-secret-1")
    before = directory.operations()
    assert sign_in("admin", "keeper", "keeper-pass-1")
    assert directory.operations()["SRCH"] == before["SRCH"] + 1


@pytest.mark.parametrize("first", ["stopped", "silent"])
def test_the_servers_of_the_directory_are_asked_in_turn(configure, directory, django_user_model, caplog, first):
    """CORVEL_LDAP_URI names several servers: a sign-in, a local account's
    look-up and sync_directory go on to the next one when a server cannot
    be asked, one that refuses connections or one that never answers."""
    from harness.servers import free_port

    django_user_model.objects.create_superuser("bob", "local-pass-1")
    with SilentListener() as silent:
        down = silent.uri if first == "silent" else f"ldap://127.0.0.1:{free_port()}"
        configure(CORVEL_LDAP_URI=f"{down} {directory.uri}", CORVEL_LDAP_TIMEOUT="1")
        assert sign_in("client", "root", "root-secret-1")
        # The directory has bob: the local password no longer signs in.
        assert not sign_in("client", "bob", "local-pass-1")
        assert sync_directory("--apply") == ["Made 0 change(s)."]
    assert list(SignInEvent.objects.order_by("id").values_list("username", "result", "source")) == [
        ("root", "success", "directory"), ("bob", "wrong_credentials", "directory")]
    warnings = [record.getMessage() for record in caplog.records if record.name == "api.directory"]
    # The two sign-ins' and the comparison's.
    assert len(warnings) == 3 and all(f"The directory {down} is unavailable" in warning and
                                      f" {directory.uri} instead" in warning for warning in warnings)


@pytest.mark.parametrize("scheme, ca, accepted", [
    ("ldaps", "right", True),
    ("ldaps", "wrong", False),
    ("starttls", "right", True),
    ("starttls", "wrong", False),
])
def test_tls(configure, directory, django_user_model, caplog, scheme, ca, accepted):
    """A certificate the CA file did not sign refuses the sign-in, and the
    warning, and sync_directory's refusal, say that it is the certificate
    (libldap only says it cannot contact the server)."""
    ca_file = str(directory.ca_file if ca == "right" else directory.wrong_ca_file)
    if scheme == "ldaps":
        configure(CORVEL_LDAP_URI=directory.tls_uri, CORVEL_LDAP_CA_FILE=ca_file)
    else:
        configure(CORVEL_LDAP_START_TLS="1", CORVEL_LDAP_CA_FILE=ca_file)
    assert sign_in("client", "alice", "alice-secret") is accepted
    assert last_entry()[1:] == ("success" if accepted else "directory_down", "directory")
    warnings = [record.getMessage() for record in caplog.records if record.name.startswith("api.")]
    if accepted:
        assert warnings == []
        return
    assert len(warnings) == 1 and f"its certificate is not trusted (not signed by {ca_file}" in warnings[0]
    django_user_model.objects.create(username="bob", from_directory=True)
    with pytest.raises(CommandError, match="its certificate is not trusted"):
        call_command("sync_directory", "--apply")


@pytest.mark.parametrize("kind", ["client", "web", "admin"])
def test_refusals_while_the_directory_is_down_do_not_lock(configure, directory, settings, kind):
    """A sign-in the directory could not be asked about had no wrong
    password: the lockout does not count it."""
    from axes.models import AccessAttempt

    directory.stop()
    for _ in range(settings.AXES_FAILURE_LIMIT + 1):
        assert not sign_in(kind, "root", "root-secret-1")
        assert last_entry() == ("root", "directory_down", "directory")
    assert not AccessAttempt.objects.exists()
    directory.start()
    configure()
    assert sign_in(kind, "root", "root-secret-1")
    # A wrong password still counts.
    assert not sign_in(kind, "root", "wrong")
    assert AccessAttempt.objects.get().failures_since_start == 1


@pytest.mark.parametrize("layout, username, password, account", [
    # cjones is in engineers, a group inside the required one.
    (AD, "CJones", "carol-secret", ("cjones", False)),
    (AD, "dadmin", "dave-secret", ("dadmin", True)),
    (AD, "eoutside", "erin-secret", None),
    # Everyone's primary group, which lists no member, and a group that holds it.
    ({**AD, "CORVEL_LDAP_REQUIRE_GROUP": tree.AD_DOMAIN_USERS}, "eoutside", "erin-secret", ("eoutside", False)),
    ({**AD, "CORVEL_LDAP_REQUIRE_GROUP": tree.AD_ALL_STAFF}, "eoutside", "erin-secret", ("eoutside", False)),
    ({**AD, "CORVEL_LDAP_ADMIN_GROUP": tree.AD_DOMAIN_USERS}, "cjones", "carol-secret", ("cjones", True)),
    (POSIX, "bob", "bob-secret", ("bob", False)),
    (POSIX, "root", "root-secret-1", None),
    (TEMPLATE, "root", "root-secret-1", ("root", True)),
    (TEMPLATE, "alice", "wrong", None),
])
def test_layouts(configure, layout, username, password, account):
    configure(**layout)
    assert sign_in("client", username, password) is (account is not None)
    assert list(UserProfile.objects.values_list("username", "is_admin")) == ([account] if account else [])


@pytest.mark.parametrize("layout, binds", [({}, 2), (TEMPLATE, 1)])
def test_the_cost_of_a_directory_sign_in(configure, directory, layout, binds):
    """The person's bind (and, when names are searched, the service
    account's) and at most two searches; the groups are compared."""
    configure(**layout)
    before = directory.operations()
    assert sign_in("client", "root", "root-secret-1")
    after = directory.operations()
    added = {name: after.get(name, 0) - before.get(name, 0) for name in after}
    assert added.get("BIND") == binds and added.get("SRCH", 0) <= 2, added
    print("operations of a directory sign-in:", added)


def test_sync_directory(configure, directory):
    """People removed from the directory or from the required group are
    deactivated (with their tokens), administrator's rights follow the
    admin group; a dry run changes nothing."""
    # Two of the four accounts are deactivated at once.
    configure(CORVEL_LDAP_DEACTIVATE_MAX_PERCENT="50")
    people = {"gone": "gone-secret", "left": "left-secret", "demoted": "demoted-secret"}
    for uid, password in people.items():
        directory.add_person(uid, password, (tree.USERS_GROUP, tree.ADMINS_GROUP) if uid == "demoted" else
                             (tree.USERS_GROUP,))
    try:
        for uid, password in {**people, "alice": "alice-secret"}.items():
            assert sign_in("client", uid, password)
        UserProfile.objects.filter(username="alice").update(is_admin=True)
        directory.remove_person("gone")
        directory.remove_member("left", tree.USERS_GROUP)
        directory.remove_member("demoted", tree.ADMINS_GROUP)
        changes = ["take administrator's rights from alice", "take administrator's rights from demoted",
                   "deactivate gone: no longer in the directory", "deactivate left: not in the required group"]
        accounts = UserProfile.objects.order_by("username").values_list("username", "is_active", "is_admin")
        before = list(accounts)
        assert sync_directory() == ["would " + line for line in changes] + ["Would make 4 change(s)."]
        assert list(accounts.all()) == before
        assert sync_directory("--apply") == changes + ["Made 4 change(s)."]
        assert list(accounts.all()) == [("alice", True, False), ("demoted", True, False), ("gone", False, False),
                                        ("left", False, False)]
        assert sorted(CorvelToken.objects.values_list("username", flat=True)) == ["alice", "demoted"]
        assert sync_directory("--apply") == ["Made 0 change(s)."]
    finally:
        for uid in people:
            directory.remove_person(uid)


AD_PEOPLE = [("cjones", "carol-secret"), ("dadmin", "dave-secret"), ("eoutside", "erin-secret")]


@pytest.mark.parametrize("required", [tree.AD_DOMAIN_USERS, tree.AD_ALL_STAFF])
def test_sync_directory_knows_primary_groups(configure, required):
    """Active Directory lists a primary group's members (everyone's Domain
    Users) by their primaryGroupID: required, it keeps everyone."""
    configure(**{**AD, "CORVEL_LDAP_REQUIRE_GROUP": required})
    for name, password in AD_PEOPLE:
        assert sign_in("client", name, password)
    assert sync_directory("--apply") == ["Made 0 change(s)."]


def test_an_account_disabled_in_active_directory(configure, directory):
    """Disabling the account (userAccountControl) is AD's usual way to
    off-board someone: the sign-in is refused and sync_directory
    deactivates the account, whose client tokens end."""
    configure(**AD)
    assert sign_in("client", "cjones", "carol-secret")
    directory.set_account_control("Carol Jones", tree.DISABLED_ACCOUNT)
    try:
        assert not sign_in("client", "cjones", "carol-secret")
        assert sync_directory("--apply") == ["deactivate cjones: disabled in the directory", "Made 1 change(s)."]
    finally:
        directory.set_account_control("Carol Jones", tree.NORMAL_ACCOUNT)
    assert not UserProfile.objects.get().is_active and not CorvelToken.objects.exists()


@pytest.mark.parametrize("percent, force, applied", [
    (None, False, False),
    (None, True, True),
    ("100", False, True),
])
def test_sync_directory_refuses_to_deactivate_too_many_at_once(configure, percent, force, applied):
    """A required group that no longer names the right one would deactivate
    everyone: more than CORVEL_LDAP_DEACTIVATE_MAX_PERCENT (25) of the
    accounts at once are deactivated only with --force."""
    for uid, password in [("alice", "alice-secret"), ("bob", "bob-secret"), ("root", "root-secret-1")]:
        assert sign_in("client", uid, password)
    configure(CORVEL_LDAP_REQUIRE_GROUP=f"cn=no-such-group,{tree.GROUPS}", CORVEL_LDAP_DEACTIVATE_MAX_PERCENT=percent)
    lines = [f"deactivate {uid}: not in the required group" for uid in ("alice", "bob", "root")]
    refusal = ("3 of the 3 directory accounts (100%) would be deactivated, more than "
               "CORVEL_LDAP_DEACTIVATE_MAX_PERCENT (25%) at once")
    dry_run = ["would " + line for line in lines] + ["Would make 3 change(s)."]
    beyond = percent is None
    assert sync_directory() == dry_run + ([f"--apply refuses: {refusal}; --force applies it."] if beyond else [])
    if applied:
        assert sync_directory("--apply", *(["--force"] if force else [])) == lines + ["Made 3 change(s)."]
    else:
        with pytest.raises(CommandError) as refused:
            call_command("sync_directory", "--apply")
        assert str(refused.value) == (f"{refusal}; nothing was changed. Check the directory's settings "
                                      "(CORVEL_LDAP_REQUIRE_GROUP) and run it with --force to apply it.")
    assert UserProfile.objects.filter(is_active=True).count() == (0 if applied else 3)


def sync_directory(*args):
    out = io.StringIO()
    call_command("sync_directory", *args, stdout=out)
    return out.getvalue().splitlines()


def test_sync_directory_changes_nothing_while_the_directory_is_down(configure, directory):
    assert sign_in("client", "alice", "alice-secret")
    directory.stop()
    with pytest.raises(CommandError, match="nothing was changed: Can't contact LDAP server"):
        call_command("sync_directory", "--apply")
    assert UserProfile.objects.get().is_active


def served_sign_ins(server, username, password):
    """The client's, the web's and the admin's sign-in on a real server:
    whether each was accepted; the client's token and the web's session."""
    client = server.request("POST", "/api/login", json.dumps(
        {"username": username, "password": password, "id": "dev-7", "uuid": "uuid-7"}),
        {"Content-Type": "application/json"}).json()
    csrf = server.request("GET", SIGN_IN).cookies["csrftoken"]
    headers = {"Content-Type": "application/x-www-form-urlencoded", "Cookie": f"csrftoken={csrf}"}
    web = server.request("POST", SIGN_IN, urlencode(
        {"account": username, "password": password, "csrfmiddlewaretoken": csrf}), headers)
    admin = server.request("POST", "/admin/login/?next=/admin/", urlencode(
        {"username": username, "password": password, "csrfmiddlewaretoken": csrf}), headers)
    accepted = ("access_token" in client, web.json() == {"code": 1, "url": "/api/work"}, admin.status == 302)
    return accepted, client.get("access_token"), web.cookies.get("sessionid")


def test_served_sign_ins_end_with_the_directory_entry(gunicorn, directory, tmp_path):
    """On gunicorn with the CORVEL_LDAP_* environment (the service
    account's password in a file): a directory administrator signs in on
    the client, the web and the admin site; once the person is deleted from
    the directory and sync_directory --apply has run (its own process), all
    three are refused, the client's token is gone and the web session
    ended."""
    from harness import servers

    secret = tmp_path / "bind-password"
    secret.write_text(tree.SERVICE_PASSWORD + "\n")
    directory.add_person("frank", "frank-secret", (tree.USERS_GROUP, tree.ADMINS_GROUP))
    try:
        server = gunicorn(workers=1, env=directory.settings_env(
            CORVEL_LDAP_BIND_PASSWORD="not-this-one", CORVEL_LDAP_BIND_PASSWORD_FILE=str(secret)))
        accepted, token, session = served_sign_ins(server, "frank", "frank-secret")
        assert accepted == (True, True, True)
        work = lambda: server.request("GET", "/api/work", headers={"Cookie": f"sessionid={session}"}).status
        assert work() == 200
        directory.remove_person("frank")
        synced = servers.manage(server.env, "sync_directory", "--apply")
        assert (synced.returncode, synced.stdout.splitlines()) == (
            0, ["deactivate frank: no longer in the directory", "Made 1 change(s)."]), synced.stderr
        assert served_sign_ins(server, "frank", "frank-secret")[0] == (False, False, False)
        assert not CorvelToken.objects.filter(access_token=token).exists()
        assert work() == 302
    finally:
        directory.remove_person("frank")


def served_client_sign_in(server, username, password, timeout):
    """The client's sign-in on a real server, given `timeout` seconds to answer."""
    reply = server.request("POST", "/api/login", json.dumps(
        {"username": username, "password": password, "id": "dev-7", "uuid": "uuid-7"}),
        {"Content-Type": "application/json"}, timeout=timeout)
    assert reply.status == 200
    return "access_token" in reply.json()


@pytest.mark.slow
@pytest.mark.parametrize("scheme", ["ldaps", "starttls"])
def test_a_tls_handshake_that_never_ends_is_bounded(gunicorn, directory, django_user_model, scheme):
    """A directory that takes the connection and never finishes the TLS
    handshake (at once with ldaps://, after its answer to StartTLS), behind
    a real gunicorn: the directory's person is refused, the local
    administrator signs in with the local password, and sync_directory gives
    up with one line, each within a few times CORVEL_LDAP_TIMEOUT (2 s),
    long before gunicorn would kill the worker (30 s)."""
    from harness import servers

    django_user_model.objects.create_superuser("keeper", "keeper-pass-1")
    for name in ("alice", "bob", "root"):
        django_user_model.objects.create(username=name, from_directory=True)
    target = directory.tls_port if scheme == "ldaps" else directory.port
    with tree.HandshakeFreezer(target) as freezer:
        env = directory.settings_env(CORVEL_LDAP_URI=freezer.uri("ldaps" if scheme == "ldaps" else "ldap"),
                                     CORVEL_LDAP_START_TLS="1" if scheme == "starttls" else None,
                                     CORVEL_LDAP_CA_FILE=str(directory.ca_file), CORVEL_LDAP_TIMEOUT="2")
        server = gunicorn(workers=2, env={name: value for name, value in env.items() if value is not None})
        assert not served_client_sign_in(server, "root", "root-secret-1", timeout=15)
        assert served_client_sign_in(server, "keeper", "keeper-pass-1", timeout=15)
        connections = freezer.accepted
        synced = servers.manage(server.env, "sync_directory", "--apply", timeout=20)
        # It gives up at the first account the directory fails on.
        assert freezer.accepted - connections == 1
    assert synced.returncode == 1 and len(synced.stderr.splitlines()) == 1, synced.stderr
    assert "nothing was changed" in synced.stderr
    assert UserProfile.objects.filter(is_active=True).count() == 4
    assert list(SignInEvent.objects.order_by("id").values_list("username", "result", "source")) == [
        ("root", "directory_down", "directory"), ("keeper", "success", "local")]


@pytest.mark.slow
def test_a_directory_that_never_answers_leaves_workers_to_the_clients(gunicorn, directory, django_user_model):
    """Eight directory sign-ins in flight against a directory that takes
    connections and never answers, on a real gunicorn of four workers: two
    of them (CORVEL_LDAP_MAX_CONCURRENT's default, half the workers) wait on
    it for CORVEL_LDAP_TIMEOUT, the others are refused at once as
    directory_down, and heartbeats sent meanwhile are answered at once. Then
    the local administrator signs in without waiting on the directory: it
    failed a moment ago."""
    from concurrent.futures import ThreadPoolExecutor

    django_user_model.objects.create_superuser("keeper", "keeper-pass-1")

    def timed_sign_in(number):
        started = time.monotonic()
        accepted = served_client_sign_in(server, f"person-{number}", "some-secret", timeout=40)
        return accepted, time.monotonic() - started

    with SilentListener() as silent:
        server = gunicorn(workers=4, env=tree.settings_env(silent.uri, CORVEL_LDAP_TIMEOUT="10"))
        with ThreadPoolExecutor(8) as pool:
            sign_ins = [pool.submit(timed_sign_in, number) for number in range(8)]
            time.sleep(1)
            for _ in range(10):
                # Far less than the directory's timeout: a worker was free.
                reply = server.request("POST", "/api/heartbeat", json.dumps({"id": "dev-9", "uuid": "uuid-9"}),
                                       {"Content-Type": "application/json"}, timeout=5)
                assert reply.status == 200
            outcomes = [sign_in.result() for sign_in in sign_ins]
        assert not any(accepted for accepted, _ in outcomes)
        waited = sorted(seconds for _, seconds in outcomes)
        assert waited[5] < 5 and waited[6] >= 10, waited
        assert served_client_sign_in(server, "keeper", "keeper-pass-1", timeout=5)
    assert sorted(SignInEvent.objects.values_list("result", flat=True)) == ["directory_down"] * 8 + ["success"]


def test_the_hourly_comparison_has_a_time_limit():
    """systemd gives a oneshot service no time limit of its own: a run that
    hangs would hold back every later one."""
    from harness import servers

    unit = (servers.ROOT / "deploy" / "systemd" / "corvel-sync-directory.service").read_text()
    limits = re.findall(r"^TimeoutStartSec=(.+)$", unit, re.M)
    assert len(limits) == 1 and limits[0].strip() not in ("infinity", "0")


@pytest.mark.server
@pytest.mark.parametrize("variables, refusal", [
    ({"CORVEL_LDAP_GROUP_TYPE": "nisNetgroup"}, "CORVEL_LDAP_GROUP_TYPE must be"),
    ({"CORVEL_LDAP_USER_FILTER": "(objectClass=person)"}, "CORVEL_LDAP_USER_FILTER must hold"),
    ({"CORVEL_LDAP_USER_BASE": ""}, "set CORVEL_LDAP_USER_BASE"),
    ({"CORVEL_LDAP_GROUP_BASE": ""}, "need CORVEL_LDAP_GROUP_BASE"),
    ({"CORVEL_LDAP_BIND_PASSWORD_FILE": "/nonexistent/secret"}, "CORVEL_LDAP_BIND_PASSWORD_FILE: /nonexistent"),
    ({"CORVEL_LDAP_MAX_CONCURRENT": "0"}, "CORVEL_LDAP_MAX_CONCURRENT must be a whole number of at least 1, not '0'"),
    ({"CORVEL_LDAP_DEACTIVATE_MAX_PERCENT": "101"},
     "CORVEL_LDAP_DEACTIVATE_MAX_PERCENT must be a whole number from 1 to 100, not '101'"),
])
def test_settings_refused_at_start(tmp_path, variables, refusal):
    from harness import servers

    env = {**tree.settings_env("ldap://127.0.0.1:1"), **variables}
    result = servers.read_settings("s.AUTHENTICATION_BACKENDS", tmp_path, **env)
    assert result.returncode != 0 and refusal in result.stderr


@pytest.mark.server
@pytest.mark.parametrize("workers, places", [(None, 1), ("1", 1), ("4", 2), ("9", 4)])
def test_directory_sign_ins_at_once_are_half_the_workers(tmp_path, workers, places):
    """gunicorn tells each worker how many there are (CORVEL_GUNICORN_WORKERS);
    a process outside gunicorn has one place."""
    from harness import servers

    env = tree.settings_env("ldap://127.0.0.1:1", **({"CORVEL_GUNICORN_WORKERS": workers} if workers else {}))
    result = servers.read_settings("s.CORVEL_LDAP_MAX_CONCURRENT", tmp_path, **env)
    assert result.stdout.strip() == str(places), result.stderr


@pytest.mark.server
def test_settings_of_a_configured_directory(tmp_path):
    from harness import servers

    result = servers.read_settings("(s.AUTHENTICATION_BACKENDS, s.AUTH_LDAP_USER_ATTR_MAP)", tmp_path,
                                   **tree.settings_env("ldap://127.0.0.1:1"))
    assert result.stdout.strip() == str((["axes.backends.AxesBackend", "api.apppasswords.AppPasswordBackend",
                                          "api.directory.DirectoryBackend",
                                          "django.contrib.auth.backends.ModelBackend"], {"username": "uid"}))
