#!/usr/bin/python3
"""Django's command-line utility for administrative tasks."""
import os
import sys


def main():
    os.environ.setdefault("DJANGO_SETTINGS_MODULE", "server.settings")
    from django.conf import settings
    from django.core.management import execute_from_command_line

    from server import startup

    def run():
        # The settings come from the environment. Django would defer their
        # error to whichever command or check reads a setting first, and
        # then fail under another one; say what is wrong before anything.
        settings.INSTALLED_APPS
        # migrate would make a missing database anew, and write into a
        # damaged one: it runs first at every start (./corvel run, the
        # service's ExecStartPre).
        if sys.argv[1:2] == ["migrate"]:
            startup.check_before_start()
        execute_from_command_line(sys.argv)

    # Settings that do not hold, a refused start, a read-only data directory
    # or a full disk: one line `manage.py: ...` that names the cause.
    startup.run_or_exit("manage.py", run)


if __name__ == "__main__":
    main()
