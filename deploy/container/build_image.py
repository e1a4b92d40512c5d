"""Builds the server's container image, or one of its companions, from
Debian 12's packages alone, and loads it into the local engine (podman).
Run by `./corvel image`, as root.

    build_image.py server --deb FILE [--tag NAME]...
    build_image.py postgresql [--tag NAME]...
    build_image.py nginx [--tag NAME]...

Each image is one layer: a minimal Debian 12 root (debootstrap minbase,
deploy/container/debian_root.py) with its packages installed by apt, then
packed reproducibly: the files that differ from build to build (logs, apt's
lists and caches, the machine id) removed, the tarball sorted by name, owners
numeric, every time after SOURCE_DATE_EPOCH (the last commit's, unless it
is set) set to it, and the image's own time that too; its configuration is
written here, as a docker archive that podman loads. Prints the image's id
and size."""
import argparse
import datetime
import hashlib
import io
import json
import os
import shutil
import subprocess
import sys
import tarfile
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import debian_root  # noqa: E402

HERE = Path(__file__).resolve().parent
CHECKOUT = HERE.parent.parent

# The ids of the server's user and group, the same in every build: the data
# volume's files stay the user's across upgrades of the image. The package
# lets systemd-sysusers pick a free id; an entry of the same name in
# /etc/sysusers.d takes the place of the package's.
SERVER_UID = 999
SERVER_USER = f'u corvel {SERVER_UID} "Corvel server" /var/lib/corvel\n'
# PostgreSQL's user: the id Debian's postgresql-common would give it in this
# root, pinned for the same reason.
POSTGRES_UID = 998

# Files that are written anew by every build and mean nothing in an image.
UNREPRODUCIBLE = [
    "var/log/dpkg.log", "var/log/alternatives.log", "var/log/apt/history.log", "var/log/apt/term.log",
    "var/log/apt/eipp.log.xz", "var/cache/ldconfig/aux-cache", "var/lib/dbus/machine-id",
    "etc/resolv.conf", "etc/hostname", "usr/sbin/policy-rc.d",
    "var/cache/debconf/config.dat-old", "var/cache/debconf/templates.dat-old",
    "var/lib/dpkg/status-old", "var/lib/dpkg/diversions-old", "etc/passwd-", "etc/group-", "etc/shadow-",
    "etc/gshadow-", "etc/subuid-", "etc/subgid-",
]
# Directories whose contents go: caches and run-time state (but for the
# directories of sockets that the server's user and PostgreSQL's may write).
EMPTIED = ["var/lib/apt/lists", "var/cache/apt", "tmp", "var/tmp", "run", "dev", "proc", "sys"]
KEPT = {"run/postgresql", "run/corvel"}
# Documentation and the system tools' translations, which no container
# shows, left out of what apt installs (now and in an image made from this
# one), as Debian's own slim roots do; the copyright files stay.
DPKG_EXCLUDES = """path-exclude /usr/share/doc/*
path-include /usr/share/doc/*/copyright
path-exclude /usr/share/man/*
path-exclude /usr/share/info/*
path-exclude /usr/share/locale/*
path-include /usr/share/locale/locale.alias
"""


def slim(root):
    """The DPKG_EXCLUDES for the packages to come, and the files they name
    removed from those of the untouched root."""
    root.path.joinpath("etc/dpkg/dpkg.cfg.d/excludes").write_text(DPKG_EXCLUDES)
    for name in ("usr/share/man", "usr/share/info", "usr/share/locale"):
        for entry in root.path.joinpath(name).glob("*"):
            if entry.name != "locale.alias":
                shutil.rmtree(entry) if entry.is_dir() and not entry.is_symlink() else entry.unlink()
    for entry in root.path.joinpath("usr/share/doc").glob("*/*"):
        if entry.name != "copyright":
            shutil.rmtree(entry) if entry.is_dir() and not entry.is_symlink() else entry.unlink()


# The archive an image's apt takes its packages from, as a fresh Debian 12
# would have it (the build itself uses this machine's sources).
SOURCES = """Types: deb
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
"""


def git(*arguments):
    return subprocess.run(["git", "-C", str(CHECKOUT), *arguments], capture_output=True, text=True,
                          check=True).stdout.strip()


def source_revision():
    """The commit the checkout is at, `-dirty` when its files differ from it."""
    if not (CHECKOUT / ".git").exists():
        return "unknown"
    return git("rev-parse", "HEAD") + ("-dirty" if git("status", "--porcelain") else "")


