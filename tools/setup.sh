#!/usr/bin/env bash
# Installs what tesmo, its tests and its examples need and is missing, then
# builds and installs tesmo. Debian's r-cran-* binaries where they exist;
# RcppTN, which Debian lacks, from the CRAN mirror R is configured with.
# Quick and silent when everything is already there.
# Set TESMO_LIB to install tesmo into a library of its own.
set -euo pipefail
export MAKEFLAGS="${MAKEFLAGS:--j2}"
cd "$(dirname "$0")/.."

# R package and the Debian package that ships it, one pair per line.
packages="
Rcpp r-cran-rcpp
RcppArmadillo r-cran-rcpparmadillo
RcppEigen r-cran-rcppeigen
Matrix r-cran-matrix
nlme r-cran-nlme
coda r-cran-coda
posterior r-cran-posterior
loo r-cran-loo
rstantools r-cran-rstantools
bayesplot r-cran-bayesplot
future r-cran-future
future.apply r-cran-future.apply
progressr r-cran-progressr
testthat r-cran-testthat
callr r-cran-callr
withr r-cran-withr
psychTools r-cran-psychtools
pscl r-cran-pscl
knitr r-cran-knitr
rmarkdown r-cran-rmarkdown
"
# One R session tells which of them are missing.
missing=()
while read -r deb_name; do
  [ -n "$deb_name" ] && missing+=("$deb_name")
done < <(printf '%s' "$packages" | Rscript -e '
  pairs <- read.table(file("stdin"), col.names = c("r", "deb"), stringsAsFactors = FALSE)
  have <- suppressMessages(vapply(pairs$r, requireNamespace, logical(1), quietly = TRUE))
  writeLines(pairs$deb[!have])')
# pandoc renders the vignettes (through rmarkdown).
command -v pandoc >/dev/null || missing+=(pandoc)
bash tools/apt-install.sh "${missing[@]}"

Rscript -e 'if (!requireNamespace("RcppTN", quietly = TRUE)) install.packages("RcppTN", quiet = TRUE)'
Rscript -e 'if (!requireNamespace("RcppTN", quietly = TRUE)) stop("RcppTN could not be installed from the CRAN mirror R is configured with (getOption(\"repos\")); see the messages above")'

lib_args=()
if [ -n "${TESMO_LIB:-}" ]; then
  mkdir -p "$TESMO_LIB"
  lib_args=(-l "$TESMO_LIB")
fi
log="$(mktemp)"
trap 'rm -f "$log"' EXIT
R CMD INSTALL --preclean --no-test-load "${lib_args[@]}" . >"$log" 2>&1 || {
  cat "$log"
  exit 1
}
