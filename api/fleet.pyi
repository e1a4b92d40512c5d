"""The work records (issued tokens, address-book tags and peers, reporting devices) and the admin list settings of each."""
# Made by ./corvel stubs from the built module; do not edit.
from api.apppasswords import AppPassword
from django.contrib import admin as admin
from django.contrib.admin.options import ModelAdmin
from django.db import models as models
from django.db.models.base import Model
from django.db.models.manager import Manager
from django.db.models.query import QuerySet
from functools import partial
from typing import Any
import datetime

class CorveDevice(Model):
    id: int  # AutoField
    rid: str  # CharField
    cpu: str  # CharField
    hostname: str  # CharField
    memory: str  # CharField
    os: str  # CharField
    uuid: str  # CharField
    username: str  # CharField
    version: str  # CharField
    create_time: datetime.datetime  # DateTimeField
    update_time: datetime.datetime  # DateTimeField
    objects: Manager  # with the methods of _DeviceQuerySet
    def __str__(self) -> str: ...

class CorveDeviceAdmin(ModelAdmin):
    actions: tuple[partial, ...]
    list_display: tuple[str, ...]
    list_filter: tuple[Any, ...]
    search_fields: tuple[str, ...]
    class Media:
        css: dict[str, tuple[str, ...]]
    def get_changelist_instance(self, *args: Any, **kwargs: Any) -> Any: ...
    def get_object(self, *args: Any, **kwargs: Any) -> Any: ...
    def get_search_results(self, *args: Any, **kwargs: Any) -> Any: ...
    def lookup_allowed(self, *args: Any, **kwargs: Any) -> Any: ...
    @staticmethod
    def online(arg0: object) -> object: ...
    @staticmethod
    def owners(*args: Any, **kwargs: Any) -> Any: ...
    def prepare_rows(self, *args: Any, **kwargs: Any) -> Any: ...
    @staticmethod
    def uuid_on_one_line(*args: Any, **kwargs: Any) -> Any: ...

class CorvelPeer(Model):
    id: int  # AutoField
    uid: str  # CharField
    rid: str  # CharField
    username: str  # CharField
    hostname: str  # CharField
    alias: str  # CharField
    platform: str  # CharField
    tags: str  # CharField
    rhash: str  # CharField
    objects: Manager
    def __str__(self) -> str: ...

class CorvelPeerAdmin(ModelAdmin):
    actions: tuple[partial, ...]
    list_display: tuple[str, ...]
    list_filter: tuple[Any, ...]
    search_fields: tuple[str, ...]
    def get_object(self, *args: Any, **kwargs: Any) -> Any: ...
    def get_ordering(self, request: object) -> object: ...
    def get_search_results(self, *args: Any, **kwargs: Any) -> Any: ...
    def lookup_allowed(self, *args: Any, **kwargs: Any) -> Any: ...

class CorvelTag(Model):
    id: int  # AutoField
    uid: str  # CharField
    tag_name: str  # CharField
    tag_color: str  # CharField
    objects: Manager
    def __str__(self) -> str: ...

class CorvelTagAdmin(ModelAdmin):
    list_display: tuple[str, ...]
    list_filter: tuple[tuple[Any, ...], ...]
    search_fields: tuple[str, ...]
    class Media:
        css: dict[str, tuple[str, ...]]
    @staticmethod
    def colour_swatch(*args: Any, **kwargs: Any) -> Any: ...
    def get_object(self, *args: Any, **kwargs: Any) -> Any: ...
    def get_search_results(self, *args: Any, **kwargs: Any) -> Any: ...
    def lookup_allowed(self, *args: Any, **kwargs: Any) -> Any: ...

class CorvelToken(Model):
    id: int  # AutoField
    username: str  # CharField
    rid: str  # CharField
    uid: str  # CharField
    uuid: str  # CharField
    access_token: str  # CharField
    create_time: datetime.datetime  # DateTimeField
    app_password: AppPassword | None  # ForeignKey
    app_password_id: int | None  # ForeignKey's key
    issue_time: datetime.datetime | None  # DateTimeField
    objects: Manager
    def __str__(self) -> str: ...

class CorvelTokenAdmin(ModelAdmin):
    list_display: tuple[str, ...]
    list_filter: tuple[str, ...]
    raw_id_fields: tuple[str, ...]
    search_fields: tuple[str, ...]
    @staticmethod
    def device(*args: Any, **kwargs: Any) -> Any: ...
    def get_changelist_instance(self, *args: Any, **kwargs: Any) -> Any: ...
    def get_object(self, *args: Any, **kwargs: Any) -> Any: ...
    def get_search_results(self, *args: Any, **kwargs: Any) -> Any: ...
    def lookup_allowed(self, *args: Any, **kwargs: Any) -> Any: ...
    def prepare_rows(self, *args: Any, **kwargs: Any) -> Any: ...
    @staticmethod
    def valid_until(*args: Any, **kwargs: Any) -> Any: ...

class _DeviceQuerySet(QuerySet):
    def _clone(self) -> object: ...
    def _fetch_all(self) -> None: ...
    def offline(self) -> object: ...
    def online(self) -> object: ...
    def searched(self, text: object) -> object: ...
    def with_owners(self) -> object: ...
