# shellcheck shell=bash disable=SC2034,SC2154  # sourced: the names are used by, and program set in, the scripts
# Shared by install.sh and uninstall.sh: the fixed names, option parsing helpers and the
# dry-run aware command runner.

LABEL=com.kelvora.kelvorad
DAEMONS_DIR=/Library/LaunchDaemons
PLIST_PATH=$DAEMONS_DIR/$LABEL.plist
DEFAULT_PREFIX=/usr/local

dry_run=0

say() { printf '%s: %s\n' "$program" "$*"; }
fail() {
  printf '%s: error: %s\n' "$program" "$*" >&2
  exit 1
}
usage_error() {
  printf '%s: %s\n' "$program" "$*" >&2
  printf 'Try %s --help\n' "$program" >&2
  exit 2
}

# Runs a command, or only shows it with --dry-run.
run() {
  if ((dry_run)); then
    printf '[dry-run]'
    printf ' %q' "$@"
    printf '\n'
  else
    "$@"
  fi
}

# A prefix goes into the job description as XML text and into paths: absolute, and
# without characters that XML or the shell would treat specially.
check_prefix() {
  [[ $1 == /* ]] || usage_error "--prefix must be an absolute path: $1"
  [[ $1 =~ ^[A-Za-z0-9._/+-]+$ ]] || usage_error "--prefix may hold only letters, digits and . _ / + -: $1"
}

# Refuses to change the system unless we are root on macOS; a dry run only reports.
check_system() {
  if ((dry_run)); then
    return
  fi
  [[ $(id -u) -eq 0 ]] || fail "must run as root (try: sudo $0 ...), or use --dry-run"
  [[ $(uname -s) == Darwin ]] || fail "this manages a launchd daemon and runs on macOS only (try --dry-run)"
}

# True when launchd has the job loaded. A dry run cannot know, so it shows the stop.
job_loaded() {
  if ((dry_run)); then
    say "if $LABEL is loaded:"
    return 0
  fi
  launchctl print "system/$LABEL" >/dev/null 2>&1
}
