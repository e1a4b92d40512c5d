"""What the tests do in the browser (Chromium, the `browser` and `page`
fixtures): fill a form, sign in on the web front, read the page's message."""
from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions as EC
from selenium.webdriver.support.ui import WebDriverWait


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
