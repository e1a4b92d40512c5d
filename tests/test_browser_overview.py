"""The administrators' overview and the work page's searchable pages, in a
real browser; the overview's screenshot is kept in the test's directory."""
import datetime

from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions as EC
from selenium.webdriver.support.ui import WebDriverWait

from api.models import CorveDevice, CorvelPeer, UserProfile

from harness import factories
from tests.support.browsing import sign_in


def test_overview_and_device_pages(page, transactional_db, tmp_path):
    boss = UserProfile.objects.create_superuser("chief", "password1")
    UserProfile.objects.create_user("member", "password2")
    long_ago = factories.before_now(datetime.timedelta(days=3))
    for n in range(30):
        device = CorveDevice.objects.create(rid=f"{500 + n}", hostname=f"pc-{n}", version="2.1" if n < 20 else "2.0",
                                            os="Windows" if n % 3 else "Linux")
        if n >= 6:  # six online, the rest last seen days ago
            CorveDevice.objects.filter(pk=device.pk).update(update_time=long_ago)
        CorvelPeer.objects.create(uid=boss.pk, rid=f"{500 + n}", username=f"p{n:02d}", alias=f"box-{n}")

    browser = sign_in(page, "chief", "password1")
    figures = {element.get_attribute("id"): element.find_element(By.CSS_SELECTOR, ".value").text
               for element in browser.find_elements(By.CSS_SELECTOR, "#overview .figure")}
    assert figures == {"figure-devices": "30", "figure-online": "6", "figure-accounts": "2",
                       "figure-peers": "30", "figure-failures": "0"}

    # the bars are drawn to scale: 20 and 10 of 30 devices
    rows = browser.find_elements(By.CSS_SELECTOR, "#spread-versions .bar-row")
    labels = [row.find_element(By.CSS_SELECTOR, ".bar-label").text for row in rows]
    assert labels == ["2.1", "2.0"]
    widths = [row.find_element(By.CSS_SELECTOR, ".bar").size["width"] for row in rows]
    track = rows[0].find_element(By.CSS_SELECTOR, ".bar-track").size["width"]
    assert abs(widths[0] / track - 0.67) < 0.02 and abs(widths[1] / track - 0.33) < 0.02
    assert [row.find_element(By.CSS_SELECTOR, ".bar-count").text for row in rows] == ["20（67%）", "10（33%）"]
    systems = [row.text for row in browser.find_elements(By.CSS_SELECTOR, "#spread-systems .bar-label")]
    assert systems == ["Windows", "Linux"]
    browser.find_element(By.ID, "overview").screenshot(str(tmp_path / "overview.png"))
    browser.save_screenshot(str(tmp_path / "work-page.png"))
    assert (tmp_path / "overview.png").stat().st_size > 1000

    # the devices' search and pages, through the page's own form and links
    states = [row.find_elements(By.TAG_NAME, "td")[10].text
              for row in browser.find_elements(By.CSS_SELECTOR, "#all-devices tbody tr")]
    assert states.count("在线") == 6 and states.count("离线") == 24
    box = browser.find_element(By.CSS_SELECTOR, "#all-devices input[name=dq]")
    box.send_keys("pc-1")
    box.submit()
    WebDriverWait(browser, 10).until(EC.url_contains("dq=pc-1"))
    hosts = [row.find_elements(By.TAG_NAME, "td")[1].text
             for row in browser.find_elements(By.CSS_SELECTOR, "#all-devices tbody tr")]
    assert sorted(hosts) == sorted(["pc-1"] + [f"pc-{n}" for n in range(10, 20)])

    page("/api/work?size=10")
    assert len(browser.find_elements(By.CSS_SELECTOR, "#my-peers tbody tr")) == 10
    browser.find_element(By.CSS_SELECTOR, "#my-peers a[rel=next]").click()
    WebDriverWait(browser, 10).until(EC.url_contains("page=2"))
    assert browser.find_element(By.CSS_SELECTOR, "#my-peers .page-number").text == "第 2 / 3 页，共 30 台"
    aliases = [row.find_elements(By.TAG_NAME, "td")[0].text
               for row in browser.find_elements(By.CSS_SELECTOR, "#my-peers tbody tr")]
    assert aliases == [f"box-{n}" for n in range(19, 9, -1)]


def test_no_overview_for_ordinary_accounts(page, transactional_db):
    UserProfile.objects.create_superuser("chief", "password1")
    UserProfile.objects.create_user("member", "password2")
    browser = sign_in(page, "member", "password2")
    assert browser.find_elements(By.ID, "overview") == []
