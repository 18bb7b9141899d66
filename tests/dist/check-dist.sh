#!/usr/bin/env bash
# Checks the macOS release archive that `make dist` made: its name and checksum, the exact
# entries with their owners and modes, that the unpacked files are the built binary and the
# packaging files, that the unpacked scripts work from there, that two builds (one of them
# by a normal user) give the same bytes, and that a missing packaging file stops
# scripts/dist.sh.
set -uo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
PACKAGING_DIR=$ROOT/packaging/macos
PACKAGING_FILES=(com.kelvora.kelvorad.plist com.kelvora.kelvorad.newsyslog.conf install.sh
    uninstall.sh status.sh common.sh com.kelvora.kelvorad.mobileconfig build-pkg.sh
    pkg-preinstall.sh pkg-postinstall.sh)
# What `make dist` uses; a scratch build may name others.
BINARY=${KELVORA_MACOS_BINARY:-$ROOT/build/macos/kelvorad}
DIST_DIR=${KELVORA_DIST_DIR:-$ROOT/dist}

passed=0
failed=0
# Runs one named check: the rest of the arguments are the command that must succeed.
check() {
    local label=$1
    shift
    if "$@"; then
        passed=$((passed + 1))
        echo "ok: $label"
    else
        failed=$((failed + 1))
        echo "FAIL: $label"
    fi
}

indent() {
    local line
    while IFS= read -r line; do printf '  %s\n' "$line"; done <<<"$1"
}

# The version has one home; scripts/version.sh reads it, for dist.sh as for us.
version=$("$ROOT/scripts/version.sh") || exit 1
name=kelvorad-$version-macos-universal
archive=$DIST_DIR/$name.tar.gz
work=$(mktemp -d "${TMPDIR:-/tmp}/kelvorad-check-dist.XXXXXX")
trap 'rm -rf "$work"' EXIT

if [[ ! -f $archive ]]; then
    echo "FAIL: $archive is missing (run 'make dist')"
    echo "0 passed, 1 failed"
    exit 1
fi

checksum_is_valid() {
    local line
    line=$(cat "$archive.sha256") || return 1
    [[ $line =~ ^[0-9a-f]{64}\ \ $name\.tar\.gz$ ]] ||
        { echo "  not 'HASH  $name.tar.gz': $line"; return 1; }
    (cd "$DIST_DIR" && sha256sum --quiet -c "$name.tar.gz.sha256")
}
check "checksum file names the archive and matches it" checksum_is_valid

# Every entry: mode, numeric owner, owner names, path. Nothing else may be in the archive.
entries_are_exact() {
    local expected actual
    expected=$(
        cat <<EOF
drwxr-xr-x 0/0 root/wheel $name/
-rw-r--r-- 0/0 root/wheel $name/INSTALL
-rw-r--r-- 0/0 root/wheel $name/VERSION
-rwxr-xr-x 0/0 root/wheel $name/build-pkg.sh
-rw-r--r-- 0/0 root/wheel $name/com.kelvora.kelvorad.mobileconfig
-rw-r--r-- 0/0 root/wheel $name/com.kelvora.kelvorad.newsyslog.conf
-rw-r--r-- 0/0 root/wheel $name/com.kelvora.kelvorad.plist
-rw-r--r-- 0/0 root/wheel $name/common.sh
-rwxr-xr-x 0/0 root/wheel $name/install.sh
-rwxr-xr-x 0/0 root/wheel $name/kelvorad
-rwxr-xr-x 0/0 root/wheel $name/pkg-postinstall.sh
-rwxr-xr-x 0/0 root/wheel $name/pkg-preinstall.sh
-rwxr-xr-x 0/0 root/wheel $name/status.sh
-rwxr-xr-x 0/0 root/wheel $name/uninstall.sh
EOF
    )
    actual=$(paste -d ' ' \
        <(tar --numeric-owner -tvzf "$archive" | awk '{ print $1, $2 }') \
        <(tar -tvzf "$archive" | awk '{ print $2, $NF }'))
    [[ $actual == "$expected" ]] ||
        { diff <(echo "$expected") <(echo "$actual") | sed 's/^/  /'; return 1; }
}
check "entries, modes and owners are exact, in sorted order" entries_are_exact

