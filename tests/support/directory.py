"""A real directory server for the tests: Debian's slapd in a scratch
directory, on free ports of the loopback, with a generated tree.

Two layouts live in one tree under dc=example,dc=org:
- the OpenLDAP one: people in ou=people named by `uid`, groups in ou=groups
  as groupOfNames (corvel-users is required, corvel-admins administers) and
  a posixGroup;
- an Active Directory-like one under ou=ad: people named by sAMAccountName
  (a small schema below gives OpenLDAP that attribute and AD's `group`
  class), groups with `member`, and a nested group: a member of
  cn=engineers is a member of cn=corvel-users through it.

slapd listens on ldap:// (StartTLS offered) and on ldaps:// with a
certificate of a CA that the fixture makes with openssl. It runs in the
foreground with the `stats` log level, so its standard error (`log_path`)
has one line per operation: the tests count binds and searches in it.
"""
import base64
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
from pathlib import Path

import ldap
import pytest
from django.test import Client

from harness.servers import free_port
from harness.web import SIGN_IN

SLAPD = "/usr/sbin/slapd"
SLAPADD = "/usr/sbin/slapadd"
SUFFIX = "dc=example,dc=org"
ROOT_DN = f"cn=admin,{SUFFIX}"
ROOT_PASSWORD = "root-secret"
SERVICE_DN = f"cn=corvel,ou=services,{SUFFIX}"
SERVICE_PASSWORD = "service-secret"
PEOPLE = f"ou=people,{SUFFIX}"
GROUPS = f"ou=groups,{SUFFIX}"
USERS_GROUP = f"cn=corvel-users,{GROUPS}"
ADMINS_GROUP = f"cn=corvel-admins,{GROUPS}"
AD_PEOPLE = f"ou=people,ou=ad,{SUFFIX}"
AD_GROUPS = f"ou=groups,ou=ad,{SUFFIX}"
AD_USERS_GROUP = f"cn=corvel-users,{AD_GROUPS}"
AD_ADMINS_GROUP = f"cn=corvel-admins,{AD_GROUPS}"
AD_DOMAIN_USERS = f"cn=Domain Users,{AD_GROUPS}"
# A group that holds Domain Users, so everyone.
AD_ALL_STAFF = f"cn=all-staff,{AD_GROUPS}"

# (uid, password, groups among "users" and "admins"): alice is a member,
# root an administrator, mallory is in the directory but not in the
# required group.
PEOPLE_ENTRIES = [
    ("alice", "alice-secret", ("users",)),
    ("bob", "bob-secret", ("users",)),
    ("root", "root-secret-1", ("users", "admins")),
    ("mallory", "mallory-secret", ()),
]

# AD's own identifiers for sAMAccountName, the SIDs, the primary group, the
# account's flags and the group class.
AD_SCHEMA = """
attributetype ( 1.2.840.113556.1.4.221 NAME 'sAMAccountName'
    EQUALITY caseIgnoreMatch SUBSTR caseIgnoreSubstringsMatch
    SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 SINGLE-VALUE )
attributetype ( 1.2.840.113556.1.4.146 NAME 'objectSid'
    EQUALITY octetStringMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.40 SINGLE-VALUE )
attributetype ( 1.2.840.113556.1.4.98 NAME 'primaryGroupID'
    EQUALITY integerMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.27 SINGLE-VALUE )
attributetype ( 1.2.840.113556.1.4.8 NAME 'userAccountControl'
    EQUALITY integerMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.27 SINGLE-VALUE )
objectclass ( 1.2.840.113556.1.5.8 NAME 'group' SUP top STRUCTURAL
    MUST cn MAY ( member $ sAMAccountName $ description $ objectSid ) )
objectclass ( 1.2.840.113556.1.5.9 NAME 'adUser' SUP inetOrgPerson STRUCTURAL
    MUST sAMAccountName MAY ( objectSid $ primaryGroupID $ userAccountControl ) )
"""

