"""The clients that the load test and bench/client_load.py play (see
harness/load.py): what each sends, and what it was told is stored."""
import json
import random


def web_password(index):
    return f"password-{index:03d}"


def web_client(registered):
    """A person on the web front: registers an account, then signs in again
    and again, between looks at the sign-in page and the health check.
    Appends the name of each account answered as registered to `registered`."""

    def play(session, index):
        name = f"web{index:03d}"
        session.request("form", "GET", "/api/user_action?action=register")
        form = {"Content-Type": "application/x-www-form-urlencoded"}
        reply = session.request("register", "POST", "/api/user_action?action=register",
                                body=f"user={name}&pwd={web_password(index)}",
                                headers={**form, "X-CSRFToken": session.cookies["csrftoken"]})
        if reply is not None and reply.status == 200 and reply.json() == {"code": 1, "msg": ""}:
            registered.append(name)
        while session.alive():
            reply = session.request("signin", "POST", "/api/user_action?action=login",
                                    body=f"account={name}&password={web_password(index)}",
                                    headers={**form, "X-CSRFToken": session.cookies["csrftoken"]})
            if reply is not None and reply.status == 200:
                assert reply.json() == {"code": 1, "url": "/api/work"}
            session.request("health", "GET", "/healthz")
            session.request("form", "GET", "/api/user_action?action=login")

    return play


def check_web_accounts(registered):
    """Problems with the accounts answered as registered: each must exist,
    with its password."""
    from api.models import UserProfile

    problems = []
    accounts = {a.username: a for a in UserProfile.objects.filter(username__in=registered)}
    for name in registered:
        if name not in accounts:
            problems.append(f"account {name} is missing")
        elif not accounts[name].check_password(web_password(int(name[3:]))):
            problems.append(f"account {name} has another password")
    return problems


# The remote-desktop client.

API_PASSWORD = "load-password"


def api_account(index):
    return f"load{index:03d}"


def address_book(label, peers, tags=3):
    """An upload body whose every text carries `label`, and the book as it
    must then be stored: (sorted tags with colours, sorted peer rows)."""
    names = [f"{label}t{k}" for k in range(tags)]
    colours = {name: k * 1000 + len(label) for k, name in enumerate(names)}
    entries = [{"id": f"{label}p{k}", "username": f"{label}u{k}"[:20], "hostname": f"h{k}", "alias": f"{label}a{k}",
                "platform": "Linux", "tags": names[: k % 3], "hash": f"{label}h{k}"}
               for k in range(peers)]
    body = {"data": json.dumps({"tags": names, "tag_colors": json.dumps(colours), "peers": entries})}
    stored = (sorted((name, str(colours[name])) for name in names),
              sorted((e["id"], e["username"], e["hostname"], e["alias"], e["platform"], ",".join(e["tags"]),
                      e["hash"]) for e in entries))
    return json.dumps(body).encode(), stored


def downloaded(document):
    """A downloaded book in the form `address_book` gives."""
    colours = json.loads(document["tag_colors"])
    return (sorted((name, str(colours[name])) for name in document["tags"]),
            sorted((p["id"], p["username"], p["hostname"], p["alias"], p["platform"], ",".join(p["tags"]), p["hash"])
                   for p in document["peers"]))


def stored_book(uid):
    from api.models import CorvelPeer, CorvelTag

    return (sorted(CorvelTag.objects.filter(uid=uid).values_list("tag_name", "tag_color")),
            sorted(CorvelPeer.objects.filter(uid=uid).values_list(
                "rid", "username", "hostname", "alias", "platform", "tags", "rhash")))


def api_client(uploads, problems):
    """A running client: signs in, reports its device, then heartbeats,
    uploads and downloads its address book, asks who it is and signs in
    again, in turn. Records its last upload that answered 200 in
    `uploads[index]`, and in `problems` every reply that is not what the
    client must get (a download that is not its last upload, a new token
    on a sign-in that must reuse the old one)."""

    def play(session, index):
        rng = random.Random(index)
        device = {"id": f"dev{index:03d}", "uuid": f"uuid-{index:03d}"}
        sign_in = json.dumps({"username": api_account(index), "password": API_PASSWORD, **device,
                              "autoLogin": True, "type": "load",
                              "deviceInfo": {"os": "linux", "type": "load", "name": f"box{index}"}}).encode()
        reply = session.request("login", "POST", "/api/login", body=sign_in)
        if reply is None or reply.status != 200:
            return
        token = reply.json()["access_token"]
        auth = {"Authorization": "Bearer " + token}
        report = {**device, "cpu": "x86", "hostname": f"box{index}", "memory": "8G", "os": "linux",
                  "version": "1.0", "username": "load"}
        session.request("sysinfo", "POST", "/api/sysinfo", body=json.dumps(report).encode())
        beat = json.dumps(device).encode()
        round_ = 0
        while session.alive():
            round_ += 1
            session.request("heartbeat", "POST", "/api/heartbeat", body=beat)
            body, book = address_book(f"c{index}r{round_}", rng.randint(1, 40))
            reply = session.request("upload", "POST", "/api/ab", body=body, headers=auth)
            if reply is not None and reply.status == 200:
                uploads[index] = book
                reply = session.request("download", "GET", "/api/ab", headers=auth)
                if reply is not None and reply.status == 200:
                    if downloaded(json.loads(reply.json()["data"])) != book:
                        problems.append(f"client {index}: the download after round {round_} is not the upload")
            if round_ % 3 == 0:
                session.request("sysinfo", "POST", "/api/sysinfo",
                                body=json.dumps({**report, "version": f"1.{round_}"}).encode())
                session.request("currentUser", "POST", "/api/currentUser", body=beat, headers=auth)
            if round_ % 5 == 0:
                reply = session.request("login", "POST", "/api/login", body=sign_in)
                if reply is not None and reply.status == 200 and reply.json().get("access_token") != token:
                    problems.append(f"client {index}: a sign-in did not reuse the device's token")

    return play


def check_api_books(uploads):
    """Problems with the stored books: each account's must be its client's
    last upload that answered 200, whole."""
    from api.models import UserProfile

    problems = []
    ids = dict(UserProfile.objects.filter(username__in=[api_account(i) for i in uploads])
               .values_list("username", "id"))
    for index, book in sorted(uploads.items()):
        if stored_book(str(ids[api_account(index)])) != book:
            problems.append(f"client {index}: the stored book is not its last upload")
    return problems


def mixed(api_clients, uploads, problems, registered):
    """`api_clients` remote-desktop clients, then people on the web front."""
    api, web = api_client(uploads, problems), web_client(registered)

    def play(session, index):
        if index < api_clients:
            api(session, index)
        else:
            web(session, index - api_clients)

    return play


def make_api_accounts(count):
    from api.models import UserProfile

    for index in range(count):
        UserProfile.objects.create_user(api_account(index), password=API_PASSWORD)
