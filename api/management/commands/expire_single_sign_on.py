from django.core.management.base import BaseCommand

from api import singlesignon


class Command(BaseCommand):
    help = ("Ends the browser sessions, app passwords and client tokens of the accounts of single sign-on that "
            "have not signed in through the provider for --days days (as the sign-in log has it): the provider's "
            "view of a person, whether it still allows them, reaches this server only at such a sign-in. Prints "
            "what it would do; --apply does it. Run it daily (docs/directory.md, \"Single sign-on (OpenID Connect)\").")

    def add_arguments(self, parser):
        parser.add_argument("--days", type=int, required=True,
                            help="days without a sign-in through the provider (at most CORVEL_AUDIT_DAYS)")
        parser.add_argument("--apply", action="store_true", help="end them (without: a dry run)")

    def handle(self, *args, days, apply=False, **options):
        lines = singlesignon.expire_single_sign_on(days, apply)
        for line in lines:
            self.stdout.write(line if apply else "would " + line)
        if apply:
            self.stdout.write(f"Ended the sign-ins of {len(lines)} account(s).")
        else:
            self.stdout.write(f"Would end the sign-ins of {len(lines)} account(s).")