one_mtime() {
    local times
    times=$(tar -tvzf "$archive" | awk '{ print $4, $5 }' | sort -u | wc -l)
    ((times == 1)) || { echo "  $times different times"; return 1; }
}
check "every entry has the same mtime" one_mtime

tar -xzf "$archive" -C "$work" || echo "  cannot unpack $archive"
unpacked=$work/$name

binary_is_the_universal_build() {
    cmp -s "$unpacked/kelvorad" "$BINARY" || { echo "  differs from $BINARY"; return 1; }
    local archs
    archs=$(llvm-lipo-14 -archs "$unpacked/kelvorad" | tr ' ' '\n' | sed '/^$/d' | sort | xargs)
    [[ $archs == "arm64 x86_64" ]] || { echo "  slices: $archs"; return 1; }
}
check "kelvorad is the universal build with arm64 and x86_64" binary_is_the_universal_build

# A Mac kills an arm64 program whose pages do not match its signature; the check must
# accept the built binary and reject one with a changed code page.
signature_is_checked() {
    python3 "$ROOT/scripts/check-macho-signature.py" "$unpacked/kelvorad" >/dev/null || return 1
    python3 - "$unpacked/kelvorad" "$work/tampered" <<'EOF' || return 1
import struct, sys
data = bytearray(open(sys.argv[1], "rb").read())
for index in range(struct.unpack_from(">I", data, 4)[0]):
    cputype, _, offset, _, _ = struct.unpack_from(">iiIII", data, 8 + 20 * index)
    if cputype == 0x0100000C:
        data[offset + 0x4000] ^= 0xFF  # a byte in the second code page
open(sys.argv[2], "wb").write(data)
EOF
    if python3 "$ROOT/scripts/check-macho-signature.py" "$work/tampered" 2>/dev/null; then
        echo "  a tampered arm64 slice passed"
        return 1
    fi
}
check "arm64 signature matches, and a changed page is caught" signature_is_checked

packaging_files_are_copies() {
    local file ok=0
    for file in "${PACKAGING_FILES[@]}"; do
        cmp -s "$unpacked/$file" "$PACKAGING_DIR/$file" || { echo "  $file differs"; ok=1; }
    done
    return $ok
}
check "packaging files are unchanged copies of packaging/macos" packaging_files_are_copies

install_text_names_this_release() {
    grep -Fq "kelvorad $version for macOS" "$unpacked/INSTALL" &&
        grep -Fq "tar -xzf $name.tar.gz" "$unpacked/INSTALL" &&
        grep -Fq "shasum -a 256 -c $name.tar.gz.sha256" "$unpacked/INSTALL" &&
        grep -Fq "./build-pkg.sh --version $version " "$unpacked/INSTALL" &&
        [[ $(cat "$unpacked/VERSION") == "$version" ]]
}
check "INSTALL and VERSION name this version and archive" install_text_names_this_release

# The unpacked directory must be self-contained: install.sh finds the binary, the job
# description and its helpers beside itself.
install_script_finds_the_binary() {
    local output
    output=$("$unpacked/install.sh" --dry-run 2>&1) || { indent "$output"; return 1; }
    grep -Fq "install -o root -g wheel -m 0755 $unpacked/kelvorad /usr/local/libexec/kelvorad" \
        <<<"$output" || { indent "$output"; return 1; }
    grep -Fq -- "-m 0755 $unpacked/status.sh /usr/local/libexec/kelvora/status.sh" \
        <<<"$output" || { indent "$output"; return 1; }
}
check "unpacked install.sh --dry-run installs the binary beside it" install_script_finds_the_binary

