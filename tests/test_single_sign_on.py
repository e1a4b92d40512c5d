"""Single sign-on through a real OpenID provider (tests/support/sso.py): the account
tied to the provider's subject, who may sign in, the administrators' group,
the protocol's checks (state, nonce, PKCE), the second factor, the sign-in
log; and the pages without it configured."""
import base64
import secrets
from datetime import timedelta
from urllib.parse import parse_qs, urlsplit

import pytest
from django_otp.plugins.otp_totp.models import TOTPDevice
from social_django.models import UserSocialAuth

from api.accounts import make_recovery_codes
from api.models import AppPassword, CorvelToken, SignInEvent, UserProfile
from harness import servers
from harness.servers import free_port
from tests.support.sso import (  # noqa: F401
    ADMIN_GROUP, ALLOWED_GROUP, UNVERIFIED_EMAIL, Person, path_of, provider, server, start_server, with_query)
from tests.support.second_factor import totp, wrong

BUTTON = "使用单点登录"


def log_entries():
    return list(SignInEvent.objects.order_by("id").values_list("kind", "source", "result", "username"))


@pytest.mark.parametrize("path", ["/sso/login/", "/sso/complete/", "/sso/code/"])
def test_without_an_issuer_there_is_no_single_sign_on(client, db, path):
    assert client.get(path).status_code == 404
    for page in ("/api/user_action?action=login", "/admin/login/"):
        assert BUTTON not in client.get(page).content.decode()


def test_both_sign_in_pages_offer_it(server):
    assert f'href="/sso/login/">{BUTTON}<' in server.request("GET", "/api/user_action?action=login").body.decode()
    assert f'href="/sso/login/?site=admin">{BUTTON}<' in server.request("GET", "/admin/login/").body.decode()


def test_the_account_is_the_subjects(server, provider):
    alice = Person(server, "alice")
    reply = alice.sign_in()
    assert (reply.status_code, path_of(reply)) == (200, "/api/work")
    account = UserProfile.objects.get()
    assert (account.username, account.is_admin, account.has_usable_password()) == ("alice", False, False)
    link = UserSocialAuth.objects.get()
    assert (link.user, link.provider, link.uid, link.extra_data) == (account, "oidc", provider.subject("alice"), {})

    assert path_of(Person(server, "alice").sign_in()) == "/api/work"  # again: the same account
    assert UserProfile.objects.count() == 1

    # Another subject with alice's e-mail and name gets no account, alice's least of all.
    twin = Person(server, "alice-twin")
    reply = twin.sign_in()
    assert reply.status_code == 403 and "“alice”的帐号，单点登录不会接管它" in reply.text
    assert not twin.signed_in()
    assert list(UserSocialAuth.objects.values_list("uid", flat=True)) == [provider.subject("alice")]
    assert log_entries() == [("web", "sso", "success", "alice"), ("web", "sso", "success", "alice"),
                             ("web", "sso", "not_allowed", "alice")]

    # A deactivated account's session ends, and it is refused.
    account.is_active = False
    account.save()
    assert not alice.signed_in()
    reply = alice.sign_in()
    assert reply.status_code == 403 and "该帐号已停用" in reply.text


@pytest.mark.parametrize("name, refusal", [
    ("eve", "没有本服务器允许的域内已验证的邮箱"),  # another domain
    ("mallory", "没有本服务器允许的域内已验证的邮箱"),  # an e-mail the provider has not verified
    ("oscar", "不属于允许登录本服务器的组"),
    ("carol", "已有名为“carol”的帐号，单点登录不会接管它"),  # a local account of that name (Carol)
])
def test_who_may_not_sign_in(server, name, refusal):
    local = UserProfile.objects.create_user("Carol", password="local-pass-1")
    person = Person(server, name)
    reply = person.sign_in()
    assert reply.status_code == 403 and refusal in reply.text and "返回登录" in reply.text
    assert not person.signed_in()
    assert list(UserProfile.objects.all()) == [local] and not UserSocialAuth.objects.exists()
    assert local.check_password("local-pass-1")
    assert log_entries() == [("web", "sso", "not_allowed", name)]


