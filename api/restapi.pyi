"""The administrators' API under /api/v1/, for scripts."""
# Made by ./corvel stubs from the built module; do not edit.
from api.accounts import UserProfile
from django.core.cache.backends.filebased import FileBasedCache
from django.utils.functional import Promise
from drf_spectacular.extensions import OpenApiAuthenticationExtension
from drf_spectacular.openapi import AutoSchema
from drf_spectacular.renderers import OpenApiJsonRenderer
from drf_spectacular.views import SpectacularAPIView
from rest_framework.authentication import BaseAuthentication
from rest_framework.exceptions import APIException
from rest_framework.fields import BooleanField
from rest_framework.fields import CharField
from rest_framework.fields import DateTimeField
from rest_framework.fields import IntegerField
from rest_framework.fields import ListField
from rest_framework.generics import DestroyAPIView
from rest_framework.generics import GenericAPIView
from rest_framework.generics import ListAPIView
from rest_framework.generics import ListCreateAPIView
from rest_framework.generics import RetrieveDestroyAPIView
from rest_framework.generics import RetrieveUpdateAPIView
from rest_framework.metadata import SimpleMetadata
from rest_framework.pagination import CursorPagination
from rest_framework.parsers import JSONParser
from rest_framework.permissions import BasePermission
from rest_framework.renderers import JSONRenderer
from rest_framework.serializers import ListSerializer
from rest_framework.serializers import Serializer
from rest_framework.throttling import SimpleRateThrottle
from rest_framework.views import APIView
from rest_framework_api_key.admin import APIKeyModelAdmin
from rest_framework_api_key.crypto import KeyGenerator as _rest_framework_api_key_crypto_KeyGenerator
from rest_framework_api_key.models import AbstractAPIKey
from rest_framework_api_key.models import BaseAPIKeyManager
from typing import Any
import datetime

def exception_handler(exc: object, context: object) -> object: ...
def register_admin() -> None: ...

class AccountChangeSerializer(Serializer):
    admin: StrictBooleanField  # a declared field
    active: StrictBooleanField  # a declared field
    def to_representation(self, instance: object) -> dict: ...

class AccountDetail(RetrieveUpdateAPIView):
    authentication_classes: tuple[Any, ...]
    http_method_names: tuple[str, ...]
    metadata_class: type[ApiMetadata]
    pagination_class: type[IdPagination]
    parser_classes: tuple[type[JSONParser], ...]
    permission_classes: tuple[type[ApiAccess], ...]
    renderer_classes: tuple[type[JSONRenderer], ...]
    request_serializers: dict[str, type[AccountChangeSerializer]]
    schema: ApiSchema
    serializer_class: type[AccountSerializer]
    throttle_classes: tuple[type[ApiRateThrottle], ...]
    def get_exception_handler(self) -> object: ...
    def get_object(self) -> object: ...
    def get_serializer_class(self) -> object: ...
    def perform_update(self, arg0: object) -> None: ...

class AccountList(ListCreateAPIView):
    authentication_classes: tuple[Any, ...]
    metadata_class: type[ApiMetadata]
    pagination_class: type[IdPagination]
    parser_classes: tuple[type[JSONParser], ...]
    permission_classes: tuple[type[ApiAccess], ...]
    renderer_classes: tuple[type[JSONRenderer], ...]
    request_serializers: dict[str, type[NewAccountSerializer]]
    schema: ApiSchema
    serializer_class: type[AccountSerializer]
    throttle_classes: tuple[type[ApiRateThrottle], ...]
    def get_exception_handler(self) -> object: ...
    def get_queryset(self) -> object: ...
    def get_serializer_class(self) -> object: ...
    def paginate_queryset(self, arg0: object) -> object: ...
    def perform_create(self, arg0: object) -> None: ...

class AccountPassword(GenericAPIView):
    authentication_classes: tuple[Any, ...]
    metadata_class: type[ApiMetadata]
    pagination_class: type[IdPagination]
    parser_classes: tuple[type[JSONParser], ...]
    permission_classes: tuple[type[ApiAccess], ...]
    renderer_classes: tuple[type[JSONRenderer], ...]
    request_serializers: dict[str, type[PasswordSerializer]]
    schema: ApiSchema
    serializer_class: type[AccountSerializer]
    throttle_classes: tuple[type[ApiRateThrottle], ...]
    def get_exception_handler(self) -> object: ...
    def get_object(self) -> object: ...
    def get_serializer_class(self) -> object: ...
    def post(self, request: object, **kwargs) -> object: ...

