#!/usr/bin/env bash
# Tests how a plain CMake configure treats GoogleTest: where it is missing, the default
# configure succeeds without the tests and names the package in one line, and a configure
# that asks for the tests (as every make target that runs them does) stops with that same
# line, which the Makefile shows alone; where it is present, the tests are configured.
# Configures only, builds nothing. GoogleTest is hidden with KELVORA_GTEST_SOURCE and
# CMAKE_DISABLE_FIND_PACKAGE_GTest.
set -uo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/kelvora-configure-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
HIDE_GTEST=(-DKELVORA_GTEST_SOURCE="$work/no-googletest" -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON)

# shellcheck source=tests/support/check.sh
source "$ROOT/tests/support/check.sh"

# configure NAME [OPTION...]: configures $work/NAME; its standard error goes to NAME.err.
configure() {
    local name=$1
    shift
    cmake -S "$ROOT" -B "$work/$name" "$@" >/dev/null 2>"$work/$name.err"
}
ours() { grep -c '^kelvora: .*libgtest-dev.*-DKELVORA_TESTS=ON' "$work/$1.err"; }

configure absent "${HIDE_GTEST[@]}"
check "without GoogleTest, the default configure succeeds" "$?" 0
check "... and names the package in one line" "$(ours absent)" 1
check "... and configures no tests" "$([[ -e $work/absent/tests ]] && echo tests)" ""

configure asked "${HIDE_GTEST[@]}" -DKELVORA_TESTS=ON
check "without GoogleTest, asking for the tests fails" "$?" 1
check "... with the same line" "$(ours asked)" 1

configure present -DKELVORA_TESTS=AUTO
check "with GoogleTest, the default configure succeeds" "$?" 0
check "... without the line" "$(ours present)" 0
check "... and configures the tests" "$([[ -f $work/present/tests/CTestTestfile.cmake ]] && echo yes)" yes

echo "$passed passed, $failed failed"
((failed == 0))
