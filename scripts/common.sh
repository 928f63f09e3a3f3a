# Shared set-up for the run, test and bench commands: install what is missing,
# configure and build. Source it; it defines functions only.

ANSP_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# Debian packages the service needs to build and run.
ANSP_BUILD_PACKAGES="cmake ninja-build g++ pkg-config libgtest-dev libgmock-dev libbenchmark-dev libpq-dev
  zlib1g-dev libbrotli-dev libgoogle-perftools-dev postgresql-15 tzdata"
# What the test suite uses on top: a browser, the profile client, fuzzing, TLS certificates.
ANSP_TEST_PACKAGES="chromium golang-go clang libclang-rt-14-dev openssl procps curl"
# Node.js may come from another repository than Debian's (whose npm package then conflicts with
# it): take Debian's only where no npm is on PATH.
command -v npm >/dev/null 2>&1 || ANSP_TEST_PACKAGES="$ANSP_TEST_PACKAGES nodejs npm"
# What the side-by-side benchmark uses.
ANSP_BENCH_PACKAGES="wrk nginx-light python3 iproute2 liburing-dev"

ansp_missing_packages() {
  local missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  echo "${missing[@]}"
}

ansp_install() {
  # shellcheck disable=SC2086
  local missing
  missing=$(ansp_missing_packages $*)
  [ -z "$missing" ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "Missing packages. Run as root:" >&2
    echo "  apt-get update && apt-get install -y $missing" >&2
    return 1
  fi
  echo "Installing: $missing"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  # shellcheck disable=SC2086
  apt-get install -y -qq --no-install-recommends $missing >/dev/null
}

# ansp_build DIR [cmake options...]
ansp_build() {
  local dir="$1"
  shift
  cmake -S "$ANSP_ROOT" -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" --parallel
}

# PostgreSQL's server binaries (initdb, pg_ctl, postgres) are not on PATH on Debian.
ansp_pg_bin() {
  local d
  for d in /usr/lib/postgresql/15/bin /usr/lib/postgresql/*/bin; do
    [ -x "$d/initdb" ] && { echo "$d"; return 0; }
  done
  return 1
}