class AccountSecondFactor(GenericAPIView):
    authentication_classes: tuple[Any, ...]
    metadata_class: type[ApiMetadata]
    pagination_class: type[IdPagination]
    parser_classes: tuple[type[JSONParser], ...]
    permission_classes: tuple[type[ApiAccess], ...]
    renderer_classes: tuple[type[JSONRenderer], ...]
    request_serializers: dict[Any, Any]
    schema: ApiSchema
    serializer_class: type[AccountSerializer]
    throttle_classes: tuple[type[ApiRateThrottle], ...]
    def delete(self, request: object, **kwargs) -> object: ...
    def get_exception_handler(self) -> object: ...
    def get_object(self) -> object: ...
    def get_serializer_class(self) -> object: ...

class AccountSerializer(RecordSerializer):
    id: IntegerField  # a declared field
    name: CharField  # a declared field
    active: BooleanField  # a declared field
    admin: BooleanField  # a declared field
    last_login: LocalTimeField  # a declared field
    second_factor: BooleanField  # a declared field
    clients: IntegerField  # a declared field
    def to_representation(self, instance: object) -> dict: ...

class AccountSignOut(GenericAPIView):
    authentication_classes: tuple[Any, ...]
    metadata_class: type[ApiMetadata]
    pagination_class: type[IdPagination]
    parser_classes: tuple[type[JSONParser], ...]
    permission_classes: tuple[type[ApiAccess], ...]
    renderer_classes: tuple[type[JSONRenderer], ...]
    request_serializers: dict[Any, Any]
    schema: ApiSchema
    serializer_class: type[AccountSerializer]
    throttle_classes: tuple[type[ApiRateThrottle], ...]
    def get_exception_handler(self) -> object: ...
    def get_object(self) -> object: ...
    def get_serializer_class(self) -> object: ...
    def post(self, request: object, **kwargs) -> object: ...

class ApiAccess(BasePermission):
    def has_permission(self, request: object, view: object) -> bool: ...

class ApiKeyAuthentication(BaseAuthentication):
    def authenticate(self, request: object) -> object: ...
    def authenticate_header(self, request: object) -> str: ...

class ApiKeyScheme(OpenApiAuthenticationExtension):
    name: str
    target_class: str | type | None
    def get_security_definition(self, auto_schema: object) -> dict: ...

class ApiMetadata(SimpleMetadata):
    def determine_actions(self, request: object, view: object) -> dict: ...

class ApiRateThrottle(SimpleRateThrottle):
    scope: str
    def allow_request(self, request: object, view: object) -> bool: ...
    @property
    def cache(self) -> object: ...
    def get_cache_key(self, request: object, view: object) -> object: ...
    def get_rate(self) -> object: ...
    def wait(self) -> object: ...

class ApiSchema(AutoSchema):
    def get_operation_id(self) -> object: ...

class Book(GenericAPIView):
    authentication_classes: tuple[Any, ...]
    metadata_class: type[ApiMetadata]
    pagination_class: type[IdPagination]
    parser_classes: tuple[type[JSONParser], ...]
    permission_classes: tuple[type[ApiAccess], ...]
    renderer_classes: tuple[type[JSONRenderer], ...]
    request_serializers: dict[str, type[BookUploadSerializer]]
    schema: ApiSchema
    serializer_class: type[AccountSerializer]
    throttle_classes: tuple[type[ApiRateThrottle], ...]
    def get(self, request: object, **kwargs) -> object: ...
    def get_exception_handler(self) -> object: ...
    def get_object(self) -> object: ...
    def get_serializer_class(self) -> object: ...
    def put(self, request: object, **kwargs) -> object: ...

class BookCountsSerializer(Serializer):
    tags: IntegerField  # a declared field
    peers: IntegerField  # a declared field

class BookSerializer(Serializer):
    data: CharField  # a declared field
    updated_at: DateTimeField  # a declared field

class BookUploadSerializer(Serializer):
    data: CharField  # a declared field

class Conflict(APIException):
    default_code: str
    default_detail: Promise
    status_code: int

class CorvelApiKey(AbstractAPIKey):
    id: str  # CharField
    prefix: str  # CharField
    hashed_key: str  # CharField
    created: datetime.datetime  # DateTimeField
    name: str  # CharField
    revoked: bool  # BooleanField
    expiry_date: datetime.datetime | None  # DateTimeField
    scope: str  # CharField
    created_by: UserProfile | None  # ForeignKey
    created_by_id: int | None  # ForeignKey's key
    last_used: datetime.datetime | None  # DateTimeField
    objects: CorvelApiKeyManager
    def clean(self) -> None: ...
    def save(self, *args, **kwargs) -> None: ...

