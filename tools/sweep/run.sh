#!/usr/bin/env bash
# Runs the sweep of malformed calls against the installed tesmo:
#   bash tools/sweep/run.sh [options of sweep.R]
# Each R process is capped at SWEEP_MEMORY_KB of address space (default 6 GiB),
# so that a call asking for a huge allocation fails instead of exhausting the
# machine. Set TESMO_LIB to use tesmo from a library of its own.
set -euo pipefail
cd "$(dirname "$0")/../.."
if [ -n "${TESMO_LIB:-}" ]; then export R_LIBS="$TESMO_LIB${R_LIBS:+:$R_LIBS}"; fi
export OMP_NUM_THREADS="${OMP_NUM_THREADS:-1}"
ulimit -v "${SWEEP_MEMORY_KB:-6291456}"
exec Rscript tools/sweep/sweep.R "$@"
