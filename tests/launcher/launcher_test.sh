#!/usr/bin/env bash
# Tests scripts/run.sh, the launcher of `make run`: for the Mac edition it must hand the
# service the sample commands of tests/fakes/laptop when the macOS commands are absent and the
# machine's own when they are present, say which in one line; for the Linux edition it must
# say so and leave PATH alone; for both, print the day log's path where that edition writes
# it, and print a command that finds the service on whichever of its ports it took (and,
# where Node.js is, the web client's reader).
#
# Everything runs on a PATH we build: stand-ins for uname, id and the four macOS commands,
# links to the few system tools the launcher needs, and a stand-in service that reports
# where each command resolves. Only the printed reader talks to the network: to a stand-in
# service on 127.0.0.1, in a network namespace of its own when root.
set -uo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
SAMPLES=$ROOT/tests/fakes/laptop
COMMANDS=(ifconfig networksetup ioreg system_profiler)
work=$(mktemp -d "${TMPDIR:-/tmp}/kelvora-launcher-test.XXXXXX")
trap 'rm -rf "$work"' EXIT

# shellcheck source=tests/support/check.sh
source "$ROOT/tests/support/check.sh"

# stand_in DIR NAME [OUTPUT]: an executable DIR/NAME that prints OUTPUT.
stand_in() {
    mkdir -p "$1"
    printf '#!/bin/sh\necho %q\n' "${3:-}" >"$1/$2"
    chmod +x "$1/$2"
}

system=$work/system
mkdir -p "$system"
for tool in dirname sed date cut cat; do
    ln -s "$(command -v "$tool")" "$system/$tool"
done
stand_in "$work/linux" uname Linux
stand_in "$work/darwin" uname Darwin
stand_in "$work/user" id 501
stand_in "$work/root" id 0
for command in "${COMMANDS[@]}"; do stand_in "$work/macos" "$command"; done
stand_in "$work/net-tools" ifconfig

# The stand-in service: records its arguments and where each command resolves.
cat >"$work/kelvorad" <<EOF
#!/bin/sh
{
    echo "arguments: \$#"
    for command in ${COMMANDS[*]}; do
        found=\$(command -v "\$command") && echo "\$command: \${found%/*}" || echo "\$command: none"
    done
} >"$work/seen"
EOF
chmod +x "$work/kelvorad"

# Each case: its name, the PATH directories before the system tools, and the directory all
# four commands must come from ("none" when they stay absent).
cases=(
    "Linux without the macOS commands|$work/linux|$SAMPLES"
    "Linux with only net-tools' ifconfig|$work/linux:$work/net-tools|$SAMPLES"
    "Linux with all four commands|$work/linux:$work/macos|$work/macos"
    "macOS|$work/darwin:$work/macos|$work/macos"
    "macOS with the commands off PATH|$work/darwin|none"
)
for entry in "${cases[@]}"; do
    IFS='|' read -r name dirs expected <<<"$entry"
    rm -f "$work/seen"
    output=$(env -i PATH="$dirs:$work/user:$system" HOME="$work/home//" \
        /bin/sh "$ROOT/scripts/run.sh" --edition macos "$work/kelvorad")
    check "$name: exit status" "$?" 0
    want="arguments: 0"
    for command in "${COMMANDS[@]}"; do want+=$'\n'"$command: $expected"; done
    check "$name: what the service finds" "$(cat "$work/seen" 2>/dev/null)" "$want"
    said=$(grep -c 'serving the sample identity of tests/fakes/laptop' <<<"$output")
    check "$name: says it serves the samples" "$said" "$([[ $expected == "$SAMPLES" ]] && echo 1 || echo 0)"
    check "$name: says which edition" "$(grep -c '^run: the macOS edition$' <<<"$output")" 1
done

check "log path" "$(grep '^run: log: ' <<<"$output")" \
    "run: log: $work/home/Library/Logs/Kelvora/$(date +%Y-%m-%d).log"

# The Linux edition: the edition line, PATH untouched, the log where that edition writes it.
# Each case: its name, the PATH directories before the system tools, the environment, the
# arguments before the binary, the edition line expected (a prefix) and the log directory.
day=$(date +%Y-%m-%d)
linux_line="run: the Linux edition, serving this machine's identity"
cases=(
    "Linux edition|$work/linux:$work/user|HOME=$work/home/|--edition linux|$linux_line|$work/home/.local/state/kelvora/log"
    "Linux edition by default on Linux|$work/linux:$work/user|HOME=$work/home||$linux_line|$work/home/.local/state/kelvora/log"
    "Linux edition, XDG_STATE_HOME|$work/linux:$work/user|HOME=$work/home XDG_STATE_HOME=/x/state/|--edition linux|$linux_line|/x/state/kelvora/log"
    "Linux edition, relative XDG_STATE_HOME|$work/linux:$work/user|HOME=$work/home XDG_STATE_HOME=state|--edition linux|$linux_line|$work/home/.local/state/kelvora/log"
    "Linux edition as root|$work/linux:$work/root|HOME=/root XDG_STATE_HOME=/x/state|--edition linux|$linux_line|/var/log/kelvora"
    "Mac edition as root|$work/linux:$work/root|HOME=/root|--edition macos|run: no macOS commands here|/Library/Logs/Kelvora"
    "Mac edition by default on macOS|$work/darwin:$work/macos:$work/user|HOME=$work/home||run: the identity comes from this machine's|$work/home/Library/Logs/Kelvora"
)
for entry in "${cases[@]}"; do
    IFS='|' read -r name dirs environment arguments line log_dir <<<"$entry"
    rm -f "$work/seen"
    # shellcheck disable=SC2086  # the environment and the arguments split into words
    edition_output=$(env -i PATH="$dirs:$system" $environment \
        /bin/sh "$ROOT/scripts/run.sh" $arguments "$work/kelvorad")
    check "$name: exit status" "$?" 0
    check "$name: edition line" "$(grep -c "^$line" <<<"$edition_output")" 1
    check "$name: log path" "$(grep '^run: log: ' <<<"$edition_output")" "run: log: $log_dir/$day.log"
    if [[ $name == Linux* ]]; then
        check "$name: no sample commands" "$(grep -c 'ifconfig: none' "$work/seen")" 1
    fi
