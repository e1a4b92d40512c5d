"""URL configuration: the web front, the client API, the admin site and the
health check."""
from django.contrib import admin
from django.urls import path

from api import webpages

from . import views

urlpatterns = [
    path("", webpages.index, name="index"),
    path("api/user_action", webpages.user_action, name="user_action"),
    path("admin/", admin.site.urls),
    path("healthz", views.healthz, name="healthz"),
]

# JSON {"error": text} under /api/, Django's plain pages elsewhere.
handler400 = "server.views.bad_request"
handler500 = "server.views.server_error"
