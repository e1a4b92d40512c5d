"""The admin site: account forms, the account admin class and the registrations; the administrators' tools on the fleet."""
# Made by ./corvel stubs from the built module; do not edit.
from api import models as models
from django import forms as forms
from django.contrib import admin as admin
from django.contrib.admin.forms import AdminAuthenticationForm
from django.contrib.admin.options import ModelAdmin
from django.contrib.auth.admin import UserAdmin as BaseUserAdmin
from django.contrib.auth.forms import ReadOnlyPasswordHashField as ReadOnlyPasswordHashField
from django.contrib.auth.forms import UsernameField
from django.contrib.auth.models import Group as Group
from django.forms.fields import BooleanField
from django.forms.fields import CharField
from django.forms.models import ModelForm
from functools import partial
from typing import Any

def export_devices(*args: Any, **kwargs: Any) -> Any:
    """Writes every device (online only when online is True, offline only when False) to out as CSV or as a JSON array, reading them in chunks."""
def purge_devices(*args: Any, **kwargs: Any) -> Any:
    """Lists on out the devices not seen for days days; when delete is true, deletes them with their tokens."""
def remove_devices(*args: Any, **kwargs: Any) -> Any:
    """Deletes the devices of the query set devices and their tokens; returns (devices, tokens) deleted."""

class FleetCollector:
    """The fleet's figures (devices, devices online, accounts, peers, sign-in failures today) for a Prometheus registry."""
    def collect(self, *args: Any, **kwargs: Any) -> Any:
        """Returns the figures as gauges, read from the database now."""

class LockoutAdmin(ModelAdmin):
    actions: tuple[partial, ...]
    fields: tuple[str, ...]
    list_display: tuple[partial, ...]
    list_display_links: None
    ordering: tuple[str, ...]
    search_fields: tuple[str, ...]
    def get_object(self, *args: Any, **kwargs: Any) -> Any: ...
    def get_queryset(self, *args: Any, **kwargs: Any) -> Any: ...
    def get_search_results(self, *args: Any, **kwargs: Any) -> Any: ...
    def has_add_permission(self, *args: Any, **kwargs: Any) -> Any: ...
    def has_change_permission(self, *args: Any, **kwargs: Any) -> Any: ...
    def has_delete_permission(self, *args: Any, **kwargs: Any) -> Any: ...
    def lookup_allowed(self, *args: Any, **kwargs: Any) -> Any: ...

class LogEntryAdmin(ModelAdmin):
    list_display: tuple[str, ...]
    list_filter: tuple[str, ...]
    search_fields: tuple[str, ...]
    def get_object(self, *args: Any, **kwargs: Any) -> Any: ...
    def get_search_results(self, *args: Any, **kwargs: Any) -> Any: ...
    def has_add_permission(self, *args: Any, **kwargs: Any) -> Any: ...
    def has_change_permission(self, *args: Any, **kwargs: Any) -> Any: ...
    def has_delete_permission(self, *args: Any, **kwargs: Any) -> Any: ...
    def lookup_allowed(self, *args: Any, **kwargs: Any) -> Any: ...

class SecondFactorAdminForm(AdminAuthenticationForm):
    username: UsernameField  # a declared field
    password: CharField  # a declared field
    otp_token: CharField  # a declared field
    second_step: bool
    def clean(self, *args: Any, **kwargs: Any) -> Any: ...

class SignInEventAdmin(ModelAdmin):
    list_display: tuple[str, ...]
    list_filter: tuple[str, ...]
    search_fields: tuple[str, ...]
    def get_object(self, *args: Any, **kwargs: Any) -> Any: ...
    def get_search_results(self, *args: Any, **kwargs: Any) -> Any: ...
    def has_add_permission(self, *args: Any, **kwargs: Any) -> Any: ...
    def has_change_permission(self, *args: Any, **kwargs: Any) -> Any: ...
    def has_delete_permission(self, *args: Any, **kwargs: Any) -> Any: ...
    def lookup_allowed(self, *args: Any, **kwargs: Any) -> Any: ...

class UserAdmin(BaseUserAdmin):
    actions: tuple[partial, ...]
    add_fieldsets: tuple[tuple[Any, ...], ...]
    add_form: type[UserCreationForm]
    fieldsets: tuple[tuple[Any, ...], ...]
    filter_horizontal: tuple[()]
    form: type[UserChangeForm]
    list_display: tuple[str, ...]
    list_filter: tuple[str, ...]
    ordering: tuple[str, ...]
    readonly_fields: tuple[str, ...]
    search_fields: tuple[str, ...]
    @staticmethod
    def client_count(*args: Any, **kwargs: Any) -> Any: ...
    def get_object(self, *args: Any, **kwargs: Any) -> Any: ...
    def get_queryset(self, *args: Any, **kwargs: Any) -> Any: ...
    def get_search_results(self, *args: Any, **kwargs: Any) -> Any: ...
    def lookup_allowed(self, *args: Any, **kwargs: Any) -> Any: ...
    @staticmethod
    def second_factor(*args: Any, **kwargs: Any) -> Any: ...
    @staticmethod
    def second_factor_on(*args: Any, **kwargs: Any) -> Any: ...

class UserChangeForm(ModelForm):
    """The form for updating accounts: all the account's fields, with the password field replaced by the admin's read-only display of the password hash."""
    username: CharField  # a declared field
    is_active: BooleanField  # a declared field
    is_admin: BooleanField  # a declared field
    password: ReadOnlyPasswordHashField  # a declared field
    class Meta:
        fields: tuple[str, ...]
    def clean_password(self, *args: Any, **kwargs: Any) -> Any:
        """Returns the stored password hash that the form started with."""
    def save(self, *args: Any, **kwargs: Any) -> Any:
        """Returns the account, saved when commit is true; the password is not touched."""

class UserCreationForm(ModelForm):
    """The form for creating new accounts: all the required fields, plus a repeated password."""
    username: CharField  # a declared field
    is_active: BooleanField  # a declared field
    is_admin: BooleanField  # a declared field
    password1: CharField  # a declared field
    password2: CharField  # a declared field
    class Meta:
        fields: tuple[str, ...]
    def _post_clean(self, *args: Any, **kwargs: Any) -> Any:
        """Validates the new password with the account the form has built."""
    def clean_password2(self, *args: Any, **kwargs: Any) -> Any:
        """Returns password2; refuses two non-empty entries that differ."""
    def save(self, *args: Any, **kwargs: Any) -> Any:
        """Returns the account with its password set from password1, saved when commit is true."""
