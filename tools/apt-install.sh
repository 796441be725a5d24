#!/usr/bin/env bash
# Installs the given Debian packages quietly, through sudo unless run as
# root, refreshing the package lists only when apt does not know them yet.
#   bash tools/apt-install.sh PACKAGE...
set -euo pipefail
[ "$#" -gt 0 ] || exit 0
echo "installing from Debian: $*"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
apt-cache show "$@" >/dev/null 2>&1 || $sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "$@" >/dev/null
