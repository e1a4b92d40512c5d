import pytest


@pytest.fixture
def user_model(db):
    from api.models import UserProfile

    return UserProfile


@pytest.fixture
def account(user_model):
    """An ordinary account with a known password."""
    return user_model.objects.create_user("alice", password="secret-pass-1")
