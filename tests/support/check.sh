# shellcheck shell=bash
# The tally of the shell tests: `check WHAT ACTUAL EXPECTED` counts a pass when ACTUAL is
# EXPECTED and otherwise prints both; `passed` and `failed` hold the counts.
passed=0
failed=0
check() {
    if [[ $2 == "$3" ]]; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
        printf 'FAIL: %s\n  expected: %s\n  actual:   %s\n' "$1" "$3" "$2"
    fi
}
