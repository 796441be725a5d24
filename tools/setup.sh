#!/usr/bin/env bash
# Installs what tesmo needs and is missing, then builds and installs tesmo.
# Debian's r-cran-* binaries where they exist; RcppTN from the CRAN mirror R is
# configured with. Quick and silent when everything is already there.
# Set TESMO_LIB to install tesmo into a library of its own.
set -euo pipefail
export MAKEFLAGS="${MAKEFLAGS:--j2}"
cd "$(dirname "$0")/.."

debian_packages=(r-cran-rcpp r-cran-rcpparmadillo r-cran-testthat r-cran-coda)
r_names=(Rcpp RcppArmadillo testthat coda)

missing=()
for i in "${!r_names[@]}"; do
  if ! Rscript -e "quit(status = !requireNamespace('${r_names[$i]}', quietly = TRUE))" >/dev/null 2>&1; then
    missing+=("${debian_packages[$i]}")
  fi
done
bash tools/apt-install.sh "${missing[@]}"

Rscript -e 'if (!requireNamespace("RcppTN", quietly = TRUE)) install.packages("RcppTN", quiet = TRUE)'
Rscript -e 'if (!requireNamespace("RcppTN", quietly = TRUE)) stop("RcppTN could not be installed")'

lib_args=()
if [ -n "${TESMO_LIB:-}" ]; then
  mkdir -p "$TESMO_LIB"
  lib_args=(-l "$TESMO_LIB")
fi
R CMD INSTALL --preclean --no-test-load "${lib_args[@]}" . >/tmp/tesmo-install.log 2>&1 || {
  cat /tmp/tesmo-install.log
  exit 1
}
