#!/usr/bin/env bash
# make bench: kelvorad beside the design's floor (bench/floor_server.c) and nginx under wrk,
# pinned and unpinned; system calls per request; bursts; its footprint; the microbenchmarks.
#
# Installs nginx, wrk and strace when missing, builds the release binary, the floor and the
# microbenchmarks, then runs its measuring half through scripts/in-netns.sh: as root in a
# loopback-only network namespace of its own, so that no other program's traffic or ports
# meet the service's candidate ports. The servers run as user nobody, the service with a
# temporary HOME and the fake macOS commands of tests/fakes/laptop. Results go to
# build/bench/. Takes about nine minutes. Options of bench/bench.py may follow, e.g.
# `bash bench/run.sh --nginx-workers auto` or `make bench BENCH_ARGS="--rounds 5"`.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
OUT="$ROOT/build/bench"
RELEASE="$ROOT/build/bench-release"
FAKES="$ROOT/tests/fakes/laptop"

measure() {
    if [[ -n ${KELVORA_IN_NETNS:-} ]]; then
        # Ephemeral ports of the load stay below the service's candidates (55550-55640).
        echo "1024 55499" >/proc/sys/net/ipv4/ip_local_port_range
    else
        echo "bench: not root: running as $(id -un) in the host's network namespace;" \
             "ports 55550-55640, 18080 and 18081 must be free" >&2
    fi
    python3 "$ROOT/bench/bench.py" --kelvorad "$RELEASE/kelvorad" \
        --floor "$RELEASE/bench/kelvora_floor" --fakes "$FAKES" --out "$OUT" \
        --revision "$(git -C "$ROOT" describe --always --dirty 2>/dev/null || true)" "$@"
    echo
    echo "[bench] microbenchmarks (bench/micro)"
    local micro_home
    micro_home=$(mktemp -d)
    # HOME points into a temporary tree, so that nothing can reach a real log directory.
    HOME="$micro_home" "$RELEASE/bench/kelvora_micro" --benchmark_min_time=0.3 \
        --benchmark_out="$OUT/micro-$(date +%Y%m%d-%H%M%S).json" --benchmark_out_format=json
    rm -rf "$micro_home"
}

if [[ ${KELVORA_BENCH_INSIDE:-} == 1 ]]; then
    measure "$@"
    exit
fi

missing=()
command -v wrk >/dev/null || missing+=(wrk)
command -v strace >/dev/null || missing+=(strace)
command -v nginx >/dev/null || [[ -x /usr/sbin/nginx ]] || missing+=(nginx-light)
if ((${#missing[@]})); then
    echo "[bench] installing ${missing[*]} from Debian's packages"
    sudo_prefix=()
    [[ $(id -u) == 0 ]] || sudo_prefix=(sudo)
    apt_install() { "${sudo_prefix[@]}" apt-get install -y --no-install-recommends "$@" >/dev/null; }
    apt_install "${missing[@]}" || { "${sudo_prefix[@]}" apt-get update >/dev/null && apt_install "${missing[@]}"; } ||
        apt_install "${missing[@]/nginx-light/nginx}"
fi
export PATH="$PATH:/usr/sbin:/sbin"

echo "[bench] release build in $RELEASE"
# The generator comes from CMAKE_GENERATOR, which `make bench` sets (Ninja when present).
cmake -S "$ROOT" -B "$RELEASE" -DKELVORA_WERROR=ON \
    -DCMAKE_BUILD_TYPE=Release -DKELVORA_TESTS=OFF -DKELVORA_BENCH=ON \
    -DKELVORA_EDITION=macos >/dev/null
cmake --build "$RELEASE" -j "$(nproc)" --target kelvorad kelvora_floor kelvora_micro
mkdir -p "$OUT"

exec env KELVORA_BENCH_INSIDE=1 bash "$ROOT/scripts/in-netns.sh" bash "$ROOT/bench/run.sh" "$@"
