"""The language switch in a real browser: on the web front and in the admin
site's header, kept across pages; the pages' scripts answer in it too."""
import pytest
from selenium.common.exceptions import WebDriverException
from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions as EC
from selenium.webdriver.support.ui import WebDriverWait

from api.models import UserProfile
from tests.support.browsing import fill, message_text

SIGN_IN = "/api/user_action?action=login"


def switch_to(browser, language):
    old = browser.find_element(By.TAG_NAME, "html")
    browser.find_element(By.CSS_SELECTOR, f'form.language-switch button[value="{language}"]').click()

    def reloaded(driver):
        # Asked while the page is being replaced, the browser may answer with
        # an inspector error rather than "stale": ask again.
        try:
            return EC.staleness_of(old)(driver)
        except WebDriverException:
            return False

    WebDriverWait(browser, 10).until(reloaded)
    return browser.find_element(By.TAG_NAME, "html").get_attribute("lang")


@pytest.fixture
def phone_and_desktop(browser):
    yield
    browser.set_window_size(1280, 900)


def test_switch_on_the_front_and_in_the_admin_header(page, transactional_db, tmp_path, phone_and_desktop):
    UserProfile.objects.create_superuser("root", "root-pass-1")
    browser = page(SIGN_IN)
    assert browser.find_element(By.TAG_NAME, "h1").text == "登录"
    assert switch_to(browser, "en") == "en"
    assert browser.current_url.endswith(SIGN_IN) and browser.find_element(By.TAG_NAME, "h1").text == "Sign in"
    fill(browser, account="root", password="wrong-password")
    assert message_text(browser) == "Wrong user name or password."
    fill(browser, account="root", password="root-pass-1")
    WebDriverWait(browser, 10).until(EC.url_contains("/api/work"))
    for width in (1366, 390):
        browser.set_window_size(width, 900)
        browser.save_screenshot(str(tmp_path / f"work-en-{width}.png"))
        assert browser.find_element(By.CSS_SELECTOR, 'form.language-switch button[value="zh-hans"]').is_displayed()
    assert browser.find_element(By.ID, "account-link").text == "My account"
    page("/admin/")
    assert browser.find_element(By.ID, "site-name").text == "Corvel server administration"
    assert switch_to(browser, "zh-hans") == "zh-hans"
    assert browser.current_url.endswith("/admin/")
    assert browser.find_element(By.ID, "site-name").text == "Corvel自建Web"
    browser.save_screenshot(str(tmp_path / "admin-zh-390.png"))