# The AD-like domain's SID (S-1-5-21-1111-2222-3333), the relative id of
# its "Domain Users" (every person's primary group, which AD lists by the
# person's primaryGroupID, never as a member) and userAccountControl's
# flags of an ordinary account and of a disabled one.
DOMAIN_SUBAUTHORITIES = (21, 1111, 2222, 3333)
DOMAIN_USERS_RID = 513
NORMAL_ACCOUNT, DISABLED_ACCOUNT = 512, 514


def sid(rid):
    """The binary SID of the domain's `rid`, as AD's objectSid holds it."""
    subauthorities = (*DOMAIN_SUBAUTHORITIES, rid)
    return (bytes([1, len(subauthorities)]) + (5).to_bytes(6, "big") +
            b"".join(value.to_bytes(4, "little") for value in subauthorities))


def person_dn(uid):
    return f"uid={uid},{PEOPLE}"


def ad_person_dn(name):
    return f"cn={name},{AD_PEOPLE}"


def tree_ldif():
    entries = [
        f"dn: {SUFFIX}\nobjectClass: dcObject\nobjectClass: organization\ndc: example\no: Example",
        f"dn: ou=services,{SUFFIX}\nobjectClass: organizationalUnit\nou: services",
        f"dn: {SERVICE_DN}\nobjectClass: applicationProcess\nobjectClass: simpleSecurityObject\n"
        f"cn: corvel\nuserPassword: {SERVICE_PASSWORD}",
        f"dn: {PEOPLE}\nobjectClass: organizationalUnit\nou: people",
        f"dn: {GROUPS}\nobjectClass: organizationalUnit\nou: groups",
    ]
    for uid, password, _ in PEOPLE_ENTRIES:
        entries.append(f"dn: {person_dn(uid)}\nobjectClass: inetOrgPerson\nuid: {uid}\ncn: {uid.title()}\n"
                       f"sn: {uid.title()}\nuserPassword: {password}")
    for group, name in ((USERS_GROUP, "users"), (ADMINS_GROUP, "admins")):
        # A groupOfNames has a member at least: the directory's root, who signs in nowhere.
        members = "".join(f"\nmember: {person_dn(uid)}" for uid, _, groups in PEOPLE_ENTRIES if name in groups)
        members += f"\nmember: {ROOT_DN}"
        entries.append(f"dn: {group}\nobjectClass: groupOfNames\ncn: {group[3:].split(',')[0]}{members}")
    entries.append(f"dn: cn=corvel,{GROUPS}\nobjectClass: posixGroup\ncn: corvel\ngidNumber: 5000\n"
                   "memberUid: alice\nmemberUid: bob")
    # The AD-like layout: Carol Jones signs in as cjones; she is in
    # engineers, which is in corvel-users; Dave Admin is an administrator
    # (corvel-admins is in corvel-users as well). Everyone's primary group
    # is Domain Users, which lists no member; all-staff holds Domain Users.
    def ad_person(name, surname, account, password, rid):
        return (f"dn: {ad_person_dn(name)}\nobjectClass: adUser\ncn: {name}\nsn: {surname}\n"
                f"sAMAccountName: {account}\nuserPassword: {password}\n"
                f"objectSid:: {base64.b64encode(sid(rid)).decode()}\nprimaryGroupID: {DOMAIN_USERS_RID}\n"
                f"userAccountControl: {NORMAL_ACCOUNT}")

    entries += [
        f"dn: ou=ad,{SUFFIX}\nobjectClass: organizationalUnit\nou: ad",
        f"dn: {AD_PEOPLE}\nobjectClass: organizationalUnit\nou: people",
        f"dn: {AD_GROUPS}\nobjectClass: organizationalUnit\nou: groups",
        ad_person("Carol Jones", "Jones", "cjones", "carol-secret", 1101),
        ad_person("Dave Admin", "Admin", "dadmin", "dave-secret", 1102),
        ad_person("Erin Outside", "Outside", "eoutside", "erin-secret", 1103),
        f"dn: {AD_DOMAIN_USERS}\nobjectClass: group\ncn: Domain Users\n"
        f"objectSid:: {base64.b64encode(sid(DOMAIN_USERS_RID)).decode()}",
        f"dn: {AD_ALL_STAFF}\nobjectClass: group\ncn: all-staff\nmember: {AD_DOMAIN_USERS}",
        f"dn: cn=engineers,{AD_GROUPS}\nobjectClass: group\ncn: engineers\n"
        f"member: {ad_person_dn('Carol Jones')}",
        f"dn: {AD_USERS_GROUP}\nobjectClass: group\ncn: corvel-users\nmember: cn=engineers,{AD_GROUPS}\n"
        f"member: {AD_ADMINS_GROUP}",
        f"dn: {AD_ADMINS_GROUP}\nobjectClass: group\ncn: corvel-admins\nmember: {ad_person_dn('Dave Admin')}",
    ]
    return "\n\n".join(entries) + "\n"


