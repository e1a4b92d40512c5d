"""Sign-in through the organisation's directory (LDAP, Active Directory)."""
# Made by ./corvel stubs from the built module; do not edit.
from django_auth_ldap.backend import LDAPBackend
from django_auth_ldap.config import NestedActiveDirectoryGroupType
from typing import Any

def refused_unasked(request: object, credentials: object = ...) -> bool: ...
def sync_directory(apply: bool = ..., force: bool = ...) -> tuple: ...

class ActiveDirectoryGroupType(NestedActiveDirectoryGroupType):
    def user_groups(self, ldap_user: object, group_search: object) -> object: ...

class DirectoryBackend(LDAPBackend):
    def authenticate(self, *args: Any, **kwargs: Any) -> Any:
        """Signs in a person of the directory."""
    def get_or_build_user(self, username: object, ldap_user: object) -> object: ...
    def get_user(self, user_id: object) -> object: ...
