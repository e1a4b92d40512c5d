"""Telling people what happened."""
# Made by ./corvel stubs from the built module; do not edit.
from api.accounts import UserProfile
from api.fleet import CorveDevice
from django.contrib.admin.options import ModelAdmin
from django.core.mail.backends.smtp import EmailBackend
from django.db.models.base import Model
from django.db.models.manager import Manager
from django.forms.models import ModelForm
from functools import partial
from smtplib import SMTP
from typing import Any
import datetime
import uuid

def deliver_due() -> tuple: ...
def detect() -> int: ...
def message_of(delivery: object) -> dict: ...
def raise_event(kind: str, account: object = ..., device_id: object = ..., device_uuid: object = ..., hostname: object = ..., details: object = ...) -> object: ...
def register_admin() -> None: ...
def run_cycle() -> dict: ...
def run_forever(interval: float) -> None: ...
def send(channel: object, message: object) -> None:
    """Sends `message` to `channel`; raises DeliveryFailed when it does not arrive."""
def send_test(channel: object) -> None:
    """Sends a test message to `channel`."""
def url_refusal(url: object) -> object:
    """Why a webhook may not be sent to `url` (no http(s) URL, an address it may not reach), or None."""

class AlertChannel(Model):
    id: int  # AutoField
    kind: str  # CharField
    name: str  # CharField
    email_to: str  # TextField
    url: str  # URLField
    format: str  # CharField
    secret: str  # CharField
    enabled: bool  # BooleanField
    objects: Manager
    def __str__(self) -> str: ...
    def clean(self) -> None: ...

class AlertChannelAdmin(ModelAdmin):
    actions: tuple[partial, ...]
    fields: tuple[str, ...]
    form: type[ModelForm]
    list_display: tuple[str, ...]
    list_filter: tuple[str, ...]
    search_fields: tuple[str, ...]
    def get_object(self, request: object, object_id: object, from_field: object = ...) -> object: ...
    def get_search_results(self, request: object, queryset: object, search_term: object) -> object: ...
    def lookup_allowed(self, lookup: object, value: object) -> bool: ...

class AlertDelivery(Model):
    id: uuid.UUID  # UUIDField
    message_id: uuid.UUID  # UUIDField
    summary: bool  # BooleanField
    channel: AlertChannel  # ForeignKey
    channel_id: int  # ForeignKey's key
    status: str  # CharField
    attempts: int  # PositiveIntegerField
    next_attempt_at: datetime.datetime  # DateTimeField
    last_error: str  # TextField
    sent_at: datetime.datetime | None  # DateTimeField
    created: datetime.datetime  # DateTimeField
    events: Manager  # ManyToManyField to AlertEvent
    objects: Manager
    def __str__(self) -> str: ...

class AlertDeliveryAdmin(ModelAdmin):
    list_display: tuple[str, ...]
    list_filter: tuple[str, ...]
    list_select_related: tuple[str, ...]
    def get_object(self, request: object, object_id: object, from_field: object = ...) -> object: ...
    def get_search_results(self, request: object, queryset: object, search_term: object) -> object: ...
    def has_add_permission(self, request: object) -> bool: ...
    def has_change_permission(self, request: object, obj: object = ...) -> bool: ...
    def has_delete_permission(self, request: object, obj: object = ...) -> bool: ...
    def lookup_allowed(self, lookup: object, value: object) -> bool: ...

class AlertDeviceState(Model):
    id: int  # AutoField
    rule: AlertRule  # ForeignKey
    rule_id: int  # ForeignKey's key
    device: CorveDevice  # ForeignKey
    device_id: int  # ForeignKey's key
    offline: bool  # BooleanField
    alerted_at: datetime.datetime  # DateTimeField
    held: bool  # BooleanField
    objects: Manager

class AlertEvent(Model):
    id: uuid.UUID  # UUIDField
    time: datetime.datetime  # DateTimeField
    kind: str  # CharField
    device_id: str  # CharField
    device_uuid: str  # CharField
    hostname: str  # CharField
    account: UserProfile | None  # ForeignKey
    account_id: int | None  # ForeignKey's key
    account_name: str  # CharField
    details: Any  # JSONField
    objects: Manager
    def __str__(self) -> object: ...

class AlertEventAdmin(ModelAdmin):
    list_display: tuple[str, ...]
    list_filter: tuple[str, ...]
    search_fields: tuple[str, ...]
    def get_object(self, request: object, object_id: object, from_field: object = ...) -> object: ...
    def get_search_results(self, request: object, queryset: object, search_term: object) -> object: ...
    def has_add_permission(self, request: object) -> bool: ...
    def has_change_permission(self, request: object, obj: object = ...) -> bool: ...
    def has_delete_permission(self, request: object, obj: object = ...) -> bool: ...
    def lookup_allowed(self, lookup: object, value: object) -> bool: ...

class AlertRule(Model):
    id: int  # AutoField
    name: str  # CharField
    kinds: str  # CharField
    scope: str  # CharField
    device_ids: str  # TextField
    grace_seconds: int  # PositiveIntegerField
    enabled: bool  # BooleanField
    created: datetime.datetime  # DateTimeField
    checked_until: datetime.datetime | None  # DateTimeField
    accounts: Manager  # ManyToManyField to UserProfile
    channels: Manager  # ManyToManyField to AlertChannel
    objects: Manager
    def __str__(self) -> str: ...

class AlertRuleAdmin(ModelAdmin):
    fields: tuple[str, ...]
    filter_horizontal: tuple[str, ...]
    list_display: tuple[str, ...]
    list_filter: tuple[str, ...]
    search_fields: tuple[str, ...]
    def get_object(self, request: object, object_id: object, from_field: object = ...) -> object: ...
    def get_search_results(self, request: object, queryset: object, search_term: object) -> object: ...
    def lookup_allowed(self, lookup: object, value: object) -> bool: ...

class DeadlineLines:
    def close(self) -> None: ...
    def readline(self, size: int = ...) -> bytes: ...

class DeliveryFailed(Exception):
    """An alert message did not reach its channel; the text names the channel and why."""

class SmtpBackend(EmailBackend):
    connection_class: type[VerifiedSMTP]

class VerifiedSMTP(SMTP):
    def __init__(self, *args, **kwargs) -> None: ...
    def _get_socket(self, arg0: object, arg1: object, arg2: object) -> object: ...
    def getreply(self) -> object: ...
    def send(self, arg0: object) -> object: ...
    def starttls(self, **kwargs) -> object: ...
