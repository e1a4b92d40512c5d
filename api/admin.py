"""Django's admin autodiscovery imports this module once, after the records
are loaded and before the admin site serves requests; importing the compiled
api.backoffice registers the records with the admin site, api.restapi
its API keys and api.alerts its rules, channels, deliveries and events."""
from . import alerts, backoffice, restapi  # noqa: F401

restapi.register_admin()
alerts.register_admin()
