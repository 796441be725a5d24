#!/usr/bin/env bash
# R CMD check --as-cran of the built package (after tools/setup.sh has
# installed what is needed), with its vignettes built. Fails on any ERROR or
# WARNING; NOTEs are printed. Offline, the NOTEs on CRAN incoming feasibility are expected; the
# PDF manual is not built (--no-manual), since the machine has no LaTeX.
set -euo pipefail
cd "$(dirname "$0")/.."
# --as-cran checks the size of the PDFs in the built package with qpdf and
# warns when it is missing.
command -v qpdf >/dev/null || bash tools/apt-install.sh qpdf
# The package's C++ sources compile in parallel (the check installs it twice).
export MAKEFLAGS="${MAKEFLAGS:--j2}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
R CMD build . >"$work/build.log" 2>&1 || { cat "$work/build.log"; exit 1; }
mv tesmo_*.tar.gz "$work/"
cd "$work"
status=0
_R_CHECK_FORCE_SUGGESTS_=false R CMD check --as-cran --no-manual tesmo_*.tar.gz >check.log 2>&1 || status=$?
log=tesmo.Rcheck/00check.log
if [ ! -f "$log" ]; then cat check.log; exit 1; fi
# A check's verdict ends its line ("... NOTE", "... [12s/12s] WARNING") or,
# after output of its own, stands on a line of its own (" WARNING").
grep -E -A12 '(\.\.\. (\[[^]]*\] )?|^ *)(NOTE|WARNING|ERROR)$' "$log" || true
result="$(grep -E '^Status:' "$log" || echo 'Status: unknown')"
echo "R CMD check: $result"
if [ "$status" -ne 0 ] || grep -q -E 'WARNING|ERROR|unknown' <<<"$result"; then
  if [ -f tesmo.Rcheck/tests/testthat.Rout.fail ]; then tail -40 tesmo.Rcheck/tests/testthat.Rout.fail; fi
  if [ -f tesmo.Rcheck/tesmo-Ex.Rout ] && grep -q 'Execution halted' tesmo.Rcheck/tesmo-Ex.Rout; then
    tail -30 tesmo.Rcheck/tesmo-Ex.Rout
  fi
  exit 1
fi
