"""Views that meet a database conflict on their first run, for the tests of
the request's retry (tests/test_request_retry.py), in front of the project's
own URLs."""
import sqlite3

from django.contrib import auth
from django.db import connection
from django.http import JsonResponse
from django.urls import path

from api.models import CorvelTag
from server.urls import urlpatterns as server_patterns

runs = []
PG_CODES = {"serialization": "40001", "deadlock": "40P01", "always": "40001", "other": "55P03"}


def store_tag_meeting(conflict, before_writing=lambda: None):
    """Stores a tag, meeting `conflict` on the first run only ("always": on
    every run); `before_writing` runs before the run's first write."""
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
        before_writing()
        CorvelTag.objects.create(uid="view", tag_name=str(len(runs)), tag_color="")
    else:
        before_writing()
        CorvelTag.objects.create(uid="view", tag_name=str(len(runs)), tag_color="")
        if first or conflict == "always":
            with connection.cursor() as cursor:
                cursor.execute(f"DO $$ BEGIN RAISE EXCEPTION 'conflict' USING ERRCODE = '{PG_CODES[conflict]}'; END $$")


def conflicted_on_first_run(request, conflict):
    runs.append(conflict)
    store_tag_meeting(conflict)
    return JsonResponse({"runs": len(runs)})


def sign_in_then_conflict(request, outcome):
    """A sign-in (which leaves a sign-in log entry), refused or accepted,
    before the conflict."""
    runs.append(outcome)

    def sign_in():
        password = "secret-pass-1" if outcome == "accepted" else "wrong"
        user = auth.authenticate(request=request, username="alice", password=password)
        if user is not None:
            auth.login(request, user)

    store_tag_meeting("stale-snapshot" if connection.vendor == "sqlite" else "serialization", sign_in)
    return JsonResponse({"runs": len(runs)})


urlpatterns = [
    path("sign-in-conflict/<str:outcome>", sign_in_then_conflict),
    path("conflict/<str:conflict>", conflicted_on_first_run),
] + server_patterns
