"""Address books for the benchmarks: the document a client uploads, its
upload body, and the records that store it."""
import json


def book(peers, rid_of, alias_of, tags=10):
    """A document of `peers` peers, peer k with the id `rid_of(k)` and the
    alias `alias_of(k)`, and `tags` tags with their colours."""
    names = [f"tag{i}" for i in range(tags)]
    return {
        "tags": names,
        "peers": [
            {"id": rid_of(k), "username": f"user{k}", "hostname": f"host-{k}", "alias": alias_of(k),
             "platform": "Linux", "tags": [names[k % tags]], "hash": f"hash{k:08d}"}
            for k in range(peers)
        ],
        "tag_colors": json.dumps({name: 0xFF0000 + i for i, name in enumerate(names)}),
    }


def upload_body(document):
    """The body of an upload of `document`, as the client sends it."""
    return json.dumps({"data": json.dumps(document)})


def store(uid, document):
    """Stores `document` as the book of account `uid` through the ORM, in
    place of the one it had."""
    from api.models import CorvelPeer, CorvelTag

    CorvelTag.objects.filter(uid=uid).delete()
    CorvelPeer.objects.filter(uid=uid).delete()
    colours = json.loads(document["tag_colors"])
    CorvelTag.objects.bulk_create([CorvelTag(uid=uid, tag_name=n, tag_color=str(colours[n]))
                                   for n in document["tags"]])
    CorvelPeer.objects.bulk_create(
        [CorvelPeer(uid=uid, rid=p["id"], username=p["username"], hostname=p["hostname"], alias=p["alias"],
                    platform=p["platform"], tags=",".join(p["tags"]), rhash=p["hash"])
         for p in document["peers"]],
        batch_size=500)
