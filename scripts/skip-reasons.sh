#!/bin/sh
# Prints why each skipped test of the last ctest run in build tree $1 was skipped, one line
# each, since ctest itself shows only "***Skipped". The reasons are the tests' own messages
# (GTEST_SKIP() << "needs root for …"), read from ctest's log of the run.
# Usage: scripts/skip-reasons.sh BUILD_DIR
log=$1/Testing/Temporary/LastTest.log
[ -f "$log" ] || exit 0
awk '
    /: Skipped$/ { reason = ""; grabbing = 1; next }
    grabbing && /^\[  SKIPPED \] / {
        name = $4
        printf "skipped: %s: %s\n", name, (reason == "" ? "no reason given" : reason)
        grabbing = 0
        next
    }
    grabbing && NF { reason = (reason == "" ? $0 : reason " " $0) }
' "$log"
