"""The device list in a real browser: an administrator ticks devices, exports
them as a CSV download, and removes one with its tokens; long uuids stay on
one line."""
import csv
import datetime
import io
import time

import pytest
from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions as EC
from selenium.webdriver.support.ui import Select, WebDriverWait

from api.models import CorveDevice, CorvelToken, UserProfile
from tests.support.browsing import fill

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
    # the removal asks first, listing what it removes
    listed = wait.until(EC.presence_of_element_located((By.CSS_SELECTOR, "ul.corvel-confirmation-list")))
    assert listed.text == "700002 · old-box" and CorveDevice.objects.count() == 3
    browser.find_element(By.CSS_SELECTOR, "input[type=submit][value='是的，我确定']").click()
    message = wait.until(EC.presence_of_element_located((By.CSS_SELECTOR, "ul.messagelist li")))
    assert message.text == "已删除 1 台设备及其 1 个令牌。"
    hosts = [c.text for c in browser.find_elements(By.CSS_SELECTOR, "#result_list td.field-hostname")]
    assert hosts == ["=evil", "keep-box"]
    assert sorted(CorvelToken.objects.values_list("rid", flat=True)) == ["700001", "700003"]


@pytest.mark.django_db(transaction=True)
@pytest.mark.parametrize("width", [1366, 390])
def test_long_uuids_stay_on_one_line(page, tmp_path, width):
    UserProfile.objects.create_superuser(ADMIN, PASSWORD)
    long_uuid = "6f1c2d3e-4a5b-4c6d-8e7f-90a1b2c3d4e5"
    for rid, uuid in [("700001", "u1"), ("700002", long_uuid), ("700003", long_uuid.upper())]:
        CorveDevice.objects.create(rid=rid, uuid=uuid, hostname="box", cpu="c", memory="8GB", os="o",
                                   version="1.2")
    browser = page("/admin/login/?next=/admin/api/corvedevice/")
    browser.set_window_size(width, 900)
    try:
        fill(browser, submit="input[type=submit]", username=ADMIN, password=PASSWORD)
        WebDriverWait(browser, 10).until(EC.url_to_be(page.url + "/admin/api/corvedevice/"))
        cells = browser.execute_script(
            "return Array.from(document.querySelectorAll('#result_list tbody tr')).map(row => {"
            "  const cut = row.querySelector('.corvel-cut');"
            "  return [row.getBoundingClientRect().height, cut.title, cut.scrollWidth > cut.clientWidth,"
            "          getComputedStyle(cut).textOverflow]; });")
        browser.save_screenshot(str(tmp_path / f"devices-{width}.png"))
    finally:
        browser.set_window_size(1280, 900)
    heights = {round(height) for height, *_ in cells}
    # every row as high as the one with a short uuid: one line each
    assert len(heights) == 1, cells
    assert [(title, cut, overflow) for _, title, cut, overflow in cells] == [
        (long_uuid.upper(), True, "ellipsis"), (long_uuid, True, "ellipsis"), ("u1", False, "ellipsis")]
