#!/usr/bin/env bash
# Stops the kelvorad launchd daemon and removes its binary and job description. The code
# file and the logs stay unless --purge is given, so a reinstall keeps the same identity.
set -euo pipefail
program=$(basename "$0")
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source-path=SCRIPTDIR source=common.sh
source "$here/common.sh"

DATA_DIRS=("/Library/Application Support/Kelvora" "/Library/Logs/Kelvora")

usage() {
  cat <<USAGE
Usage: $program [--dry-run] [--prefix DIR] [--purge]

Stops the launchd system daemon $LABEL and removes its files.

  --prefix DIR    the prefix it was installed with (default $DEFAULT_PREFIX)
  --purge         also remove the code file and the logs:
                  ${DATA_DIRS[0]}, ${DATA_DIRS[1]}
  --dry-run       show what would be done, change nothing (no root needed)
  -h, --help      show this help
USAGE
}

prefix=$DEFAULT_PREFIX
purge=0
while (($# > 0)); do
  case $1 in
    --prefix) (($# >= 2)) || usage_error "--prefix needs a directory"; prefix=$2; shift 2 ;;
    --prefix=*) prefix=${1#*=}; shift ;;
    --purge) purge=1; shift ;;
    --dry-run) dry_run=1; shift ;;
    -h | --help) usage; exit 0 ;;
    *) usage_error "unknown argument: $1" ;;
  esac
done
check_prefix "$prefix"
prefix=${prefix%/}
target=$prefix/libexec/kelvorad

check_system

if job_loaded; then
  say "stopping $LABEL"
  run launchctl bootout "system/$LABEL"
else
  say "$LABEL is not loaded"
fi

for file in "$PLIST_PATH" "$target"; do
  if ((dry_run)) || [[ -e $file ]]; then
    say "removing $file"
    run rm -f "$file"
  else
    say "already gone: $file"
  fi
done

if ((purge)); then
  for dir in "${DATA_DIRS[@]}"; do
    say "removing $dir"
    run rm -rf "$dir"
  done
fi

if ((dry_run)); then
  say "dry run: nothing was changed"
else
  say "done: $LABEL is uninstalled"
fi
