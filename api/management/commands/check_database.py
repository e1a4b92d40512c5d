"""manage.py check_database: the database's full check, on demand."""
from django.core.management.base import BaseCommand, CommandError

from server import startup


class Command(BaseCommand):
    help = (
        "Checks the database: on SQLite the full integrity_check of the file (every page, index "
        "and constraint; it reads the whole file), on PostgreSQL a connection; then that every "
        "migration is applied. Exits with status 1 and a one-line summary when the database is "
        "damaged, empty or behind its migrations. The server itself runs the quicker quick_check "
        "at every start."
    )
    requires_system_checks = []
    requires_migrations_checks = False

    def handle(self, *args, **options):
        try:
            startup.full_check(self.stdout.write)
        except startup.DatabaseUnfit as error:
            raise CommandError(str(error)) from None
