#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, when they are missing.
# As root it runs apt-get; otherwise it names the missing packages and fails. `make test`
# is made for Debian 12 (x86_64); on any other machine we say so and what runs there.
set -euo pipefail

packages=(
  cmake ninja-build g++ clang clang-format make
  googletest libgtest-dev libbenchmark-dev
  libc++-14-dev libc++abi-14-dev libclang-rt-14-dev
  util-linux iproute2 procps curl shellcheck strace
  nodejs python3 chromium chromium-driver
  llvm-14 bison lintian dpkg-dev systemd
)
# Debian's nodejs comes without npm; other builds of Node.js (NodeSource) bring their own.
command -v npm >/dev/null 2>&1 || packages+=(npm)

if ! command -v dpkg-query >/dev/null 2>&1; then
  cat >&2 <<'EOF'
install-deps: `make test` needs Debian 12 (x86_64), where it installs what it needs with
install-deps: apt-get; this machine has no dpkg. What runs here:
install-deps:   make run    builds and runs the service (a C++20 compiler and CMake)
install-deps:   make unit   builds and runs the unit tests (and GoogleTest)
EOF
  exit 1
fi

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

# shellcheck source=/dev/null
release=$(. /etc/os-release 2>/dev/null && echo "${ID:-}-${VERSION_ID:-}") || release=
if [[ $release != debian-12 ]]; then
  echo "install-deps: this machine is ${release:-unknown}, not Debian 12: the names below may differ" >&2
fi

if [[ $(id -u) -ne 0 ]]; then
  echo "install-deps: missing Debian packages: ${missing[*]}" >&2
  echo "install-deps: run as root: apt-get install -y --no-install-recommends ${missing[*]}" >&2
  exit 1
fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
