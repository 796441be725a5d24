#!/usr/bin/env bash
# Speed and memory benchmarks of tesmo; writes bench/results/results.md and
# bench/results/results.png. Not part of the test suite. Usage, from anywhere:
#
#   bash bench/run.sh
#
# Environment: BENCH_REPS (repetitions, default 7), BENCH_BLAS (the BLAS
# configurations to measure with, one pass each, in order; default
# "openblas openblas1": OpenBLAS with its default threads and on one thread;
# "reference" adds the reference BLAS), TESMO_LIB (where tesmo is installed;
# default a library of the benchmark's own), BENCH_QUICK=1 (a smoke run).
set -euo pipefail
cd "$(dirname "$0")/.."
export BENCH_REPS="${BENCH_REPS:-7}"
blas_list="${BENCH_BLAS:-openblas openblas1}"

# What the benchmark runs against: the two peers and Debian's OpenBLAS. The
# BLAS is chosen per R process below, so the machine's default BLAS (the
# libblas.so.3 alternative) is left as it was before the installation.
arch="$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)"
bash bench/install-keep-blas.sh r-cran-mcmcpack r-cran-pscl libopenblas0-pthread

# tesmo itself, built from this checkout into a library of its own.
export TESMO_LIB="${TESMO_LIB:-${TMPDIR:-/tmp}/tesmo-bench-lib}"
bash tools/setup.sh
export R_LIBS="$TESMO_LIB${R_LIBS:+:$R_LIBS}"

threads_before="${OPENBLAS_NUM_THREADS-}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
r_home="$(R RHOME)"
blas_dir() {
  case "$1" in
    openblas | openblas1) echo "/usr/lib/$arch/openblas-pthread" ;;
    reference) echo "/usr/lib/$arch/blas:/usr/lib/$arch/lapack" ;;
    *) echo "unknown BLAS '$1' (use openblas, openblas1 or reference)" >&2; exit 2 ;;
  esac
}

echo "simulating the data"
Rscript bench/bench.R data "$work/data.rds"
for blas in $blas_list; do
  # R puts its own library path first; ours goes between R's and the system's.
  export R_LD_LIBRARY_PATH="$r_home/lib:$(blas_dir "$blas"):/usr/lib/$arch"
  # openblas1: OpenBLAS on one thread, like the peers and R itself; its
  # ratios hold up better than the threaded ones when other work shares the
  # cores.
  if [ "$blas" = openblas1 ]; then
    export OPENBLAS_NUM_THREADS=1
  elif [ -n "$threads_before" ]; then
    export OPENBLAS_NUM_THREADS="$threads_before"
  else
    unset OPENBLAS_NUM_THREADS
  fi
  echo "measuring with the $blas BLAS"
  Rscript bench/bench.R measure "$work/data.rds" "$work/measure-$blas.rds"
  for N in $(Rscript bench/bench.R sizes); do
    Rscript bench/bench.R memory "$work/data.rds" "$N" "$work/memory-$blas-$N.rds"
  done
done
unset R_LD_LIBRARY_PATH
mkdir -p bench/results
Rscript bench/report.R "$work" bench/results "$(readlink -f "/usr/lib/$arch/libblas.so.3")" $blas_list
echo "wrote bench/results/results.md and bench/results/results.png"
