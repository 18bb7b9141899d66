#!/bin/bash
# The installer package's preinstall script (build-pkg.sh installs it as "preinstall"). It
# runs before the payload replaces /usr/local/libexec/kelvorad: an installed job is stopped
# here, and we wait until launchd has let it go, as install.sh does, so an upgrade never
# replaces the binary under the running daemon. A job that will not go fails the script,
# and the Installer then stops before the payload lands.
#
# The Installer runs it as root with: $1 the package path, $2 the install location,
# $3 the target volume ("/" for the running system), $4 the root of that volume. Another
# volume's launchd is not ours to drive: there is nothing to stop.
set -euo pipefail
program=preinstall
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source-path=SCRIPTDIR source=common.sh
source "$here/common.sh"

volume=${3:-/}
if [[ $volume != / ]]; then
  say "target volume $volume is not the running system: no job to stop"
  exit 0
fi
stop_job
