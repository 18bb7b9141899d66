# shellcheck shell=bash disable=SC2034,SC2154  # sourced: the names are used by, and program set in, the scripts
# Shared by install.sh and uninstall.sh: the fixed names, option parsing helpers, the
# dry-run aware command runner and the steps that drive launchd. Written for the bash 3.2
# that macOS ships as /bin/bash.

LABEL=com.kelvora.kelvorad
DAEMONS_DIR=/Library/LaunchDaemons
PLIST_PATH=$DAEMONS_DIR/$LABEL.plist
DEFAULT_PREFIX=/usr/local

# As root the service writes its day logs here, one file per date; launchd sends its
# standard error to STDERR_LOG beside them. Pruning removes only files named by a date, so
# this name (and the numbered copies newsyslog makes of it) stays.
LOG_DIR=/Library/Logs/Kelvora
STDERR_LOG=$LOG_DIR/kelvorad.stderr.log
# newsyslog reads /etc/newsyslog.d/*.conf besides /etc/newsyslog.conf.
NEWSYSLOG_RULE=/etc/newsyslog.d/$LABEL.conf
NEWSYSLOG_SOURCE=$LABEL.newsyslog.conf

# The service listens on the first free one of these.
PORTS=(55550 55580 55610 55640)

# `launchctl bootout` returns before launchd has removed the job; a bootstrap in that window
# fails. We poll until the job is gone, at most GONE_POLLS times POLL_SECONDS.
POLL_SECONDS=0.5
GONE_POLLS=60
# launchctl's exit status when launchd still holds the old job: 5 (Input/output error) or
# 37 (Operation already in progress). Such a bootstrap is tried once more after a pause.
BOOTSTRAP_TRANSIENT_STATUSES=" 5 37 "
BOOTSTRAP_RETRY_SECONDS=5
# How long we wait for the new instance to log its port.
PORT_POLLS=20

dry_run=0
# The system we install into: empty for the running one, else the mount point of another
# (an installer package's target volume, or a test's temporary directory).
root=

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

# A path goes into the job description as XML text and into commands: absolute, and
# without characters that XML or the shell would treat specially.
check_path() {
  local option=$1 path=$2
  [[ $path == /* ]] || usage_error "$option must be an absolute path: $path"
  [[ $path =~ ^[A-Za-z0-9._/+-]+$ ]] || usage_error "$option may hold only letters, digits and . _ / + -: $path"
}
check_prefix() { check_path --prefix "$1"; }

# Sets root from --root: "/" is the running system.
set_root() {
  check_path --root "$1"
  root=${1%/}
  while [[ $root == */ ]]; do root=${root%/}; done
}

# True when we act on the running system, so launchd is ours to drive.
on_running_system() { [[ -z $root ]]; }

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

# Waits, bounded, until launchd has really removed the job after a bootout.
wait_until_gone() {
  if ((dry_run)); then
    say "then wait until launchd has removed $LABEL (polls 'launchctl print', at most ${GONE_POLLS} times ${POLL_SECONDS}s)"
    return
  fi
  local polls=0
  while launchctl print "system/$LABEL" >/dev/null 2>&1; do
    ((polls < GONE_POLLS)) ||
      fail "launchd still holds $LABEL after $polls polls of ${POLL_SECONDS}s; run this again in a minute"
    sleep "$POLL_SECONDS"
    polls=$((polls + 1))
  done
}

# Loads the job; a bootstrap that meets the old job still leaving is tried once more.
bootstrap_job() {
  if ((dry_run)); then
    run launchctl bootstrap system "$PLIST_PATH"
    return
  fi
  local status=0
  launchctl bootstrap system "$PLIST_PATH" || status=$?
  if [[ $BOOTSTRAP_TRANSIENT_STATUSES == *" $status "* ]]; then
    say "launchctl bootstrap ended with status $status (launchd may still be removing the old job); trying once more in ${BOOTSTRAP_RETRY_SECONDS}s"
    sleep "$BOOTSTRAP_RETRY_SECONDS"
    status=0
    launchctl bootstrap system "$PLIST_PATH" || status=$?
  fi
  ((status == 0)) || fail "launchctl bootstrap system $PLIST_PATH failed with status $status"
}

# The size of a file, 0 when it is missing: where the new instance's log lines begin.
file_length() {
  if [[ -f $1 ]]; then
    wc -c <"$1" | tr -d ' '
  else
    echo 0
  fi
}

# True when a login request to 127.0.0.1:PORT is answered with 200.
answers_on() {
  [[ $(curl --silent --output /dev/null --max-time 2 --write-out '%{http_code}' \
    "http://127.0.0.1:$1/login/?callback=kelvoraCheck" 2>/dev/null) == 200 ]]
}

# Tells which port the new instance took: from the first "[port]:" line it wrote to LOG past
# byte OFFSET, else by trying the four ports. Only reports; a silent service is a warning.
report_port() {
  local log=$1 offset=$2 polls=0 port=
  while :; do
    if [[ -f $log ]]; then
      port=$(tail -c "+$((offset + 1))" "$log" | tr -d '\r' |
        sed -n 's/^\[port\]:\([0-9][0-9]*\)$/\1/p' | head -n 1)
    fi
    [[ -z $port && $polls -lt $PORT_POLLS ]] || break
    sleep "$POLL_SECONDS"
    polls=$((polls + 1))
  done
  if [[ -n $port ]]; then
    if answers_on "$port"; then
      say "kelvorad listens on port $port"
    else
      say "kelvorad logged port $port but does not answer there yet; see $log and $STDERR_LOG"
    fi
    return 0
  fi
  for port in "${PORTS[@]}"; do
    if answers_on "$port"; then
      say "kelvorad answers on port $port"
      return 0
    fi
  done
  say "warning: kelvorad logged no port in $log and answers on none of ${PORTS[*]}; see $STDERR_LOG"
}
