"""Benchmark settings: the production settings with a bench-only URL for the
floor view. The preferred password hasher is salted MD5, as cheap as a hasher
can be, which takes hashing out of the sign-in figures; the real-hasher
scenario runs with the production hasher alone."""
from server.settings import *  # noqa: F401,F403

ROOT_URLCONF = "bench.urls"
ALLOWED_HOSTS = ["bench.local"]
DEBUG = False
REAL_PASSWORD_HASHERS = ["django.contrib.auth.hashers.PBKDF2PasswordHasher"]
PASSWORD_HASHERS = ["django.contrib.auth.hashers.MD5PasswordHasher"] + REAL_PASSWORD_HASHERS
LOGGING = {"version": 1, "disable_existing_loggers": True}
