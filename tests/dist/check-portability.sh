#!/usr/bin/env bash
# Checks that the macOS build is a real guard, and that the service's macOS binary makes the
# one macOS-only call its durability rests on. The guard: scripts/macos-build.sh must reject
# each Linux-only call and each standard-library piece that our house rules forbid, naming it
# in the compiler error, and must build the portable replacements we use instead into a
# universal binary. Each case is a small source tree with this repository's CMakeLists.txt
# and toolchain files: src/portability_case.cpp (the case, in the library) and
# src/service.cpp (the entry point that calls it).
#
# MSG_NOSIGNAL is not among the cases on purpose: macOS 11 and later declare it, so this
# build cannot catch it; the rule against it (SIGPIPE is ignored process-wide) is kept by
# review.
set -uo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/kelvorad-check-portability.XXXXXX")
trap 'rm -rf "$work"' EXIT

passed=0
failed=0
report() {
    if (($1 == 0)); then
        passed=$((passed + 1))
        echo "ok: $2"
    else
        failed=$((failed + 1))
        echo "FAIL: $2"
    fi
}

# Each case: the identifier the compiler must name, then a main that uses it.
cases=(
    'pipe2|int fds[2]; return ::pipe2(fds, O_CLOEXEC);'
    'accept4|return ::accept4(0, nullptr, nullptr, 0);'
    'SOCK_CLOEXEC|return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);'
    'SOCK_NONBLOCK|return ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);'
    'epoll_create1|return ::epoll_create1(0);'
    'format|return static_cast<int>(std::format("{}", 1).size());'
    'jthread|std::jthread worker([] {}); return 0;'
    'current_zone|return std::chrono::current_zone() == nullptr;'
)
HEADERS='#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#if __has_include(<sys/epoll.h>)
#include <sys/epoll.h>
#endif
#include <chrono>
#include <format>
#include <thread>'

# Makes the source tree $1 for a case whose src/portability_case.cpp is standard input.
make_tree() {
    mkdir -p "$1/src"
    cp "$ROOT/CMakeLists.txt" "$1/"
    cp -R "$ROOT/cmake" "$1/"
    cp "$ROOT/src/config.h" "$1/src/"
    printf 'int portability_case();\nint main() { return portability_case(); }\n' \
        >"$1/src/service.cpp"
    cat >"$1/src/portability_case.cpp"
}

index=0
for entry in "${cases[@]}"; do
    identifier=${entry%%|*}
    body=${entry#*|}
    index=$((index + 1))
    dir=$work/case$index
    printf '%s\nint portability_case() { %s }\n' "$HEADERS" "$body" | make_tree "$dir"
    if output=$("$ROOT/scripts/macos-build.sh" --tree "$dir" --out "$dir/out" 2>&1); then
        echo "  the build accepted: $body"
        report 1 "$identifier is rejected"
    elif ! grep -Eq "error: .*'$identifier'" <<<"$output"; then
        echo "$output" | sed 's/^/  /'
        report 1 "$identifier is rejected"
    else
        report 0 "$identifier is rejected"
    fi
done

# The portable forms: plain calls then fcntl, SO_NOSIGPIPE, the reentrant user database
# call, and the standard-library pieces both standard libraries have.
dir=$work/portable
make_tree "$dir" <<'EOF'
#include <pwd.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <system_error>
#include <thread>

int portability_case() {
    int fds[2];
    if (::pipe(fds) == -1 || ::fcntl(fds[0], F_SETFD, FD_CLOEXEC) == -1)
        return static_cast<int>(std::generic_category().message(errno).size());
    int socket_fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(socket_fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
    passwd entry{};
    passwd* found = nullptr;
    char buffer[1024];
    ::getpwuid_r(::getuid(), &entry, buffer, sizeof buffer, &found);
    std::atomic<bool> stop{false};
    std::thread worker([&stop] { stop = true; });
    worker.join();
    return stop && found != nullptr ? 0 : 1;
}
EOF
if output=$("$ROOT/scripts/macos-build.sh" --tree "$dir" --out "$dir/out" 2>&1); then
    report 0 "the portable forms build into a universal binary"
else
    echo "$output" | sed 's/^/  /'
    report 1 "the portable forms build into a universal binary"
fi

# The code file must reach the drive itself on a Mac, where fsync leaves it in the drive's
# cache: each slice of the service's own universal binary (build/macos/kelvorad, which
# `make macos` builds first) must call fcntl with F_FULLFSYNC (51) as its command, the second
# argument (esi on x86_64, w1 on arm64), set within a few instructions of the call. Calls go
# through stubs, which the indirect symbol table names.
OBJDUMP=llvm-objdump-14
binary=$ROOT/build/macos/kelvorad
for arch in x86_64 arm64; do
    what="the $arch slice calls fcntl(F_FULLFSYNC)"
    if [[ ! -f $binary ]]; then
        echo "  $binary is missing: run make macos"
        report 1 "$what"
        continue
    fi
    llvm-lipo-14 -thin "$arch" "$binary" -output "$work/$arch"
    stub=$("$OBJDUMP" --macho --indirect-symbols "$work/$arch" |
        awk '$3 == "_fcntl" { sub(/^0x0*/, "", $1); print $1; exit }')
    calls=$("$OBJDUMP" -d "$work/$arch" | awk -v stub="$stub" '
        /\$51, %esi$/ || /mov[ \t]+w1, #51$/ { set = NR }
        /(callq|bl)[ \t]+0x/ && set && NR - set <= 6 {
            target = $0; sub(/.*(callq|bl)[ \t]+0x0*/, "", target); sub(/[ \t].*/, "", target)
            if (target == stub) calls++
        }
        END { print calls + 0 }')
    if [[ -n $stub ]] && ((calls > 0)); then
        report 0 "$what"
    else
        echo "  fcntl stub: '${stub:-none}', calls with F_FULLFSYNC: $calls"
        report 1 "$what"
    fi
done

echo "$passed passed, $failed failed"
((failed == 0))
