#!/bin/sh
# make run: starts the service in the foreground as the current user, after saying which
# commands it will ask for the identity, where its log goes and how to ask it.
#
# The service asks ifconfig, networksetup, ioreg and system_profiler. On a Mac, or wherever
# all four are present, it runs them as they are. Anywhere else it would find none of them
# (or only the ifconfig of Debian's net-tools, whose output is not macOS's) and serve an
# empty identity, so we put the sample commands of tests/fakes/laptop first on PATH. The
# service itself has no options; this choice lives here.
#
# Usage: scripts/run.sh KELVORAD
# Plain POSIX sh on purpose: it must run on macOS's and any Linux's shell.
set -eu

if [ "$#" -ne 1 ]; then
    echo "usage: $0 KELVORAD" >&2
    exit 2
fi
binary=$1
root=$(cd "$(dirname "$0")/.." && pwd)
samples=$root/tests/fakes/laptop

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

# Where the service puts its day logs: root uses /Library; anyone else the home directory
# (HOME when set, even empty, else the user database's), trailing slashes dropped, with an
# empty home giving /Library again.
log_dir=
if [ "$(id -u)" -eq 0 ]; then
    log_dir=/Library/Logs/Kelvora
elif [ "${HOME+set}" = set ] || command -v getent >/dev/null 2>&1; then
    if [ "${HOME+set}" = set ]; then
        home=$HOME
    else
        home=$(getent passwd "$(id -u)" | cut -d: -f6) || home=
    fi
    while [ "${home%/}" != "$home" ]; do home=${home%/}; done
    log_dir=$home/Library/Logs/Kelvora
fi
if [ -n "$log_dir" ]; then
    echo "run: log: $log_dir/$(date +%Y-%m-%d).log"
else
    echo "run: log: Library/Logs/Kelvora/$(date +%Y-%m-%d).log in your home directory"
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
echo "run: ask it (in another terminal): for port in$ports; do curl -fsS \"http://127.0.0.1:\$port/login/?callback=cb\" && break; done"
echo "run: stop it with Ctrl-C"
exec "$binary"
