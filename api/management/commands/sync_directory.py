from django.core.management.base import BaseCommand

from api import directory


class Command(BaseCommand):
    help = ("Compares the directory's accounts with the directory (CORVEL_LDAP_*): deactivates those it no "
            "longer has, that it has disabled or that left the required group (their client tokens go with "
            "them) and gives administrator's rights to the admin group's members only. Prints what it would do; "
            "--apply does it, unless it would deactivate more than CORVEL_LDAP_DEACTIVATE_MAX_PERCENT of the "
            "accounts at once (--force: even then). Run it hourly (deploy/systemd/corvel-sync-directory.timer).")

    def add_arguments(self, parser):
        parser.add_argument("--apply", action="store_true", help="make the changes (without: a dry run)")
        parser.add_argument("--force", action="store_true",
                            help="with --apply: deactivate however many accounts the comparison finds")

    def handle(self, *args, apply=False, force=False, **options):
        lines, refusal = directory.sync_directory(apply, force)
        for line in lines:
            self.stdout.write(line if apply else "would " + line)
        verb = "Made" if apply else "Would make"
        self.stdout.write(f"{verb} {len(lines)} change(s).")
        if refusal:
            self.stdout.write(f"--apply refuses: {refusal}; --force applies it.")
