from django.core.management.base import BaseCommand, CommandError

from api import accounts


class Command(BaseCommand):
    help = ("Removes the second factor (TOTP) of an account, with its recovery codes, for a person who lost "
            "their phone; their next sign-in asks for the password only.")

    def add_arguments(self, parser):
        parser.add_argument("username", help="the account's user name")

    def handle(self, *args, username, **options):
        removed = accounts.remove_second_factor(username)
        if removed < 0:
            raise CommandError(f"No account is named {username!r}.")
        self.stdout.write(f"Removed {removed} second factor(s) of {username!r}.")
