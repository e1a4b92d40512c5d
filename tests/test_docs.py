"""The manual (README.md and docs/) against what it describes: its links
lead to pages and sections that exist, its settings reference is the one
server/env.py makes, and the variables it and deploy/corvel.env name are
those of the table, all of them."""
import re
import subprocess
from pathlib import Path

import pytest

from server import env

ROOT = Path(__file__).resolve().parent.parent
DOCS = ROOT / "docs"
PAGES = [ROOT / "README.md", *sorted(DOCS.rglob("*.md"))]
# Variables of other programs than the server that the manual names: the
# command-line tool's, the checkout's ./corvel's, the benchmarks' and
# Django's own createsuperuser's.
OTHER_PROGRAMS = {"CORVEL_URL", "CORVEL_API_KEY", "CORVEL_TEST_DATABASES", "CORVEL_PG_DURABLE", "CORVEL_BUILD_DIR",
                  "CORVEL_BENCH_WITHOUT_METRICS", "DJANGO_SUPERUSER_PASSWORD", "DJANGO_SETTINGS_MODULE"}
# And the compose files' own (`${CORVEL_IMAGE:-...}`), which compose reads.
OTHER_PROGRAMS |= {name for path in (ROOT / "deploy").glob("compose*.yaml")
                   for name in re.findall(r"\$\{([A-Z][A-Z0-9_]*)", path.read_text())}
DOCUMENTED = {variable.name for variable in env.TABLE if not variable.internal}


def prose(text):
    """`text` without its code blocks (fenced, or indented outside a list),
    where a bracket is no link."""
    text = re.sub(r"^```.*?^```", "", text, flags=re.M | re.S)
    return re.sub(r"(?:(?<=\n\n)|^)(?: {4}[^\n]*\n?)+", "", text)


def anchors(page):
    return {env.anchor(line.lstrip("#")) for line in prose(page.read_text()).splitlines()
            if re.match(r"#+ ", line)}


def links(page):
    return re.findall(r"\]\(([^)\s]+)\)", prose(page.read_text()))


@pytest.mark.parametrize("page", PAGES, ids=lambda page: str(page.relative_to(ROOT)))
def test_links_lead_to_a_page_and_a_section_there(page):
    broken = []
    for target in links(page):
        if re.match(r"[a-z]+:", target):
            continue  # another site's
        path, _, section = target.partition("#")
        linked = (page.parent / path).resolve() if path else page
        if linked.is_dir():
            linked = linked / "index.md"
        if not linked.is_file() or (section and section not in anchors(linked)):
            broken.append(target)
    assert broken == []


def test_every_section_the_table_names_is_there():
    missing = [(variable.name, variable.see) for variable in env.TABLE if variable.see
               and env.anchor(variable.see[1]) not in anchors(DOCS / variable.see[0])]
    assert missing == []


def test_the_settings_reference_is_the_tables():
    """docs/configuration.md holds the reference made from the table:
    `./corvel docs` makes it anew after a change of server/env.py."""
    page = (DOCS / "configuration.md").read_text()
    assert env.with_reference(page) == page


@pytest.mark.server
def test_corvel_docs_writes_the_reference(tmp_path):
    page = tmp_path / "configuration.md"
    page.write_text(f"# Configuration\n\n{env.REFERENCE_BEGIN}\n| `OLD_VARIABLE` | | |\n{env.REFERENCE_END}\n\nMore.\n")
    done = subprocess.run(["/usr/bin/python3", "-m", "server.env", str(page)], cwd=ROOT, capture_output=True,
                          text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    made = page.read_text()
    assert made == f"# Configuration\n\n{env.reference_table()}\n\nMore.\n"
    assert "OLD_VARIABLE" not in made and "| `CORVEL_ONLINE_SECONDS` | `180` |" in made


def test_the_settings_file_lists_the_tables_variables_and_no_other():
    listed = re.findall(r"^#?([A-Z][A-Z0-9_]*)=", (ROOT / "deploy" / "corvel.env").read_text(), re.M)
    assert len(listed) == len(set(listed)), "a variable listed twice"
    assert sorted(DOCUMENTED - set(listed)) == [] and sorted(set(listed) - DOCUMENTED) == []


def test_the_manual_names_no_variable_the_server_lacks():
    named = {(page.relative_to(ROOT).as_posix(), name) for page in PAGES
             for name in re.findall(r"\b((?:CORVEL|DJANGO)_[A-Z0-9_]*[A-Z0-9])\b", page.read_text())}
    assert sorted((page, name) for page, name in named if name not in DOCUMENTED | OTHER_PROGRAMS) == []


def test_the_readme_gives_the_commands_ci_and_a_checkout_run():
    """.ci/run runs the README's test command."""
    readme = (ROOT / "README.md").read_text()
    assert "\n    ./corvel run " in readme and "\n    ./corvel test " in readme
    assert "exec ./corvel test\n" in (ROOT / ".ci" / "run").read_text()
