#!/usr/bin/env bash
# Builds a flat installer package of kelvorad for an MDM or the macOS Installer, on a Mac:
# pkgbuild, productbuild and codesign ship with macOS (only the notary steps printed at the
# end, notarytool and stapler, need the Xcode command line tools). The payload is the binary,
# installed as /usr/local/libexec/kelvorad. The preinstall script stops an installed job
# before the payload replaces its binary; the postinstall script installs the job
# description, the newsyslog rule, the status command and the uninstaller (in
# /usr/local/libexec/kelvora) and (re)starts the daemon with install.sh.
# With a Developer ID Installer identity the package is signed; with a Developer ID
# Application identity the binary is signed too (hardened runtime, secure timestamp), which
# notarization needs; then we print the steps that notarize and staple the package.
set -euo pipefail
program=$(basename "$0")
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source-path=SCRIPTDIR source=common.sh
source "$here/common.sh"

# The package identifier is the job's label; the payload goes where install.sh puts the
# binary by default, so the postinstall script finds it there.
IDENTIFIER=$LABEL
INSTALL_LOCATION=$DEFAULT_PREFIX/libexec
# The files the pre- and postinstall scripts need beside them (VERSION is written here).
SCRIPT_FILES=(install.sh common.sh "$LABEL.plist" "$NEWSYSLOG_SOURCE" "${TOOL_SCRIPTS[@]}")

# In the source tree this lies in packaging/macos; in the release archive beside kelvorad.
tree=$(cd "$here/../.." && pwd)
in_tree=0
[[ $here == */packaging/macos && -f $tree/scripts/version.sh ]] && in_tree=1

usage() {
  cat <<USAGE
Usage: $program [--binary FILE] [--version X.Y.Z] [--out DIR] [--sign IDENTITY]
                    [--sign-binary IDENTITY]

Builds kelvorad-VERSION.pkg (identifier $IDENTIFIER) with pkgbuild and
productbuild, which ship with macOS. Runs on a Mac.

  --binary FILE      the universal kelvorad binary (default: kelvorad beside this
                     script, else build/macos/kelvorad of the source tree)
  --version X.Y.Z    the package version (default: scripts/version.sh of the
                     source tree; required elsewhere)
  --out DIR          where the package goes (default: dist of the source tree,
                     else the current directory)
  --sign IDENTITY    sign with this Developer ID Installer identity, as named in
                     the keychain, e.g. "Developer ID Installer: Name (TEAMID)";
                     the environment variable PKG_SIGN_IDENTITY does the same
  --sign-binary IDENTITY
                     first sign the binary (in the package, not the original)
                     with this Developer ID Application identity, with the
                     hardened runtime and a secure timestamp; the notary service
                     rejects the release binary's ad-hoc signature. The
                     environment variable BINARY_SIGN_IDENTITY does the same
  -h, --help         show this help
USAGE
}

