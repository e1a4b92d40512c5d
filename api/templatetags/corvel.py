"""Template filters of the web front's pages: `{% load corvel %}`, then
`{{ value|moment }}` shows a moment as every page shows one (api.webpages.moment)."""
from django import template

from api import webpages

register = template.Library()


@register.filter
def moment(value):
    # The compiled function takes no attributes, which the registration sets.
    return webpages.moment(value)


@register.filter
def item(mapping, key):
    """`mapping[key]`, or None: the template language looks up only fixed keys."""
    return mapping.get(key)
