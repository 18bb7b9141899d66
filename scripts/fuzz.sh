#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan + UBSan) and runs each for FUZZ_SECONDS
# (default 300) from its committed seeds in fuzz/corpus/<target>. New inputs go to
# fuzz/corpus-work/<target> (not committed); a finding stops the run with a non-zero status
# and leaves its input in build/fuzz/findings/. The targets are those fuzz/CMakeLists.txt
# lists; a name given here must be one of them.
#   FUZZ_SECONDS=60 scripts/fuzz.sh                  every target for a minute
#   scripts/fuzz.sh request_head_fuzz                one target
set -euo pipefail

cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-300}
build=build/fuzz

# The generator is the caller's (make exports CMAKE_GENERATOR), else the build's own.
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVORA_WERROR=ON \
  -DCMAKE_CXX_COMPILER=clang++ -DKELVORA_SANITIZE=address,undefined -DKELVORA_FUZZ=ON \
  -DKELVORA_TESTS=OFF -DKELVORA_EDITION=macos >/dev/null
cmake --build "$build" -j "${JOBS:-$(getconf _NPROCESSORS_ONLN)}" --target fuzz_targets

known=()
while read -r target; do
  [[ -n $target ]] && known+=("$target")
done <"$build/fuzz/targets.txt"

targets=("$@")
if ((${#targets[@]} == 0)); then
  targets=("${known[@]}")
fi
for target in "${targets[@]}"; do
  [[ " ${known[*]} " == *" $target "* ]] ||
    { echo "fuzz: no target '$target'; the targets are: ${known[*]}" >&2; exit 2; }
done

mkdir -p "$build/findings"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
for target in "${targets[@]}"; do
  work=fuzz/corpus-work/$target
  mkdir -p "$work"
  # 4 KiB holds each command output of the fakes whole (the command output seeds). The
  # request head target needs less: its repeat escape lets a short input reach the 64 KiB
  # limits, and shorter inputs let each run explore more of them.
  max_len=4096
  [[ $target == request_head_fuzz ]] && max_len=1024
  echo "fuzz: $target for ${seconds}s"
  "$build/fuzz/$target" "$work" "fuzz/corpus/$target" \
    -max_total_time="$seconds" -max_len="$max_len" -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$build/findings/$target-" -print_final_stats=1 2>"$build/$target.log" \
    || { tail -n 60 "$build/$target.log"; echo "fuzz: $target found a failure" >&2; exit 1; }
  grep -E '^stat::number_of_executed_units|^#[0-9]+.*DONE' "$build/$target.log" | tail -n 2 || true
done
echo "fuzz: ${targets[*]}: each ran ${seconds}s without a finding"
