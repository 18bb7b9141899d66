#!/usr/bin/env bash
# Packs the macOS release archive: dist/kelvorad-<version>-macos-universal.tar.gz with the
# universal binary from scripts/macos-build.sh, the launchd job description, its newsyslog
# rule, the install/uninstall scripts, the status command, the configuration profile for an
# MDM and the installer package builder from packaging/macos, a VERSION file and an INSTALL
# text; and beside it the
# archive's SHA-256 checksum in the format `sha256sum -c` and `shasum -a 256 -c` read.
#
# The archive is reproducible from the same inputs: sorted names, owner root:wheel (0:0),
# one fixed mtime (SOURCE_DATE_EPOCH, else the time of the last commit), fixed modes and a
# gzip header without a name or time.
#
# Usage: scripts/dist.sh [--binary FILE] [--out DIR]
#   --binary FILE  the universal binary (default: build/macos/kelvorad)
#   --out DIR      where the archive and its checksum go (default: dist)
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
PACKAGING_DIR=$ROOT/packaging/macos
# The packaging files the archive carries, all beside install.sh once unpacked: the
# scripts find the binary, the job description and their shared helpers there.
PACKAGING_FILES=(com.kelvora.kelvorad.plist com.kelvora.kelvorad.newsyslog.conf install.sh
    uninstall.sh status.sh common.sh com.kelvora.kelvorad.mobileconfig build-pkg.sh
    pkg-preinstall.sh pkg-postinstall.sh)
EXECUTABLES=(kelvorad install.sh uninstall.sh status.sh build-pkg.sh pkg-preinstall.sh
    pkg-postinstall.sh)

binary=$ROOT/build/macos/kelvorad
out_dir=$ROOT/dist
while (($# > 0)); do
    case $1 in
        --binary) binary=$2; shift 2 ;;
        --out) out_dir=$2; shift 2 ;;
        *) echo "dist: unknown argument: $1" >&2; exit 2 ;;
    esac
done

die() {
    echo "dist: $*" >&2
    exit 1
}

version=$("$ROOT/scripts/version.sh") || die "cannot read the version"

[[ -f $binary ]] || die "$binary is missing: run 'make macos' first"
missing=()
for file in "${PACKAGING_FILES[@]}"; do
    [[ -f $PACKAGING_DIR/$file ]] || missing+=("packaging/macos/$file")
done
((${#missing[@]} == 0)) || die "packaging files missing: ${missing[*]}"

# The oldest macOS the binary runs on, as its arm64 slice records it.
macos_min=$(llvm-objdump-14 --macho --private-headers --arch=arm64 "$binary" |
    awk '$1 == "minos" { print $2; exit }')
[[ -n $macos_min ]] || die "cannot read the minimum macOS version of $binary"

epoch=${SOURCE_DATE_EPOCH:-$(git -C "$ROOT" log -1 --format=%ct 2>/dev/null || true)}
[[ $epoch =~ ^[0-9]+$ ]] || die "no SOURCE_DATE_EPOCH and no git history to date the archive"

name=kelvorad-$version-macos-universal
archive=$name.tar.gz
mkdir -p "$out_dir"
out_dir=$(cd "$out_dir" && pwd)

stage=$(mktemp -d "${TMPDIR:-/tmp}/kelvorad-dist.XXXXXX")
trap 'rm -rf "$stage"' EXIT
mkdir "$stage/$name"

cp "$binary" "$stage/$name/kelvorad"
for file in "${PACKAGING_FILES[@]}"; do
    cp "$PACKAGING_DIR/$file" "$stage/$name/$file"
done
# install.sh puts it beside the installed binary, where the status command reads it.
echo "$version" >"$stage/$name/VERSION"

cat >"$stage/$name/INSTALL" <<EOF
kelvorad $version for macOS $macos_min or later, Apple silicon and Intel

kelvorad                              the service (one universal binary: arm64 and x86_64)
com.kelvora.kelvorad.plist            its launchd job description
com.kelvora.kelvorad.newsyslog.conf   rotation of its standard error file (newsyslog)
install.sh, uninstall.sh              install or remove it as a launchd system daemon
status.sh                             what is installed, and whether it answers
common.sh, VERSION                    shared by the scripts; this release's version
com.kelvora.kelvorad.mobileconfig     configuration profile for an MDM (Background Items)
build-pkg.sh, pkg-preinstall.sh,      build an installer package for an MDM (on a Mac)
  pkg-postinstall.sh

Check the download (in the directory that holds the archive and its .sha256 file):
    shasum -a 256 -c $archive.sha256

If a web browser downloaded the archive, clear the quarantine flag before unpacking, or
macOS may refuse to run the binary:
    xattr -d com.apple.quarantine $archive

Install or upgrade (the binary goes to /usr/local/libexec/kelvorad, the status command and
the uninstaller to /usr/local/libexec/kelvora, the job description to
/Library/LaunchDaemons, the rotation rule to /etc/newsyslog.d; launchd starts the service
now and at every boot, and install.sh reports the port it took):
    tar -xzf $archive
    cd $name
    ./install.sh --dry-run          # show the steps, change nothing
    sudo ./install.sh               # or: sudo ./install.sh --prefix /opt/kelvora

Check that it runs: the status command names the version, the launchd job, the port it
answers on (one of 55550, 55580, 55610 and 55640) and the logs, and exits with status 0
only when the service answers; --inventory prints one line for an MDM extension attribute:
    /usr/local/libexec/kelvora/status.sh
or by hand (-f: an answer other than 200, say from another program, does not count):
    for port in 55550 55580 55610 55640; do
        curl -fsS "http://127.0.0.1:\$port/login/?callback=cb" && echo " <- port \$port" && break
    done

The service listens on all IPv4 interfaces, on the first free port of 55550, 55580 and
55610, or on 55640 when all three are taken. As root it keeps its code file in
/Library/Application Support/Kelvora and its day logs in /Library/Logs/Kelvora; launchd
writes its standard error to /Library/Logs/Kelvora/kelvorad.stderr.log.

An installer package for an MDM, built on a Mac (pkgbuild and productbuild ship with
macOS; leave out --sign for an unsigned package):
    ./build-pkg.sh --version $version --sign "Developer ID Installer: Your Name (TEAMID)"

Uninstall, whichever way it was installed (the code file and the logs stay, so a reinstall
keeps the machine's identity; add --purge to remove them too; with --prefix the path is
PREFIX/libexec/kelvora/uninstall.sh):
    sudo /usr/local/libexec/kelvora/uninstall.sh
EOF

# The directory first: a normal user can change the files inside only while it can
# still search it.
chmod 0755 "$stage/$name"
find "$stage/$name" -type f -exec chmod 0644 {} +
for file in "${EXECUTABLES[@]}"; do
    chmod 0755 "$stage/$name/$file"
done

tar --create --format=ustar --sort=name --owner=root:0 --group=wheel:0 \
    --mtime="@$epoch" --directory="$stage" "$name" |
    gzip -n -9 >"$stage/$archive"
(cd "$stage" && sha256sum "$archive" >"$archive.sha256")

# Replace the old pair only when both are complete.
mv -f "$stage/$archive" "$out_dir/$archive"
mv -f "$stage/$archive.sha256" "$out_dir/$archive.sha256"
echo "dist: ${out_dir#"$ROOT"/}/$archive ($(cut -c1-16 "$out_dir/$archive.sha256")...)"
