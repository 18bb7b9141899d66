#!/usr/bin/env bash
# Prints the service's version. It has one home, NEW_VERSION in src/config.h; the build,
# the release archive and the tests all read it from there through this script.
set -euo pipefail
config="$(dirname "$0")/../src/config.h"
version=$(sed -n 's/^ *inline constexpr std::string_view NEW_VERSION = "\([^"]*\)";.*/\1/p' "$config")
if [[ ! $version =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]]; then
    echo "version.sh: cannot read NEW_VERSION from $config (found '$version')" >&2
    exit 1
fi
echo "$version"