class CorvelApiKeyAdmin(APIKeyModelAdmin):
    list_display: tuple[str, ...]
    list_filter: tuple[str, ...]
    list_select_related: tuple[str, ...]
    @staticmethod
    def expired(key: object) -> bool: ...
    def get_changeform_initial_data(self, request: object) -> dict: ...
    def get_object(self, request: object, object_id: object, from_field: object = ...) -> object: ...
    def get_readonly_fields(self, request: object, obj: object = ...) -> tuple: ...
    def get_search_results(self, request: object, queryset: object, search_term: object) -> object: ...
    def lookup_allowed(self, lookup: object, value: object) -> bool: ...
    def response_add(self, request: object, obj: object, post_url_continue: object = ...) -> object: ...
    def save_model(self, request: object, obj: object, form: object = ..., change: object = ...) -> None: ...
    @staticmethod
    def state(key: object) -> str: ...

class CorvelApiKeyManager(BaseAPIKeyManager):
    key_generator: KeyGenerator

class DeviceDetail(RetrieveDestroyAPIView):
    authentication_classes: tuple[Any, ...]
    metadata_class: type[ApiMetadata]
    pagination_class: type[IdPagination]
    parser_classes: tuple[type[JSONParser], ...]
    permission_classes: tuple[type[ApiAccess], ...]
    renderer_classes: tuple[type[JSONRenderer], ...]
    request_serializers: dict[Any, Any]
    schema: ApiSchema
    serializer_class: type[DeviceSerializer]
    throttle_classes: tuple[type[ApiRateThrottle], ...]
    def get_exception_handler(self) -> object: ...
    def get_object(self) -> object: ...
    def get_queryset(self) -> object: ...
    def get_serializer_class(self) -> object: ...
    def perform_destroy(self, arg0: object) -> None: ...

class DeviceList(ListAPIView):
    authentication_classes: tuple[Any, ...]
    metadata_class: type[ApiMetadata]
    pagination_class: type[IdPagination]
    parser_classes: tuple[type[JSONParser], ...]
    permission_classes: tuple[type[ApiAccess], ...]
    renderer_classes: tuple[type[JSONRenderer], ...]
    request_serializers: dict[Any, Any]
    schema: ApiSchema
    serializer_class: type[DeviceSerializer]
    throttle_classes: tuple[type[ApiRateThrottle], ...]
    def get_exception_handler(self) -> object: ...
    def get_queryset(self) -> object: ...
    def get_serializer_class(self) -> object: ...
    def paginate_queryset(self, arg0: object) -> object: ...

class DeviceSerializer(RecordSerializer):
    id: IntegerField  # a declared field
    device_id: CharField  # a declared field
    uuid: CharField  # a declared field
    hostname: CharField  # a declared field
    os: CharField  # a declared field
    version: CharField  # a declared field
    cpu: CharField  # a declared field
    memory: CharField  # a declared field
    username: CharField  # a declared field
    online: OnlineField  # a declared field
    last_seen: LocalTimeField  # a declared field
    owners: ListField  # a declared field

class ErrorSerializer(Serializer):
    error: CharField  # a declared field

class IdPagination(CursorPagination):
    max_page_size: int
    ordering: str
    page_size: int
    page_size_query_param: str
    template: None
    def decode_cursor(self, request: object) -> object: ...
    def encode_cursor(self, cursor: object) -> str: ...
    def get_page_size(self, request: object) -> int: ...
    def get_paginated_response(self, data: object) -> object: ...
    def get_paginated_response_schema(self, schema: object) -> dict: ...
    def get_schema_operation_parameters(self, view: object) -> list: ...

class KeyGenerator(_rest_framework_api_key_crypto_KeyGenerator):
    def hash(self, value: str) -> str: ...
    def verify(self, key: str, hashed_key: str) -> bool: ...

class LocalTimeField(DateTimeField):
    def to_representation(self, value: object) -> object: ...

class NewAccountSerializer(Serializer):
    password: CharField  # a declared field
    admin: StrictBooleanField  # a declared field
    name: CharField  # a declared field
    def create(self, validated_data: dict) -> object: ...
    def to_representation(self, instance: object) -> dict: ...
    def validate(self, attrs: dict) -> dict: ...

class OnlineField(BooleanField):
    def to_representation(self, value: object) -> bool: ...

class Overview(APIView):
    authentication_classes: tuple[Any, ...]
    metadata_class: type[ApiMetadata]
    parser_classes: tuple[type[JSONParser], ...]
    permission_classes: tuple[type[ApiAccess], ...]
    renderer_classes: tuple[type[JSONRenderer], ...]
    request_serializers: dict[Any, Any]
    schema: ApiSchema
    serializer_class: type[OverviewSerializer]
    throttle_classes: tuple[type[ApiRateThrottle], ...]
    def get(self, request: object) -> object: ...
    def get_exception_handler(self) -> object: ...
    def get_serializer_class(self) -> object: ...

