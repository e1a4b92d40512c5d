from django.core.management.base import BaseCommand

from api import backups


class Command(BaseCommand):
    help = ("Makes one archive of the database (a consistent snapshot, taken while the server serves) and the "
            "secret key, with a manifest of versions, migrations, row counts and checksums, in "
            "CORVEL_BACKUP_DIR or --to; keeps the newest CORVEL_BACKUP_KEEP archives there. Run it daily "
            "(deploy/systemd/corvel-backup.timer).")

    def add_arguments(self, parser):
        parser.add_argument("--to", metavar="DIR", help="the directory for the archive (CORVEL_BACKUP_DIR)")

    def handle(self, *args, to=None, **options):
        self.stdout.write(backups.backup(to))
