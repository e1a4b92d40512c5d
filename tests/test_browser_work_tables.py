"""The work page's tables in a real browser: paging and searching the device
table keeps the person at it; at phone width the top bar stays compact, each
row's first cell (its name and state) stays in view while the table scrolls
sideways. Screenshots at 390 and 1366 px are kept in the test's directory."""
import datetime

import pytest
from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions as EC
from selenium.webdriver.support.ui import WebDriverWait

from api.models import CorveDevice, CorvelPeer, CorvelToken, UserProfile
from harness import factories
from tests.support.browsing import sign_in

ONLINE_GREEN = "rgb(4, 120, 87)"


@pytest.fixture
def busy_admin(transactional_db):
    """An administrator with a long address book and 60 devices, every
    third one offline, the first signed in to alice."""
    boss = UserProfile.objects.create_superuser("chief", "password1")
    alice = UserProfile.objects.create_user("alice", "password2")
    long_ago = factories.before_now(datetime.timedelta(days=2))
    for n in range(60):
        CorveDevice.objects.create(rid=f"{100000 + n}", uuid=f"u{n}", hostname=f"host{n:03d}", os="Windows",
                                   cpu="Intel(R) Core(TM) i7", memory="16GB", version="1.2.3", username="user")
        CorvelPeer.objects.create(uid=str(boss.pk), rid=f"{100000 + n}", username=f"p{n:02d}", alias=f"box-{n}")
    CorveDevice.objects.filter(rid__endswith="0").update(update_time=long_ago)
    CorvelToken.objects.create(username="alice", uid=str(alice.pk), rid="100059", uuid="u59", access_token="t")
    return boss


@pytest.fixture
def window(browser):
    """Sets the browser's window width; back to the suite's size afterwards."""
    def resize(width, height=900):
        browser.set_window_size(width, height)
    yield resize
    browser.set_window_size(1280, 900)


def at_table(browser, section):
    """Whether the page is scrolled to the section: its top at the window's
    top, or the page scrolled as far as it goes towards it."""
    return browser.execute_script(
        "const top = document.getElementById(arguments[0]).getBoundingClientRect().top;"
        "const end = window.innerHeight + window.scrollY >= document.documentElement.scrollHeight - 1;"
        "return window.scrollY > 0 && (Math.abs(top) < 2 || (top > 0 && end));", section)


def test_paging_and_searching_keep_the_person_at_the_table(page, busy_admin):
    browser = sign_in(page, "chief", "password1")
    wait = WebDriverWait(browser, 10)
    browser.find_element(By.CSS_SELECTOR, "#all-devices a[rel=next]").click()
    wait.until(EC.url_contains("dpage=2"))
    assert browser.execute_script("return location.hash") == "#all-devices"
    assert at_table(browser, "all-devices")

    box = browser.find_element(By.CSS_SELECTOR, "#all-devices input[name=dq]")
    box.send_keys("alice")
    box.submit()
    wait.until(EC.url_contains("dq=alice"))
    assert browser.execute_script("return location.hash") == "#all-devices"
    assert at_table(browser, "all-devices")
    rows = browser.find_elements(By.CSS_SELECTOR, "#all-devices tbody tr")
    assert [row.find_element(By.TAG_NAME, "td").text for row in rows] == ["100059"]

    browser.find_element(By.CSS_SELECTOR, "#all-devices a.clear-search").click()
    wait.until(lambda b: "dq=" not in b.current_url)
    assert len(browser.find_elements(By.CSS_SELECTOR, "#all-devices tbody tr")) == 50

    browser.find_element(By.CSS_SELECTOR, "#my-peers a[rel=next]").click()
    wait.until(EC.url_contains("page=2"))
    assert browser.execute_script("return location.hash") == "#my-peers"
    assert at_table(browser, "my-peers")


def topbar_lines(browser):
    """The number of lines the top bar's items take: items whose middles are
    less than 10 px apart share a line."""
    middles = sorted(item.rect["y"] + item.rect["height"] / 2
                     for item in browser.find_elements(By.CSS_SELECTOR, ".topbar > *"))
    return 1 + sum(1 for above, below in zip(middles, middles[1:]) if below - above >= 10)


@pytest.mark.parametrize("width", [390, 1366])
def test_tables_at_phone_and_desktop_width(page, busy_admin, window, tmp_path, width):
    window(width)
    browser = sign_in(page, "chief", "password1")
    browser.save_screenshot(str(tmp_path / f"work-{width}.png"))
    assert topbar_lines(browser) <= (2 if width < 600 else 1)

    for section in ("my-peers", "all-devices"):
        first = browser.find_element(By.CSS_SELECTOR, f"#{section} tbody tr td:first-child")
        # the state is beside the name: the first cell's mark has the state's colour
        mark = browser.execute_script("return getComputedStyle(arguments[0], '::before').backgroundColor", first)
        assert mark == ONLINE_GREEN
        panel = browser.find_element(By.CSS_SELECTOR, f"#{section} .table-scroll")
        second = first.find_element(By.XPATH, "following-sibling::td[1]")
        before = (first.rect["x"], second.rect["x"])
        browser.execute_script("arguments[0].scrollLeft = 400", panel)
        scrolled = browser.execute_script("return arguments[0].scrollLeft", panel)
        if width < 600:
            assert scrolled > 300  # the table is wider than the phone
        # the first column stays where it was; the others move under it
        assert abs(first.rect["x"] - before[0]) < 1
        assert abs(second.rect["x"] - (before[1] - scrolled)) < 1
    browser.save_screenshot(str(tmp_path / f"work-{width}-scrolled.png"))
    assert (tmp_path / f"work-{width}.png").stat().st_size > 1000
