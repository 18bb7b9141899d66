#!/usr/bin/env bash
# Installs kelvorad as a launchd system daemon, or replaces an installed copy: copies the
# binary, the job description, the newsyslog rule for its standard error, and beside the
# binary the status command and the uninstaller, with owner root:wheel, then (re)starts the
# job and reports the port it took.
set -euo pipefail
program=$(basename "$0")
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source-path=SCRIPTDIR source=common.sh
source "$here/common.sh"

usage() {
  cat <<USAGE
Usage: $program [--dry-run] [--prefix DIR] [--binary FILE] [--root DIR]
       $program --print-plist [--prefix DIR]

Installs kelvorad as the launchd system daemon $LABEL, starts it and
reports which of the ports ${PORTS[*]} it took.
Run it again to upgrade: the running job is stopped (we wait until launchd has
really removed it), the files are replaced, and the job is started again.
Standard error goes to $STDERR_LOG, rotated by newsyslog
($NEWSYSLOG_RULE). The status command and the uninstaller go to
PREFIX/libexec/$TOOLS_DIR_NAME: status.sh [--inventory], sudo uninstall.sh.

  --prefix DIR    install the binary as DIR/libexec/kelvorad (default $DEFAULT_PREFIX,
                  or the prefix of the 'make install' tree this script lies in)
  --binary FILE   the kelvorad binary to install (default: kelvorad beside this
                  script, else the one of the 'make install' tree)
  --root DIR      install into the system mounted at DIR instead of the running one
                  (as an installer package does for another volume); launchd is
                  not touched, that system starts the job when it boots
  --dry-run       show what would be done, change nothing (no root needed)
  --print-plist   print the job description for the prefix and exit; its
                  standard error goes into $LOG_DIR, which this
                  script creates (launchd does not): create it when you
                  install the description by other means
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
    --root) (($# >= 2)) || usage_error "--root needs a directory"; set_root "$2"; shift 2 ;;
    --root=*) set_root "${1#*=}"; shift ;;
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
for file in "$LABEL.plist" "$NEWSYSLOG_SOURCE" "${TOOL_SCRIPTS[@]}" common.sh; do
  [[ -f $here/$file ]] || fail "packaging file missing: $here/$file"
done

# The release's version, for the status command: VERSION beside this script (the release
# archive, the installer package, a 'make install' tree), else the source tree's.
version=
if [[ -f $here/VERSION ]]; then
  version=$(head -n 1 "$here/VERSION")
elif [[ -x $here/../../scripts/version.sh ]]; then
  version=$("$here/../../scripts/version.sh" 2>/dev/null) || version=
fi
[[ $version =~ ^[0-9]+(\.[0-9]+)*$ ]] || version=

check_system

staged=$(mktemp "${TMPDIR:-/tmp}/$LABEL.XXXXXX")
staged_version=$(mktemp "${TMPDIR:-/tmp}/$LABEL.XXXXXX")
trap 'rm -f "$staged" "$staged_version"' EXIT
plist_text >"$staged"
echo "${version:-unknown}" >"$staged_version"

# An existing directory keeps its owner and mode (it may belong to another tool).
ensure_dir() {
  if ((dry_run)) || [[ ! -d $1 ]]; then
    run install -d -o root -g wheel -m 0755 "$1"
  fi
}

stop_job

say "installing $root$target"
ensure_dir "$root$prefix/libexec"
if [[ $binary -ef $root$target ]]; then
  run chown root:wheel "$root$target"
  run chmod 0755 "$root$target"
else
  run install -o root -g wheel -m 0755 "$binary" "$root$target"
fi

tools=$prefix/libexec/$TOOLS_DIR_NAME
say "installing $root$tools"
ensure_dir "$root$tools"
for file in "${TOOL_SCRIPTS[@]}"; do
  run install -o root -g wheel -m 0755 "$here/$file" "$root$tools/$file"
done
run install -o root -g wheel -m 0644 "$here/common.sh" "$root$tools/common.sh"
run install -o root -g wheel -m 0644 "$staged_version" "$root$tools/VERSION"

# launchd opens the standard error file in this directory when it starts the job.
ensure_dir "$root$LOG_DIR"
say "installing $root$NEWSYSLOG_RULE"
run install -o root -g wheel -m 0644 "$here/$NEWSYSLOG_SOURCE" "$root$NEWSYSLOG_RULE"

say "installing $root$PLIST_PATH"
run install -o root -g wheel -m 0644 "$staged" "$root$PLIST_PATH"

if ! on_running_system; then
  say "not the running system: launchd starts $LABEL when the system on $root boots"
  if ((dry_run)); then
    say "dry run: nothing was changed"
  fi
  exit 0
fi

say "starting $LABEL"
day_log=$LOG_DIR/$(date +%Y-%m-%d).log
log_offset=$(file_length "$day_log")
# A job disabled earlier (launchctl disable) would refuse to load.
run launchctl enable "system/$LABEL"
bootstrap_job

if ((dry_run)); then
  say "then report the port from the [port]: line of $day_log, or by trying ${PORTS[*]}"
  say "dry run: nothing was changed"
else
  report_port "$day_log" "$log_offset"
  say "done: $LABEL runs $target (check with: $tools/status.sh)"
fi
