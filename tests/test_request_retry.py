"""The request's transaction runs again when the database gives up on it for
a reason another run cures, and only then; a request that fails in the end
writes nothing."""
import pytest
from django.db import connection

from api.models import CorvelTag
from tests.support import conflict_urls

pytestmark = pytest.mark.urls("tests.support.conflict_urls")


@pytest.fixture
def runs():
    conflict_urls.runs.clear()
    return conflict_urls.runs


def view_tags():
    return sorted(CorvelTag.objects.filter(uid="view").values_list("tag_name", flat=True))


@pytest.mark.skipif(connection.vendor != "sqlite", reason="SQLite only")
def test_a_stale_snapshot_runs_the_request_again(transactional_db, client, runs):
    CorvelTag.objects.bulk_create([CorvelTag(uid="seen", tag_name=name, tag_color="") for name in "ab"])
    response = client.post("/conflict/stale-snapshot")
    assert (response.status_code, response.json()) == (200, {"runs": 2})
    # The first run wrote nothing; the second, under the lock from its BEGIN, once.
    assert view_tags() == ["2"]
    assert CorvelTag.objects.filter(uid="other").count() == 1
    assert connection.lock_at_next_begin is False  # the rerun took it; the next request begins as usual


postgres_only = pytest.mark.skipif(connection.vendor != "postgresql", reason="PostgreSQL only")


@postgres_only
@pytest.mark.parametrize("conflict", ["serialization", "deadlock"])
def test_a_serialization_failure_or_deadlock_runs_the_request_again(transactional_db, client, runs, conflict):
    response = client.post(f"/conflict/{conflict}")
    assert (response.status_code, response.json()) == (200, {"runs": 2})
    assert view_tags() == ["2"]


@postgres_only
@pytest.mark.parametrize("conflict, expected_runs", [("always", 3), ("other", 1)])
def test_a_request_that_fails_in_the_end_writes_nothing(transactional_db, client, runs, conflict, expected_runs):
    client.raise_request_exception = False
    response = client.post(f"/conflict/{conflict}")
    assert response.status_code == 500
    assert len(runs) == expected_runs
    assert view_tags() == []


@pytest.mark.parametrize("outcome", ["refused", "accepted"])
def test_a_retried_request_logs_its_sign_in_once(transactional_db, client, runs, account, outcome):
    from api.models import SignInEvent

    CorvelTag.objects.bulk_create([CorvelTag(uid="seen", tag_name=name, tag_color="") for name in "ab"])
    response = client.post(f"/sign-in-conflict/{outcome}")
    assert (response.status_code, response.json()) == (200, {"runs": 2})
    assert list(SignInEvent.objects.values_list("username", flat=True)) == ["alice"]
    assert view_tags() == ["2"]