class OverviewSerializer(RecordSerializer):
    devices: IntegerField  # a declared field
    online: IntegerField  # a declared field
    offline: IntegerField  # a declared field
    accounts: IntegerField  # a declared field
    peers: IntegerField  # a declared field
    signins_failed_today: IntegerField  # a declared field
    versions: RecordListSerializer  # a declared field
    systems: RecordListSerializer  # a declared field

class PasswordSerializer(Serializer):
    password: CharField  # a declared field
    def to_representation(self, instance: object) -> dict: ...

class RateCountCache(FileBasedCache):
    def add(self, key: object, value: object, timeout: object = ..., version: object = ...) -> bool: ...
    def incr(self, key: object, delta: object = ..., version: object = ...) -> object: ...

class RecordListSerializer(ListSerializer):
    def to_representation(self, data: object) -> list: ...

class RecordSerializer(Serializer):
    class Meta:
        list_serializer_class: type[RecordListSerializer]
    def to_representation(self, instance: object) -> dict: ...

class Schema(SpectacularAPIView):
    authentication_classes: tuple[Any, ...]
    metadata_class: type[ApiMetadata]
    parser_classes: tuple[type[JSONParser], ...]
    permission_classes: tuple[type[ApiAccess], ...]
    renderer_classes: tuple[type[OpenApiJsonRenderer], ...]
    schema: ApiSchema
    throttle_classes: tuple[type[ApiRateThrottle], ...]
    def get_exception_handler(self) -> object: ...

class SignInList(ListAPIView):
    authentication_classes: tuple[Any, ...]
    metadata_class: type[ApiMetadata]
    pagination_class: type[IdPagination]
    parser_classes: tuple[type[JSONParser], ...]
    permission_classes: tuple[type[ApiAccess], ...]
    renderer_classes: tuple[type[JSONRenderer], ...]
    request_serializers: dict[Any, Any]
    schema: ApiSchema
    serializer_class: type[SignInSerializer]
    throttle_classes: tuple[type[ApiRateThrottle], ...]
    def get_exception_handler(self) -> object: ...
    def get_queryset(self) -> object: ...
    def get_serializer_class(self) -> object: ...

class SignInSerializer(RecordSerializer):
    id: IntegerField  # a declared field
    time: LocalTimeField  # a declared field
    name: CharField  # a declared field
    address: CharField  # a declared field
    kind: CharField  # a declared field
    result: CharField  # a declared field
    source: CharField  # a declared field

class SignedOutSerializer(Serializer):
    signed_out: IntegerField  # a declared field

class SpreadSerializer(RecordSerializer):
    value: CharField  # a declared field
    count: IntegerField  # a declared field

class StrictBooleanField(BooleanField):
    default_error_messages: dict[str, Promise]
    def to_internal_value(self, data: object) -> object: ...

class TokenDetail(DestroyAPIView):
    authentication_classes: tuple[Any, ...]
    metadata_class: type[ApiMetadata]
    pagination_class: type[IdPagination]
    parser_classes: tuple[type[JSONParser], ...]
    permission_classes: tuple[type[ApiAccess], ...]
    renderer_classes: tuple[type[JSONRenderer], ...]
    request_serializers: dict[Any, Any]
    schema: ApiSchema
    serializer_class: type[TokenSerializer]
    throttle_classes: tuple[type[ApiRateThrottle], ...]
    def get_exception_handler(self) -> object: ...
    def get_object(self) -> object: ...
    def get_queryset(self) -> object: ...
    def get_serializer_class(self) -> object: ...
    def perform_destroy(self, arg0: object) -> None: ...

class TokenList(ListAPIView):
    authentication_classes: tuple[Any, ...]
    metadata_class: type[ApiMetadata]
    pagination_class: type[IdPagination]
    parser_classes: tuple[type[JSONParser], ...]
    permission_classes: tuple[type[ApiAccess], ...]
    renderer_classes: tuple[type[JSONRenderer], ...]
    request_serializers: dict[Any, Any]
    schema: ApiSchema
    serializer_class: type[TokenSerializer]
    throttle_classes: tuple[type[ApiRateThrottle], ...]
    def get_exception_handler(self) -> object: ...
    def get_queryset(self) -> object: ...
    def get_serializer_class(self) -> object: ...

class TokenSerializer(RecordSerializer):
    id: IntegerField  # a declared field
    account: CharField  # a declared field
    device_id: CharField  # a declared field
    uuid: CharField  # a declared field
    issued: LocalTimeField  # a declared field
    valid_until: ValidUntilField  # a declared field

class ValidUntilField(DateTimeField):
    def to_representation(self, value: object) -> object: ...
