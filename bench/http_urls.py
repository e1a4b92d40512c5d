from django.db import transaction
from django.http import JsonResponse
from django.urls import path

from server.urls import urlpatterns as server_patterns


@transaction.non_atomic_requests
def floor(request):
    """The floor of the HTTP benchmark: a JSON reply through the whole
    middleware stack that opens no database connection (outside the request
    transaction, which would open one)."""
    return JsonResponse({"code": 1, "data": "ok"})


urlpatterns = [path("bench/floor", floor)] + server_patterns
