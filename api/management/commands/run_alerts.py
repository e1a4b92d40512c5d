from django.core.management.base import BaseCommand

from api import alerts


class Command(BaseCommand):
    help = ("Detects devices going offline and coming back every --interval seconds, and delivers the alerts' "
            "outbox (with retries), each channel in a thread of its own; run it as a service "
            "(deploy/systemd/corvel-alerts.service).")

    def add_arguments(self, parser):
        parser.add_argument("--once", action="store_true", help="run one cycle and exit")
        parser.add_argument("--interval", type=float, default=10.0, help="seconds between cycles (10)")

    def handle(self, *args, once=False, interval=10.0, **options):
        if once:
            done = alerts.run_cycle()
            self.stdout.write(f"{done['events']} events, {done['sent']} sent, {done['failed']} failed.")
            return
        alerts.run_forever(interval)
