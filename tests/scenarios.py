"""The clients that the load test and scripts/loadtest.py play (see
tests/loadgen.py): what each sends, and what it was told is stored."""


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
