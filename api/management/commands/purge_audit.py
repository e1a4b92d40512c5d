from django.conf import settings
from django.core.management.base import BaseCommand

from api import accounts


class Command(BaseCommand):
    help = ("Removes sign-in log entries older than CORVEL_AUDIT_DAYS days (default 90). "
            "Run it daily (a systemd timer or cron: docs/security.md, \"Sign-in log\").")

    def add_arguments(self, parser):
        parser.add_argument("--days", type=int, help="keep this many days instead of CORVEL_AUDIT_DAYS")

    def handle(self, *args, days=None, **options):
        removed = accounts.purge_sign_in_log(days)
        kept = settings.CORVEL_AUDIT_DAYS if days is None else days
        self.stdout.write(f"Removed {removed} sign-in log entries older than {kept} days.")
