# A private PostgreSQL 15 cluster for the run command, kept in one directory
# (build/pgdata): made on first use (initdb as an unprivileged user, role and
# database "tivor" with a random 64-hex password kept in a file of mode 600),
# started on a free loopback port on every run, stopped when the service ends.
# Source it after common.sh; it defines functions only.

_ansp_db_dir=""

# The server programs refuse to run as root: root runs them as the postgres user.
_ansp_as_db_user() {
  if [ "$(id -u)" -eq 0 ]; then
    runuser -u postgres -- "$@"
  else
    "$@"
  fi
}

_ansp_free_port() {
  local low=32768 high=60999 base p i
  read -r low high </proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || true
  # Below the range the kernel gives to outgoing connections: under load (the tests open
  # thousands) a port in it is often some client's, and the server's bind then fails.
  base=40000
  [ "$low" -gt 12000 ] && base=$((low - 10000))
  for i in $(seq 1 200); do
    p=$((base + RANDOM % 10000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then
      echo "$p"
      return 0
    fi
  done
  return 1
}

_ansp_private_db_init() {
  local dir="$1" bin="$2"
  (umask 077 && od -An -tx1 -N32 /dev/urandom | tr -d ' \n' >"$dir/password")
  _ansp_as_db_user "$bin/initdb" -D "$dir/data" -U postgres -E UTF8 --no-locale \
    --auth-local=trust --auth-host=scram-sha-256 --no-instructions >"$dir/initdb.log"
  # Local connections (the set-up below) go through a socket only the owner can reach.
  cat >>"$dir/data/postgresql.conf" <<CONF
listen_addresses = '127.0.0.1'
unix_socket_directories = '$dir/socket'
CONF
}

# ansp_private_db_start DIR: starts the cluster and exports DB_HOST, DB_PORT,
# DB_USER, DB_NAME and DB_PASSWORD_FILE for the service.
ansp_private_db_start() {
  local dir="$1" bin port fresh=""
  bin=$(ansp_pg_bin) || { echo "PostgreSQL server programs not found (postgresql-15)" >&2; return 1; }
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  _ansp_db_dir="$dir"
  chmod 700 "$dir"
  [ "$(id -u)" -eq 0 ] && chown postgres: "$dir"
  if [ ! -f "$dir/data/PG_VERSION" ]; then
    _ansp_private_db_init "$dir" "$bin"
    fresh=1
  fi
  _ansp_as_db_user mkdir -p "$dir/socket"
  # A cluster left running by an earlier run is stopped first: its port may be taken now.
  _ansp_as_db_user "$bin/pg_ctl" -D "$dir/data" status >/dev/null 2>&1 &&
    _ansp_as_db_user "$bin/pg_ctl" -D "$dir/data" -m fast -s stop
  # The free port may be taken by another program before the server binds it: a few tries.
  local attempt
  for attempt in 1 2 3 4 5; do
    port=$(_ansp_free_port) || { echo "no free port for PostgreSQL" >&2; return 1; }
    # Its own session: an interrupt meant for the service does not reach the server.
    _ansp_as_db_user setsid -w "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -s \
      -o "-p $port" start && break
    [ "$attempt" -lt 5 ] || { tail -n 20 "$dir/server.log" >&2; return 1; }
  done
  if [ -n "$fresh" ]; then
    # The password goes through standard input, never a command line.
    {
      echo "CREATE ROLE tivor LOGIN PASSWORD '$(cat "$dir/password")';"
      echo "CREATE DATABASE tivor OWNER tivor;"
    } | _ansp_as_db_user "$bin/psql" -q -X -v ON_ERROR_STOP=1 -h "$dir/socket" -p "$port" \
      -U postgres -d postgres >/dev/null
  fi
  export DB_HOST=127.0.0.1 DB_PORT="$port" DB_USER=tivor DB_NAME=tivor
  export DB_PASSWORD_FILE="$dir/password"
  unset DB_PASSWORD
  echo "Private PostgreSQL on 127.0.0.1:$port (data in $dir/data, log in $dir/server.log)"
}

ansp_private_db_stop() {
  [ -n "$_ansp_db_dir" ] || return 0
  local bin
  bin=$(ansp_pg_bin) || return 0
  _ansp_as_db_user "$bin/pg_ctl" -D "$_ansp_db_dir/data" -m fast -s stop >/dev/null 2>&1 || true
}
