"""manage.py migrate, which alone may make a missing SQLite database file:
every other connection refuses to (server/sqlite_backend), so that a server
whose database was deleted answers 503 instead of serving a new empty one.
Whether a new database is meant is decided before, by the start-up check
(server/startup.py, run by manage.py)."""
from django.core.management.commands import migrate
from django.db import connections


class Command(migrate.Command):

    def handle(self, *args, **options):
        connection = connections[options["database"]]
        allow = getattr(connection, "allow_new_database", None)
        if allow is None:
            return super().handle(*args, **options)
        allow()
        try:
            return super().handle(*args, **options)
        finally:
            allow(False)
