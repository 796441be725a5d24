#!/usr/bin/env bash
# Installs the given Debian packages, through sudo unless run as root. The
# package lists are refreshed first, every time: a fresh machine has none,
# and on a machine that has them they may be too old for the archive.
#   bash tools/apt-install.sh PACKAGE...
set -euo pipefail
[ "$#" -gt 0 ] || exit 0
echo "installing from Debian: $*"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
log="$(mktemp)"
trap 'rm -f "$log"' EXIT
if ! $sudo apt-get update -qq >"$log" 2>&1; then
  echo "apt-get update failed, so none of $* could be installed:" >&2
  cat "$log" >&2
  exit 1
fi
if ! $sudo apt-get install -y -qq --no-install-recommends "$@" >"$log" 2>&1; then
  echo "apt-get could not install $*:" >&2
  grep -E '^(E|W):' "$log" >&2 || cat "$log" >&2
  exit 1
fi
