"""Single sign-on in a real browser: the sign-in page's button, the
provider's pages, back on the work page (tests/support/sso.py's provider and our
gunicorn)."""
import pytest
from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions as EC
from selenium.webdriver.support.ui import WebDriverWait

from api.models import UserProfile
from tests.support.sso import PASSWORD, provider, server  # noqa: F401


@pytest.mark.slow
def test_sign_in_through_the_provider(browser, server):
    browser.delete_all_cookies()
    browser.get(server.url + "/api/user_action?action=login")
    browser.find_element(By.LINK_TEXT, "使用单点登录").click()
    WebDriverWait(browser, 10).until(EC.presence_of_element_located((By.ID, "provider-login")))
    browser.find_element(By.ID, "provider-username").send_keys("alice")
    browser.find_element(By.ID, "provider-password").send_keys(PASSWORD)
    browser.find_element(By.ID, "provider-submit").click()
    WebDriverWait(browser, 10).until(EC.presence_of_element_located((By.NAME, "allow"))).click()
    WebDriverWait(browser, 10).until(EC.url_to_be(server.url + "/api/work"))
    assert "alice" in browser.find_element(By.TAG_NAME, "body").text
    assert UserProfile.objects.get().username == "alice"
