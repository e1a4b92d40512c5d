"""Registration and sign-in in a real browser against the live server."""
from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions as EC
from selenium.webdriver.support.ui import WebDriverWait

from api.models import UserProfile


def fill(browser, submit="button[type=submit]", **fields):
    """Types `fields` into the inputs of those names and clicks `submit`."""
    for name, value in fields.items():
        element = browser.find_element(By.NAME, name)
        element.clear()
        element.send_keys(value)
    browser.find_element(By.CSS_SELECTOR, submit).click()


def sign_in(page, username, password):
    """Signs in on the web front's sign-in page; the browser on the work page."""
    browser = page("/api/user_action?action=login")
    fill(browser, submit="form#login-form button[type=submit]", account=username, password=password)
    WebDriverWait(browser, 10).until(EC.url_contains("/api/work"))
    return browser


def message_text(browser):
    WebDriverWait(browser, 10).until(lambda b: b.find_element(By.CSS_SELECTOR, ".message").text.strip())
    return browser.find_element(By.CSS_SELECTOR, ".message").text


def test_register_then_sign_in(page, transactional_db):
    browser = page("/")
    assert browser.current_url.endswith("/api/user_action?action=login")
    browser.find_element(By.LINK_TEXT, "注册").click()
    WebDriverWait(browser, 10).until(EC.url_contains("action=register"))

    fill(browser, user="ab", pwd="password1")
    assert message_text(browser) == "用户名不得小于3位"

    fill(browser, user="webuser", pwd="password1")
    WebDriverWait(browser, 10).until(EC.url_contains("action=login"))
    assert UserProfile.objects.get(username="webuser").is_admin

    fill(browser, account="webuser", password="wrong-password")
    assert message_text(browser) == "帐号或密码错误！"

    fill(browser, account="webuser", password="password1")
    WebDriverWait(browser, 10).until(EC.url_contains("/api/work"))
    assert "sessionid" in {c["name"] for c in browser.get_cookies()}
