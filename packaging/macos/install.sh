#!/usr/bin/env bash
# Installs kelvorad as a launchd system daemon, or replaces an installed copy: copies the
# binary and the job description with owner root:wheel, then (re)starts the job.
set -euo pipefail
program=$(basename "$0")
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source-path=SCRIPTDIR source=common.sh
source "$here/common.sh"

usage() {
  cat <<USAGE
Usage: $program [--dry-run] [--prefix DIR] [--binary FILE]
       $program --print-plist [--prefix DIR]

Installs kelvorad as the launchd system daemon $LABEL and starts it.
Run it again to upgrade: the running job is stopped, the files are replaced,
and the job is started again.

  --prefix DIR    install the binary as DIR/libexec/kelvorad (default $DEFAULT_PREFIX,
                  or the prefix of the 'make install' tree this script lies in)
  --binary FILE   the kelvorad binary to install (default: kelvorad beside this
                  script, else the one of the 'make install' tree)
  --dry-run       show what would be done, change nothing (no root needed)
  --print-plist   print the job description for the prefix and exit
  -h, --help      show this help
USAGE
}

# Installed by 'make install' as PREFIX/share/kelvora/macos/install.sh beside
# PREFIX/libexec/kelvorad: that tree's prefix is the default.
layout_prefix=
if [[ ! -f $here/kelvorad && -f $here/../../../libexec/kelvorad ]]; then
  layout_prefix=$(cd "$here/../../.." && pwd)
fi
prefix=${layout_prefix:-$DEFAULT_PREFIX}
binary=
print_plist=0
while (($# > 0)); do
  case $1 in
    --prefix) (($# >= 2)) || usage_error "--prefix needs a directory"; prefix=$2; shift 2 ;;
    --prefix=*) prefix=${1#*=}; shift ;;
    --binary) (($# >= 2)) || usage_error "--binary needs a file"; binary=$2; shift 2 ;;
    --binary=*) binary=${1#*=}; shift ;;
    --dry-run) dry_run=1; shift ;;
    --print-plist) print_plist=1; shift ;;
    -h | --help) usage; exit 0 ;;
    *) usage_error "unknown argument: $1" ;;
  esac
done
check_prefix "$prefix"
prefix=${prefix%/}
target=$prefix/libexec/kelvorad

# The job description with its one program argument set to the installed binary.
plist_text() {
  sed "s|<string>[^<]*/kelvorad</string>|<string>$target</string>|" "$here/$LABEL.plist"
}

if ((print_plist)); then
  plist_text
  exit 0
fi

if [[ -z $binary ]]; then
  if [[ -f $here/kelvorad ]]; then
    binary=$here/kelvorad
  elif [[ -n $layout_prefix ]]; then
    binary=$layout_prefix/libexec/kelvorad
  else
    fail "no kelvorad binary beside this script; name it with --binary FILE"
  fi
fi
[[ -f $binary && -r $binary ]] || fail "binary not found or not readable: $binary"
[[ -f $here/$LABEL.plist ]] || fail "job description missing: $here/$LABEL.plist"

check_system

staged=$(mktemp "${TMPDIR:-/tmp}/$LABEL.XXXXXX")
trap 'rm -f "$staged"' EXIT
plist_text >"$staged"

if job_loaded; then
  say "stopping $LABEL"
  run launchctl bootout "system/$LABEL"
fi

say "installing $target"
# An existing directory keeps its owner and mode (it may belong to another tool).
if ((dry_run)) || [[ ! -d $prefix/libexec ]]; then
  run install -d -o root -g wheel -m 0755 "$prefix/libexec"
fi
if [[ $binary -ef $target ]]; then
  run chown root:wheel "$target"
  run chmod 0755 "$target"
else
  run install -o root -g wheel -m 0755 "$binary" "$target"
fi

say "installing $PLIST_PATH"
run install -o root -g wheel -m 0644 "$staged" "$PLIST_PATH"

say "starting $LABEL"
# A job disabled earlier (launchctl disable) would refuse to load.
run launchctl enable "system/$LABEL"
run launchctl bootstrap system "$PLIST_PATH"

if ((dry_run)); then
  say "dry run: nothing was changed"
else
  say "done: $LABEL runs $target (check with: sudo launchctl print system/$LABEL)"
fi
