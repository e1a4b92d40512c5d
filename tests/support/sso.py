"""A real OpenID provider for the single sign-on tests, and a person's way
through it over HTTP.

The provider is the Django project tests/support/oidc_provider (django-oauth-toolkit,
OpenID Connect, PKCE required) under gunicorn on a free port, with its own
database and an RSA signing key made here. It knows the people of PEOPLE and
one confidential client whose redirect URI is the server's /sso/complete/ on
any loopback port.
"""
import contextlib
import html.parser
import json
import os
import signal
import subprocess
import sys
import time
from urllib.parse import parse_qsl, urlencode, urlsplit, urlunsplit

import pytest
import requests
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import rsa

from harness import servers

CLIENT_ID = "corvel-test-client"
CLIENT_SECRET = "corvel-test-secret-0123456789"
PASSWORD = "provider-pass-1"
ALLOWED_DOMAIN = "example.org"
ALLOWED_GROUP = "staff"
ADMIN_GROUP = "corvel-admins"
UNVERIFIED_EMAIL = "unverified e-mail"  # tests/support/oidc_provider/validator.py

# The provider's people: sign-in name -> (e-mail, groups, the name they go
# by when it is not their sign-in name).
PEOPLE = {
    "alice": ("alice@example.org", [ALLOWED_GROUP], ""),
    "boss": ("boss@example.org", [ALLOWED_GROUP, ADMIN_GROUP], ""),
    # Another person, another subject, with alice's e-mail and name.
    "alice-twin": ("alice@example.org", [ALLOWED_GROUP], "alice"),
    "eve": ("eve@elsewhere.net", [ALLOWED_GROUP], ""),
    "mallory": ("mallory@example.org", [ALLOWED_GROUP, UNVERIFIED_EMAIL], ""),
    "oscar": ("oscar@example.org", [], ""),
    "carol": ("carol@example.org", [ALLOWED_GROUP], ""),
}

SETUP = """
from django.contrib.auth.models import Group, User
from oauth2_provider.models import Application
people = json.loads(PEOPLE_JSON)
for name, (email, groups, goes_by) in people.items():
    user = User.objects.create_user(name, email, PASSWORD, first_name=goes_by)
    user.groups.set([Group.objects.get_or_create(name=group)[0] for group in groups])
Application.objects.create(
    name="Corvel", client_id=CLIENT_ID, client_secret=CLIENT_SECRET,
    client_type=Application.CLIENT_CONFIDENTIAL,
    authorization_grant_type=Application.GRANT_AUTHORIZATION_CODE,
    redirect_uris="http://127.0.0.1/sso/complete/", algorithm=Application.RS256_ALGORITHM,
    skip_authorization=False)
"""


