// Thin calls into R's LAPACK and BLAS on column-major n x n arrays. Kept apart
// from the Armadillo headers, whose own LAPACK prototypes differ from R's.
#ifndef TESMO_LAPACK_KERNELS_H
#define TESMO_LAPACK_KERNELS_H

namespace lapack_kernels {

// Lower Cholesky factor in place (dpotrf); returns LAPACK's info.
int potrf_lower(int n, double* a);
// x <- L^-1 x, or L^-T x (dtrsv).
void trsv_lower(int n, const double* L, double* x, bool transpose);
// B <- L^-1 B, or L^-T B, for an n x nrhs B (dtrsm).
void trsm_lower(int n, int nrhs, const double* L, double* B, bool transpose);
// x <- L x (dtrmv).
void trmv_lower(int n, const double* L, double* x);
// L <- L^-1 (dtrtri); returns LAPACK's info.
int trtri_lower(int n, double* L);
// Lower triangle of L' L over L (dlauum).
int lauum_lower(int n, double* L);
// Lower triangle of C <- C - W' W for a k x n W (dsyrk).
void syrk_sub_lower(int n, int k, const double* W, double* C);

}  // namespace lapack_kernels

#endif
