#!/bin/sh
# Runs a command against a private, throwaway PostgreSQL server:
#
#   scripts/with-postgres.sh COMMAND [ARGS...]
#
# With CORVEL_PG_DURABLE=1 the server flushes to disk as PostgreSQL does by
# default (for figures that stand for a real installation); otherwise it
# skips flushing, since it holds only throwaway data.
#
# The server gets a new data directory and unix-socket directory under
# $TMPDIR, listens on a free port of 127.0.0.1 only, and holds one role and
# database "corvel" (the role may create databases, as the test database
# needs). COMMAND runs with DATABASE_URL pointing there; afterwards the
# server is stopped and its files removed, also when COMMAND fails or the
# script is interrupted. The exit status is COMMAND's.
#
# PostgreSQL refuses to run as root: as root, the server runs as the
# "postgres" system user that Debian's package creates.
set -eu

PG_BIN=${PG_BIN:-$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)}
if [ ! -x "$PG_BIN/initdb" ]; then
    echo "with-postgres: no PostgreSQL server binaries (install Debian's postgresql)" >&2
    exit 2
fi

base=${TMPDIR:-/tmp}
if [ "$(id -u)" -eq 0 ]; then
    as_postgres() { setpriv --reuid=postgres --regid=postgres --init-groups -- "$@"; }
    # The server's user must reach its files: a private TMPDIR (root's own)
    # will not do.
    as_postgres test -x "$base" -a -w "$base" 2>/dev/null || base=/tmp
fi
work=$(mktemp -d "$base/corvel-pg.XXXXXX")
data="$work/data"
sockets="$work/sockets"
mkdir -m 0700 "$sockets"

if [ "$(id -u)" -eq 0 ]; then
    chown postgres:postgres "$work" "$sockets"
    as_server() { (cd "$work" && as_postgres "$@"); }
else
    as_server() { (cd "$work" && "$@"); }
fi

started=""
cleanup() {
    status=$?
    trap - EXIT INT TERM HUP
    if [ -n "$started" ]; then
        as_server "$PG_BIN/pg_ctl" -D "$data" -m immediate -w stop >/dev/null 2>&1 || true
    fi
    rm -rf "$work"
    exit "$status"
}
# A signal stops the command first (it runs in the background so that the
# shell can take the signal while waiting), then the server.
child=""
interrupted() {
    if [ -n "$child" ]; then
        kill -TERM "$child" 2>/dev/null || true
        wait "$child" 2>/dev/null || true
    fi
    exit "$1"
}
trap cleanup EXIT
trap 'interrupted 130' INT
trap 'interrupted 143' TERM
trap 'interrupted 129' HUP

free_port() {
    /usr/bin/python3 -c 'import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])'
}

password=$(/usr/bin/python3 -c 'import secrets; print(secrets.token_hex(16))')

# The superuser "postgres" connects only through the socket directory, which
# only the server's user can enter; the application's role signs in with its
# password over TCP.
as_server "$PG_BIN/initdb" -D "$data" -U postgres --auth-local=trust --auth-host=scram-sha-256 \
    -E UTF8 --locale=C.UTF-8 >"$work/initdb.log" 2>&1 || {
    cat "$work/initdb.log" >&2
    exit 1
}

# A port that another program takes between the check and the start makes
# the start fail; try a few.
durability="-c fsync=off -c synchronous_commit=off -c full_page_writes=off"
[ "${CORVEL_PG_DURABLE:-}" = 1 ] && durability=""
tries=0
while :; do
    port=$(free_port)
    if as_server "$PG_BIN/pg_ctl" -D "$data" -l "$work/server.log" -w -t 30 \
        -o "-c listen_addresses=127.0.0.1 -c port=$port -c unix_socket_directories=$sockets $durability -c max_connections=200" \
        start >/dev/null; then
        started=1
        break
    fi
    tries=$((tries + 1))
    if [ "$tries" -ge 5 ]; then
        cat "$work/server.log" >&2
        exit 1
    fi
done

as_server "$PG_BIN/psql" -q -X -v ON_ERROR_STOP=1 -h "$sockets" -p "$port" -U postgres -d postgres \
    -v pw="$password" <<'SQL'
CREATE ROLE corvel LOGIN CREATEDB PASSWORD :'pw';
CREATE DATABASE corvel OWNER corvel;
SQL

DATABASE_URL="postgres://corvel:$password@127.0.0.1:$port/corvel"
export DATABASE_URL
echo "with-postgres: PostgreSQL $("$PG_BIN/postgres" -V | awk '{print $3}') on 127.0.0.1:$port" >&2

# The command keeps the script's standard input (a background command would
# get /dev/null).
exec 3<&0
"$@" 0<&3 3<&- &
child=$!
exec 3<&-
wait "$child"
