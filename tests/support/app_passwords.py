"""App passwords as the account page makes and shows them."""
import re


SECRET = re.compile(r"cvl-(\d+)-[0-9a-f]{32}")


def make(client, name):
    return client.post("/api/account", {"action": "make_app_password", "name": name})


def secret_of(response):
    """The secret that the page shows, if any (never more than one)."""
    found = [match.group(0) for match in SECRET.finditer(response.content.decode())]
    assert len(found) <= 1
    return found[0] if found else None
