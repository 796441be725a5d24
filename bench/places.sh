#!/usr/bin/env bash
# Speed and memory of the spatial types through places (issues of the
# structured sampler and of the NNGP option); writes bench/results/places-results.md.
# Not part of the test suite. Usage, from anywhere:
#
#   bash bench/places.sh [CONFIG ...]     (default: every configuration)
#
# Runs with Debian's OpenBLAS (installed if missing, chosen per R process as
# in bench/run.sh, so the machine's default BLAS stays as it was), threads as
# OpenBLAS chooses unless OPENBLAS_NUM_THREADS is set. TESMO_LIB: where tesmo
# is installed (default: a library of the benchmark's own, built from this
# checkout).
set -euo pipefail
cd "$(dirname "$0")/.."
arch="$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)"
bash bench/install-keep-blas.sh libopenblas0-pthread
export TESMO_LIB="${TESMO_LIB:-${TMPDIR:-/tmp}/tesmo-bench-lib}"
bash tools/setup.sh
export R_LIBS="$TESMO_LIB${R_LIBS:+:$R_LIBS}"
export R_LD_LIBRARY_PATH="$(R RHOME)/lib:/usr/lib/$arch/openblas-pthread:/usr/lib/$arch"

out="${BENCH_OUT:-$(mktemp -d)}"
mkdir -p "$out"
configs="$*"
[ -n "$configs" ] || configs="$(Rscript bench/places.R configs)"
for config in $configs; do
  echo "timing $config (load $(cut -d' ' -f1-3 /proc/loadavg))"
  Rscript bench/places.R time "$config" "$out/time-$config.rds"
  for path in $(Rscript bench/places.R paths "$config"); do
    Rscript bench/places.R memory "$config" "$path" "$out/memory-$config-$path.rds"
  done
done
blas="$(Rscript -e 'cat(sessionInfo()$BLAS)')"
mkdir -p bench/results
{
  echo "# Spatial types through places: speed and memory"
  echo
  echo "Written by \`bash bench/places.sh\` on $(date -u '+%Y-%m-%d %H:%M') UTC; $(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //'), $(nproc) cores shared with other work; R $(Rscript -e 'cat(as.character(getRversion()))'); BLAS \`$blas\`, OpenBLAS threads ${OPENBLAS_NUM_THREADS:-default}."
  echo
  echo "\"tesmo_pred\" with K = 2, G = 2 (one component per factor), J = 20, P = 2; persons at places uniform in the unit square. Paths: \`collapsed\` and \`plain\` samplers through places, \`dense\` the dense path over the persons, \`cifa_pred\` the same persons and items without components. Time per iteration: the difference of two run lengths after the same burn-in (median of 3 repetitions; the dense path and the NNGP with 10000 places or more once, from 5 and 15 iterations after 20 of burn-in). Peak memory: resident size of a fresh R process during one fit (20 burn-in and 20 kept draws with the traits; 2 and 3 for the slow ones) above its size just before, after a small warm-up fit."
  echo
  Rscript bench/places.R report "$out" "$out/table.md"
  cat "$out/table.md"
} > bench/results/places-results.md
echo "wrote bench/results/places-results.md (raw results in $out)"