def source_date_epoch():
    if os.environ.get("SOURCE_DATE_EPOCH"):
        return int(os.environ["SOURCE_DATE_EPOCH"])
    if (CHECKOUT / ".git").exists():
        return int(git("log", "-1", "--format=%ct"))
    return int((CHECKOUT / "VERSION").stat().st_mtime)


def licence():
    """The checkout's licence as debian/copyright states it, in SPDX's
    words: NOASSERTION while it states none."""
    for line in (CHECKOUT / "debian" / "copyright").read_text().splitlines():
        if line.startswith("License:"):
            name = line.split(":", 1)[1].strip()
            return "NOASSERTION" if name in ("", "none-stated") else name
    return "NOASSERTION"


def installed_version(root, package):
    return root.run("dpkg-query", "-W", "-f", "${Version}", package).stdout


def clean(root):
    """Removes what a build leaves that an image must not carry."""
    for name in UNREPRODUCIBLE:
        root.path.joinpath(name).unlink(missing_ok=True)
    for name in EMPTIED:
        directory = root.path / name
        for entry in directory.iterdir() if directory.is_dir() else ():
            if str(entry.relative_to(root.path)) in KEPT:
                continue
            if entry.is_dir() and not entry.is_symlink():
                shutil.rmtree(entry)
            else:
                entry.unlink()
    # ssl-cert's "snakeoil" key, made at random when the package is installed
    # (PostgreSQL's packages pull it in): a key every container of the image
    # would share, and which no server here uses.
    for link in root.path.joinpath("etc/ssl/certs").glob("*"):
        if link.is_symlink() and os.readlink(link).endswith("ssl-cert-snakeoil.pem"):
            link.unlink()
    for name in ("etc/ssl/certs/ssl-cert-snakeoil.pem", "etc/ssl/private/ssl-cert-snakeoil.key"):
        root.path.joinpath(name).unlink(missing_ok=True)
    # Made anew by the engine for each container; empty, as systemd expects.
    root.path.joinpath("etc/machine-id").write_text("")
    root.path.joinpath("etc/apt/sources.list.d/debian.sources").write_text(SOURCES)
    for log in root.path.joinpath("var/log").rglob("*"):
        if log.is_file() and not log.is_symlink():
            log.unlink()


def pack(root, tarball, epoch):
    """The root as a reproducible tarball."""
    subprocess.run(["tar", "--create", "--file", str(tarball), "--directory", str(root.path), "--sort=name",
                    "--numeric-owner", "--format=posix", f"--mtime=@{epoch}", "--clamp-mtime",
                    "--pax-option=exthdr.name=%d/PaxHeaders/%f,delete=atime,delete=ctime",
                    "--xattrs", "--acls", "."], check=True)


