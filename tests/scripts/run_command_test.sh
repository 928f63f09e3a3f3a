#!/usr/bin/env bash
# scripts/run as a supervisor: whichever ends first, neither the service nor its private
# PostgreSQL cluster is left running, and the command ends with the service's status.
#   run_command_test.sh BUILD_DIR CASE
# CASE: wrapper_terminated (SIGTERM to scripts/run), wrapper_interrupted (SIGINT, as Ctrl-C sends),
# service_killed (SIGKILL to the service),
# start_fails (port 3000 taken, so the service ends at start with status 1).
# Runs the service on port 3000: registered under the port3000 resource lock.
set -euo pipefail
build="$(cd "$1" && pwd)"
case_name="$2"
root="$(cd "$(dirname "$0")/../.." && pwd)"
work="$(mktemp -d)"
chmod 755 "$work"  # the cluster runs as the postgres user under root
pgdata="$work/pgdata"
wrapper_pid=""
holder_pid=""

# The service processes of this test: the only ones given this cluster's password file.
service_pids() {
  local f
  for f in /proc/[0-9]*/environ; do
    { tr "\0" "\n" <"$f"; } 2>/dev/null | grep -qx "DB_PASSWORD_FILE=$pgdata/password" && basename "$(dirname "$f")"
  done
  return 0
}
db_running() {
  local pid
  [ -f "$pgdata/data/postmaster.pid" ] || return 1
  pid="$(head -n 1 "$pgdata/data/postmaster.pid")"
  kill -0 "$pid" 2>/dev/null
}
port_3000_taken() { (exec 3<>/dev/tcp/127.0.0.1/3000) 2>/dev/null; }

cleanup() {
  local pid
  [ -n "$wrapper_pid" ] && kill -KILL "$wrapper_pid" 2>/dev/null
  [ -n "$holder_pid" ] && kill -KILL "$holder_pid" 2>/dev/null
  for pid in $(service_pids); do kill -KILL "$pid" 2>/dev/null; done
  if db_running; then
    runuser -u postgres -- "$(ls -d /usr/lib/postgresql/*/bin | head -n 1)/pg_ctl" \
      -D "$pgdata/data" -m immediate -s stop 2>/dev/null ||
      "$(ls -d /usr/lib/postgresql/*/bin | head -n 1)/pg_ctl" -D "$pgdata/data" -m immediate -s stop
  fi
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL ($case_name): $*" >&2
  echo "--- scripts/run standard output" >&2
  cat "$work/out" >&2 || true
  echo "--- scripts/run standard error" >&2
  cat "$work/err" >&2 || true
  echo "--- the private database's log" >&2
  tail -n 20 "$pgdata/server.log" >&2 2>/dev/null || true
  exit 1
}

# A background command of a script starts with SIGINT ignored, which no shell can trap: env
# gives scripts/run the default action back, as it has when started from a terminal.
start_wrapper() {
  env --default-signal=INT -u DB_HOST -u DB_PASSWORD ANSP_BUILD_DIR="$build" ANSP_PGDATA="$pgdata" NO_COLOR=1 \
    "$root/scripts/run" >"$work/out" 2>"$work/err" &
  wrapper_pid=$!
}

# Waits up to $1 seconds for scripts/run to end; its exit status in $wrapper_status.
wait_wrapper() {
  local i
  for ((i = 0; i < $1 * 10; i++)); do
    kill -0 "$wrapper_pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$wrapper_pid" 2>/dev/null && fail "scripts/run still runs after $1 s"
  wrapper_status=0
  wait "$wrapper_pid" || wrapper_status=$?
  wrapper_pid=""
}

wait_for_service() {
  local i answer
  for ((i = 0; i < 900; i++)); do
    kill -0 "$wrapper_pid" 2>/dev/null || fail "scripts/run ended before the service answered"
    answer="$(curl -s -m 2 http://127.0.0.1:3000/v1/ansprechpartner/1 || true)"
    [ "$answer" = '{"id":1,"firstname":"Ilvana","lastname":"Drosch"}' ] && return 0
    sleep 0.1
  done
  fail "the service did not answer within 90 s"
}

expect_nothing_left() {
  local left
  left="$(service_pids)"
  [ -z "$left" ] || fail "the service still runs: pid $left"
  db_running && fail "the private database still runs"
  port_3000_taken && fail "something still listens on port 3000"
  return 0
}

port_3000_taken && fail "port 3000 is taken before the test starts"
case "$case_name" in
  wrapper_terminated)
    start_wrapper
    wait_for_service
    kill -TERM "$wrapper_pid"
    wait_wrapper 30
    # 128 + 15: the service ended by the signal's default action; 0: a drained stop.
    [ "$wrapper_status" -eq 143 ] || [ "$wrapper_status" -eq 0 ] ||
      fail "exit status $wrapper_status, expected 143 or 0"
    ;;
  wrapper_interrupted)
    start_wrapper
    wait_for_service
    kill -INT "$wrapper_pid"
    wait_wrapper 30
    [ "$wrapper_status" -eq 130 ] || [ "$wrapper_status" -eq 0 ] ||
      fail "exit status $wrapper_status, expected 130 or 0"
    ;;
  service_killed)
    start_wrapper
    wait_for_service
    pids="$(service_pids)"
    [ "$(echo "$pids" | wc -w)" -eq 1 ] || fail "expected one service process, found: $pids"
    kill -KILL "$pids"
    wait_wrapper 30
    [ "$wrapper_status" -eq 137 ] || fail "exit status $wrapper_status, expected 137 (128 + SIGKILL)"
    ;;
  start_fails)
    # perl-base is part of every Debian system. SO_REUSEADDR: earlier tests' connections to port
    # 3000 may linger in TIME_WAIT; a listening socket still keeps the service from binding.
    perl -MIO::Socket::INET -e 'my $s = IO::Socket::INET->new(LocalAddr => "0.0.0.0:3000", Listen => 5, ReuseAddr => 1) or die "$!\n"; sleep 300' 2>"$work/holder.err" &
    holder_pid=$!
    for ((i = 0; i < 100; i++)); do port_3000_taken && break; sleep 0.1; done
    port_3000_taken || fail "could not take port 3000 for the test: $(cat "$work/holder.err")"
    start_wrapper
    wait_wrapper 120
    [ "$wrapper_status" -eq 1 ] || fail "exit status $wrapper_status, expected 1"
    grep -q 'failed to listen: ' "$work/err" || fail "no 'failed to listen' line on standard error"
    kill -KILL "$holder_pid"
    wait "$holder_pid" 2>/dev/null || true  # no job message either
    holder_pid=""
    ;;
  *)
    echo "unknown case $case_name" >&2
    exit 2
    ;;
esac
expect_nothing_left
grep -q 'Private PostgreSQL on 127.0.0.1:' "$work/out" || fail "the private database was not started"
echo "PASS ($case_name)"
