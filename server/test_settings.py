"""Settings for the test suite: the production settings with a private data
directory and a fast password hasher."""
import os
from pathlib import Path

# Each process of a parallel run (pytest-xdist's workers, gw0, gw1, ...) has
# a data directory of its own; the servers a test starts inherit it.
worker = os.environ.get("PYTEST_XDIST_WORKER")
os.environ.setdefault(
    "CORVEL_DATA_DIR", str(Path(__file__).resolve().parent.parent / "var" / (f"test-{worker}" if worker else "test"))
)

from .settings import *  # noqa: E402,F401,F403

PASSWORD_HASHERS = ["django.contrib.auth.hashers.MD5PasswordHasher"]

# collectstatic is not run for tests; the finders serve the static files.
WHITENOISE_USE_FINDERS = True
WHITENOISE_AUTOREFRESH = True

# A server process that a test starts (harness/servers.py) serves the test
# database that pytest-django made, named here by the test.
if os.environ.get("CORVEL_TEST_DATABASE"):
    DATABASES["default"]["NAME"] = os.environ["CORVEL_TEST_DATABASE"]  # noqa: F405

# The suite's servers serve the test database pytest-django made, some of
# them on purpose one that is gone; the start-up checks are tested with the
# production settings (tests/test_startup.py).
CORVEL_CHECK_DATABASE_AT_START = False
