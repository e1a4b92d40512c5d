import datetime
import json
import os
import re
import shutil
import subprocess
import tempfile
from pathlib import Path

import pytest


def build_package(directory, *options):
    """`./corvel deb --to DIRECTORY OPTIONS` (which fails on lintian's
    errors): the package file, at the checkout's version or --version's."""
    root = Path(__file__).resolve().parent.parent
    done = subprocess.run([str(root / "corvel"), "deb", "--to", str(directory), *options],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=900)
    assert done.returncode == 0 and not re.search(r"^E: ", done.stdout, re.M), done.stdout[-4000:]
    version = options[options.index("--version") + 1] if "--version" in options else \
        (root / "VERSION").read_text().strip()
    return Path(directory) / f"corvel_{version}_amd64.deb"


@pytest.fixture(scope="session")
def server_package(tmp_path_factory):
    """The checkout's Debian package, built once a run: the package test
    installs it, the container images are made of it (a build compiles
    every module)."""
    return build_package(tmp_path_factory.mktemp("package"))


@pytest.fixture(autouse=True)
def no_language_left_active():
    """A request through the test client leaves its language active in the
    thread (the locale middleware activates one for each request and leaves
    it): a test that asked for English must not leave it to the next."""
    yield
    from django.utils import translation
    translation.deactivate()


@pytest.fixture
def account(django_user_model):
    """An ordinary account with a known password."""
    return django_user_model.objects.create_user("alice", password="secret-pass-1")


@pytest.fixture
def staff(client, django_user_model):
    """The test client signed in as an administrator (`staff.user`)."""
    user = django_user_model.objects.create_superuser("root", "root-pass-1")
    client.force_login(user)
    client.user = user
    return client


@pytest.fixture
def short_dir():
    """A fresh directory with a short path under /tmp (a unix socket's path
    has at most 107 bytes), removed afterwards."""
    path = Path(tempfile.mkdtemp(prefix="corvel-test-", dir="/tmp"))
    yield path
    shutil.rmtree(path, ignore_errors=True)


@pytest.fixture
def empty_postgres_database():
    """A new PostgreSQL database with no tables, on the suite's server, as
    DATABASE_URL; dropped after."""
    from tests import harness

    with harness.new_postgres_database(os.environ["DATABASE_URL"]) as url:
        yield url


@pytest.fixture
def pgbouncer(short_dir):
    """Debian's pgbouncer in transaction mode in front of the suite's
    PostgreSQL (tests/harness.py), handing consecutive transactions to
    different server connections; stopped afterwards."""
    from tests import harness

    bouncer = harness.Pgbouncer.in_front_of(os.environ["DATABASE_URL"], short_dir / "pgbouncer",
                                            round_robin=True).start()
    yield bouncer
    bouncer.stop()


def chromium_paths():
    """The Chromium binary and its driver: from CORVEL_CHROMIUM and
    CORVEL_CHROMEDRIVER, else the first found on PATH."""
    binary = os.environ.get("CORVEL_CHROMIUM") or shutil.which("chromium") or shutil.which("chromium-browser")
    driver = os.environ.get("CORVEL_CHROMEDRIVER") or shutil.which("chromedriver")
    return binary, driver


@pytest.fixture(scope="session")
def browser():
    """Headless Chromium driven by Selenium; skipped where Chromium is missing."""
    binary, driver = chromium_paths()
    if not binary or not driver:
        pytest.skip("Chromium or chromedriver is not installed (./corvel test installs both)")
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    options.binary_location = binary
    for flag in ("--headless=new", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--disable-dev-shm-usage", "--window-size=1280,900"):
        options.add_argument(flag)
    # The pages follow the browser's Accept-Language: the suite's browser asks
    # for Chinese, the site's default, unless a test sets the language cookie.
    options.add_argument("--lang=zh-CN")
    options.add_experimental_option("prefs", {"intl.accept_languages": "zh-CN,zh"})
    # Chromium refuses to start as root with its sandbox on.
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    driver_ = webdriver.Chrome(service=Service(driver), options=options)
    driver_.implicitly_wait(0)
    yield driver_
    driver_.quit()


@pytest.fixture
def page(browser, live_server):
    """The browser with fresh cookies, and a helper that opens a path of the live server."""
    browser.delete_all_cookies()

    def open_path(path):
        browser.get(live_server.url + path)
        return browser

    open_path.browser = browser
    open_path.url = live_server.url
    return open_path


class ClientApi:
    """Calls the client endpoints as the remote-desktop client does: a JSON
    body (or raw bytes), any method, an optional bearer token."""

    def __init__(self, client):
        self.client = client

    def call(self, name, body=b"", method="POST", token=None, **extra):
        if not isinstance(body, (bytes, str)):
            body = json.dumps(body)
        if token is not None:
            extra["HTTP_AUTHORIZATION"] = "Bearer " + token
        return self.client.generic(method, f"/api/{name}", body, content_type="application/json", **extra)

    def login(self, username="alice", password="secret-pass-1", rid="dev-1", uuid="uuid-1", **body):
        response = self.call("login", {"username": username, "password": password, "id": rid, "uuid": uuid, **body})
        assert response.status_code == 200
        return response.json().get("access_token")


@pytest.fixture
def api(client):
    return ClientApi(client)


@pytest.fixture
def clock(monkeypatch):
    """Holds the current local time still for every module and for Django's
    auto_now fields: all read django.utils.timezone.now. `clock.now` is that
    time; tests move it by assigning to it."""
    from django.utils import timezone

    class Clock:
        now = datetime.datetime(2024, 5, 6, 7, 8, 9, 123456)

    monkeypatch.setattr(timezone, "now", lambda: Clock.now)
    return Clock


@pytest.fixture
def gunicorn(transactional_db, tmp_path):
    """Starts real gunicorn servers (tests/harness.py) on the test database:
    `gunicorn(workers=4, env={...}, unix_socket=None, access_log="/dev/null",
    listen="127.0.0.1")`;
    each is stopped at teardown, before the database is flushed."""
    from django.db import connection

    from tests import harness

    servers = []

    def start(workers=4, env=None, database=None, expect_status=200, unix_socket=None,
              access_log="/dev/null", listen="127.0.0.1"):
        server = harness.Server(tmp_path / f"gunicorn-{len(servers)}.log", workers=workers,
                                database=database or connection.settings_dict["NAME"], env=env,
                                unix_socket=unix_socket, access_log=access_log, listen=listen)
        servers.append(server)
        return server.start(expect_status)

    yield start
    for server in servers:
        server.stop()


@pytest.fixture(scope="session")
def directory_server():
    """Debian's slapd with the generated tree (tests/directory.py), one per
    test process."""
    from tests.directory import remove_directory, start_directory

    server = start_directory()
    yield server
    remove_directory(server)


@pytest.fixture
def directory(directory_server):
    """The directory server, running (a test before may have stopped it),
    with no failure of a directory on record: one that a test before left
    would let local accounts sign in without asking it (api.directory)."""
    from django.conf import settings

    if directory_server.process is None:
        directory_server.start()
    (settings.DATA_DIR / "directory" / "unavailable").unlink(missing_ok=True)
    return directory_server
