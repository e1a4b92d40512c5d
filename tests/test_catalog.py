"""`./corvel messages` on a copy of the checkout: it collects the texts of
the templates and of the C++ modules into the English catalog and keeps the
translations the catalog has; `./corvel build`'s compilation then serves them."""
import shutil
import subprocess

import pytest

from harness import servers

# It runs ./corvel messages and manage.py in processes of their own.
pytestmark = pytest.mark.server

CATALOG = "locale/en/LC_MESSAGES/django.po"


def copy_of_checkout(target):
    files = subprocess.run(["git", "ls-files"], cwd=servers.ROOT, capture_output=True, text=True,
                           check=True).stdout.split()
    for name in files + [str(path.relative_to(servers.ROOT)) for path in servers.ROOT.glob("api/*.so")]:
        (target / name).parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(servers.ROOT / name, target / name)
    return target


def entry(catalog, msgid):
    """The msgstr of `msgid`, or None when the catalog has no such entry."""
    marker = f'\nmsgid "{msgid}"\nmsgstr "'
    at = catalog.find(marker)
    return None if at < 0 else catalog[at + len(marker):catalog.index('"\n', at + len(marker))]


def test_refresh_collects_new_texts_and_keeps_translations(tmp_path):
    tree = copy_of_checkout(tmp_path / "tree")
    with open(tree / "api/webpages/sign_in.cpp", "a") as source:
        source.write('\n[[maybe_unused]] static const char *kAdded = djglue::tr_noop("新加的模块文本");\n')
    with open(tree / "templates/login.html", "a") as template:
        template.write('{% translate "新加的页面文本" %}\n')
    env = servers.production_env(tmp_path / "data", DJANGO_SECRET_KEY="test")
    result = subprocess.run([str(tree / "corvel"), "messages"], env=env, capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    catalog = (tree / CATALOG).read_text()
    assert (entry(catalog, "新加的模块文本"), entry(catalog, "新加的页面文本")) == ("", "")
    assert entry(catalog, "登录") == "Sign in" and entry(catalog, "Peers列表") == "Peers"
    assert (tree / "locale/en/LC_MESSAGES/django.mo").stat().st_size > 0
    assert not (tree / "locale/django.pot").exists()
