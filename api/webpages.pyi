"""The web front."""
# Made by ./corvel stubs from the built module; do not edit.
from api.accounts import UserProfile as UserProfile
from api.fleet import CorveDevice as CorveDevice
from api.fleet import CorvelPeer as CorvelPeer
from api.fleet import CorvelToken as CorvelToken
from django.contrib import auth as auth
from django.contrib.auth.decorators import user_passes_test as user_passes_test
from django.contrib.auth.forms import PasswordChangeForm as _django_contrib_auth_forms_PasswordChangeForm
from django.contrib.auth.hashers import make_password as make_password
from django.contrib.auth.views import PasswordChangeView as _django_contrib_auth_views_PasswordChangeView
from django.db.models.base import Model as Model
from django.db.models.fields import CharField as CharField
from django.db.models.fields import DateField as DateField
from django.db.models.fields import DateTimeField as DateTimeField
from django.db.models.fields import TextField as TextField
from django.db.models.query_utils import Q as Q
from django.forms.fields import CharField as _django_forms_fields_CharField
from django.forms.models import model_to_dict as model_to_dict
from django.http.response import HttpResponseRedirect as HttpResponseRedirect
from django.http.response import JsonResponse as JsonResponse
from django.shortcuts import render as render
from itertools import chain as chain
from typing import Any
import datetime as datetime
import json as json

def account(request: object) -> object: ...
def fleet_figures() -> dict: ...
def get_all_info() -> list: ...
def get_single_info(uid: object) -> list: ...
def index(request: object) -> object: ...
def model_to_dict2(*args: Any, **kwargs: Any) -> Any:
    """:params instance: 模型对象，不能是queryset数据集
    :params fields: 指定要展示的字段数据，('字段1','字段2')
    :params exclude: 指定排除掉的字段数据,('字段1','字段2')
    :params replace: 将字段名字修改成需要的名字，{'数据库字段名':'前端展示名'}
    :params default: 新增不存在的字段数据，{'字段':'数据'}
    """
def moment(value: object) -> object: ...
def register_admin() -> None: ...
def signed_in_page(view_func): ...
def user_action(request: object) -> object: ...
def user_login(request: object) -> object: ...
def user_register(request: object) -> object: ...
def work(request: object) -> object: ...

class PasswordChangeForm(_django_contrib_auth_forms_PasswordChangeForm):
    new_password1: _django_forms_fields_CharField  # a declared field
    new_password2: _django_forms_fields_CharField  # a declared field
    old_password: _django_forms_fields_CharField  # a declared field
    def clean_old_password(self) -> object: ...

class PasswordChangeView(_django_contrib_auth_views_PasswordChangeView):
    form_class: type[PasswordChangeForm]
    template_name: str
    def get(self, *args, **kwargs) -> object: ...
    def get_form(self, form_class: object = ...) -> object: ...
    def post(self, *args, **kwargs) -> object: ...
