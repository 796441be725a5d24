/*
 * Thin in-place calls to BLAS and LAPACK on column-major matrices stored without gaps, using only
 * the lower triangle of each square one. Sizes are not checked here. The macro must precede R's
 * headers, so that they declare the string lengths FCONE passes.
 */
#define USE_FC_LEN_T
#include <tesmo/lapack_kernels.h>

#include <R_ext/BLAS.h>
#include <R_ext/Lapack.h>
#ifndef FCONE
#define FCONE
#endif

namespace lapack_kernels {

// A positive result k means the leading minor of order k is not positive definite and the factor
// is incomplete.
int potrf_lower(int n, double* a) {
  int info = 0;
  F77_CALL(dpotrf)("L", &n, a, &n, &info FCONE);
  return info;
}

void trsv_lower(int n, const double* L, double* x, bool transpose) {
  const int one = 1;
  F77_CALL(dtrsv)("L", transpose ? "T" : "N", "N", &n, L, &n, x, &one FCONE FCONE FCONE);
}

void trsm_lower(int n, int nrhs, const double* L, double* B, bool transpose) {
  const double one = 1.0;
  F77_CALL(dtrsm)("L", "L", transpose ? "T" : "N", "N", &n, &nrhs, &one, L, &n, B, &n
                  FCONE FCONE FCONE FCONE);
}

void trmv_lower(int n, const double* L, double* x) {
  const int one = 1;
  F77_CALL(dtrmv)("L", "N", "N", &n, L, &n, x, &one FCONE FCONE FCONE);
}

int trtri_lower(int n, double* L) {
  int info = 0;
  F77_CALL(dtrtri)("L", "N", &n, L, &n, &info FCONE FCONE);
  return info;
}

int lauum_lower(int n, double* L) {
  int info = 0;
  F77_CALL(dlauum)("L", &n, L, &n, &info FCONE);
  return info;
}

// Lower triangle of C - W'W, where W is k x n and so has leading dimension k.
void syrk_sub_lower(int n, int k, const double* W, double* C) {
  const double minus_one = -1.0, one = 1.0;
  F77_CALL(dsyrk)("L", "T", &n, &k, &minus_one, W, &k, &one, C, &n FCONE FCONE);
}

}  // namespace lapack_kernels
