"""Benchmark settings: the production settings with a bench-only URL for the
floor view, and two password hashers (the real one, and one that is as cheap
as a hasher can be, to take hashing out of the sign-in figures)."""
from server.settings import *  # noqa: F401,F403

ROOT_URLCONF = "bench.urls"
ALLOWED_HOSTS = ["bench.local"]
DEBUG = False
PASSWORD_HASHERS = [
    "django.contrib.auth.hashers.PBKDF2PasswordHasher",
    "bench.hashers.CheapHasher",
]
LOGGING = {"version": 1, "disable_existing_loggers": True}
