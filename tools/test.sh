#!/usr/bin/env bash
# Installs what is missing, builds tesmo and runs its whole test suite. Ends
# with one line "N passed, N failed" and a non-zero status on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh
if [ -n "${TESMO_LIB:-}" ]; then export R_LIBS="$TESMO_LIB${R_LIBS:+:$R_LIBS}"; fi
Rscript tools/run-tests.R
