from django.http import JsonResponse
from django.urls import path

from server.urls import urlpatterns as server_patterns


def floor(request):
    """The cheapest JSON view the stack can serve: the floor every endpoint is measured against."""
    return JsonResponse({"code": 1, "data": "ok"})


urlpatterns = [path("bench/floor", floor)] + server_patterns
