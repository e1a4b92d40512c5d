"""URL configuration: the web front, the client API, the administrators'
API, the admin site, the health check and the metrics."""
from django.contrib import admin
from django.contrib.auth.views import LogoutView, PasswordChangeDoneView
from django.urls import path
from django.views.decorators.cache import never_cache
from django.views.decorators.csrf import csrf_exempt
from django.views.decorators.http import require_POST

from api import clientgate, restapi, singlesignon, webpages

from . import metrics, views

# The client endpoints, at the paths the remote-desktop client requests. The
# client posts JSON without a CSRF token.
CLIENT_ENDPOINTS = ["login", "logout", "currentUser", "ab", "sysinfo", "heartbeat", "users", "peers"]

SIGN_IN_PAGE = "/api/user_action?action=login"

urlpatterns = [
    path("", webpages.index, name="index"),
    path("api/user_action", webpages.user_action, name="user_action"),
    # Signed-in pages: kept by no cache (the admin's pages are never cached
    # either), and shown to a session verified by the account's second factor
    # when it has one.
    path("api/work", never_cache(webpages.work), name="work"),
    path("api/account", never_cache(webpages.account), name="account"),
    path("accounts/password_change/", never_cache(webpages.signed_in_page(webpages.PasswordChangeView.as_view())),
         name="password_change"),
    path("accounts/password_change/done/",
         never_cache(webpages.signed_in_page(
             PasswordChangeDoneView.as_view(template_name="password_change_done.html"))),
         name="password_change_done"),
    # Web sign-out, by the page's form only: a link or an image elsewhere
    # cannot sign anybody out. /api/logout belongs to the client API.
    path("accounts/logout/", require_POST(LogoutView.as_view(next_page=SIGN_IN_PAGE)), name="logout"),
    # Single sign-on (404 unless CORVEL_OIDC_ISSUER is set): the start, the
    # provider's redirect URI, the second factor's code.
    path("sso/login/", singlesignon.begin, name="sso_begin"),
    path("sso/complete/", singlesignon.complete, name="sso_complete"),
    path("sso/code/", singlesignon.second_step, name="sso_code"),
    *[path(f"api/{name}", csrf_exempt(getattr(clientgate, name)), name=f"client_{name}")
      for name in CLIENT_ENDPOINTS],
    # The administrators' API (api.restapi). Every path begins with api/v1/,
    # which none of the client's endpoints above does: neither shadows the other.
    *[path(f"api/v1/{route}", view.as_view(), name=f"api_v1_{name}") for route, view, name in [
        ("devices", restapi.DeviceList, "devices"),
        ("devices/<int:pk>", restapi.DeviceDetail, "device"),
        ("accounts", restapi.AccountList, "accounts"),
        ("accounts/<str:name>", restapi.AccountDetail, "account"),
        ("accounts/<str:name>/reset-password", restapi.AccountPassword, "account_password"),
        ("accounts/<str:name>/sign-out", restapi.AccountSignOut, "account_sign_out"),
        ("accounts/<str:name>/second-factor", restapi.AccountSecondFactor, "account_second_factor"),
        ("tokens", restapi.TokenList, "tokens"),
        ("tokens/<int:pk>", restapi.TokenDetail, "token"),
        ("books/<str:name>", restapi.Book, "book"),
        ("signins", restapi.SignInList, "signins"),
        ("overview", restapi.Overview, "overview"),
        ("schema", restapi.Schema, "schema"),
    ]],
    path("admin/", admin.site.urls),
    path("healthz", views.healthz, name="healthz"),
    path("metrics", metrics.metrics, name="metrics"),
]

# JSON {"error": text} under /api/, Django's plain pages elsewhere.
handler400 = "server.views.bad_request"
handler404 = "server.views.page_not_found"
handler500 = "server.views.server_error"
