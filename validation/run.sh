#!/usr/bin/env bash
# Simulation-based calibration of the tesmo sampler for all five model types.
# Installs what is missing, builds and installs tesmo (into TESMO_LIB when
# set), then runs validation/sbc.R on both cores. Extra arguments go to
# sbc.R, e.g. `bash validation/run.sh --reps=20` for a quick look.
# Writes validation/results/results.md, validation/results/results.png and validation/results/results.rds.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh
if [ -n "${TESMO_LIB:-}" ]; then export R_LIBS="$TESMO_LIB${R_LIBS:+:$R_LIBS}"; fi
export OMP_NUM_THREADS=1 OPENBLAS_NUM_THREADS=1
Rscript validation/sbc.R "$@"
