"""From registration to the work page and back out, in a real browser."""
import json
import urllib.request

from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions as EC
from selenium.webdriver.support.ui import WebDriverWait

from api.models import CorveDevice, CorvelPeer, UserProfile
from tests.support.browsing import fill


def wait(browser):
    return WebDriverWait(browser, 10)


def register_and_sign_in(page, username, password):
    browser = page("/api/user_action?action=register")
    fill(browser, user=username, pwd=password)
    wait(browser).until(EC.url_contains("action=login"))
    fill(browser, account=username, password=password)
    wait(browser).until(EC.url_contains("/api/work"))
    return browser


def client_call(base_url, name, body, token=None):
    request = urllib.request.Request(f"{base_url}/api/{name}", data=json.dumps(body).encode(), method="POST",
                                     headers={"Content-Type": "application/json"})
    if token:
        request.add_header("Authorization", "Bearer " + token)
    with urllib.request.urlopen(request, timeout=10) as response:
        return json.loads(response.read())


def table_rows(browser, section):
    return [[cell.text for cell in row.find_elements(By.TAG_NAME, "td")]
            for row in browser.find_elements(By.CSS_SELECTOR, f"#{section} tbody tr")]


def test_person_sees_uploaded_peer_then_signs_out(page, transactional_db):
    UserProfile.objects.create_user("first-admin", "admin-pass-1")  # the new person is an ordinary account
    browser = register_and_sign_in(page, "webuser", "password1")
    assert browser.find_element(By.CSS_SELECTOR, "#my-peers .empty").text.startswith("你的地址簿里还没有设备")

    # A remote-desktop client of this account signs in, uploads its address
    # book and reports its machine, over HTTP to the same server.
    token = client_call(page.url, "login", {"username": "webuser", "password": "password1", "id": "123456789",
                                            "uuid": "u", "autoLogin": True, "type": "account"})["access_token"]
    book = {"tags": ["home"], "tag_colors": json.dumps({"home": 255}),
            "peers": [{"id": "123456789", "username": "me", "hostname": "home-pc", "alias": "家里的电脑",
                       "platform": "Windows", "tags": ["home"], "hash": "stored-hash"}]}
    assert client_call(page.url, "ab", {"data": json.dumps(book)}, token) == {"code": 102, "data": "更新地址簿有误"}
    assert client_call(page.url, "sysinfo", {"id": "123456789", "uuid": "u", "cpu": "<i>i5</i>", "hostname": "home-pc",
                                             "memory": "16GB", "os": "windows", "version": "1.2.3"}) == {"data": "ok"}
    CorveDevice.objects.create(rid="987", hostname="someone-else")
    browser.refresh()

    assert browser.find_element(By.ID, "current-user").text == "webuser"
    [row] = table_rows(browser, "my-peers")
    assert row[:8] == ["家里的电脑", "123456789", "home-pc", "Windows", "home", "是", "1.2.3", "windows"]
    assert row[8] == "<i>i5</i>"  # shown as text, not markup
    assert browser.find_elements(By.ID, "all-devices") == []
    assert browser.find_elements(By.ID, "admin-link") == []
    assert "stored-hash" not in browser.page_source

    browser.find_element(By.CSS_SELECTOR, "#logout-form button").click()
    wait(browser).until(EC.url_contains("action=login"))
    assert "sessionid" not in {c["name"] for c in browser.get_cookies()}
    page("/api/work")
    assert "action=login" in browser.current_url


def test_administrator_sees_every_device(page, transactional_db):
    browser = register_and_sign_in(page, "chief", "password1")  # the first account administers
    CorveDevice.objects.create(rid="555", hostname="<script>x</script>", version="2.0")
    CorvelPeer.objects.create(uid=UserProfile.objects.get(username="chief").pk, rid="555", username="p")
    browser.refresh()
    assert browser.find_element(By.ID, "current-user").text == "chief（管理员）"
    [row] = table_rows(browser, "all-devices")
    assert (row[0], row[1], row[-1]) == ("555", "<script>x</script>", "chief")
    browser.find_element(By.ID, "admin-link").click()
    wait(browser).until(EC.url_contains("/admin/"))
