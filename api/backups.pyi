"""Backup archives of the server's data, and their restore (manage.py backup, manage.py restore; docs/backups.md)."""
# Made by ./corvel stubs from the built module; do not edit.

UNFINISHED_RESTORE: str

def backup(to: object = ...) -> str:
    """Makes one archive of the database and the secret key; returns its path and size."""
def restore(archive: object, replace: bool = ...) -> list:
    """Restores an archive into the configured database; returns what it did, line by line."""
