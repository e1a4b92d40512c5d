"""The rows of the work page's two tables, each table written in one pass.

Every cell is written as the template language writes a variable: a key the
entry lacks reads as the empty text, the `default` and `default_if_none`
placeholders apply as those filters do, and the value is localised and
escaped for HTML. Entries hold plain texts nearly everywhere; those go
straight to `html.escape`, which is what the framework's escaping does with
a text. Whole numbers are written as their digits, which is what the
framework's localisation writes for them without thousand separators; any
other value goes through the framework's own rendering.
Written this way a table of a thousand rows costs a few milliseconds instead
of tens.
"""
import html

from django import template
from django.conf import settings
from django.template.base import render_value_in_context
from django.utils.safestring import mark_safe

register = template.Library()

PLACEHOLDER = "—"

# Peer columns: (key, whether an empty value shows the placeholder).
PEER_COLUMNS = [("alias", True), ("rid", False), ("hostname", True), ("platform", True), ("tags", True),
                ("has_rhash", False)]
# The columns of what the peer's device reported, when it has reported.
PEER_DEVICE_COLUMNS = [("version", True), ("os", True), ("cpu", True), ("memory", True), ("create_time", False),
                       ("update_time", False)]
PEER_NOT_REPORTED = '<td colspan="6" class="none">该设备尚未向服务器上报信息</td>'

# Device columns, each showing the placeholder for an empty (None) value.
DEVICE_COLUMNS = ["rid", "hostname", "username", "os", "cpu", "memory", "version", "uuid", "create_time",
                  "update_time"]
DEVICE_WITHOUT_USER = '<td class="none">无</td>'


def cell(context, value):
    kind = type(value)
    if kind is str and context.autoescape:
        return "<td>" + html.escape(value) + "</td>"
    if kind is int and not settings.USE_THOUSAND_SEPARATOR:
        return "<td>" + str(value) + "</td>"
    return "<td>" + str(render_value_in_context(value, context)) + "</td>"


@register.simple_tag(takes_context=True)
def peer_rows(context, peers):
    """One row per peer entry: its own fields, then its device's report or a
    note that the device has not reported."""
    out = []
    for peer in peers:
        out.append("<tr>")
        for columns in (PEER_COLUMNS, PEER_DEVICE_COLUMNS) if "create_time" in peer else (PEER_COLUMNS,):
            for key, placeholder in columns:
                value = peer[key] if key in peer else ""
                out.append(cell(context, PLACEHOLDER if placeholder and not value else value))
        if "create_time" not in peer:
            out.append(PEER_NOT_REPORTED)
        out.append("</tr>")
    return mark_safe("".join(out))


@register.simple_tag(takes_context=True)
def device_rows(context, devices):
    """One row per device entry, ending with the account that lists it."""
    out = []
    for device in devices:
        out.append("<tr>")
        for key in DEVICE_COLUMNS:
            value = device[key] if key in device else ""
            out.append(cell(context, PLACEHOLDER if value is None else value))
        out.append(cell(context, device["corv_user"]) if "corv_user" in device else DEVICE_WITHOUT_USER)
        out.append("</tr>")
    return mark_safe("".join(out))
