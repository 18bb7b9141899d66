#!/usr/bin/env bash
# Runs the browser test. As root, the test, the service, the static server and Chromium
# share a fresh network namespace with only loopback up.
# Usage: tests/browser/run.sh [path/to/kelvorad]   (or KELVORAD=path)
set -euo pipefail
self=$(realpath "$0")
if (($# > 0)); then
  KELVORAD=$(realpath "$1")
  export KELVORAD
fi
if [[ $(id -u) -eq 0 && -z ${KELVORA_NETNS:-} ]]; then
  export KELVORA_NETNS=1
  # shellcheck disable=SC2016  # $0 expands in the inner shell on purpose
  exec unshare --net -- bash -c 'ip link set lo up && exec "$0"' "$self"
fi
cd "$(dirname "$self")"
exec node --test login-page.test.js
