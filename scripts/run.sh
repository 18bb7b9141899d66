#!/bin/sh
# make run: starts the service in the foreground as the current user, after saying which
# edition it is, where the identity comes from, where its log goes and how to ask it.
#
# The Linux edition reads this machine's identity from the kernel (/sys/class/net, and
# /sys/class/dmi/id/product_uuid or /etc/machine-id) and needs nothing from us.
#
# The Mac edition asks ifconfig, networksetup, ioreg and system_profiler. On a Mac, or wherever
# all four are present, it runs them as they are. Anywhere else it would find none of them
# (or only the ifconfig of Debian's net-tools, whose output is not macOS's) and serve an
# empty identity, so we put the sample commands of tests/fakes/laptop first on PATH. The
# service itself has no options; this choice lives here.
#
# Usage: scripts/run.sh [--edition linux|macos] KELVORAD
#   --edition  the edition KELVORAD was built as (default: this system's, macos on a Mac and
#              linux anywhere else); make run passes the one it built
# Plain POSIX sh on purpose: it must run on macOS's and any Linux's shell.
set -eu

usage() {
    echo "usage: $0 [--edition linux|macos] KELVORAD" >&2
    exit 2
}
edition=
if [ "$#" -ge 1 ] && [ "$1" = --edition ]; then
    [ "$#" -ge 2 ] || usage
    edition=$2
    shift 2
fi
[ "$#" -eq 1 ] || usage
binary=$1
root=$(cd "$(dirname "$0")/.." && pwd)
samples=$root/tests/fakes/laptop
if [ -z "$edition" ]; then
    if [ "$(uname -s)" = Darwin ]; then edition=macos; else edition=linux; fi
fi

if [ "$edition" = linux ]; then
    echo "run: the Linux edition, serving this machine's identity: the MAC from /sys/class/net, the UUID from /sys/class/dmi/id/product_uuid (root, where there is DMI) or /etc/machine-id"
elif [ "$edition" = macos ]; then
    echo "run: the macOS edition"
    missing=
    for command in ifconfig networksetup ioreg system_profiler; do
        command -v "$command" >/dev/null 2>&1 || missing="$missing $command"
    done
    if [ "$(uname -s)" = Darwin ] || [ -z "$missing" ]; then
        echo "run: the identity comes from this machine's ifconfig, networksetup, ioreg and system_profiler"
    else
        echo "run: no macOS commands here (missing:$missing): serving the sample identity of tests/fakes/laptop"
        PATH=$samples:$PATH
        export PATH
    fi
else
    usage
fi

# The home directory as the service resolves it: HOME when set (even empty), else the user
# database's, trailing slashes dropped. Fails when there is neither.
resolve_home() {
    if [ "${HOME+set}" = set ]; then
        home=$HOME
    elif command -v getent >/dev/null 2>&1; then
        home=$(getent passwd "$(id -u)" | cut -d: -f6) || home=
    else
        return 1
    fi
    while [ "${home%/}" != "$home" ]; do home=${home%/}; done
}

# Where the service puts its day logs. The Mac edition: root uses /Library; anyone else the
# home directory, with an empty home giving /Library again. The Linux edition: root uses
# /var/log/kelvora; anyone else $XDG_STATE_HOME when it is an absolute path, else
# ~/.local/state, and kelvora/log below it.
log_dir=
if [ "$edition" = linux ]; then
    if [ "$(id -u)" -eq 0 ]; then
        log_dir=/var/log/kelvora
    else
        case ${XDG_STATE_HOME:-} in
            /*)
                state=$XDG_STATE_HOME
                while [ "${state%/}" != "$state" ]; do state=${state%/}; done
                log_dir=$state/kelvora/log
                ;;
            *) if resolve_home; then log_dir=$home/.local/state/kelvora/log; fi ;;
        esac
    fi
    fallback=".local/state/kelvora/log/$(date +%Y-%m-%d).log in your home directory"
else
    if [ "$(id -u)" -eq 0 ]; then
        log_dir=/Library/Logs/Kelvora
    elif resolve_home; then
        log_dir=$home/Library/Logs/Kelvora
    fi
    fallback="Library/Logs/Kelvora/$(date +%Y-%m-%d).log in your home directory"
fi
if [ -n "$log_dir" ]; then
    echo "run: log: $log_dir/$(date +%Y-%m-%d).log"
else
    echo "run: log: $fallback"
fi

# The port plan of src/config.h: candidates from PORT_START in steps of PORT_STEP below
# PORT_END, then PORT_END. After a quick restart the previous port may still be in
# TIME-WAIT and the service takes the next, so the command tries each in turn.
setting() {
    sed -n "s/^ *inline constexpr int $1 = \([0-9][0-9]*\);.*/\1/p" "$root/src/config.h"
}
start=$(setting PORT_START)
step=$(setting PORT_STEP)
end=$(setting PORT_END)
if [ -z "$start" ] || [ -z "$step" ] || [ -z "$end" ]; then
    echo "run: cannot read the port plan (PORT_START, PORT_STEP, PORT_END) from src/config.h" >&2
    exit 1
fi
ports=
port=$start
while [ "$port" -lt "$end" ]; do
    ports="$ports $port"
    port=$((port + step))
done
ports="$ports $end"
# With Node.js 18 or later, the web client's command-line reader asks the ports in the same
# order, decodes the answer and checks its digest; the curl loop shows the raw answer anywhere.
reader=$root/clients/js/bin/kelvora-identity.js
if [ -f "$reader" ] && command -v node >/dev/null 2>&1 &&
    node -e 'process.exit(Number(process.versions.node.split(".")[0]) >= 18 ? 0 : 1)' >/dev/null 2>&1; then
    case $reader in
        *[!A-Za-z0-9/._+-]*) reader="'$(printf '%s\n' "$reader" | sed "s/'/'\\\\''/g")'" ;;
    esac
    echo "run: read it (in another terminal): node $reader"
fi
echo "run: ask it (in another terminal): for port in$ports; do curl -fsS \"http://127.0.0.1:\$port/login/?callback=cb\" && break; done"
echo "run: stop it with Ctrl-C"
exec "$binary"
