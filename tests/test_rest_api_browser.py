"""API keys in a real browser: an administrator makes one in the admin site,
reads it off the page that answers the add, and it works; the browser holds
it in no cookie, and no later page shows it again."""
import json
import urllib.request

import pytest
from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions as EC
from selenium.webdriver.support.ui import Select, WebDriverWait

from api.models import CorvelApiKey, UserProfile
from tests.support.browsing import fill

ADMIN, PASSWORD = "keyboss", "boss-pass-1"


# The live server reads what the test writes only outside a test transaction.
@pytest.mark.django_db(transaction=True)
def test_a_new_key_is_shown_once_on_its_own_page(page):
    UserProfile.objects.create_superuser(ADMIN, PASSWORD)
    browser = page("/admin/login/?next=/admin/api/corvelapikey/add/")
    fill(browser, submit="input[type=submit]", username=ADMIN, password=PASSWORD)
    wait = WebDriverWait(browser, 10)
    wait.until(EC.url_to_be(page.url + "/admin/api/corvelapikey/add/"))
    browser.find_element(By.NAME, "name").send_keys("nightly")
    Select(browser.find_element(By.NAME, "scope")).select_by_value("write")
    browser.find_element(By.CSS_SELECTOR, "input[name=_save]").click()
    shown = wait.until(EC.presence_of_element_located((By.ID, "new-api-key")))
    key = shown.get_attribute("value")
    assert key.startswith(CorvelApiKey.objects.get().prefix + ".")
    assert "nightly" in browser.find_element(By.ID, "content").text

    request = urllib.request.Request(page.url + "/api/v1/overview", headers={"Authorization": "Api-Key " + key})
    with urllib.request.urlopen(request, timeout=10) as reply:
        assert reply.status == 200 and "devices" in json.load(reply)

    assert [cookie["name"] for cookie in browser.get_cookies() if key in cookie["value"]] == []
    for path in ("/admin/api/corvelapikey/", "/admin/"):
        browser.get(page.url + path)
        assert key not in browser.page_source
