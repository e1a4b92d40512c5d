from django.core.management.base import BaseCommand

from api import dbmove


class Command(BaseCommand):
    help = ("Copies everything in the SQLite database this server is configured with into an empty PostgreSQL "
            "database (migrated first when needed), in one transaction; compares the rows and checksums of every "
            "table and resets the sequences before it commits. Stop the server first for the real switch: writes "
            "made after the move started are not moved.")

    def add_arguments(self, parser):
        parser.add_argument("--to", required=True, metavar="DATABASE_URL",
                            help="the target, as DATABASE_URL names it: postgres://USER:PASSWORD@HOST:PORT/NAME")

    def handle(self, *args, to, **options):
        dbmove.move_to_postgres(to, self.stdout)
