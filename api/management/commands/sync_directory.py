from django.core.management.base import BaseCommand

from api import directory


class Command(BaseCommand):
    help = ("Compares the directory's accounts with the directory (CORVEL_LDAP_*): deactivates those it no "
            "longer has or that left the required group (their client tokens go with them) and gives "
            "administrator's rights to the admin group's members only. Prints what it would do; --apply "
            "does it. Run it hourly (deploy/systemd/corvel-sync-directory.timer).")

    def add_arguments(self, parser):
        parser.add_argument("--apply", action="store_true", help="make the changes (without: a dry run)")

    def handle(self, *args, apply=False, **options):
        lines = directory.sync_directory(apply)
        for line in lines:
            self.stdout.write(line if apply else "would " + line)
        verb = "Made" if apply else "Would make"
        self.stdout.write(f"{verb} {len(lines)} change(s).")