def make_certificates(directory):
    """A CA and a certificate for 127.0.0.1 that it signs; a second CA that
    signs nothing (the wrong one)."""
    def openssl(*args):
        subprocess.run(["openssl", *args], cwd=directory, check=True, capture_output=True)

    for name in ("ca", "other-ca"):
        openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                "-keyout", f"{name}.key", "-out", f"{name}.pem", "-days", "2", "-subj", f"/CN=Test {name}")
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
            "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1")
    (directory / "san.ext").write_text("subjectAltName=IP:127.0.0.1,DNS:localhost\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
            "-out", "server.pem", "-days", "2", "-extfile", "san.ext")
    os.chmod(directory / "server.key", 0o600)


class Directory:
    """slapd with the generated tree; start() and stop() may be called again
    (a test stops the directory mid-run and starts it afterwards)."""

    def __init__(self, root):
        self.root = Path(root)
        self.port = free_port()
        self.tls_port = free_port()
        self.uri = f"ldap://127.0.0.1:{self.port}"
        self.tls_uri = f"ldaps://127.0.0.1:{self.tls_port}"
        self.log_path = self.root / "slapd.log"
        self.process = None
        data = self.root / "data"
        data.mkdir()
        (self.root / "ad.schema").write_text(AD_SCHEMA)
        make_certificates(self.root)
        self.ca_file = self.root / "ca.pem"
        self.wrong_ca_file = self.root / "other-ca.pem"
        schemas = "".join(f"include /etc/ldap/schema/{name}.schema\n"
                          for name in ("core", "cosine", "inetorgperson", "nis"))
        (self.root / "slapd.conf").write_text(
            f"{schemas}include {self.root}/ad.schema\n"
            "modulepath /usr/lib/ldap\nmoduleload back_mdb\n"
            f"pidfile {self.root}/slapd.pid\n"
            f"TLSCACertificateFile {self.root}/ca.pem\nTLSCertificateFile {self.root}/server.pem\n"
            f"TLSCertificateKeyFile {self.root}/server.key\n"
            "loglevel stats\n"
            f"database mdb\nmaxsize 33554432\nsuffix \"{SUFFIX}\"\nrootdn \"{ROOT_DN}\"\n"
            f"rootpw {ROOT_PASSWORD}\ndirectory {data}\n"
            "index objectClass,uid,member,sAMAccountName,memberUid,objectSid eq\n"
            # People may read everything but the passwords, which only a
            # bind compares.
            "access to attrs=userPassword by anonymous auth by * none\n"
            "access to * by * read\n")
        ldif = self.root / "tree.ldif"
        ldif.write_text(tree_ldif())
        subprocess.run([SLAPADD, "-f", str(self.root / "slapd.conf"), "-l", str(ldif)], check=True,
                       capture_output=True)

    def start(self):
        """Starts slapd; on new ports when another process took the ones
        picked meanwhile."""
        for _ in range(5):
            if self._start():
                return self
            self.port, self.tls_port = free_port(), free_port()
            self.uri = f"ldap://127.0.0.1:{self.port}"
            self.tls_uri = f"ldaps://127.0.0.1:{self.tls_port}"
        raise RuntimeError("slapd found no free port:\n" + self.log_path.read_text(errors="replace"))

    def _start(self):
        logged = self.log_path.stat().st_size if self.log_path.exists() else 0
        with open(self.log_path, "ab") as log:
            self.process = subprocess.Popen(
                [SLAPD, "-d", "stats", "-f", str(self.root / "slapd.conf"), "-h", f"{self.uri}/ {self.tls_uri}/"],
                stdout=log, stderr=log, start_new_session=True)
        deadline = time.monotonic() + 15
        while True:
            with open(self.log_path, "rb") as log:
                log.seek(logged)
                output = log.read().decode(errors="replace")
            # slapd says so once it listens on every address.
            if "slapd starting" in output and self.process.poll() is None:
                return True
            if self.process.poll() is not None or time.monotonic() > deadline:
                self.stop()
                if "Address already in use" in output:
                    return False
                raise RuntimeError("slapd did not start:\n" + output)
            time.sleep(0.02)

    def stop(self):
        if self.process is not None and self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process = None

    def admin(self):
        """A connection bound as the directory's root, to change the tree."""
        connection = ldap.initialize(self.uri)
        connection.simple_bind_s(ROOT_DN, ROOT_PASSWORD)
        return connection

    def add_person(self, uid, password, groups=(USERS_GROUP,)):
        connection = self.admin()
        connection.add_s(person_dn(uid), [("objectClass", [b"inetOrgPerson"]), ("uid", [uid.encode()]),
                                          ("cn", [uid.encode()]), ("sn", [uid.encode()]),
                                          ("userPassword", [password.encode()])])
        for group in groups:
            connection.modify_s(group, [(ldap.MOD_ADD, "member", [person_dn(uid).encode()])])

    def remove_member(self, uid, group):
        try:
            self.admin().modify_s(group, [(ldap.MOD_DELETE, "member", [person_dn(uid).encode()])])
        except ldap.NO_SUCH_ATTRIBUTE:
            pass

    def remove_person(self, uid):
        """Deletes the person and their memberships (slapd keeps a deleted
        entry's memberships)."""
        try:
            self.admin().delete_s(person_dn(uid))
        except ldap.NO_SUCH_OBJECT:
            pass
        for group in (USERS_GROUP, ADMINS_GROUP):
            self.remove_member(uid, group)

    def operations(self):
        """Counts of the binds, searches and compares that slapd has logged
        so far (each has one line of this form; a bind logs more lines)."""
        forms = {"BIND": re.compile(r" op=\d+ BIND dn=\".*\" method="), "SRCH": re.compile(r" op=\d+ SRCH base="),
                 "CMP": re.compile(r" op=\d+ CMP dn=")}
        lines = self.log_path.read_text(errors="replace").splitlines()
        return {name: sum(1 for line in lines if form.search(line)) for name, form in forms.items()}

    def set_account_control(self, name, flags):
        """Sets userAccountControl of the AD-like person `name` (a cn)."""
        self.admin().modify_s(ad_person_dn(name), [(ldap.MOD_REPLACE, "userAccountControl", [str(flags).encode()])])

    def settings_env(self, **extra):
        return settings_env(self.uri, **extra)


