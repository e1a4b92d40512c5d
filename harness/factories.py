"""The fleet's records as the tests and the benchmarks set them up: devices,
their tokens, accounts, address books (tags and peers) and the sign-in log.

Every time comes from the one clock the server reads,
django.utils.timezone.now (looked up at each call, so the tests' `clock`
fixture, which holds it still, holds these times too): a record made here
is created now, and a device is seen now unless it is told `seen_ago`.
The factories take the fields that matter to their caller and leave the
others to the model's defaults; the `*_row` ones make unsaved records for
bulk_create, which the benchmarks seed their fleets with.
"""
import datetime

ZERO = datetime.timedelta(0)


def now():
    """The server's time now (naive local time: USE_TZ is off)."""
    from django.utils import timezone

    return timezone.now()


def before_now(delta):
    return now() - delta


# --- devices ------------------------------------------------------------------


def device_row(rid, uuid="", **fields):
    """An unsaved device of id `rid` and `uuid` with the report's `fields`."""
    from api.models import CorveDevice

    return CorveDevice(rid=rid, uuid=uuid, **fields)


def device(rid, uuid="", *, seen_ago=None, created_at=None, seen_at=None, **fields):
    """A device as its client's report stored it: created and seen now, or
    last seen `seen_ago` (a timedelta) before now, or at `seen_at`, and
    created at `created_at`; read back as stored."""
    record = device_row(rid, uuid, **fields)
    record.save()
    stamps = {}
    if created_at is not None:
        stamps["create_time"] = created_at
    if seen_at is not None or seen_ago is not None:
        stamps["update_time"] = seen_at if seen_at is not None else before_now(seen_ago)
    if stamps:
        record.__class__.objects.filter(pk=record.pk).update(**stamps)
        record.refresh_from_db()
    return record


def seen(device, ago):
    """Sets the device's last heartbeat `ago` (a timedelta) before now, past
    the time saving it stamped."""
    device.__class__.objects.filter(pk=device.pk).update(update_time=before_now(ago))


def seen_all(queryset, ago):
    """The last heartbeat of every device of `queryset`, `ago` before now."""
    return queryset.update(update_time=before_now(ago))


# --- tokens and accounts ---------------------------------------------------------


def token_row(username, uid, rid, uuid="", access_token="", **fields):
    """An unsaved token of account `username` (id `uid`) on device `rid`."""
    from api.models import CorvelToken

    return CorvelToken(username=username, uid=str(uid), rid=rid, uuid=uuid, access_token=access_token, **fields)


def token(account, rid, uuid="", access_token="", *, created_ago=None, **fields):
    """The token a sign-in of `account` on device `rid` (and `uuid`) left:
    made now, or `created_ago` before now."""
    record = token_row(account.username, account.pk, rid, uuid, access_token, **fields)
    record.save()
    if created_ago is not None:
        record.__class__.objects.filter(pk=record.pk).update(create_time=before_now(created_ago))
        record.refresh_from_db()
    return record


def account(username, password="secret-pass-1", *, admin=False, **fields):
    """An account with a password (an administrator with `admin`)."""
    from api.models import UserProfile

    if admin:
        return UserProfile.objects.create_superuser(username, password, **fields)
    return UserProfile.objects.create_user(username, password=password, **fields)


# --- address books -------------------------------------------------------------


def owner_id(owner):
    """The book's owner as the book's rows name it: an account's id as text."""
    return str(owner.pk if hasattr(owner, "pk") else owner)


def peer(owner, rid, username="", **fields):
    """A peer as a client's address-book upload stores it in `owner`'s book
    (an account or its id); read back as stored."""
    from api.models import CorvelPeer

    record = CorvelPeer.objects.create(uid=owner_id(owner), rid=rid, username=username, **fields)
    record.refresh_from_db()
    return record


def tag(owner, name, colour=""):
    """A tag of `owner`'s book, with its colour as the client sends it."""
    from api.models import CorvelTag

    return CorvelTag.objects.create(uid=owner_id(owner), tag_name=name, tag_color=colour)


# --- the sign-in log -------------------------------------------------------------


def sign_in_event(username, kind="client", result="success", *, ago=None, **fields):
    """An entry of the sign-in log: now, or `ago` before now."""
    from api.models import SignInEvent

    record = SignInEvent.objects.create(username=username, kind=kind, result=result, **fields)
    if ago is not None:
        SignInEvent.objects.filter(pk=record.pk).update(time=before_now(ago))
        record.refresh_from_db()
    return record
