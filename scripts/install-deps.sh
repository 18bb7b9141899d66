#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, when they are missing.
# As root it runs apt-get; otherwise it names the missing packages and fails.
set -euo pipefail

packages=(
  cmake ninja-build g++ clang clang-format make
  googletest libgtest-dev libbenchmark-dev
  libc++-14-dev libc++abi-14-dev libclang-rt-14-dev
  util-linux iproute2 procps
  nodejs python3 chromium chromium-driver
  llvm-14
)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

if [[ $(id -u) -ne 0 ]]; then
  echo "install-deps: missing Debian packages: ${missing[*]}" >&2
  echo "install-deps: run as root: apt-get install -y ${missing[*]}" >&2
  exit 1
fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
