#!/usr/bin/env bash
# Builds the Debian package kelvorad_VERSION_ARCH.deb from a Linux edition binary: the
# binary as /usr/sbin/kelvorad, the systemd unit, the documentation and the maintainer
# scripts of this directory. Needs dpkg-deb, dpkg-shlibdeps (dpkg-dev), strip and gzip.
# Two builds of the same binary at the same commit give the same bytes.
set -euo pipefail
program=$(basename "$0")
here=$(cd "$(dirname "$0")" && pwd)
tree=$(cd "$here/../.." && pwd)

PACKAGE=kelvorad
MAINTAINER="Kelvora maintainers <maintainers@kelvora.example>"
UNIT=kelvorad.service
SCRIPTS=(postinst prerm postrm)

usage() {
  cat <<USAGE
Usage: $program [--binary FILE] [--out DIR]

Builds ${PACKAGE}_VERSION_ARCH.deb, VERSION from scripts/version.sh, ARCH this
machine's dpkg architecture.

  --binary FILE   the Linux edition's kelvorad (default: build/release/kelvorad)
  --out DIR       where the package goes (default: dist)
  -h, --help      show this help

SOURCE_DATE_EPOCH, when set, dates the files and the changelog entry; otherwise
the time of the last commit does (or the time src/config.h last changed).
USAGE
}

binary=$tree/build/release/kelvorad
out_dir=$tree/dist
while (($# > 0)); do
  case $1 in
    --binary) binary=${2:?--binary needs a file}; shift 2 ;;
    --out) out_dir=${2:?--out needs a directory}; shift 2 ;;
    -h | --help) usage; exit 0 ;;
    *) echo "$program: unknown argument '$1'" >&2; usage >&2; exit 2 ;;
  esac
done

if [[ ! -x $binary ]]; then
  echo "$program: no executable at $binary (make release builds it)" >&2
  exit 1
fi

# The Mac edition would write /Library, which the unit keeps read-only.
if ! LC_ALL=C grep -q -a -F /var/lib/kelvora "$binary"; then
  echo "$program: $binary is not the Linux edition (make release EDITION=linux builds it)" >&2
  exit 1
fi

version=$(bash "$tree/scripts/version.sh")
arch=$(dpkg --print-architecture)
# Outside a git checkout (or one git will not read for this user), the time the version's
# home last changed.
if [[ -z ${SOURCE_DATE_EPOCH:-} ]]; then
  SOURCE_DATE_EPOCH=$(git -C "$tree" log -1 --format=%ct 2>/dev/null) ||
    SOURCE_DATE_EPOCH=$(stat -c %Y "$tree/src/config.h")
fi
# dpkg-deb dates the archive members with it too.
export SOURCE_DATE_EPOCH

work=$(mktemp -d "${TMPDIR:-/tmp}/kelvorad-deb.XXXXXX")
trap 'rm -rf "$work"' EXIT
umask 022
stage=$work/$PACKAGE
doc=$stage/usr/share/doc/$PACKAGE

install -d "$stage/DEBIAN" "$stage/usr/sbin" "$stage/lib/systemd/system" "$doc"
# Stripped as Debian's own packages are: no symbol table, no build notes.
strip --strip-unneeded --remove-section=.comment --remove-section=.note \
  -o "$stage/usr/sbin/kelvorad" "$binary"
chmod 0755 "$stage/usr/sbin/kelvorad"
install -m 0644 "$here/$UNIT" "$stage/lib/systemd/system/$UNIT"
install -m 0644 "$here/copyright" "$here/README.Debian" "$doc/"

# A native package (its version is the service's own), so Debian calls its changelog
# changelog.gz. gzip -n leaves out the name and time, which would differ between builds.
{
  echo "$PACKAGE ($version) stable; urgency=medium"
  echo
  echo "  * Release $version."
  echo
  echo " -- $MAINTAINER  $(LC_ALL=C date -u -R -d "@$SOURCE_DATE_EPOCH")"
} | gzip -9n >"$doc/changelog.gz"
chmod 0644 "$doc/changelog.gz"

for script in "${SCRIPTS[@]}"; do
  install -m 0755 "$here/$script" "$stage/DEBIAN/$script"
done

# The libraries the binary links, as versioned dependencies, from the symbols files of
# the packages that hold them. dpkg-shlibdeps wants a source package around it.
mkdir -p "$work/debian"
printf 'Source: %s\n\nPackage: %s\nArchitecture: any\n' "$PACKAGE" "$PACKAGE" \
  >"$work/debian/control"
depends=$(cd "$work" && dpkg-shlibdeps -O "-e$stage/usr/sbin/kelvorad" 2>/dev/null \
  | sed -n 's/^shlibs:Depends=//p')
if [[ -z $depends ]]; then
  echo "$program: dpkg-shlibdeps found no libraries for $binary" >&2
  exit 1
fi

installed_size=$(du -sk --apparent-size --exclude=DEBIAN "$stage" | cut -f1)
cat >"$stage/DEBIAN/control" <<CONTROL
Package: $PACKAGE
Version: $version
Architecture: $arch
Maintainer: $MAINTAINER
Installed-Size: $installed_size
Depends: $depends
Section: net
Priority: optional
Description: machine identity for web login pages
 kelvorad is a small system service that lets a web login page learn a stable
 identifier of the machine it runs on. It reads the permanent MAC address of a
 physical network interface and the SMBIOS system UUID (or the machine id) at
 start, keeps the pair stable across hardware changes, and answers
 GET /login/?callback=NAME, on the first free of the TCP ports 55550, 55580,
 55610 and 55640, with a JSONP script carrying the pair and its digest.
 .
 The package runs it as a sandboxed systemd service.
CONTROL

(cd "$stage" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | LC_ALL=C sort -z \
  | xargs -0 md5sum) >"$stage/DEBIAN/md5sums"
chmod 0644 "$stage/DEBIAN/control" "$stage/DEBIAN/md5sums"

find "$stage" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
mkdir -p "$out_dir"
package_file=$out_dir/${PACKAGE}_${version}_${arch}.deb
dpkg-deb --root-owner-group -Zxz --build "$stage" "$package_file" >/dev/null
echo "$package_file"
