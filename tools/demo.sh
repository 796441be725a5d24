#!/usr/bin/env bash
# Installs what is missing, builds tesmo and runs its demo on the example data.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh
if [ -n "${TESMO_LIB:-}" ]; then export R_LIBS="$TESMO_LIB${R_LIBS:+:$R_LIBS}"; fi
Rscript tools/demo.R
