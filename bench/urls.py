"""The server's URLs and the two floors the benchmarks measure against,
each named for what it includes."""
from django.db import transaction
from django.http import JsonResponse
from django.urls import path

from server.urls import urlpatterns as server_patterns

# The floor's reply; a benchmark checks it before measuring.
FLOOR_REPLY = {"code": 1, "data": "ok"}


def floor_in_transaction(request):
    """The cheapest JSON view in the request's transaction: the whole stack,
    a database connection and an empty BEGIN/COMMIT (bench/endpoints.py,
    in-process)."""
    return JsonResponse(FLOOR_REPLY)


@transaction.non_atomic_requests
def floor_without_database(request):
    """The cheapest JSON view outside the request's transaction: the whole
    stack and no database at all (bench/http_load.py, over HTTP)."""
    return JsonResponse(FLOOR_REPLY)


urlpatterns = [
    path("bench/floor-in-transaction", floor_in_transaction),
    path("bench/floor-without-database", floor_without_database),
] + server_patterns