done
check "an unknown edition: usage" \
    "$(env -i PATH="$work/linux:$work/user:$system" /bin/sh "$ROOT/scripts/run.sh" \
        --edition windows "$work/kelvorad" 2>&1 >/dev/null; echo "status $?")" \
    "usage: $ROOT/scripts/run.sh [--edition linux|macos] KELVORAD"$'\n'"status 2"

# The printed command, run against a curl stand-in that only the port in $1 answers.
command_line=$(sed -n 's/^run: ask it (in another terminal): //p' <<<"$output")
for answering in 55550 55640; do
    mkdir -p "$work/curl-$answering"
    cat >"$work/curl-$answering/curl" <<EOF
#!/bin/sh
for argument; do url=\$argument; done
port=\${url#http://127.0.0.1:}
port=\${port%%/*}
echo "\$port" >>"$work/tried-$answering"
[ "\$url" = "http://127.0.0.1:$answering/login/?callback=cb" ] || exit 7
echo "cb(answer)"
EOF
    chmod +x "$work/curl-$answering/curl"
    answer=$(env -i PATH="$work/curl-$answering:$system" /bin/sh -c "$command_line")
    check "the printed command, service on $answering: answer" "$answer" "cb(answer)"
    expected_tried=$(printf '%s\n' 55550 55580 55610 55640 | sed "/^$answering\$/q")
    check "the printed command, service on $answering: ports tried" \
        "$(cat "$work/tried-$answering")" "$expected_tried"
done

# The web client's command-line reader: printed only where Node.js is (no PATH above has it),
# beside the curl loop; then the printed command against a stand-in service on 55580 that
# answers as the service does, in a network namespace of its own when root.
check "without Node.js: no reader line" "$(grep -c '^run: read it' <<<"$output")" 0
if command -v node >/dev/null; then
    mkdir -p "$work/node"
    ln -s "$(command -v node)" "$work/node/node"
    output=$(env -i PATH="$work/linux:$work/node:$work/user:$system" HOME="$work/home" \
        /bin/sh "$ROOT/scripts/run.sh" --edition macos "$work/kelvorad")
    reader_line=$(sed -n 's/^run: read it (in another terminal): //p' <<<"$output")
    check "with Node.js: the reader line" "$reader_line" "node $ROOT/clients/js/bin/kelvora-identity.js"
    check "with Node.js: the curl loop too" \
        "$(grep -c '^run: ask it (in another terminal): for port' <<<"$output")" 1

    cat >"$work/stand-in-service.cjs" <<'EOF'
// Answers GET /login/?callback=NAME on 55580 as kelvorad does, with the sample identity.
const { createServer } = require('node:http');
const { createHash } = require('node:crypto');
const mac = 'bc:d0:74:1a:5e:93';
const uuid = '6F2B9C1E-4A7D-5E3F-8B21-0C9D4E6A7F13';
const md5 = createHash('md5').update(`{"mac": "${mac}", "uuid": "${uuid}"}`).digest('hex');
const seed = 3;
const text = `${md5}$${mac}$${uuid}$2.3.0$2026-12-17 10:11:12$`;
const shifted = [...text].map((c) => String.fromCodePoint(c.codePointAt(0) - seed)).join('') + seed;
createServer((request, response) => {
  const callback = new URL(request.url, 'http://127.0.0.1').searchParams.get('callback');
  response.end(`${callback}("${Buffer.from(shifted).toString('base64')}");`);
}).listen(55580, '127.0.0.1', () => console.log('listening'));
EOF
    # Runs inside the namespace: starts the stand-in, waits for it (5 s at most), reads.
    read_from_stand_in() {
        node "$work/stand-in-service.cjs" >"$work/stand-in.out" 2>&1 &
        local pid=$! tries=0 status
        until grep -q listening "$work/stand-in.out" || ((++tries > 50)); do sleep 0.1; done
        timeout 60 sh -c "$reader_line"
        status=$?
        kill "$pid"
        wait "$pid" 2>/dev/null
        return "$status"
    }
    taken=
    if [[ $(id -u) -ne 0 ]]; then
        for port in 55550 55580 55610 55640; do
            if (: <>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then taken+=" $port"; fi
        done
    fi
    if [[ -n $taken ]]; then
        echo "launcher: skipped the printed reader: ports$taken are taken here (as root it runs in a network namespace)"
    else
        export -f read_from_stand_in
        export work reader_line
        read_output=$(bash "$ROOT/scripts/in-netns.sh" bash -c read_from_stand_in 2>&1)
        check "the printed reader: exit status" "$?" 0
        check "the printed reader: port and digest" "$(grep -E '^(port|digest) ' <<<"$read_output")" \
            "port     55580"$'\n''digest   matches the MD5 of {"mac": "bc:d0:74:1a:5e:93", "uuid": "6F2B9C1E-4A7D-5E3F-8B21-0C9D4E6A7F13"}'
    fi
else
    echo "launcher: skipped the reader's checks: no Node.js here"
fi

echo "launcher: $passed passed, $failed failed"
((failed == 0))
