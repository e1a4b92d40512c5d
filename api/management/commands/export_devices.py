"""manage.py export_devices: the device list on standard output."""
from django.core.management.base import BaseCommand

from api import backoffice


class Command(BaseCommand):
    help = (
        "Writes every device on standard output, as CSV with a header row or as a JSON array "
        "(UTF-8), with an \"online\" column from CORVEL_ONLINE_SECONDS."
    )

    def add_arguments(self, parser):
        parser.add_argument("--format", choices=["csv", "json"], default="csv",
                            help="output format (default: csv)")
        seen = parser.add_mutually_exclusive_group()
        seen.add_argument("--online", dest="online", action="store_const", const=True,
                          help="only the devices online now")
        seen.add_argument("--offline", dest="online", action="store_const", const=False,
                          help="only the devices not online now")

    def handle(self, *args, format, online, **options):
        backoffice.export_devices(self.stdout, format, online)
