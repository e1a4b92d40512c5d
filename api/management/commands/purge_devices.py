"""manage.py purge_devices: lists, and with --yes deletes, the devices not seen
for a number of days, with their tokens."""
import argparse

from django.core.management.base import BaseCommand

from api import backoffice


def days(value):
    try:
        number = int(value)
    except ValueError:
        number = 0
    if number < 1:
        raise argparse.ArgumentTypeError(f"a whole number of at least 1 is needed, not {value!r}")
    return number


class Command(BaseCommand):
    help = (
        "Lists the devices whose last heartbeat is more than --offline-days days old. With "
        "--yes, deletes them together with the tokens of the same device (equal ID and uuid); "
        "peers, tags, accounts and other devices' tokens stay. Without --yes nothing is deleted."
    )

    def add_arguments(self, parser):
        parser.add_argument("--offline-days", type=days, required=True, metavar="N",
                            help="days since the last heartbeat (a whole number, at least 1)")
        parser.add_argument("--yes", action="store_true", help="delete the devices listed")

    def handle(self, *args, offline_days, yes, **options):
        backoffice.purge_devices(self.stdout, offline_days, yes)