binary=
version=
out_dir=
identity=${PKG_SIGN_IDENTITY:-}
binary_identity=${BINARY_SIGN_IDENTITY:-}
while (($# > 0)); do
  case $1 in
    --binary) (($# >= 2)) || usage_error "--binary needs a file"; binary=$2; shift 2 ;;
    --version) (($# >= 2)) || usage_error "--version needs a version"; version=$2; shift 2 ;;
    --out) (($# >= 2)) || usage_error "--out needs a directory"; out_dir=$2; shift 2 ;;
    --sign) (($# >= 2)) || usage_error "--sign needs an identity"; identity=$2; shift 2 ;;
    --sign-binary) (($# >= 2)) || usage_error "--sign-binary needs an identity"; binary_identity=$2; shift 2 ;;
    -h | --help) usage; exit 0 ;;
    *) usage_error "unknown argument: $1" ;;
  esac
done

if [[ -z $version ]]; then
  ((in_tree)) || usage_error "--version is needed outside the source tree"
  version=$("$tree/scripts/version.sh")
fi
[[ $version =~ ^[0-9]+(\.[0-9]+)*$ ]] || usage_error "--version must be numbers separated by dots: $version"
if [[ -z $binary ]]; then
  if [[ -f $here/kelvorad ]]; then
    binary=$here/kelvorad
  elif ((in_tree)); then
    binary=$tree/build/macos/kelvorad
  fi
fi
[[ -n $binary && -f $binary ]] || fail "kelvorad binary not found${binary:+: $binary} ('make macos' cross-builds it on Linux; or name one with --binary FILE)"
if [[ -z $out_dir ]]; then
  out_dir=.
  ((in_tree)) && out_dir=$tree/dist
fi
for file in pkg-preinstall.sh pkg-postinstall.sh "${SCRIPT_FILES[@]}"; do
  [[ -f $here/$file ]] || fail "packaging file missing: $here/$file"
done
tools=(pkgbuild productbuild)
[[ -n $binary_identity ]] && tools+=(codesign)
for tool in "${tools[@]}"; do
  command -v "$tool" >/dev/null ||
    fail "$tool not found: this runs on macOS, which ships pkgbuild, productbuild and codesign"
done

stage=$(mktemp -d "${TMPDIR:-/tmp}/kelvorad-pkg.XXXXXX")
trap 'rm -rf "$stage"' EXIT
mkdir -p "$stage/payload" "$stage/scripts" "$stage/packages"
install -m 0755 "$binary" "$stage/payload/kelvorad"
install -m 0755 "$here/pkg-preinstall.sh" "$stage/scripts/preinstall"
install -m 0755 "$here/pkg-postinstall.sh" "$stage/scripts/postinstall"
for file in "${SCRIPT_FILES[@]}"; do
  install -m 0644 "$here/$file" "$stage/scripts/$file"
done
chmod 0755 "$stage/scripts/install.sh" "${TOOL_SCRIPTS[@]/#/$stage/scripts/}"
echo "$version" >"$stage/scripts/VERSION"
if [[ -n $binary_identity ]]; then
  say "codesign: kelvorad, signed by $binary_identity"
  codesign --force --options runtime --timestamp --sign "$binary_identity" "$stage/payload/kelvorad"
fi

component=$stage/packages/$IDENTIFIER.pkg
say "pkgbuild: $IDENTIFIER $version"
pkgbuild --root "$stage/payload" --install-location "$INSTALL_LOCATION" \
  --identifier "$IDENTIFIER" --version "$version" --ownership recommended \
  --scripts "$stage/scripts" "$component"

product=kelvorad-$version.pkg
sign=()
[[ -n $identity ]] && sign=(--sign "$identity")
say "productbuild: $product${identity:+, signed by $identity}"
productbuild --synthesize --package "$component" "$stage/Distribution.xml"
mkdir -p "$out_dir"
out_dir=$(cd "$out_dir" && pwd)
# bash 3.2 treats an empty array as unset under set -u, hence the guarded expansion.
productbuild --distribution "$stage/Distribution.xml" --package-path "$stage/packages" \
  ${sign[@]+"${sign[@]}"} "$stage/$product"
mv -f "$stage/$product" "$out_dir/$product"
say "built $out_dir/$product"
say "a Mac it was installed on removes it with: sudo $INSTALL_LOCATION/$TOOLS_DIR_NAME/uninstall.sh"

if [[ -z $identity ]]; then
  say "unsigned: sign it with --sign \"Developer ID Installer: ...\" before you distribute it"
else
  if [[ -z $binary_identity ]]; then
    say "note: the binary keeps its ad-hoc signature, which the notary service rejects; add --sign-binary \"Developer ID Application: ...\" to notarize"
  fi
  cat <<STEPS
$program: next, notarize and staple it with the Xcode command line tools (once per Mac,
  store the credentials with
  xcrun notarytool store-credentials PROFILE --apple-id ID --team-id TEAMID):
    xcrun notarytool submit "$out_dir/$product" --keychain-profile PROFILE --wait
    xcrun stapler staple "$out_dir/$product"
STEPS
fi
