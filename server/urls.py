"""URL configuration: the web front, the client API and the admin site."""
from django.contrib import admin
from django.urls import path

from api import webpages

urlpatterns = [
    path("", webpages.index, name="index"),
    path("api/user_action", webpages.user_action, name="user_action"),
    path("admin/", admin.site.urls),
]
