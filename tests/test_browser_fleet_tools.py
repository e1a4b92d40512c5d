"""The device list's actions in a real browser: an administrator ticks
devices, exports them as a CSV download, and removes one with its tokens."""
import csv
import datetime
import io
import time

import pytest
from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions as EC
from selenium.webdriver.support.ui import Select, WebDriverWait

from api.models import CorveDevice, CorvelToken, UserProfile
from tests.test_browser_auth import fill

ADMIN, PASSWORD = "fleetboss", "boss-pass-1"


def tick(browser, hostnames):
    for row in browser.find_elements(By.CSS_SELECTOR, "#result_list tbody tr"):
        if row.find_element(By.CSS_SELECTOR, "td.field-hostname").text in hostnames:
            row.find_element(By.CSS_SELECTOR, "input.action-select").click()


def run_action(browser, label):
    Select(browser.find_element(By.NAME, "action")).select_by_visible_text(label)
    browser.find_element(By.CSS_SELECTOR, "button[name=index]").click()


def downloaded(directory, name, timeout=10):
    deadline = time.monotonic() + timeout
    path = directory / name
    while not path.exists() or list(directory.glob("*.crdownload")):
        assert time.monotonic() < deadline, list(directory.iterdir())
        time.sleep(0.1)
    return path.read_bytes()


# The live server reads what the test writes only outside a test transaction.
@pytest.mark.django_db(transaction=True)
def test_export_and_remove_from_the_device_list(page, tmp_path):
    UserProfile.objects.create_superuser(ADMIN, PASSWORD)
    for rid, host in [("700001", "keep-box"), ("700002", "old-box"), ("700003", "=evil")]:
        CorveDevice.objects.create(rid=rid, uuid="u" + rid, hostname=host, cpu="c", memory="8GB", os="o",
                                   version="1.2")
        CorvelToken.objects.create(username=ADMIN, uid="1", rid=rid, uuid="u" + rid, access_token="t" + rid)

    browser = page("/admin/login/?next=/admin/api/corvedevice/")
    browser.execute_cdp_cmd("Page.setDownloadBehavior", {"behavior": "allow", "downloadPath": str(tmp_path)})
    fill(browser, submit="input[type=submit]", username=ADMIN, password=PASSWORD)
    wait = WebDriverWait(browser, 10)
    wait.until(EC.url_to_be(page.url + "/admin/api/corvedevice/"))

    tick(browser, {"old-box", "=evil"})
    run_action(browser, "导出为CSV")
    body = downloaded(tmp_path, f"corvedevice-{datetime.date.today():%Y-%m-%d}.csv").decode("utf-8")
    rows = list(csv.reader(io.StringIO(body.lstrip("\ufeff"))))
    host = rows[0].index("主机名")
    assert rows[0][1] == "客户端ID"
    assert [(row[1], row[host]) for row in rows[1:]] == [("700003", "'=evil"), ("700002", "old-box")]

    # the download leaves the page as it was, boxes ticked
    browser.get(page.url + "/admin/api/corvedevice/")
    tick(browser, {"old-box"})
    run_action(browser, "删除设备及其令牌")
    message = wait.until(EC.presence_of_element_located((By.CSS_SELECTOR, "ul.messagelist li")))
    assert message.text == "已删除 1 台设备及其 1 个令牌。"
    hosts = [c.text for c in browser.find_elements(By.CSS_SELECTOR, "#result_list td.field-hostname")]
    assert hosts == ["=evil", "keep-box"]
    assert sorted(CorvelToken.objects.values_list("rid", flat=True)) == ["700001", "700003"]