def settings_env(uri, **extra):
    """The server's environment for the OpenLDAP layout (search by uid) of
    a directory at `uri`, with `extra` on top."""
    return {
        "CORVEL_LDAP_URI": uri,
        "CORVEL_LDAP_BIND_DN": SERVICE_DN,
        "CORVEL_LDAP_BIND_PASSWORD": SERVICE_PASSWORD,
        "CORVEL_LDAP_USER_BASE": PEOPLE,
        "CORVEL_LDAP_USER_FILTER": "(uid=%(user)s)",
        "CORVEL_LDAP_GROUP_BASE": GROUPS,
        "CORVEL_LDAP_REQUIRE_GROUP": USERS_GROUP,
        "CORVEL_LDAP_ADMIN_GROUP": ADMINS_GROUP,
        **extra,
    }


class HandshakeFreezer:
    """A TCP relay to the directory's `port` that passes the LDAP exchange
    (StartTLS's request and answer among it) and then stops passing anything
    once the client begins a TLS handshake: a directory that accepts the
    connection and never finishes the handshake. `uri(scheme)` names it."""

    TLS_RECORD_HANDSHAKE = 0x16

    def __init__(self, port):
        self.port = port
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(64)
        self.connections = []
        # Connections taken so far.
        self.accepted = 0
        self.closed = threading.Event()
        threading.Thread(target=self._accept, daemon=True).start()

    def uri(self, scheme="ldap"):
        return f"{scheme}://127.0.0.1:{self.listener.getsockname()[1]}"

    def _accept(self):
        while not self.closed.is_set():
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            self.accepted += 1
            upstream = socket.create_connection(("127.0.0.1", self.port))
            self.connections += [client, upstream]
            threading.Thread(target=self._relay, args=(client, upstream), daemon=True).start()

    def _relay(self, client, upstream):
        frozen = False
        while not self.closed.is_set():
            try:
                ready, _, _ = select.select([client, upstream], [], [], 0.2)
                for side in ready:
                    data = side.recv(65536)
                    if not data:
                        return
                    if side is client:
                        frozen = frozen or data[0] == self.TLS_RECORD_HANDSHAKE
                        if not frozen:
                            upstream.sendall(data)
                    elif not frozen:
                        client.sendall(data)
            except OSError:
                return

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.closed.set()
        for connection in [self.listener, *self.connections]:
            connection.close()


