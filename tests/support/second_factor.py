"""The second factor (TOTP) as a person's authenticator app and the account
page make it: codes of a secret, an enrolment, a wrong code."""
import base64
import hmac
import struct
import time


def away_from_step_end():
    """Waits out the last two seconds of a 30-second step: a code made now is
    then still the current one when the server checks it. (A code checked in
    the step after its own is taken, and moves the factor's drift one step
    back, so a code of the next step would then be refused.)"""
    left = 30 - time.time() % 30
    if left < 2:
        time.sleep(left + 0.05)


def totp(secret, at=None):
    """The six-digit code of a base32 secret at time `at` (30-second steps;
    now, away from a step's end, when none is given)."""
    if at is None:
        away_from_step_end()
    key = base64.b32decode(secret)
    digest = hmac.new(key, struct.pack(">Q", int(time.time() if at is None else at) // 30), "sha1").digest()
    offset = digest[-1] & 15
    return "%06d" % ((struct.unpack(">I", digest[offset:offset + 4])[0] & 0x7FFFFFFF) % 1_000_000)


def next_code(secret):
    """A code the server takes after one already used in this step."""
    away_from_step_end()
    return totp(secret, time.time() + 30)


def offered(client):
    """The enrolment the account page offers to this browser: (its id, its secret)."""
    page = client.get("/api/account")
    enrolment = page.context["enrolment"]
    assert b"<svg" in page.content and enrolment["secret"].encode() in page.content
    assert f'name="enrolment" value="{enrolment["id"]}"'.encode() in page.content
    return enrolment["id"], enrolment["secret"]


def confirm(client, enrolment, code):
    return client.post("/api/account", {"action": "enrol", "enrolment": enrolment, "otp_token": code}, follow=True)


def enrol(client, user, sign_out=True):
    client.force_login(user)
    enrolment, secret = offered(client)
    assert confirm(client, enrolment, totp(secret)).context["second_factor"]
    if sign_out:
        client.logout()
    return secret


def wrong(code):
    return "%06d" % ((int(code) + 1) % 1_000_000)
