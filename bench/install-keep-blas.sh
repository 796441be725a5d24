#!/usr/bin/env bash
# Installs the given Debian packages where missing (through tools/apt-install.sh)
# and leaves the machine's default BLAS and LAPACK (the libblas.so.3 and
# liblapack.so.3 alternatives) as they were: installing OpenBLAS may switch
# them, and the benchmarks choose their BLAS per R process instead.
#   bash bench/install-keep-blas.sh PACKAGE...
set -euo pipefail
cd "$(dirname "$0")/.."
arch="$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)"
alternative() {
  update-alternatives --query "$1-$arch" 2>/dev/null | awk '/^Value:/ { print $2 }'
}
needed=()
for pkg in "$@"; do
  dpkg -s "$pkg" >/dev/null 2>&1 || needed+=("$pkg")
done
[ "${#needed[@]}" -gt 0 ] || exit 0
blas_before="$(alternative libblas.so.3)"
lapack_before="$(alternative liblapack.so.3)"
bash tools/apt-install.sh "${needed[@]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
for name in libblas.so.3 liblapack.so.3; do
  before="$blas_before"
  [ "$name" = liblapack.so.3 ] && before="$lapack_before"
  if [ -n "$before" ] && [ "$(alternative "$name")" != "$before" ]; then
    $sudo update-alternatives --set "$name-$arch" "$before" >/dev/null
  fi
done
