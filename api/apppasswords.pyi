"""App passwords, secrets that a person makes on their account page for the remote-desktop client's sign-in (an account that signs in on the web through single sign-on has no password of its own to give the client)."""
# Made by ./corvel stubs from the built module; do not edit.
from api.accounts import UserProfile
from django.contrib.admin.options import ModelAdmin
from django.contrib.auth.backends import BaseBackend
from django.db.models.base import Model
from django.db.models.manager import Manager
from typing import Any
import datetime

def app_passwords_of(account: object) -> list: ...
def make_app_password(account: object, name: object) -> str: ...
def register_admin() -> None: ...
def revoke_app_password(account: object, id: object) -> bool: ...

class AppPassword(Model):
    id: int  # AutoField
    account: UserProfile  # ForeignKey
    account_id: int  # ForeignKey's key
    name: str  # CharField
    secret_hash: str  # CharField
    created: datetime.datetime  # DateTimeField
    last_used: datetime.datetime | None  # DateTimeField
    objects: AppPasswordManager
    def __str__(self) -> object: ...

class AppPasswordAdmin(ModelAdmin):
    fields: tuple[str, ...]
    list_display: tuple[str, ...]
    list_filter: tuple[str, ...]
    readonly_fields: tuple[str, ...]
    search_fields: tuple[str, ...]
    def get_object(self, request: object, object_id: object, from_field: object = ...) -> object: ...
    def get_search_results(self, request: object, queryset: object, search_term: object) -> object: ...
    def has_add_permission(self, request: object) -> bool: ...
    def has_change_permission(self, request: object, obj: object = ...) -> bool: ...
    def lookup_allowed(self, lookup: object, value: object) -> bool: ...

class AppPasswordBackend(BaseBackend):
    def authenticate(self, *args: Any, **kwargs: Any) -> Any:
        """Signs the client in with an app password."""

class AppPasswordManager(Manager):
    def make_for(self, account: object, name: object) -> str: ...
    def of_account(self, account: object) -> list: ...
    def revoke(self, account: object, id: object) -> bool: ...
