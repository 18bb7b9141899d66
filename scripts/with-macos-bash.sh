#!/usr/bin/env bash
# Runs a command with the shell named by its first argument (the bash 3.2 that macOS ships as
# /bin/bash, built by ../shared/macos-bash/build.sh) in place of this machine's bash: in a
# private mount namespace that binds it over /usr/bin/bash (which /bin/bash is on Debian), so
# every script the command runs meets the shell a Mac has. The machine is not touched. A
# normal user gets the mount namespace inside a user namespace that maps them to themselves.
# Usage: scripts/with-macos-bash.sh BASH COMMAND [ARG...]
set -euo pipefail
if (($# < 2)); then
    echo "usage: $0 BASH COMMAND [ARG...]" >&2
    exit 2
fi
shell=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
shift
[[ -x $shell ]] || { echo "with-macos-bash: not an executable: $shell" >&2; exit 1; }
namespaces=(--mount)
[[ $(id -u) -eq 0 ]] || namespaces=(--user --map-current-user --keep-caps --mount)
# The check runs after the bind, under the shell that the command's scripts will meet.
# shellcheck disable=SC2016  # expanded by the inner shells on purpose
exec unshare "${namespaces[@]}" -- /usr/bin/bash -c '
    mount --bind "$0" /usr/bin/bash
    version=$(/bin/bash -c "echo \$BASH_VERSION")
    case $version in
        3.2.*) echo "with-macos-bash: /bin/bash is now bash $version" ;;
        *) echo "with-macos-bash: /bin/bash is bash $version, not 3.2" >&2; exit 1 ;;
    esac
    exec "$@"' "$shell" "$@"
