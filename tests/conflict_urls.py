"""Views that meet a database conflict on their first run, for the tests of
the request's retry (tests/test_request_retry.py), in front of the project's
own URLs."""
import sqlite3

from django.db import connection
from django.http import JsonResponse
from django.urls import path

from api.models import CorvelTag
from server.urls import urlpatterns as server_patterns

runs = []


def conflicted_on_first_run(request, conflict):
    """Stores a tag, after meeting `conflict` on the first run only."""
    runs.append(conflict)
    first = len(runs) == 1
    if conflict == "stale-snapshot":
        # A read still open when another connection commits a write: this
        # connection's first write then cannot take the lock.
        reading = CorvelTag.objects.filter(uid="seen").iterator(chunk_size=1)
        next(reading, None)
        if first:
            other = sqlite3.connect(connection.settings_dict["NAME"], isolation_level=None)
            other.execute("INSERT INTO api_corveltag (uid, tag_name, tag_color) VALUES ('other', 'o', '')")
            other.close()
        CorvelTag.objects.create(uid="view", tag_name=str(len(runs)), tag_color="")
    else:
        CorvelTag.objects.create(uid="view", tag_name=str(len(runs)), tag_color="")
        if first or conflict == "always":
            code = {"serialization": "40001", "deadlock": "40P01", "always": "40001", "other": "55P03"}[conflict]
            with connection.cursor() as cursor:
                cursor.execute(f"DO $$ BEGIN RAISE EXCEPTION 'conflict' USING ERRCODE = '{code}'; END $$")
    return JsonResponse({"runs": len(runs)})


urlpatterns = [path("conflict/<str:conflict>", conflicted_on_first_run)] + server_patterns
