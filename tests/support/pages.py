"""Fetching and reading the pages of the site, shared by the test files."""
from html.parser import HTMLParser

from django.test import Client


def signed_in(account):
    """A test client of its own, signed in as `account`."""
    client = Client()
    client.force_login(account)
    return client


def admin_url(model, view="changelist", *args):
    """The admin site's path of a model's page: its change list, add form,
    or a record's change or password form (the record's pk in `args`)."""
    return f"/admin/api/{model._meta.model_name}/" + {
        "changelist": "", "add": "add/", "change": "{}/change/", "password": "{}/password/"}[view].format(*args)


class ResultTable(HTMLParser):
    """The admin change list's result table (`table#result_list`) as the
    browser shows it: the column headings and each row's cells (an icon by its
    meaning), without the action-checkbox column."""

    def __init__(self):
        super().__init__()
        self.headings, self.rows, self.inside, self.part, self.cell = [], [], False, None, None

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if tag == "table" and attrs.get("id") == "result_list":
            self.inside = True
        elif not self.inside:
            return
        elif tag in ("thead", "tbody"):
            self.part = tag
        elif self.part == "tbody" and tag == "tr":
            self.rows.append([])
        elif self.part and tag in ("td", "th") and "action-checkbox" not in attrs.get("class", ""):
            self.cell = []
        elif self.cell is not None and tag == "img":
            self.cell.append({"True": "是", "False": "否"}.get(attrs.get("alt"), ""))

    def handle_endtag(self, tag):
        if not self.inside:
            return
        if tag == "table":
            self.inside = False
        elif tag in ("thead", "tbody"):
            self.part = None
        elif tag in ("td", "th") and self.cell is not None:
            text = "".join(self.cell).strip()
            (self.headings if self.part == "thead" else self.rows[-1]).append(text)
            self.cell = None

    def handle_data(self, data):
        if self.cell is not None:
            self.cell.append(data)


def shown_table(response):
    """The result table of an admin change list's response."""
    parser = ResultTable()
    parser.feed(response.content.decode())
    return parser


CLIENT_ADDRESS = "10.1.2.3"


def web_login(client, password, username="alice"):
    return client.post("/api/user_action?action=login", {"account": username, "password": password},
                       REMOTE_ADDR=CLIENT_ADDRESS)


def admin_login(client, password, username="alice"):
    return client.post("/admin/login/", {"username": username, "password": password},
                       REMOTE_ADDR=CLIENT_ADDRESS)