uninstall_script_runs() {
    local output
    output=$("$unpacked/uninstall.sh" --dry-run 2>&1) || { indent "$output"; return 1; }
}
check "unpacked uninstall.sh --dry-run runs" uninstall_script_runs

# Outside the source tree the package builder takes the binary beside it and asks for the
# version, which INSTALL gives.
package_builder_runs() {
    local output
    output=$("$unpacked/build-pkg.sh" --help 2>&1) || { indent "$output"; return 1; }
    if output=$("$unpacked/build-pkg.sh" --out "$work/pkg" 2>&1); then
        echo "  build-pkg.sh ran without a version"
        return 1
    fi
    grep -Fq -- "--version is needed outside the source tree" <<<"$output" || { indent "$output"; return 1; }
}
check "unpacked build-pkg.sh asks for the version" package_builder_runs

# Two builds with the same inputs, one of them under a restrictive umask, give the same
# bytes: modes, owners, order and times are all fixed by dist.sh.
builds_are_reproducible() {
    SOURCE_DATE_EPOCH=1700000000 "$ROOT/scripts/dist.sh" --binary "$BINARY" --out "$work/a" \
        >/dev/null &&
        (umask 077 && SOURCE_DATE_EPOCH=1700000000 "$ROOT/scripts/dist.sh" --binary "$BINARY" \
            --out "$work/b") >/dev/null &&
        cmp "$work/a/$name.tar.gz" "$work/b/$name.tar.gz" &&
        cmp <(cut -d ' ' -f 1 "$work/a/$name.tar.gz.sha256") \
            <(cut -d ' ' -f 1 "$work/b/$name.tar.gz.sha256")
}
check "two builds give identical archives" builds_are_reproducible

# Run as root, we build once more as nobody: dist.sh must not need root to fill its staging
# directory, and the archive must be the same.
builds_as_a_normal_user() {
    if (($(id -u) != 0)); then
        echo "  (running as a normal user: the builds above were made as one)"
        return 0
    fi
    local output
    mkdir -p "$work/user/tmp" && chown -R nobody "$work/user" && chmod 0755 "$work" || return 1
    output=$(setpriv --reuid=nobody --regid=nogroup --clear-groups \
        env TMPDIR="$work/user/tmp" SOURCE_DATE_EPOCH=1700000000 \
        "$ROOT/scripts/dist.sh" --binary "$BINARY" --out "$work/user/out" 2>&1) ||
        { indent "$output"; return 1; }
    cmp "$work/a/$name.tar.gz" "$work/user/out/$name.tar.gz"
}
check "a normal user builds the same archive" builds_as_a_normal_user

# A tree without one packaging file: dist.sh must name it and make no archive.
missing_packaging_file_fails() {
    local tree=$work/tree output
    mkdir -p "$tree/scripts" "$tree/src" "$tree/packaging/macos"
    cp "$ROOT/scripts/dist.sh" "$ROOT/scripts/version.sh" "$tree/scripts/"
    cp "$ROOT/src/config.h" "$tree/src/"
    cp "$PACKAGING_DIR"/* "$tree/packaging/macos/"
    rm "$tree/packaging/macos/uninstall.sh"
    if output=$(SOURCE_DATE_EPOCH=1700000000 "$tree/scripts/dist.sh" --binary "$BINARY" \
        --out "$tree/dist" 2>&1); then
        echo "  dist.sh succeeded"
        return 1
    fi
    grep -Fq "packaging files missing: packaging/macos/uninstall.sh" <<<"$output" ||
        { echo "  $output"; return 1; }
    [[ ! -e $tree/dist/$name.tar.gz ]] || { echo "  an archive was made"; return 1; }
}
check "dist.sh fails and names a missing packaging file" missing_packaging_file_fails

echo "$passed passed, $failed failed"
((failed == 0))
