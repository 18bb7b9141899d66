#!/usr/bin/env bash
# Runs the browser test and the command-line reader's test against the real service. As root,
# the tests, the service, the static servers and Chromium share a fresh network namespace with
# only loopback up (scripts/in-netns.sh).
# Usage: tests/browser/run.sh [path/to/kelvorad]   (or KELVORAD=path)
set -euo pipefail
here=$(dirname "$(realpath "$0")")
if (($# > 0)); then
  KELVORAD=$(realpath "$1")
  export KELVORAD
fi
cd "$here"
# One file at a time: both start the service on its fixed ports.
exec bash ../../scripts/in-netns.sh bash -c 'node --test reader.test.js && node --test login-page.test.js'
