"""What every reply tells browsers (Content-Security-Policy, no caching of
signed-in pages), sign-out by POST only, and the replies to unknown paths."""
import pytest
from selenium.webdriver.common.by import By

from api.models import CorveDevice, UserProfile
from tests.support.browsing import fill

POLICY = {"default-src 'self'", "object-src 'none'", "base-uri 'none'", "form-action 'self'", "frame-ancestors 'none'"}
SIGN_IN = "/api/user_action?action=login"


@pytest.mark.parametrize("path", [SIGN_IN, "/api/user_action?action=register", "/api/work", "/admin/",
                                  "/admin/api/userprofile/", "/admin/login/", "/healthz", "/api/users", "/nowhere"])
def test_every_reply_carries_the_policy(staff, path):
    assert set(staff.get(path)["Content-Security-Policy"].split("; ")) == POLICY


@pytest.mark.parametrize("path", ["/api/work", "/api/account", "/accounts/password_change/", "/admin/",
                                  "/admin/api/userprofile/", "/admin/api/corvedevice/"])
def test_signed_in_pages_are_not_stored(staff, path):
    response = staff.get(path)
    assert response.status_code == 200
    assert "no-store" in response["Cache-Control"] and "private" in response["Cache-Control"]


def test_sign_out_only_by_post(staff):
    response = staff.get("/accounts/logout/")
    assert response.status_code == 405
    assert staff.get("/api/work").status_code == 200
    response = staff.post("/accounts/logout/")
    assert response.status_code == 302 and response["Location"] == SIGN_IN
    assert staff.get("/api/work").status_code == 302


@pytest.mark.parametrize("path", ["/api/nothing", "/api/ab/", "/api/user_action?action=other", "/api/"])
def test_unknown_client_paths_answer_json(client, db, path):
    response = client.post(path)
    assert response.status_code == 404 and response.json() == {"error": "请求的地址不存在！"}


def test_other_unknown_paths_answer_a_page(client, db):
    response = client.get("/nothing")
    assert response.status_code == 404 and response["Content-Type"].startswith("text/html")


def policy_violations(browser):
    return [entry["message"] for entry in browser.get_log("browser") if "Content Security Policy" in entry["message"]]


def test_pages_work_under_the_policy_in_a_browser(page, db):
    """The web front and the admin site, scripts and styles included, with
    no violation of the policy reported by the browser."""
    UserProfile.objects.create_superuser("root", "root-pass-1")
    CorveDevice.objects.create(rid="900100", hostname="box", memory="8GB", uuid="u", version="1")
    browser = page(SIGN_IN)
    policy_violations(browser)  # empties the log
    fill(browser, account="root", password="root-pass-1")
    page.browser.implicitly_wait(5)
    try:
        browser.find_element(By.ID, "logout-form")
        for path in ("/admin/", "/admin/api/userprofile/add/", "/accounts/password_change/",
                     "/api/user_action?action=register"):
            page(path)
        page("/api/account")
        assert browser.find_element(By.CSS_SELECTOR, "#enrol-qr svg").size["width"] > 50
        page("/admin/api/corvedevice/")
        browser.find_element(By.ID, "action-toggle").click()
        assert browser.find_element(By.CSS_SELECTOR, ".action-counter").text == "选中了 1 个中的 1 个"
        assert browser.find_element(By.ID, "header").value_of_css_property("display") == "flex"
    finally:
        page.browser.implicitly_wait(0)
    assert policy_violations(browser) == []
