"""gunicorn's settings for `./corvel run` (and for the servers the tests start).

Values come from the environment where the README names a variable; command
line arguments given to `./corvel run` override any of them.
"""
import os

wsgi_app = "server.wsgi:application"
bind = [os.environ.get("CORVEL_BIND", "127.0.0.1:8000")]
# Sync workers: each serves one request at a time, so this is the number of
# requests served at once.
workers = int(os.environ.get("CORVEL_WORKERS", "4"))
# A worker stuck this long in one request is killed and replaced.
timeout = int(os.environ.get("CORVEL_TIMEOUT", "30"))
graceful_timeout = 30

# Limits on what gunicorn reads before Django sees the request (gunicorn's
# defaults, stated here); the body's limit is Django's, CORVEL_MAX_BODY_BYTES.
limit_request_line = 4094
limit_request_fields = 100
limit_request_field_size = 8190

# X-Forwarded-Proto is believed from the same proxies that the sign-in
# lockout believes X-Forwarded-For from (CORVEL_TRUSTED_PROXY, settings.py);
# without it, from gunicorn's own FORWARDED_ALLOW_IPS (default 127.0.0.1).
# gunicorn always believes a peer on a unix socket.
trusted_proxies = [item.strip() for item in os.environ.get("CORVEL_TRUSTED_PROXY", "").split(",")
                   if item.strip()]
if trusted_proxies:
    forwarded_allow_ips = ",".join(item for item in trusted_proxies if item != "unix")

accesslog = "-"
errorlog = "-"
