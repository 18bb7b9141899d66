#!/usr/bin/env bash
# Runs a command in a network namespace of its own with only loopback up, when root, so the
# service's compiled-in ports never collide with anything else on the machine; as a normal
# user it runs the command as it is.
# Usage: scripts/in-netns.sh COMMAND [ARG...]
set -euo pipefail
if (($# == 0)); then
    echo "usage: $0 COMMAND [ARG...]" >&2
    exit 2
fi
if [[ $(id -u) -eq 0 && -z ${KELVORA_IN_NETNS:-} ]]; then
    export KELVORA_IN_NETNS=1
    # shellcheck disable=SC2016  # "$@" expands in the inner shell on purpose
    exec unshare --net -- bash -c 'ip link set lo up && exec "$@"' bash "$@"
fi
exec "$@"