def start_directory():
    root = Path(tempfile.mkdtemp(prefix="corvel-slapd-", dir="/tmp"))
    return Directory(root).start()


def remove_directory(directory):
    directory.stop()
    shutil.rmtree(directory.root, ignore_errors=True)


# The server set up for the directory, and a sign-in against it, as the tests
# of the directory and of the lockout do.

WRONG_CREDENTIALS = {"error": "帐号或密码错误！请重试，多次重试后将被锁定IP！"}


@pytest.fixture
def configure(directory, settings, monkeypatch, db):
    """Configures the server for the test directory as server/settings.py
    does from CORVEL_LDAP_* variables: the OpenLDAP layout, with the
    variables given (None: unset) on top."""
    from server import settings as server_settings

    backends = list(settings.AUTHENTICATION_BACKENDS)

    def apply(**variables):
        for name in [name for name in os.environ if name.startswith("CORVEL_LDAP_")]:
            monkeypatch.delenv(name)
        for name, value in directory.settings_env(**variables).items():
            if value is not None:
                monkeypatch.setenv(name, value)
        for name, value in server_settings.directory_settings(backends).items():
            setattr(settings, name, value)

    apply()
    return apply


def sign_in(kind, username, password, client=None):
    """One sign-in of `kind` ("client", "web" or "admin"); whether it was accepted."""
    client = client or Client()
    if kind == "client":
        reply = client.post("/api/login", {"username": username, "password": password, "id": "dev-1",
                                           "uuid": "uuid-1"}, content_type="application/json")
        assert reply.status_code == 200
        body = reply.json()
        if "access_token" not in body:
            assert body == WRONG_CREDENTIALS
        return "access_token" in body
    if kind == "web":
        reply = client.post(SIGN_IN, {"account": username, "password": password})
        assert reply.status_code == 200
        return reply.json() == {"code": 1, "url": "/api/work"}
    reply = client.post("/admin/login/", {"username": username, "password": password})
    assert reply.status_code in (200, 302)
    return reply.status_code == 302
