"""Registration and sign-in in a real browser against the live server; a
locked sign-in told until when, at desktop and phone width."""
import re

import pytest
from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions as EC
from selenium.webdriver.support.ui import WebDriverWait

from api.models import UserProfile
from tests.support.browsing import fill, message_text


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


@pytest.mark.parametrize("width", [1366, 390])
def test_a_locked_sign_in_says_until_when(page, transactional_db, settings, tmp_path, width):
    settings.AXES_FAILURE_LIMIT = 2
    UserProfile.objects.create_user("alice", password="secret-pass-1")
    browser = page("/api/user_action?action=login")
    browser.set_window_size(width, 900)
    try:
        fill(browser, account="alice", password="wrong-password")
        assert message_text(browser) == "帐号或密码错误！"
        fill(browser, account="alice", password="wrong-password")
        WebDriverWait(browser, 10).until(lambda b: "锁定" in b.find_element(By.CSS_SELECTOR, ".message").text)
        message = browser.find_element(By.CSS_SELECTOR, ".message")
        assert re.fullmatch(r"登录失败次数过多，已暂时锁定，请在 \d{4}-\d\d-\d\d \d\d:\d\d:\d\d 之后再试。", message.text)
        # whole on the screen, at desktop and phone width
        assert message.rect["x"] >= 0 and message.rect["x"] + message.rect["width"] <= browser.execute_script(
            "return document.documentElement.clientWidth")
        browser.save_screenshot(str(tmp_path / f"locked-{width}.png"))
    finally:
        browser.set_window_size(1280, 900)
