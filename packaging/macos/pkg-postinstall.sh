#!/bin/bash
# The installer package's postinstall script (build-pkg.sh installs it as "postinstall").
# The payload has just put the binary into /usr/local/libexec on the target volume; this
# installs the job description and the newsyslog rule beside it and (re)starts the job with
# install.sh, which the package carries in the same scripts directory.
#
# The Installer runs it as root with: $1 the package path, $2 the install location,
# $3 the target volume ("/" for the running system), $4 the root of that volume.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
volume=${3:-/}
binary=${volume%/}/usr/local/libexec/kelvorad
exec /bin/bash "$here/install.sh" --root "$volume" --binary "$binary"
