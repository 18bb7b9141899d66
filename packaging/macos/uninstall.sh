#!/usr/bin/env bash
# Stops the kelvorad launchd daemon and removes its binary, the status command and
# uninstaller beside it, its job description and its newsyslog rule, and forgets the
# installer package's receipt. The code file and the logs stay unless --purge is given, so a
# reinstall keeps the same identity. Installed as PREFIX/libexec/kelvora/uninstall.sh.
set -euo pipefail
program=$(basename "$0")
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source-path=SCRIPTDIR source=common.sh
source "$here/common.sh"

DATA_DIRS=("/Library/Application Support/Kelvora" "$LOG_DIR")

usage() {
  cat <<USAGE
Usage: $program [--dry-run] [--prefix DIR] [--root DIR] [--purge]

Stops the launchd system daemon $LABEL, removes its files and forgets
the receipt of the installer package $PKG_ID. The binary is the one the
installed job description runs (its ProgramArguments), so a tree installed
with any prefix is removed, with PREFIX/libexec/$TOOLS_DIR_NAME beside it.

  --prefix DIR    where the binary is when no job description is installed
                  (default $DEFAULT_PREFIX, or the prefix of the installed tree
                  this script lies in)
  --root DIR      act on the system mounted at DIR instead of the running one;
                  launchd is not touched
  --purge         also remove the code file and the logs:
                  ${DATA_DIRS[0]}, ${DATA_DIRS[1]}
  --dry-run       show what would be done, change nothing (no root needed)
  -h, --help      show this help
USAGE
}

# Installed as PREFIX/libexec/kelvora/uninstall.sh, or by 'make install' as
# PREFIX/share/kelvora/macos/uninstall.sh, beside PREFIX/libexec/kelvorad: that tree's
# prefix is the default.
prefix=$DEFAULT_PREFIX
if [[ $here == */libexec/$TOOLS_DIR_NAME && -f $here/../kelvorad ]]; then
  prefix=$(cd "$here/../.." && pwd)
elif [[ $here == */share/kelvora/macos && -f $here/../../../libexec/kelvorad ]]; then
  prefix=$(cd "$here/../../.." && pwd)
fi
purge=0
while (($# > 0)); do
  case $1 in
    --prefix) (($# >= 2)) || usage_error "--prefix needs a directory"; prefix=$2; shift 2 ;;
    --prefix=*) prefix=${1#*=}; shift ;;
    --root) (($# >= 2)) || usage_error "--root needs a directory"; set_root "$2"; shift 2 ;;
    --root=*) set_root "${1#*=}"; shift ;;
    --purge) purge=1; shift ;;
    --dry-run) dry_run=1; shift ;;
    -h | --help) usage; exit 0 ;;
    *) usage_error "unknown argument: $1" ;;
  esac
done
check_prefix "$prefix"
prefix=${prefix%/}
target=$prefix/libexec/kelvorad

if [[ -f $root$PLIST_PATH ]]; then
  program_path=$(installed_program "$root$PLIST_PATH")
  # Only a kelvorad binary is ours to remove, whatever the file says.
  if [[ $program_path =~ ^/[A-Za-z0-9._/+-]*/kelvorad$ ]]; then
    target=$program_path
  else
    say "warning: cannot take a kelvorad path from ProgramArguments in $root$PLIST_PATH (found '$program_path'); using $target"
  fi
fi

check_system

# A reinstall right after us must not meet the job still leaving: stop_job waits.
stop_job

tools=${target%/kelvorad}/$TOOLS_DIR_NAME
files=("$root$PLIST_PATH" "$root$target" "$root$NEWSYSLOG_RULE")
for file in "${TOOL_SCRIPTS[@]}" "${TOOL_FILES[@]}"; do
  files+=("$root$tools/$file")
done
for file in "${files[@]}"; do
  if ((dry_run)) || [[ -e $file ]]; then
    say "removing $file"
    run rm -f "$file"
  else
    say "already gone: $file"
  fi
done
# Only when it is empty: whatever else someone put there stays.
if ((dry_run)) || [[ -d $root$tools ]]; then
  run rmdir "$root$tools" || say "warning: $root$tools is not empty; left in place"
fi

forget_receipt

if ((purge)); then
  for dir in "${DATA_DIRS[@]}"; do
    say "removing $root$dir"
    run rm -rf "$root$dir"
  done
fi

if ((dry_run)); then
  say "dry run: nothing was changed"
else
  say "done: $LABEL is uninstalled"
fi
