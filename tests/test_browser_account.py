"""The person's own page in a real browser: turning on two-factor sign-in,
then signing in with a code, a wrong code refused, and with a recovery code; signing out a client;
making an app password, signing the client in with it, revoking it."""
import datetime
import re

from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions as EC
from selenium.webdriver.support.ui import WebDriverWait

from api.models import CorveDevice, CorvelToken, UserProfile
from tests.support import browsing
from tests.support.second_factor import next_code, totp


def fill(browser, **fields):
    browsing.fill(browser, submit="form#login-form button[type=submit]", **fields)


def message_is(browser, text):
    WebDriverWait(browser, 10).until(lambda b: b.find_element(By.CSS_SELECTOR, ".message").text == text)


def test_enrol_sign_out_and_sign_in_with_a_code(page, transactional_db, settings, tmp_path):
    settings.OTP_TOTP_THROTTLE_FACTOR = 0
    UserProfile.objects.create_user("alice", password="secret-pass-1")
    browser = browsing.sign_in(page, "alice", "secret-pass-1")
    browser.find_element(By.ID, "account-link").click()
    WebDriverWait(browser, 10).until(EC.url_contains("/api/account"))
    assert browser.find_element(By.CSS_SELECTOR, "#enrol-qr svg").size["width"] > 50
    secret = browser.find_element(By.ID, "enrol-secret").text
    browser.find_element(By.ID, "enrol-code").send_keys(totp(secret))
    browser.find_element(By.CSS_SELECTOR, "#enrol-form button").click()
    WebDriverWait(browser, 10).until(EC.presence_of_element_located((By.ID, "second-factor-on")))
    recovery_codes = [code.text for code in browser.find_elements(By.CSS_SELECTOR, "#new-recovery-codes li")]
    assert len(recovery_codes) == 10
    for width in (1366, 390):
        browser.set_window_size(width, 900)
        browser.find_element(By.ID, "second-factor").screenshot(str(tmp_path / f"recovery-codes-{width}.png"))
    browser.set_window_size(1280, 900)

    browser.find_element(By.CSS_SELECTOR, "#logout-form button").click()
    WebDriverWait(browser, 10).until(EC.url_contains("action=login"))
    assert not browser.find_element(By.ID, "otp_token").is_displayed()
    fill(browser, account="alice", password="secret-pass-1")
    message_is(browser, "请输入六位动态验证码。")
    code = browser.find_element(By.ID, "otp_token")
    assert code.is_displayed()
    fill(browser, otp_token="%06d" % ((int(next_code(secret)) + 1) % 1_000_000))
    message_is(browser, "动态验证码错误！")
    assert "/api/work" not in browser.current_url
    fill(browser, otp_token=next_code(secret))
    WebDriverWait(browser, 10).until(EC.url_contains("/api/work"))

    # The code field takes a recovery code in place of the app's code.
    browser.find_element(By.CSS_SELECTOR, "#logout-form button").click()
    WebDriverWait(browser, 10).until(EC.url_contains("action=login"))
    fill(browser, account="alice", password="secret-pass-1")
    message_is(browser, "请输入六位动态验证码。")
    fill(browser, otp_token=recovery_codes[0])
    WebDriverWait(browser, 10).until(EC.url_contains("/api/work"))


def test_sign_out_a_client_device(page, transactional_db, client):
    user = UserProfile.objects.create_user("alice", password="secret-pass-1")
    for rid in ("dev-1", "dev-2"):
        client.post("/api/login", {"username": "alice", "password": "secret-pass-1", "id": rid, "uuid": "u"},
                    content_type="application/json")
    browser = browsing.sign_in(page, "alice", "secret-pass-1")
    page("/api/account")
    rows = browser.find_elements(By.CSS_SELECTOR, "#devices tbody tr")
    assert [r.find_element(By.TAG_NAME, "td").text for r in rows] == ["dev-2", "dev-1"]
    rows[0].find_element(By.TAG_NAME, "button").click()
    WebDriverWait(browser, 10).until(EC.text_to_be_present_in_element((By.CSS_SELECTOR, ".notice"), "已退出登录"))
    assert list(CorvelToken.objects.filter(uid=str(user.pk)).values_list("rid", flat=True)) == ["dev-1"]
    browser.find_element(By.CSS_SELECTOR, "#sign-out-all button").click()
    WebDriverWait(browser, 10).until(EC.presence_of_element_located((By.CSS_SELECTOR, "#devices .empty")))
    assert not CorvelToken.objects.exists()