def iso_time(epoch):
    return datetime.datetime.fromtimestamp(epoch, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def file_digest(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        while chunk := f.read(1 << 20):
            digest.update(chunk)
    return "sha256:" + digest.hexdigest()


def write_archive(archive, layer, tags, epoch, settings):
    """The image of the one layer `layer` (a tarball) with the settings
    `settings` (the image configuration's `config`: command, user, health
    check...) as a docker archive, which `podman load` (and `docker load`)
    reads; the image's id, the digest of its configuration. The docker
    format keeps the health check, which OCI's has no field for. Everything
    in it is a function of the layer, the settings and `epoch`."""
    created = iso_time(epoch)
    layer_digest = file_digest(layer)
    configuration = json.dumps({
        "architecture": "amd64",
        "os": "linux",
        "created": created,
        "config": settings,
        "rootfs": {"type": "layers", "diff_ids": [layer_digest]},
        "history": [{"created": created, "created_by": "deploy/container/build_image.py"}],
    }, sort_keys=True, separators=(",", ":")).encode()
    image = hashlib.sha256(configuration).hexdigest()
    members = [(f"{image}.json", configuration),
               ("manifest.json", json.dumps([{"Config": f"{image}.json", "RepoTags": tags,
                                              "Layers": [f"{layer_digest[7:]}/layer.tar"]}]).encode())]
    with tarfile.open(archive, "w", format=tarfile.PAX_FORMAT) as tar:
        for name, data in members:
            member = tarfile.TarInfo(name)
            member.size, member.mtime, member.mode = len(data), epoch, 0o644
            tar.addfile(member, io.BytesIO(data))
        member = tar.gettarinfo(str(layer), f"{layer_digest[7:]}/layer.tar")
        member.mtime, member.mode, member.uid, member.gid, member.uname, member.gname = epoch, 0o644, 0, 0, "", ""
        with open(layer, "rb") as f:
            tar.addfile(member, f)
    return image


def health_check(command, interval, timeout, start_period, retries):
    """A health check of the image configuration (durations in seconds)."""
    return {"Test": ["CMD", *command], "Interval": interval * 10**9, "Timeout": timeout * 10**9,
            "StartPeriod": start_period * 10**9, "Retries": retries}


def labels(title, description, version, epoch):
    """The image's labels, by the OCI annotations' names."""
    return {"org.opencontainers.image.title": title,
            "org.opencontainers.image.description": description,
            "org.opencontainers.image.version": version,
            "org.opencontainers.image.revision": source_revision(),
            "org.opencontainers.image.created": iso_time(epoch),
            "org.opencontainers.image.licenses": licence()}


def install_server(root, deb):
    """The Debian package and what the image adds to it; the image's
    version (the package's)."""
    sysusers = root.path / "etc/sysusers.d/corvel.conf"
    sysusers.parent.mkdir(parents=True, exist_ok=True)
    sysusers.write_text(SERVER_USER)
    # systemd's sysusers alone, rather than systemd, for the package's user;
    # tini as the first process: it passes signals on and reaps orphans.
    root.install(deb, "systemd-standalone-sysusers", "tini", "ca-certificates")
    # The package's own installation migrated a database and made a key in
    # the data directory: a container starts on an empty volume instead.
    for entry in root.path.joinpath("var/lib/corvel").iterdir():
        shutil.rmtree(entry) if entry.is_dir() else entry.unlink()
    # The image takes its settings from the environment alone.
    root.path.joinpath("etc/corvel/corvel.env").write_text(
        "# The container image takes its settings from the environment: the\n"
        "# variables of the README's Configuration table, given to the container.\n")
    for name in ("entrypoint", "healthcheck"):
        target = root.path / f"usr/local/bin/corvel-{name}"
        shutil.copy(HERE / name, target)
        target.chmod(0o755)
    # gunicorn's socket, when it binds one for nginx in another container
    # (deploy/compose.nginx.yaml): a volume there, which takes this owner.
    sockets = root.path / "run/corvel"
    sockets.mkdir(mode=0o755, exist_ok=True)
    os.chown(sockets, SERVER_UID, SERVER_UID)
    return installed_version(root, "corvel")


def server_config(version, epoch):
    return {
        "User": f"{SERVER_UID}:{SERVER_UID}",
        "WorkingDir": "/usr/lib/corvel",
        "Env": ["PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C.UTF-8",
                "CORVEL_DATA_DIR=/var/lib/corvel", "CORVEL_BIND=0.0.0.0:8000"],
        # tini passes the signals on to every process of the group (migrate
        # as well as gunicorn) and reaps orphans.
        "Entrypoint": ["/usr/bin/tini", "-g", "--", "/usr/local/bin/corvel-entrypoint"],
        "Cmd": ["serve"],
        "Volumes": {"/var/lib/corvel": {}},
        "ExposedPorts": {"8000/tcp": {}},
        "StopSignal": "SIGTERM",
        "Healthcheck": health_check(["/usr/local/bin/corvel-healthcheck"], 30, 10, 60, 3),
        "Labels": labels("corvel", "The Corvel server: gunicorn, the alerts or a management command, by the "
                         "command", version, epoch),
    }


def install_postgresql(root):
    """Debian's PostgreSQL, without a cluster; the image's version (the
    postgresql package's)."""
    group = root.path / "etc/group"
    # postgresql-common makes the user postgres when it is missing.
    root.run("groupadd", "--system", "--gid", str(POSTGRES_UID), "postgres")
    root.run("useradd", "--system", "--uid", str(POSTGRES_UID), "--gid", str(POSTGRES_UID), "--no-log-init",
             "--home-dir", "/var/lib/postgresql", "--shell", "/bin/bash", "--comment", "PostgreSQL administrator",
             "postgres")
    assert "postgres:" in group.read_text()
    # No cluster made by the package: the container makes its own, in the
    # volume, at its first start.
    conf = root.path / "etc/postgresql-common/createcluster.d/no-cluster.conf"
    conf.parent.mkdir(parents=True, exist_ok=True)
    conf.write_text("create_main_cluster = false\n")
    root.run("apt-get", "install", "-y", "-q", "--no-install-recommends", "postgresql", "tini")
    conf.unlink()
    data = root.path / "var/lib/postgresql/data"
    data.mkdir(mode=0o700)
    os.chown(data, POSTGRES_UID, POSTGRES_UID)
    target = root.path / "usr/local/bin/corvel-postgresql"
    shutil.copy(HERE / "postgresql-entrypoint", target)
    target.chmod(0o755)
    return installed_version(root, "postgresql")


def postgresql_config(version, epoch):
    major = version.split("+")[0]
    return {
        "User": f"{POSTGRES_UID}:{POSTGRES_UID}",
        "WorkingDir": "/var/lib/postgresql",
        "Env": [f"PATH=/usr/lib/postgresql/{major}/bin:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                "LANG=C.UTF-8", "PGDATA=/var/lib/postgresql/data"],
        "Entrypoint": ["/usr/bin/tini", "--", "/usr/local/bin/corvel-postgresql"],
        "Volumes": {"/var/lib/postgresql/data": {}},
        "ExposedPorts": {"5432/tcp": {}},
        # PostgreSQL's "smart" shutdown (SIGTERM) waits for every client to
        # leave; "fast" (SIGINT) ends their sessions and stops cleanly.
        "StopSignal": "SIGINT",
        "Healthcheck": health_check(["pg_isready", "--quiet", "--host", "/run/postgresql"], 10, 5, 30, 3),
        "Labels": labels("corvel-postgresql", "Debian's PostgreSQL for the Corvel server", version, epoch),
    }


def install_nginx(root):
    """Debian's nginx with the server's site (deploy/nginx/corvel.conf, as
    the Debian package ships it), its logs on the container's output; the
    image's version (the nginx package's)."""
    root.run("apt-get", "install", "-y", "-q", "--no-install-recommends", "nginx", "tini")
    root.path.joinpath("etc/nginx/sites-enabled/default").unlink()
    shutil.copy(CHECKOUT / "deploy" / "nginx" / "corvel.conf", root.path / "etc/nginx/sites-available/corvel")
    for log, stream in (("access.log", "/dev/stdout"), ("error.log", "/dev/stderr")):
        target = root.path / "var/log/nginx" / log
        target.unlink(missing_ok=True)
        target.symlink_to(stream)
    target = root.path / "usr/local/bin/corvel-nginx"
    shutil.copy(HERE / "nginx-entrypoint", target)
    target.chmod(0o755)
    return installed_version(root, "nginx")


def nginx_config(version, epoch):
    # The master runs as root, to bind ports 80 and 443 and read the key;
    # its workers as www-data, as Debian's nginx.conf says.
    return {
        "Env": ["PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C.UTF-8"],
        "Entrypoint": ["/usr/bin/tini", "--", "/usr/local/bin/corvel-nginx"],
        "ExposedPorts": {"80/tcp": {}, "443/tcp": {}},
        # nginx's graceful stop: the requests in hand are answered first.
        "StopSignal": "SIGQUIT",
        "Labels": labels("corvel-nginx", "Debian's nginx with the Corvel server's site", version, epoch),
    }


KINDS = {
    "server": (install_server, server_config),
    "postgresql": (install_postgresql, postgresql_config),
    "nginx": (install_nginx, nginx_config),
}


def image_size(image):
    return int(subprocess.run(["podman", "image", "inspect", "--format", "{{.Size}}", image], capture_output=True,
                              text=True, check=True).stdout)


def main(arguments=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("kind", choices=sorted(KINDS))
    parser.add_argument("--deb", type=Path, help="the server's Debian package (kind server)")
    parser.add_argument("--tag", action="append", required=True, help="the image's name (repeatable)")
    options = parser.parse_args(arguments)
    if (options.kind == "server") != (options.deb is not None):
        parser.error("--deb FILE goes with the kind server, and only with it")
    install, config = KINDS[options.kind]
    epoch = source_date_epoch()
    scratch = Path(tempfile.mkdtemp(prefix="corvel-image-", dir="/var/tmp"))
    root = debian_root.DebianRoot(scratch / "root")
    root.path.mkdir()
    # shadow's and sysusers' dates of the users made, among others.
    root.environment["SOURCE_DATE_EPOCH"] = str(epoch)
    try:
        root.set_up()
        slim(root)
        version = install(root, options.deb.resolve()) if options.deb else install(root)
        root.unmount()
        clean(root)
        layer = scratch / "root.tar"
        pack(root, layer, epoch)
        archive = scratch / "image.tar"
        image = write_archive(archive, layer, options.tag, epoch, config(version, epoch))
        layer.unlink()
        subprocess.run(["podman", "load", "--quiet", "--input", str(archive)], check=True, stdout=subprocess.DEVNULL)
    finally:
        root.unmount()
        shutil.rmtree(scratch)
    size = image_size(image)
    print(f"Built {', '.join(options.tag)}: image {image[:12]}, {size / 1e6:.0f} MB")


if __name__ == "__main__":
    main()
