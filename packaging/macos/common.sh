# shellcheck shell=bash disable=SC2034,SC2154  # sourced: the names are used by, and program set in, the scripts
# Shared by install.sh, uninstall.sh, status.sh and the package's preinstall: the fixed
# names, option parsing helpers, the dry-run aware command runner and the steps that drive
# launchd. Written for the bash 3.2 that macOS ships as /bin/bash.

LABEL=com.kelvora.kelvorad
DAEMONS_DIR=/Library/LaunchDaemons
PLIST_PATH=$DAEMONS_DIR/$LABEL.plist
DEFAULT_PREFIX=/usr/local
# The installer package's identifier, under which pkgutil keeps its receipt.
PKG_ID=$LABEL

# Installed beside the binary, in PREFIX/libexec/TOOLS_DIR_NAME: the status command, the
# uninstaller with these helpers, and VERSION, the installed release's version.
TOOLS_DIR_NAME=kelvora
TOOL_SCRIPTS=(status.sh uninstall.sh)
TOOL_FILES=(common.sh VERSION)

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

# Stops the job when launchd has it, and waits until launchd has let it go, so that files
# can be replaced or a new job loaded. Acts on the running system only.
stop_job() {
  on_running_system || return 0
  if job_loaded; then
    say "stopping $LABEL"
    run launchctl bootout "system/$LABEL"
    wait_until_gone
  else
    say "$LABEL is not loaded"
  fi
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

# Forgets the installer package's receipt, so inventory tools stop reporting the package,
# when pkgutil has one (only a package install leaves one). pkgutil exists on macOS only.
forget_receipt() {
  local volume_option=()
  [[ -n $root ]] && volume_option=(--volume "$root")
  if ((dry_run)); then
    say "if pkgutil has a receipt of $PKG_ID:"
    run pkgutil ${volume_option[@]+"${volume_option[@]}"} --forget "$PKG_ID"
    return
  fi
  if ! command -v pkgutil >/dev/null 2>&1; then
    return
  fi
  if pkgutil ${volume_option[@]+"${volume_option[@]}"} --pkg-info "$PKG_ID" >/dev/null 2>&1; then
    say "forgetting the package receipt $PKG_ID"
    pkgutil ${volume_option[@]+"${volume_option[@]}"} --forget "$PKG_ID" >/dev/null ||
      say "warning: pkgutil --forget $PKG_ID failed"
  fi
}

# The first program argument of the job description in file $1. We read the XML that
# install.sh writes; anything else yields nothing.
installed_program() {
  awk '
    /<key>ProgramArguments<\/key>/ { in_arguments = 1; next }
    in_arguments && /<string>/ { sub(/.*<string>/, ""); sub(/<\/string>.*/, ""); print; exit }
    in_arguments && /<\/array>|<array\/>/ { exit }
  ' "$1"
}

# Prints the version field of a login payload (Base64 of the text whose characters but the
# last, the seed digit 1 to 7, are shifted down by that digit; six fields joined by "$",
# the fourth the version); fails when it does not decode. Plain awk, so it runs alike on
# macOS and elsewhere, whichever base64 tool the system has.
payload_version() {
  printf '%s\n' "$1" | LC_ALL=C awk '
    BEGIN { alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/" }
    NR > 1 { exit 1 }
    {
      text = $0
      if (length(text) == 0 || length(text) % 4 != 0) exit 1
      # Base64 to bytes; "=" only as the padding of the last group.
      n = 0
      for (i = 1; i <= length(text); i += 4) {
        value = 0; padding = 0
        for (j = 0; j < 4; j++) {
          c = substr(text, i + j, 1)
          if (c == "=") {
            if (i + 4 <= length(text) || j < 2) exit 1
            padding++; digit = 0
          } else {
            if (padding) exit 1
            digit = index(alphabet, c) - 1
            if (digit < 0) exit 1
          }
          value = value * 64 + digit
        }
        bytes[++n] = int(value / 65536)
        bytes[++n] = int(value / 256) % 256
        bytes[++n] = value % 256
        n -= padding
      }
      # UTF-8 to code points.
      m = 0
      for (i = 1; i <= n; i += length_ + 1) {
        byte = bytes[i]
        if (byte < 128) { point = byte; length_ = 0 }
        else if (byte >= 194 && byte < 224) { point = byte - 192; length_ = 1 }
        else if (byte >= 224 && byte < 240) { point = byte - 224; length_ = 2 }
        else if (byte >= 240 && byte < 245) { point = byte - 240; length_ = 3 }
        else exit 1
        if (i + length_ > n) exit 1
        for (j = 1; j <= length_; j++) {
          byte = bytes[i + j]
          if (byte < 128 || byte >= 192) exit 1
          point = point * 64 + byte - 128
        }
        points[++m] = point
      }
      seed = m > 0 ? points[m] - 48 : 0
      if (seed < 1 || seed > 7) exit 1
      fields = 1; version = ""
      for (i = 1; i < m; i++) {
        point = points[i] + seed
        if (point > 1114111 || (point >= 55296 && point <= 57343)) exit 1
        if (point == 36) { fields++; continue }
        if (fields == 4) {
          if (point < 32 || point > 126) exit 1
          version = version sprintf("%c", point)
        }
      }
      # The seed digit ends the sixth field.
      if (fields != 6 || version == "") exit 1
      print version
      found = 1
    }
    END { if (!found) exit 1 }
  '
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
      # sed -n 1p reads to the end: head would leave sed a SIGPIPE, fatal under pipefail.
      port=$(tail -c "+$((offset + 1))" "$log" | tr -d '\r' |
        sed -n 's/^\[port\]:\([0-9][0-9]*\)$/\1/p' | sed -n 1p)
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
