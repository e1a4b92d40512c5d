from django.core.management.base import BaseCommand

from api import backups


class Command(BaseCommand):
    help = ("Restores an archive of `manage.py backup` into the configured database (the data directory's "
            "SQLite file, or DATABASE_URL) and its secret key, after checking every member's checksum; "
            "then checks the row counts and migrates forward. Stop the server first.")

    def add_arguments(self, parser):
        parser.add_argument("archive", help="the archive (corvel-backup-….tar)")
        parser.add_argument("--replace", action="store_true",
                            help="replace a database that is not empty (without: refused)")

    def handle(self, *args, archive, replace=False, **options):
        for line in backups.restore(archive, replace):
            self.stdout.write(line)
