#!/usr/bin/env bash
# Tells an admin or an inventory tool what is installed and whether it is well: the
# installed version, whether launchd has the job and its process, the port the daemon
# answers on, whether a login request there is answered with 200 and a payload that
# decodes (and the version inside it), where the logs are and the last lines of the kept
# standard error. Exits with status 0 only when the daemon answers.
# Installed as PREFIX/libexec/kelvora/status.sh; changes nothing, needs no root.
set -euo pipefail
program=$(basename "$0")
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source-path=SCRIPTDIR source=common.sh
source "$here/common.sh"

# How many lines of the kept standard error we show.
STDERR_LINES=5
# Seconds one login request may take.
REQUEST_SECONDS=2
CALLBACK=cb

usage() {
  cat <<USAGE
Usage: $program [--inventory] [--root DIR]

Reports the installed kelvorad: its version, whether launchd has the job
$LABEL and its process, the port it answers on (one of ${PORTS[*]}),
whether a login request there is answered with 200 and a payload that decodes,
and where its logs are. Exits with status 0 only when the daemon answers.
No root needed; changes nothing.

  --inventory     print one line for an MDM extension attribute instead:
                  <result>answering|not answering|not installed key=value...</result>
  --root DIR      read the installed files (job description, version, logs)
                  under DIR instead of /; launchd and the ports are this machine's
  -h, --help      show this help
USAGE
}

inventory=0
while (($# > 0)); do
  case $1 in
    --inventory) inventory=1; shift ;;
    --root) (($# >= 2)) || usage_error "--root needs a directory"; set_root "$2"; shift 2 ;;
    --root=*) set_root "${1#*=}"; shift ;;
    -h | --help) usage; exit 0 ;;
    *) usage_error "unknown argument: $1" ;;
  esac
done

# Asks 127.0.0.1:PORT for a login payload. Sets answer_code (the HTTP status, 000 when
# nothing answered) and answer_version (the version inside a payload that decodes, else
# empty).
ask_port() {
  local response body
  answer_code=000
  answer_version=
  response=$(curl --silent --max-time "$REQUEST_SECONDS" --write-out '\n%{http_code}' \
    "http://127.0.0.1:$1/login/?callback=$CALLBACK" 2>/dev/null) || true
  [[ -n $response ]] || return 0
  answer_code=${response##*$'\n'}
  body=${response%$'\n'*}
  [[ $answer_code == 200 ]] || return 0
  # The body is CALLBACK("BASE64");
  body=${body#"$CALLBACK(\""}
  body=${body%'");'}
  answer_version=$(payload_version "$body") || answer_version=
}

# What is installed.
plist=$root$PLIST_PATH
installed=0
program_path=
version=unknown
if [[ -f $plist ]]; then
  installed=1
  program_path=$(installed_program "$plist")
  version_file=${program_path%/kelvorad}/$TOOLS_DIR_NAME/VERSION
  if [[ $program_path == /*/kelvorad && -f $root$version_file ]]; then
    version=$(head -n 1 "$root$version_file")
  fi
fi

# What launchd has.
loaded=no
state=
pid=
last_exit=
if command -v launchctl >/dev/null 2>&1; then
  if job_text=$(launchctl print "system/$LABEL" 2>/dev/null); then
    loaded=yes
    state=$(sed -n 's/^[[:space:]]*state = \(.*\)$/\1/p' <<<"$job_text" | sed -n 1p)
    pid=$(sed -n 's/^[[:space:]]*pid = \([0-9][0-9]*\)$/\1/p' <<<"$job_text" | sed -n 1p)
    last_exit=$(sed -n 's/^[[:space:]]*last exit code = \(.*\)$/\1/p' <<<"$job_text" | sed -n 1p)
  fi
else
  loaded="unknown (no launchctl)"
fi
# How long it has run ([[dd-]hh:]mm:ss); empty when ps no longer finds the process.
uptime=
if [[ -n $pid ]]; then
  uptime=$(ps -o etime= -p "$pid" 2>/dev/null | tr -d ' ') || uptime=
fi

# Where it answers: the port today's log names last comes first (another program may
# answer on a port the daemon probed as taken), then the four in their order.
day_log=$root$LOG_DIR/$(date +%Y-%m-%d).log
logged_port=
if [[ -f $day_log ]]; then
  logged_port=$(tr -d '\r' <"$day_log" | sed -n 's/^\[port\]:\([0-9][0-9]*\)$/\1/p' | tail -n 1)
fi
port=
served_version=
others=
asked=" "
for candidate in $logged_port "${PORTS[@]}"; do
  [[ $asked == *" $candidate "* ]] && continue
  asked="$asked$candidate "
  ask_port "$candidate"
  if [[ -n $answer_version ]]; then
    port=$candidate
    served_version=$answer_version
    break
  elif [[ $answer_code != 000 ]]; then
    others="$others $candidate (HTTP $answer_code, no kelvorad payload)"
  fi
done

if ((inventory)); then
  if [[ -n $port ]]; then
    summary="answering port=$port version=$served_version"
  elif ((installed)); then
    summary="not answering"
  else
    summary="not installed"
  fi
  ((installed)) && summary="$summary installed=$version"
  summary="$summary loaded=${loaded%% *}"
  [[ -n $pid ]] && summary="$summary pid=$pid"
  [[ -n $last_exit && -z $port ]] && summary="$summary last_exit=${last_exit// /_}"
  printf '<result>%s</result>\n' "$summary"
else
  if ((installed)); then
    echo "installed:    kelvorad $version, $root${program_path:-(no program in $plist)}"
  else
    echo "installed:    no ($plist is missing)"
  fi
  case $loaded in
    yes) echo "launchd job:  $LABEL loaded" ;;
    no)
      if [[ $(id -u) -eq 0 ]]; then
        echo "launchd job:  $LABEL not loaded"
      else
        echo "launchd job:  $LABEL not loaded (or not shown to a normal user: try sudo)"
      fi
      ;;
    *) echo "launchd job:  $loaded" ;;
  esac
  [[ -n $state ]] && echo "state:        $state${last_exit:+, last exit code $last_exit}"
  if [[ -n $pid ]]; then
    echo "process:      $pid${uptime:+, up $uptime}"
  fi
  if [[ -n $port ]]; then
    echo "answers:      port $port, 200 with a payload of kelvorad $served_version"
  else
    echo "answers:      no kelvorad payload on any of ${PORTS[*]}"
  fi
  [[ -n $others ]] && echo "other answers:$others"
  echo "day logs:     $root$LOG_DIR/YYYY-MM-DD.log"
  echo "today's log:  $day_log${logged_port:+ (last port $logged_port)}"
  echo "stderr log:   $root$STDERR_LOG"
  if [[ -s $root$STDERR_LOG ]]; then
    tail -n "$STDERR_LINES" "$root$STDERR_LOG" | sed 's/^/    /'
  fi
fi
[[ -n $port ]]
