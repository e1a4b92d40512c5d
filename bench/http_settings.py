"""Settings of the HTTP benchmark: the production settings as they are (the
password hashers, the database, the connection age, the logging), with one
URL more, the floor view (bench/http_urls.py)."""
from server.settings import *  # noqa: F401,F403

ROOT_URLCONF = "bench.http_urls"