def test_the_admin_group_makes_administrators(server, provider):
    boss = Person(server, "boss")
    reply = boss.sign_in(site="admin")
    assert (reply.status_code, path_of(reply)) == (200, "/admin/")
    assert UserProfile.objects.get(username="boss").is_admin
    try:
        provider.set_groups("boss", [ALLOWED_GROUP])
        reply = Person(server, "boss").sign_in(site="admin")
        assert path_of(reply) == "/admin/login/"  # signed in, no longer an administrator
    finally:
        provider.set_groups("boss", [ALLOWED_GROUP, ADMIN_GROUP])
    assert not UserProfile.objects.get(username="boss").is_admin
    assert log_entries() == [("admin", "sso", "success", "boss")] * 2


@pytest.mark.parametrize("groups, refusal", [
    ([], "不属于允许登录本服务器的组"),
    ([ALLOWED_GROUP, ADMIN_GROUP, UNVERIFIED_EMAIL], "没有本服务器允许的域内已验证的邮箱"),
], ids=["left the allowed groups", "e-mail no longer verified"])
def test_a_person_the_provider_no_longer_allows_loses_every_way_in(server, provider, groups, refusal):
    """boss, an administrator with a web session, an app password and a
    client signed in with it, is taken out of the allowed group (or loses
    the verified e-mail) at the provider: their next single sign-on is
    refused, and it ends the session, the app password and the client's
    token, and the administrator's rights."""
    boss = Person(server, "boss")
    assert path_of(boss.sign_in(site="admin")) == "/admin/"
    secret = boss.make_app_password("laptop")
    token = boss.client_sign_in(secret)
    assert token and CorvelToken.objects.filter(access_token=token).exists()
    try:
        provider.set_groups("boss", groups)
        reply = Person(server, "boss").sign_in()
    finally:
        provider.set_groups("boss", [ALLOWED_GROUP, ADMIN_GROUP])
    assert reply.status_code == 403 and refusal in reply.text
    assert not boss.signed_in()
    assert boss.client_sign_in(secret) is None
    assert not CorvelToken.objects.exists() and not AppPassword.objects.exists()
    account = UserProfile.objects.get()
    assert account.is_active and not account.is_admin and not account.has_usable_password()
    # Allowed again, the person signs in again.
    assert path_of(Person(server, "boss").sign_in()) == "/api/work"


def test_an_administrator_who_leaves_the_admin_group_keeps_only_the_new_session(server, provider):
    """Demoted at the next single sign-on: the sessions signed in before
    end, the new one goes on, and the app password (the client's, which
    has no administrator's rights) stays."""
    earlier = [Person(server, "boss") for _ in range(2)]
    for boss in earlier:
        assert path_of(boss.sign_in(site="admin")) == "/admin/"
    secret = earlier[0].make_app_password("laptop")
    try:
        provider.set_groups("boss", [ALLOWED_GROUP])
        later = Person(server, "boss")
        assert path_of(later.sign_in()) == "/api/work"
    finally:
        provider.set_groups("boss", [ALLOWED_GROUP, ADMIN_GROUP])
    assert [boss.signed_in() for boss in earlier] == [False, False] and later.signed_in()
    assert not UserProfile.objects.get().is_admin
    assert later.client_sign_in(secret)


