#!/usr/bin/env bash
# Runs the browser test. As root, the test, the service, the static servers and Chromium
# share a fresh network namespace with only loopback up (scripts/in-netns.sh).
# Usage: tests/browser/run.sh [path/to/kelvorad]   (or KELVORAD=path)
set -euo pipefail
here=$(dirname "$(realpath "$0")")
if (($# > 0)); then
  KELVORAD=$(realpath "$1")
  export KELVORAD
fi
cd "$here"
exec bash ../../scripts/in-netns.sh node --test login-page.test.js
