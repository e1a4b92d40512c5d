"""URL configuration: the web front, the client API, the admin site and the
health check."""
from django.contrib import admin
from django.contrib.auth.views import LogoutView
from django.urls import path

from api import webpages

from . import views

SIGN_IN_PAGE = "/api/user_action?action=login"

urlpatterns = [
    path("", webpages.index, name="index"),
    path("api/user_action", webpages.user_action, name="user_action"),
    path("api/work", webpages.work, name="work"),
    # Web sign-out; /api/logout belongs to the client API.
    path("accounts/logout/", LogoutView.as_view(next_page=SIGN_IN_PAGE), name="logout"),
    path("admin/", admin.site.urls),
    path("healthz", views.healthz, name="healthz"),
]

# JSON {"error": text} under /api/, Django's plain pages elsewhere.
handler400 = "server.views.bad_request"
handler500 = "server.views.server_error"
