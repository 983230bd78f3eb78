# Shared by scripts/demo and scripts/test: the Debian packages the project
# needs, installed with apt-get when run as root.
set -euo pipefail

PELMARIN_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
PELMARIN_PACKAGES=(cmake ninja-build g++ pkg-config libsqlite3-dev sqlite3 nlohmann-json3-dev
  help2man libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-14-dev libpq-dev jq python3
  python3-pytest dpkg-dev file lintian bindfs)

pelmarin_missing_packages() {
  local pkg missing=()
  for pkg in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$pkg")
    fi
  done
  echo "${missing[@]:-}"
}

# Installs what is missing of the given packages, or says how to and stops.
pelmarin_require_packages() {
  local missing
  missing=$(pelmarin_missing_packages "$@")
  [ -z "$missing" ] && return 0
  if [ "$(id -u)" -eq 0 ]; then
    echo "Installing: $missing"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    # shellcheck disable=SC2086
    apt-get install -y -qq --no-install-recommends $missing
  else
    echo "Missing packages. Run as root:"
    echo "  apt-get install -y $missing"
    exit 1
  fi
}

pelmarin_jobs() { nproc 2>/dev/null || echo 2; }

# Configures and builds one build directory: pelmarin_build DIR [cmake args].
pelmarin_build() {
  local dir=$1
  shift
  cmake -S "$PELMARIN_ROOT" -B "$PELMARIN_ROOT/$dir" -G Ninja "$@" >/dev/null
  cmake --build "$PELMARIN_ROOT/$dir" --parallel "$(pelmarin_jobs)"
}
