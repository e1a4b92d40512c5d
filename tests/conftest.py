"""The suite's fixtures, and its tiers.

A test is of the quick tier (fast, in the test process) unless it carries
the markers of what it needs (pytest.ini declares them): `browser` (drives
Chromium), `server` (starts a server or another process beside the test
process), `system` (needs root or the machine itself), `slow` (runs for
more than five seconds). A fixture that starts such a thing marks every
test that uses it, through FIXTURE_MARKERS; a test or a module that starts
one itself carries the marker in its own code. `./corvel test --quick` runs
the unmarked tests, and a test without `server`, `system` or `browser` that
starts a process fails (check_in_process)."""
import datetime
import os
import shutil
import sys
import tempfile
from pathlib import Path

import pytest

from tests.support.client import ClientApi
from tests.support.packages import build_package

# The fixtures that start something beside the test, and the marker each
# gives every test that uses it (directly or through another fixture).
FIXTURE_MARKERS = {
    "browser": "browser",  # Chromium and chromedriver; `page` uses it
    "live_server": "server",  # Django's live server, in a thread: the browser's
    "gunicorn": "server",
    "directory_server": "server",  # slapd; `directory` uses it
    "provider": "server",  # the OpenID provider under gunicorn (tests/support/sso.py)
    "pgbouncer": "server",
    "mail_server": "server",  # the receivers of alerts, in threads (tests/support/receivers.py)
    "webhook_receiver": "server",
    "chat_receiver": "server",
    "small_disk": "system",  # a tmpfs mounted for the test (tests/test_backup.py, tests/test_startup.py)
    "small_file_system": "system",  # the same in tests/test_storage_faults.py
    "server_package": "system",  # ./corvel deb: the whole build and lintian
}
# The markers that allow a test to start processes.
STARTS_PROCESSES = {"browser", "server", "system"}


def pytest_collection_modifyitems(items):
    for item in items:
        for marker in sorted({FIXTURE_MARKERS[name] for name in item.fixturenames if name in FIXTURE_MARKERS}):
            item.add_marker(marker)


# What the running test started: the audit events of new processes, seen
# for every thread of the test process (a receiver's, a fixture's).
SPAWN_EVENTS = {"subprocess.Popen", "os.posix_spawn", "os.spawn", "os.exec", "os.fork", "os.forkpty",
                "os.system", "pty.spawn"}
running = {"item": None, "started": []}


def record_spawn(event, args):
    if event in SPAWN_EVENTS and running["item"] is not None:
        running["started"].append(f"{event} {args[0] if args else ''}")


sys.addaudithook(record_spawn)


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_protocol(item, nextitem):
    running["item"], running["started"] = item, []
    yield
    running["item"] = None


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    """check_in_process: a test of the quick tier that started a process
    fails at its teardown, naming what it started, so that the markers
    stay true as tests change."""
    outcome = yield
    report = outcome.get_result()
    # pytest-xdist sends reports between processes as UTF-8: a lone
    # surrogate that a test sent (and the server logged) is shown escaped.
    report.sections = [(title, text.encode("utf-8", "backslashreplace").decode())
                       for title, text in report.sections]
    if (call.when == "teardown" and running["started"] and report.passed
            and not STARTS_PROCESSES & {mark.name for mark in item.iter_markers()}):
        report.outcome = "failed"
        report.longrepr = ("this test started processes, so it needs the marker `server` (or `system`, "
                           "`browser`) of what it starts:\n  " + "\n  ".join(running["started"][:10]))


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
    from harness import servers

    with servers.new_postgres_database(os.environ["DATABASE_URL"]) as url:
        yield url


@pytest.fixture
def pgbouncer(short_dir):
    """Debian's pgbouncer in transaction mode in front of the suite's
    PostgreSQL (harness/servers.py), handing consecutive transactions to
    different server connections; stopped afterwards."""
    from harness import servers

    bouncer = servers.Pgbouncer.in_front_of(os.environ["DATABASE_URL"], short_dir / "pgbouncer",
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


@pytest.fixture
def client_api(client):
    return ClientApi(client)


@pytest.fixture
def clock(monkeypatch):
    """Holds the current local time still for every module, for Django's
    auto_now fields and for the records of harness.factories: all read
    django.utils.timezone.now. `clock.now` is that time; tests move it by
    assigning to it."""
    from django.utils import timezone

    class Clock:
        now = datetime.datetime(2024, 5, 6, 7, 8, 9, 123456)

    monkeypatch.setattr(timezone, "now", lambda: Clock.now)
    return Clock


@pytest.fixture
def gunicorn(transactional_db, tmp_path):
    """Starts real gunicorn servers (harness/servers.py) on the test database:
    `gunicorn(workers=4, env={...}, unix_socket=None, access_log="/dev/null",
    listen="127.0.0.1")`;
    each is stopped at teardown, before the database is flushed."""
    from django.db import connection

    from harness import servers

    started = []

    def start(workers=4, env=None, database=None, expect_status=200, unix_socket=None,
              access_log="/dev/null", listen="127.0.0.1"):
        server = servers.Server(tmp_path / f"gunicorn-{len(started)}.log", workers=workers,
                                database=database or connection.settings_dict["NAME"], env=env,
                                unix_socket=unix_socket, access_log=access_log, listen=listen)
        started.append(server)
        return server.start(expect_status)

    yield start
    for server in started:
        server.stop()


@pytest.fixture(scope="session")
def directory_server():
    """Debian's slapd with the generated tree (tests/support/directory.py), one per
    test process."""
    from tests.support.directory import remove_directory, start_directory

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
