from django.contrib.auth.hashers import MD5PasswordHasher


class CheapHasher(MD5PasswordHasher):
    """Salted MD5 that is never upgraded to the preferred hasher, so that
    repeated sign-ins keep measuring the view rather than PBKDF2."""

    algorithm = "bench_md5"

    def must_update(self, encoded):
        return False
