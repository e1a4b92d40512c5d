"""The admin site in a real browser: an administrator signs in and opens the
account and device lists, and the pages are styled. It runs against the test
server and against gunicorn started the way `./corvel run` starts it
(production settings, collected static files served by WhiteNoise)."""
import os
import subprocess
import sys
import time
import urllib.request
from pathlib import Path

import pytest
from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions as EC
from selenium.webdriver.support.ui import WebDriverWait

from harness import servers

ROOT = Path(__file__).resolve().parent.parent
ADMIN, PASSWORD = "siteboss", "boss-pass-1"
DEVICE_HOST = "render-box"
# #header of admin/css/base.css: a flex box on the admin's header colour.
HEADER_BG = "rgba(65, 118, 144, 1)"


def manage(env, *args):
    result = servers.manage(env, *args)
    assert result.returncode == 0, result.stdout + result.stderr


@pytest.fixture(scope="module")
def gunicorn_site(tmp_path_factory):
    """gunicorn serving the project with the production settings (debug off)
    from a fresh data directory, migrated and with static files collected as
    `./corvel run` does; holds one administrator and one device."""
    data = tmp_path_factory.mktemp("corvel-data")
    env = {**os.environ, "DJANGO_SETTINGS_MODULE": "server.settings", "CORVEL_DATA_DIR": str(data),
           "DJANGO_DEBUG": "0", "DJANGO_SUPERUSER_USERNAME": ADMIN, "DJANGO_SUPERUSER_PASSWORD": PASSWORD}
    env.pop("DATABASE_URL", None)
    manage(env, "migrate", "--noinput")
    manage(env, "collectstatic", "--noinput")
    manage(env, "createsuperuser", "--noinput")
    manage(env, "shell", "-c", "from api.models import CorveDevice; "
           f"CorveDevice.objects.create(rid='900100', hostname='{DEVICE_HOST}', memory='8GB', uuid='u', version='1')")
    port, base = servers.free_port(), None
    log_path = data / "gunicorn.log"
    with open(log_path, "wb") as log:
        server = subprocess.Popen(
            [sys.executable, "-m", "gunicorn", "server.wsgi:application", "--bind", f"127.0.0.1:{port}",
             "--workers", "2"], cwd=ROOT, env=env, stdout=log, stderr=subprocess.STDOUT)
    try:
        deadline = time.monotonic() + 30
        while base is None:
            assert server.poll() is None, log_path.read_text()
            assert time.monotonic() < deadline, "gunicorn did not answer within 30 s"
            try:
                with urllib.request.urlopen(f"http://127.0.0.1:{port}/admin/login/", timeout=2) as reply:
                    if reply.status == 200:
                        base = f"http://127.0.0.1:{port}"
            except OSError:
                time.sleep(0.2)
        yield base
    finally:
        server.terminate()
        try:
            server.wait(timeout=10)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()


@pytest.fixture(params=["test server", "gunicorn"])
def site(request):
    """Base URL of a running site that has the administrator and a device."""
    if request.param == "gunicorn":
        return request.getfixturevalue("gunicorn_site")
    from api.models import CorveDevice, UserProfile

    UserProfile.objects.create_superuser(ADMIN, PASSWORD)
    CorveDevice.objects.create(rid="900100", hostname=DEVICE_HOST, memory="8GB", uuid="u", version="1")
    return request.getfixturevalue("live_server").url


@pytest.mark.server
def test_static_files_served(gunicorn_site):
    with urllib.request.urlopen(gunicorn_site + "/static/admin/css/base.css", timeout=5) as reply:
        assert reply.status == 200
        assert reply.headers["Content-Type"].startswith("text/css")
        assert b"#header" in reply.read()


def assert_styled(browser):
    """Every style sheet of the page loaded, and the admin's own rules apply."""
    # A sheet whose request failed has no readable rules.
    sheets = browser.execute_script(
        "return Array.from(document.styleSheets).map(s => {"
        "  try { return [s.href, s.cssRules.length]; } catch (e) { return [s.href, -1]; } });")
    assert any(href.endswith("/static/admin/css/base.css") for href, _ in sheets), sheets
    assert all(count > 0 for _, count in sheets), sheets
    header = browser.find_element(By.ID, "header")
    assert header.value_of_css_property("display") == "flex"
    assert header.value_of_css_property("background-color") == HEADER_BG


# The live server reads what the test writes only outside a test transaction.
@pytest.mark.django_db(transaction=True)
def test_admin_signs_in_and_opens_lists(browser, site):
    # The gunicorn site checks the password with the production hasher: on a
    # busy machine of two cores, a sign-in may take seconds.
    wait = WebDriverWait(browser, 30)
    browser.get(site + "/admin/")
    browser.delete_all_cookies()
    browser.get(site + "/admin/")
    wait.until(EC.url_contains("/admin/login/"))
    assert_styled(browser)
    browser.find_element(By.NAME, "username").send_keys(ADMIN)
    browser.find_element(By.NAME, "password").send_keys(PASSWORD)
    browser.find_element(By.CSS_SELECTOR, "input[type=submit]").click()
    wait.until(EC.url_to_be(site + "/admin/"))
    assert browser.find_element(By.ID, "site-name").text == "Corvel自建Web"
    assert browser.title.endswith("未定义")
    assert_styled(browser)

    browser.find_element(By.CSS_SELECTOR, 'a[href="/admin/api/userprofile/"]').click()
    wait.until(EC.url_to_be(site + "/admin/api/userprofile/"))
    rows = browser.find_elements(By.CSS_SELECTOR, "#result_list tbody tr")
    assert [row.find_element(By.CSS_SELECTOR, "th").text for row in rows] == [ADMIN]
    assert_styled(browser)
    assert browser.find_element(By.ID, "changelist").value_of_css_property("display") == "flex"

    browser.get(site + "/admin/api/corvedevice/")
    cells = browser.find_elements(By.CSS_SELECTOR, "#result_list tbody td.field-hostname")
    assert [cell.text for cell in cells] == [DEVICE_HOST]
    assert_styled(browser)
    assert browser.find_element(By.ID, "changelist").value_of_css_property("display") == "flex"