def test_accounts_not_signed_in_through_the_provider_for_days_lose_their_ways_in(client, clock, django_user_model):
    """expire_single_sign_on --days 30: accounts of single sign-on whose
    last sign-in through the provider is older than 30 days, or not in the
    sign-in log, lose their browser sessions, app passwords and client
    tokens; the others, and local accounts, keep theirs. A dry run changes
    nothing."""
    import io

    from django.core.management import CommandError, call_command

    from api.apppasswords import make_app_password

    def account(name, linked, days_since_sso):
        user = django_user_model.objects.create_user(name)
        user.set_unusable_password()
        user.save()
        if linked:
            UserSocialAuth.objects.create(user=user, provider="oidc", uid=f"subject-{name}")
        if days_since_sso is not None:
            entry = SignInEvent.objects.create(kind="web", source="sso", result="success", username=name,
                                               account=user, address="127.0.0.1")
            SignInEvent.objects.filter(pk=entry.pk).update(time=clock.now - timedelta(days=days_since_sso))
        CorvelToken.objects.create(username=name, uid=str(user.pk), rid="r-" + name, uuid="u", access_token=name)
        return user

    alice = account("alice", True, 40)
    make_app_password(alice, "laptop")
    client.force_login(alice)
    bob, carol, dave = account("bob", True, 5), account("carol", True, None), account("dave", False, None)

    def expire(*args):
        out = io.StringIO()
        call_command("expire_single_sign_on", *args, stdout=out)
        return out.getvalue().splitlines()

    lines = ["end the sign-ins of alice (1 app password(s), 1 client token(s)): last signed in through the "
             "provider on 2024-03-27", "end the sign-ins of carol (0 app password(s), 1 client token(s)): not "
             "signed in through the provider within the sign-in log"]
    assert expire("--days", "30") == ["would " + line for line in lines] + ["Would end the sign-ins of 2 account(s)."]
    assert client.get("/api/work").status_code == 200 and CorvelToken.objects.count() == 4
    assert expire("--days", "30", "--apply") == lines + ["Ended the sign-ins of 2 account(s)."]
    assert client.get("/api/work").status_code == 302
    assert not AppPassword.objects.exists()
    assert sorted(CorvelToken.objects.values_list("username", flat=True)) == ["bob", "dave"]
    assert expire("--days", "30", "--apply") == ["Ended the sign-ins of 0 account(s)."]
    with pytest.raises(CommandError, match="at most CORVEL_AUDIT_DAYS"):
        expire("--days", "91")


def test_an_administrator_who_must_enrol_is_led_to_the_account_page(gunicorn, provider):
    server = start_server(gunicorn, provider.server_env(CORVEL_REQUIRE_2FA_ADMIN="1"))
    boss = Person(server, "boss")
    assert path_of(boss.sign_in(site="admin")) == "/api/account"
    assert path_of(boss.http.get(server.url + "/admin/")) == "/api/account"  # led to the enrolment


def nonce_of(url):
    return parse_qs(urlsplit(url).query)["nonce"][0]


OTHER = secrets.token_urlsafe(32)
# The nonce given to another browser's sign-in, not used yet.
ANOTHER_BROWSERS = "another browser's nonce"


@pytest.mark.parametrize("authorization, returning", [
    ({"nonce": OTHER}, {}),  # an ID token for a nonce nobody was given
    ({"nonce": ANOTHER_BROWSERS}, {}),  # an ID token for a nonce given to another browser
    ({"code_challenge": OTHER}, {}),  # a code bound to another code verifier
    ({"code_challenge": None, "code_challenge_method": None}, {}),  # no PKCE: the provider refuses
    ({}, {"state": OTHER}),
], ids=["nonce", "another browser's nonce", "code challenge", "no code challenge", "state"])
def test_a_tampered_sign_in_is_refused(server, authorization, returning):
    """The authorization URL the provider gets, or the return URL the server
    gets, changed on the way."""
    if authorization.get("nonce") == ANOTHER_BROWSERS:
        authorization = {"nonce": nonce_of(Person(server, "alice").start())}
    alice = Person(server, "alice")
    return_url = alice.through_provider(with_query(alice.start(), **authorization), follow_back=False)
    reply = alice.http.get(with_query(return_url, **returning))
    assert reply.status_code == 403 and "单点登录未能完成" in reply.text
    assert not alice.signed_in() and not UserProfile.objects.exists()


@pytest.mark.parametrize("replayed", ["return", "nonce"])
def test_a_replayed_sign_in_is_refused(server, replayed):
    """A return URL used once already, or an ID token for a nonce used once
    already, after the first sign-in's session was left."""
    alice = Person(server, "alice")
    first = alice.start()
    return_url = alice.through_provider(first, follow_back=False)
    assert path_of(alice.http.get(return_url)) == "/api/work"
    alice.http.cookies.clear("127.0.0.1", "/", "sessionid")
    if replayed == "nonce":
        return_url = alice.through_provider(with_query(alice.start(), nonce=nonce_of(first)), follow_back=False)
    reply = alice.http.get(return_url)
    assert reply.status_code == 403 and "单点登录未能完成" in reply.text
    assert not alice.signed_in()


