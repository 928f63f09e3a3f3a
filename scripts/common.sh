# Shared set-up for the run, test and bench commands: install what is missing,
# configure and build. Source it; it defines functions only.

ANSP_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# Debian packages the service needs to build and run.
ANSP_BUILD_PACKAGES="cmake ninja-build g++ pkg-config libgtest-dev libgmock-dev libbenchmark-dev libpq-dev libssl-dev
  zlib1g-dev libbrotli-dev libgoogle-perftools-dev libhiredis-dev postgresql-15 tzdata"
# What the test suite uses on top: a browser, the profile client, fuzzing, TLS certificates.
# The package test needs dpkg-dev (dpkg-shlibdeps), systemd (systemd-analyze verify) and lintian, the
# man page check man-db, the reverse-proxy example nginx, the private network namespace iproute2, the
# several-instances test a Redis server, its sentinels and a load balancer.
ANSP_TEST_PACKAGES="chromium golang-go clang libclang-rt-14-dev openssl procps curl
  dpkg-dev systemd lintian man-db nginx-light iproute2 redis-server redis-sentinel haproxy"
# Node.js may come from another repository than Debian's (whose npm package then conflicts with
# it): take Debian's only where no npm is on PATH.
command -v npm >/dev/null 2>&1 || ANSP_TEST_PACKAGES="$ANSP_TEST_PACKAGES nodejs npm"
# What the side-by-side benchmark uses (gnuplot draws its pictures).
ANSP_BENCH_PACKAGES="wrk nginx-light python3 iproute2 liburing-dev redis-server gnuplot-nox"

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
  # -q: no progress bars, but every package is named as it is fetched, unpacked and set up.
  apt-get -q update
  # shellcheck disable=SC2086
  apt-get -q install -y --no-install-recommends $missing
}

# The compile settings of the run and test commands: both build in one directory, so running
# one after the other rebuilds nothing.
ANSP_BUILD_OPTIONS=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DANSP_WERROR=ON)

# ansp_configure DIR [cmake options...]
ansp_configure() {
  local dir="$1"
  shift
  echo "Configuring $dir"
  cmake -S "$ANSP_ROOT" -B "$dir" -G Ninja "$@" >/dev/null
}

# ansp_build DIR [cmake options...]: configures and builds everything (ninja shows its progress).
ansp_build() {
  local dir="$1"
  shift
  ansp_configure "$dir" "$@"
  cmake --build "$dir" --parallel
}

# ansp_npm_ci SOURCE_DIR TARGET_DIR: the npm packages pinned by SOURCE_DIR/package-lock.json,
# installed into TARGET_DIR unless that already holds them (the rule the node tests apply too).
ansp_npm_ci() {
  local src="$1" dst="$2"
  if [ -d "$dst/node_modules" ] && cmp -s "$src/package-lock.json" "$dst/.installed-lock"; then
    return 0
  fi
  mkdir -p "$dst"
  rm -f "$dst/.installed-lock"
  cp "$src/package.json" "$src/package-lock.json" "$dst/"
  # The marker is written only once npm ci succeeded: a failed or unfinished install is redone.
  (cd "$dst" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --ignore-scripts) ||
    { rm -f "$dst/package-lock.json"; return 1; }
  cp "$src/package-lock.json" "$dst/.installed-lock"
}

# True when something accepts connections on 127.0.0.1:3000.
ansp_port_3000_taken() {
  (exec 3<>/dev/tcp/127.0.0.1/3000) 2>/dev/null
}

# PostgreSQL's server binaries (initdb, pg_ctl, postgres) are not on PATH on Debian.
ansp_pg_bin() {
  local d
  for d in /usr/lib/postgresql/15/bin /usr/lib/postgresql/*/bin; do
    [ -x "$d/initdb" ] && { echo "$d"; return 0; }
  done
  return 1
}