def test_make_and_revoke_an_app_password(page, transactional_db, client):
    UserProfile.objects.create_user("alice", password="secret-pass-1")
    browser = browsing.sign_in(page, "alice", "secret-pass-1")
    page("/api/account")
    browser.find_element(By.ID, "app-password-name").send_keys("办公室电脑")
    browser.find_element(By.CSS_SELECTOR, "#make-app-password button").click()
    secret = WebDriverWait(browser, 10).until(
        EC.presence_of_element_located((By.ID, "new-app-password-secret"))).text
    signed_in = client.post("/api/login", {"username": "alice", "password": secret, "id": "dev-1", "uuid": "u"},
                            content_type="application/json").json()
    assert CorvelToken.objects.get().access_token == signed_in["access_token"]

    page("/api/account")
    assert not browser.find_elements(By.ID, "new-app-password-secret")
    rows = browser.find_elements(By.CSS_SELECTOR, "#app-passwords tbody tr")
    assert [r.find_element(By.TAG_NAME, "td").text for r in rows] == ["办公室电脑"]
    rows[0].find_element(By.TAG_NAME, "button").click()
    WebDriverWait(browser, 10).until(EC.presence_of_element_located((By.CSS_SELECTOR, "#app-passwords .empty")))
    assert not CorvelToken.objects.exists()


def test_clients_paged_searched_and_times_on_hover(page, transactional_db, client, tmp_path):
    user = UserProfile.objects.create_user("alice", password="secret-pass-1")
    for n in range(25):
        token = CorvelToken.objects.create(username="alice", uid=str(user.pk), rid=f"dev-{n:02d}", uuid=f"u-{n}")
        CorveDevice.objects.create(rid=f"dev-{n:02d}", uuid=f"u-{n}", hostname=f"host-{n:02d}", os="Windows 11")
        CorvelToken.objects.filter(pk=token.pk).update(create_time=token.create_time + datetime.timedelta(minutes=n))
    browser = browsing.sign_in(page, "alice", "secret-pass-1")
    for width, height in ((1366, 900), (390, 844)):
        browser.set_window_size(width, height)
        page("/api/account")
        rows = browser.find_elements(By.CSS_SELECTOR, "#devices tbody tr")
        assert len(rows) == 20 and rows[0].find_element(By.TAG_NAME, "td").text == "dev-24"
        issued = rows[0].find_element(By.CSS_SELECTOR, "time")
        assert issued.text == "刚刚"
        assert re.fullmatch(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d CST", issued.get_attribute("title"))
        browser.save_screenshot(str(tmp_path / f"account-{width}.png"))
    box = browser.find_element(By.CSS_SELECTOR, "#devices input[name=q]")
    box.send_keys("HOST-0")
    box.submit()
    WebDriverWait(browser, 10).until(EC.url_contains("q=HOST-0"))
    shown = [r.find_element(By.TAG_NAME, "td").text for r in browser.find_elements(By.CSS_SELECTOR, "#devices tbody tr")]
    assert shown == [f"dev-{n:02d}" for n in range(9, -1, -1)]
    page("/api/account?page=2")
    assert len(browser.find_elements(By.CSS_SELECTOR, "#devices tbody tr")) == 5
    browser.find_element(By.CSS_SELECTOR, "#devices a[rel=prev]").click()
    WebDriverWait(browser, 10).until(EC.url_contains("page=1"))
    assert len(browser.find_elements(By.CSS_SELECTOR, "#devices tbody tr")) == 20
