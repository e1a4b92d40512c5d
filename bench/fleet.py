"""The fleet every benchmark runs on: devices with their tokens, accounts
with their address books, seeded in bulk into a migrated database.

Device i (rid(i), device_uuid(i)) belongs to account i % accounts and holds
the token token(i), as if it had signed in; account a's own device is device
a (its rid and uuid are that device's), and its book holds `peers` peers,
which are devices of the fleet, and `tags` tags. A benchmark's own accounts
and devices are the first of these.
"""
import dataclasses
import datetime
import hashlib
import json
import time

from bench import books
from harness import factories

PASSWORD = "bench-password"
VERSIONS = ["1.2.3", "1.2.2", "1.2.1", "1.1.9", "1.1.0", "1.0.4"]
SYSTEMS = ["Windows 10", "Windows 11", "Ubuntu 22.04", "macOS 14", "Debian 12"]
# Rows per INSERT: Django splits further where the database allows fewer
# parameters (SQLite).
BATCH = 2000


@dataclasses.dataclass(frozen=True)
class Size:
    devices: int = 20_000
    accounts: int = 1_000
    peers: int = 100  # per account
    tags: int = 10  # per account

    def __str__(self):
        return (f"{self.devices:,} devices and their tokens, {self.accounts:,} accounts, "
                f"{self.accounts * self.peers:,} peers, {self.accounts * self.tags:,} tags")


FULL = Size()
# For a quick look and the test suite: the same shape, small.
SMALL = Size(devices=400, accounts=40, peers=100, tags=10)


def rid(index):
    return f"{700000000 + index}"


def device_uuid(index):
    return f"bench-uuid-{index:06d}"


def account_name(index):
    return f"bench{index:05d}"


def token(device):
    """The access token that the seed gives device `device`: 32 hex digits,
    as a sign-in's are, spread over the index as random ones are."""
    return hashlib.md5(f"bench-token-{device}".encode()).hexdigest()


def account_of(device, size):
    return device % size.accounts


def device_report(index, version="1.2.3"):
    """The sysinfo report of device `index`."""
    return {"id": rid(index), "uuid": device_uuid(index), "cpu": "x86_64", "hostname": f"host-{index}",
            "memory": "16GB", "os": SYSTEMS[index % len(SYSTEMS)], "version": version, "username": "bench"}


def book_document(label, peers, size, first=0):
    """An address book of `peers` peers whose ids are devices of the fleet
    from device `first` on, aliased `label`-k, with size.tags tags."""
    return books.book(peers, lambda k: rid((first + k) % size.devices), lambda k: f"{label}-{k}", tags=size.tags)


def seed(size, password_hash):
    """Fills the migrated database with the fleet of `size` in one
    transaction, every account with the password hash `password_hash`, then
    gathers the planners' statistics (a live database's autovacuum would, a
    little later). Returns {account index: account id} and the seconds it
    took."""
    from django.db import connection, transaction

    from api.models import CorvelPeer, CorvelTag, UserProfile

    if size.accounts > size.devices:
        raise ValueError(f"{size}: every account needs a device of its own")
    started = time.monotonic()
    with transaction.atomic():
        UserProfile.objects.bulk_create(
            (UserProfile(username=account_name(a), password=password_hash, rid=rid(a), uuid=device_uuid(a),
                         rtype="bench") for a in range(size.accounts)),
            batch_size=BATCH)
        ids = account_ids(size)
        add_devices(size, 0, size.devices, ids)
        document = book_document("seed", size.peers, size)
        colours = json.loads(document["tag_colors"])
        CorvelTag.objects.bulk_create(
            (CorvelTag(uid=str(ids[a]), tag_name=n, tag_color=str(colours[n]))
             for a in range(size.accounts) for n in document["tags"]),
            batch_size=BATCH)
        CorvelPeer.objects.bulk_create(
            (CorvelPeer(uid=str(ids[a]), rid=rid((a * size.peers + k) % size.devices), username=p["username"],
                        hostname=p["hostname"], alias=p["alias"], platform=p["platform"], tags=",".join(p["tags"]),
                        rhash=p["hash"])
             for a in range(size.accounts) for k, p in enumerate(document["peers"])),
            batch_size=BATCH)
    with connection.cursor() as cursor:
        cursor.execute("ANALYZE")
    return ids, time.monotonic() - started


def add_devices(size, start, stop, ids):
    """Devices `start` to `stop` (excluded) of a fleet of `size`, each with
    its token; `ids` maps account indexes to account ids. The records are
    the tests' (harness.factories), written in bulk."""
    from api.models import CorveDevice, CorvelToken

    def device(i):
        report = device_report(i, VERSIONS[(i * 7) % len(VERSIONS)])
        return factories.device_row(report.pop("id"), report.pop("uuid"), **report)

    CorveDevice.objects.bulk_create((device(i) for i in range(start, stop)), batch_size=BATCH)
    CorvelToken.objects.bulk_create(
        (factories.token_row(account_name(account_of(i, size)), ids[account_of(i, size)], rid(i), device_uuid(i),
                             token(i)) for i in range(start, stop)),
        batch_size=BATCH)


def account_ids(size):
    """{account index: account id} of the seeded fleet."""
    from api.models import UserProfile

    ids = dict(UserProfile.objects.filter(username__startswith="bench").values_list("username", "id"))
    return {a: ids[account_name(a)] for a in range(size.accounts)}


def grow(size, devices):
    """Adds devices (and their tokens) to the seeded fleet of `size` up to
    `devices` in all, in one transaction, and gathers the planners'
    statistics of their tables again. The fleet's new size."""
    from django.db import connection, transaction

    from api.models import CorveDevice, CorvelToken

    with transaction.atomic():
        add_devices(size, size.devices, devices, account_ids(size))
    with connection.cursor() as cursor:
        for model in (CorveDevice, CorvelToken):
            cursor.execute("ANALYZE " + connection.ops.quote_name(model._meta.db_table))
    connection.close()
    return dataclasses.replace(size, devices=devices)


def spread_last_seen(size, buckets=10):
    """Moves the devices' last heartbeats over two months: the first tenth
    stays seen now (online), each further tenth six days further back."""
    from api.models import CorveDevice

    for bucket in range(1, buckets):
        factories.seen_all(CorveDevice.objects.filter(rid__gte=rid(bucket * size.devices // buckets),
                                                      rid__lt=rid((bucket + 1) * size.devices // buckets)),
                           datetime.timedelta(days=bucket * 6, minutes=5))


def add_size_option(parser):
    """--small-fleet: the benchmark on SMALL instead of FULL, as `args.fleet`."""
    parser.add_argument("--small-fleet", dest="fleet", action="store_const", const=SMALL, default=FULL,
                        help=f"seed a small fleet ({SMALL}) instead of the default ({FULL})")