def test_an_account_with_a_second_factor_gives_its_code(server):
    assert path_of(Person(server, "alice").sign_in()) == "/api/work"
    account = UserProfile.objects.get()
    factor = TOTPDevice.objects.create(user=account, name="default", confirmed=True)
    secret = base64.b32encode(factor.bin_key).decode()
    SignInEvent.objects.all().delete()

    alice = Person(server, "alice")
    reply = alice.sign_in()
    assert (reply.status_code, path_of(reply)) == (200, "/sso/code/") and "动态验证码" in reply.text
    assert not alice.signed_in()
    reply = alice.send_code(wrong(totp(secret)))
    assert "动态验证码错误！" in reply.text and not alice.signed_in()
    code = totp(secret)
    reply = alice.send_code(code)
    assert path_of(reply) == "/api/work" and alice.signed_in()
    assert log_entries() == [("web", "sso", "wrong_code", "alice"), ("web", "sso", "success", "alice")]
    # A recovery code instead, once; a code used before is said to be.
    recovery = make_recovery_codes(account)[0]
    for code, signed_in in [(code, False), (recovery, True), (recovery, False)]:
        again = Person(server, "alice")
        again.sign_in()
        reply = again.send_code(code)
        assert again.signed_in() == signed_in and (signed_in or "此验证码已使用过。" in reply.text)


def test_an_unreachable_provider_gets_the_refusal_page(gunicorn, provider):
    server = start_server(gunicorn, provider.server_env(CORVEL_OIDC_ISSUER=f"http://127.0.0.1:{free_port()}/o"))
    reply = Person(server, "alice").http.get(server.url + "/sso/login/")
    assert reply.status_code == 502 and "暂时无法连接单点登录服务" in reply.text
    assert "WARNING api.singlesignon: Single sign-on: the provider cannot be reached" in server.log()


@pytest.mark.parametrize("frozen_at", ["start", "return"])
def test_a_frozen_provider_gets_the_refusal_page(gunicorn, provider, frozen_at):
    """A provider that takes connections and never answers, when the sign-in
    starts (discovery) or when the person comes back (the code exchange):
    the refusal page of a provider that is down, within a few times
    CORVEL_OIDC_TIMEOUT (2 s), long before gunicorn would kill the worker
    (30 s)."""
    with servers.SilentListener() as silent:
        issuer = silent.url + "/o" if frozen_at == "start" else provider.issuer
        server = start_server(gunicorn, provider.server_env(CORVEL_OIDC_ISSUER=issuer, CORVEL_OIDC_TIMEOUT="2"))
        alice = Person(server, "alice")
        if frozen_at == "start":
            reply = alice.http.get(server.url + "/sso/login/", timeout=15)
        else:
            return_url = alice.through_provider(alice.start(), follow_back=False)
            with provider.frozen():
                reply = alice.http.get(return_url, timeout=15)
    assert reply.status_code == 502 and "暂时无法连接单点登录服务" in reply.text
    assert not alice.signed_in() and not UserProfile.objects.exists()
    assert "WARNING api.singlesignon: Single sign-on: the provider cannot be reached" in server.log()


@pytest.mark.server
@pytest.mark.parametrize("env, printed", [
    ({"CORVEL_OIDC_CLIENT_SECRET_FILE": "{secret_file}"}, "the secret\n['axes.backends.AxesBackend', "
     "'api.apppasswords.AppPasswordBackend', 'django.contrib.auth.backends.ModelBackend', "
     "'api.singlesignon.OpenIdConnectBackend']"),
    ({}, "CORVEL_OIDC_ISSUER needs CORVEL_OIDC_CLIENT_ID and CORVEL_OIDC_CLIENT_SECRET"),
])
def test_settings_of_the_provider(tmp_path, env, printed):
    secret_file = tmp_path / "secret"
    secret_file.write_text("the secret\n")
    env = {name: value.format(secret_file=secret_file) for name, value in env.items()}
    result = servers.read_settings("s.CORVEL_OIDC_CLIENT_SECRET + '\\n' + str(s.AUTHENTICATION_BACKENDS)",
                                   tmp_path / "data", CORVEL_OIDC_ISSUER="https://id.example.org/realms/x/",
                                   CORVEL_OIDC_CLIENT_ID="corvel", **env)
    assert printed in result.stdout + result.stderr
