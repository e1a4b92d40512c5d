"""Django's admin autodiscovery imports this module once, after the records
are loaded and before the admin site serves requests; importing the compiled
api.backoffice registers the records with the admin site, and each other
module registers its own: api.apppasswords its app passwords, api.restapi its
API keys, api.alerts its rules, channels, deliveries and events, and
api.webpages the admin's password change."""
from . import alerts, apppasswords, backoffice, restapi, webpages  # noqa: F401

apppasswords.register_admin()
restapi.register_admin()
alerts.register_admin()
webpages.register_admin()
