"""One django.dispatch.Signal per kind of event (core/events.hpp), named after the kind (api.events.device_new, ...), so that the compiled modules and Python code send and receive the same signal objects; `kinds` is the table of kinds, (name, label, message), for Python readers."""
# Made by ./corvel stubs from the built module; do not edit.
from django.dispatch.dispatcher import Signal
from typing import Any

account_locked: Signal
admin_new_address: Signal
api_key_made: Signal
device_new: Signal
device_offline: Signal
device_online: Signal
kinds: tuple[tuple[Any, ...], ...]
second_factor_removed: Signal
