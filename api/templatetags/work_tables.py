"""The rows of the work page's two tables, each table written in one pass.

`api.webpages` writes every cell as the template language writes a variable:
a key the entry lacks reads as the empty text, the `default` and
`default_if_none` placeholders apply as those filters do, and the value is
localised and escaped for HTML. Written this way a table of a thousand rows
costs about a millisecond instead of tens.
"""
from django import template
from django.utils.safestring import mark_safe

from api import webpages

register = template.Library()


@register.simple_tag(takes_context=True)
def peer_rows(context, peers):
    """One row per peer entry: its own fields, then its device's report or a
    note that the device has not reported."""
    return mark_safe(webpages._peer_rows(context, peers))


@register.simple_tag(takes_context=True)
def device_rows(context, devices):
    """One row per device entry, ending with the account that lists it."""
    return mark_safe(webpages._device_rows(context, devices))