class Provider:
    """The test provider in `directory`: start() makes its key and database
    and serves it; `issuer` is what CORVEL_OIDC_ISSUER names."""

    def __init__(self, directory):
        self.directory = directory
        self.port = None
        self.env = {**servers.production_env(directory), "DJANGO_SETTINGS_MODULE": "tests.support.oidc_provider.settings",
                    "OIDC_PROVIDER_DATA": str(directory)}
        self.process = None

    @property
    def issuer(self):
        return f"http://127.0.0.1:{self.port}/o"

    def django(self, *args):
        result = subprocess.run([sys.executable, "-m", "django", *args], cwd=servers.ROOT,
                                env={**self.env, "OIDC_PROVIDER_ISSUER": self.issuer}, capture_output=True,
                                text=True, timeout=120)
        assert result.returncode == 0, result.stdout + result.stderr
        return result.stdout

    def start(self):
        key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
        (self.directory / "signing-key.pem").write_bytes(key.private_bytes(
            serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()))
        self.django("migrate", "--noinput")
        setup = (f"import json\nPEOPLE_JSON = {json.dumps(json.dumps(PEOPLE))}\nPASSWORD = {PASSWORD!r}\n"
                 f"CLIENT_ID = {CLIENT_ID!r}\nCLIENT_SECRET = {CLIENT_SECRET!r}\n{SETUP}")
        self.django("shell", "-c", setup)
        # A port found free may be taken by another process before gunicorn
        # binds it: then another one.
        for _ in range(3):
            if self.serve():
                return self
        raise RuntimeError("the test provider did not start:\n" + (self.directory / "provider.log").read_text())

    def serve(self):
        """Starts gunicorn on a free port; whether it answers there."""
        self.port = servers.free_port()
        with open(self.directory / "provider.log", "ab") as log:
            self.process = subprocess.Popen(
                [sys.executable, "-m", "gunicorn", "tests.support.oidc_provider.wsgi:application", "--workers", "2",
                 "--bind", f"127.0.0.1:{self.port}"],
                cwd=servers.ROOT, env={**self.env, "OIDC_PROVIDER_ISSUER": self.issuer}, stdout=log,
                stderr=subprocess.STDOUT, start_new_session=True)
        deadline = time.monotonic() + servers.START_SECONDS
        while time.monotonic() < deadline and self.process.poll() is None:
            try:
                if requests.get(self.issuer + "/.well-known/openid-configuration/", timeout=5).ok:
                    return True
            except requests.ConnectionError:
                pass
            time.sleep(0.1)
        self.stop()
        return False

    def stop(self):
        servers.stop_process(self.process)

    @contextlib.contextmanager
    def frozen(self):
        """The provider stopped (SIGSTOP) while the block runs: it still
        takes connections (the kernel does), and answers none."""
        os.killpg(self.process.pid, signal.SIGSTOP)
        try:
            yield
        finally:
            os.killpg(self.process.pid, signal.SIGCONT)

    def server_env(self, **extra):
        """The server's settings for this provider (allowed domain and group,
        admin group), with `extra` on top."""
        return {"CORVEL_OIDC_ISSUER": self.issuer, "CORVEL_OIDC_CLIENT_ID": CLIENT_ID,
                "CORVEL_OIDC_CLIENT_SECRET": CLIENT_SECRET, "CORVEL_OIDC_ALLOWED_DOMAINS": ALLOWED_DOMAIN,
                "CORVEL_OIDC_ALLOWED_GROUPS": ALLOWED_GROUP, "CORVEL_OIDC_ADMIN_GROUP": ADMIN_GROUP, **extra}

    def subject(self, name):
        """The provider's subject (`sub`) of person `name`: their id there."""
        return self.django("shell", "-c", "from django.contrib.auth.models import User\n"
                                          f"print(User.objects.get(username={name!r}).id)").strip()

    def set_groups(self, name, groups):
        self.django("shell", "-c", "from django.contrib.auth.models import Group, User\n"
                                   f"User.objects.get(username={name!r}).groups.set("
                                   f"[Group.objects.get_or_create(name=g)[0] for g in {groups!r}])")


def start_server(gunicorn, env, attempts=3):
    """A gunicorn server of ours (the `gunicorn` fixture) with `env`, on
    another free port when the one found free was taken before gunicorn
    bound it (a busy machine's outgoing connections use the same range)."""
    for attempt in range(attempts):
        try:
            return gunicorn(workers=2, env=env)
        except RuntimeError as error:
            if "Connection in use" not in str(error) or attempt == attempts - 1:
                raise


@pytest.fixture(scope="module")
def provider(tmp_path_factory):
    """The test provider, for the tests of one module."""
    provider = Provider(tmp_path_factory.mktemp("provider")).start()
    yield provider
    provider.stop()


@pytest.fixture
def server(gunicorn, provider):
    """Our server under gunicorn, signing people in through the provider."""
    return start_server(gunicorn, provider.server_env())


