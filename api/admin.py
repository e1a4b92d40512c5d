"""Django's admin autodiscovery imports this module once, after the records
are loaded and before the admin site serves requests; importing the compiled
api.backoffice registers the records with the admin site, and api.restapi
its API keys."""
from . import backoffice, restapi  # noqa: F401

restapi.register_admin()