class FormFields(html.parser.HTMLParser):
    """The named input fields of the first form of a page (the submit
    button named `allow` included, as a browser sends the one clicked)."""

    def __init__(self, page):
        super().__init__()
        self.fields = {}
        self.action = None
        self.forms = 0
        self.feed(page)

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if tag == "form":
            self.forms += 1
            self.action = self.action if self.forms > 1 else attrs.get("action")
        elif tag == "input" and self.forms == 1 and attrs.get("name"):
            self.fields[attrs["name"]] = attrs.get("value") or ""


def with_query(url, **changes):
    """`url` with its query's parameters changed (None removes one)."""
    parts = urlsplit(url)
    query = dict(parse_qsl(parts.query))
    query.update(changes)
    query = {k: v for k, v in query.items() if v is not None}
    return urlunsplit(parts._replace(query=urlencode(query)))


class Person:
    """A browser of one person over HTTP (requests, cookies kept, redirects
    followed), signing in at the server `server` through the provider."""

    def __init__(self, server, name):
        self.server = server
        self.name = name
        self.http = requests.Session()

    def start(self, site="web"):
        """The server's redirect to the provider: the authorization URL."""
        reply = self.http.get(self.server.url + "/sso/login/" + ("?site=admin" if site == "admin" else ""),
                              allow_redirects=False)
        assert reply.status_code == 302, reply.text
        return reply.headers["Location"]

    def through_provider(self, authorization_url, follow_back=True):
        """Signs in at the provider (unless signed in already) and allows the
        server; the reply where the redirects end, or, with `follow_back`
        false, the provider's redirect back to the server (the return URL
        with the code and state)."""
        reply = self.http.get(authorization_url)
        if 'id="provider-login"' in reply.text:
            fields = FormFields(reply.text).fields
            fields.update(username=self.name, password=PASSWORD)
            reply = self.http.post(reply.url, data=fields, headers={"Referer": reply.url})
        if 'id="authorizationForm"' in reply.text:
            fields = FormFields(reply.text).fields
            fields["allow"] = "Authorize"
            reply = self.http.post(reply.url, data=fields, headers={"Referer": reply.url},
                                   allow_redirects=follow_back)
        if follow_back:
            return reply
        # The provider may send the person back at once (a refused request).
        for step in [*reply.history, reply]:
            if "/sso/complete/" in step.headers.get("Location", ""):
                return step.headers["Location"]
        raise AssertionError(f"the provider did not send the person back: {reply.text}")

    def sign_in(self, site="web"):
        return self.through_provider(self.start(site))

    def signed_in(self):
        """Whether the server's work page lets this browser in."""
        return self.http.get(self.server.url + "/api/work", allow_redirects=False).status_code == 200

    def make_app_password(self, name):
        """Makes an app password on the account page; its secret."""
        from tests.support.app_passwords import SECRET

        page = self.http.get(self.server.url + "/api/account")
        token = FormFields(page.text).fields["csrfmiddlewaretoken"]
        reply = self.http.post(self.server.url + "/api/account",
                               data={"csrfmiddlewaretoken": token, "action": "make_app_password", "name": name},
                               headers={"Referer": self.server.url + "/api/account"})
        return SECRET.search(reply.text).group(0)

    def client_sign_in(self, password):
        """The client's sign-in under this person's account name with
        `password` (an app password): its access token, or None."""
        reply = requests.post(self.server.url + "/api/login", json={
            "username": self.name, "password": password, "id": "dev-1", "uuid": "uuid-1"}, timeout=30)
        return reply.json().get("access_token")

    def send_code(self, code):
        page = self.http.get(self.server.url + "/sso/code/")
        token = FormFields(page.text).fields["csrfmiddlewaretoken"]
        return self.http.post(self.server.url + "/sso/code/", data={"csrfmiddlewaretoken": token, "otp_token": code},
                              headers={"Referer": self.server.url + "/sso/code/"})



def path_of(reply):
    return urlsplit(reply.url).path
