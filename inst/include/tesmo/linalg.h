// In-place LAPACK/BLAS kernels for the dense NK x NK systems of the
// semi-parametric model. They work on the caller's storage, so the large
// matrices are factorised, inverted and multiplied without temporary copies.
#ifndef TESMO_LINALG_H
#define TESMO_LINALG_H

#include <RcppArmadillo.h>

// The lower triangle of A <- L, the lower Cholesky factor of the symmetric A
// (read from its lower triangle); the upper triangle is left as it was, for
// callers that read the factor only through the triangular kernels below.
void factor_lower_inplace(arma::mat& A);
// A <- L as above, with zeros above the diagonal.
void chol_lower_inplace(arma::mat& A);
// The lower Cholesky factor of a small symmetric matrix (the library's chol).
// Both factorisations fail with "chol(): decomposition failed" when the
// factor holds a NaN: the reference LAPACK reports a NaN pivot as a failure,
// OpenBLAS returns it as a factor, and the result must not depend on the BLAS.
arma::mat chol_lower(const arma::mat& A);
// x <- L^-1 x, or L^-T x when transpose is true, for a lower-triangular L.
void solve_trimatl_inplace(const arma::mat& L, arma::vec& x, bool transpose);
// B <- L^-1 B, or L^-T B when transpose is true.
void solve_trimatl_inplace(const arma::mat& L, arma::mat& B, bool transpose);
// x <- L x for a lower-triangular L.
void mult_trimatl_inplace(const arma::mat& L, arma::vec& x);
// L <- L^-1 for the lower-triangular L held in the lower triangle, with zeros
// above the diagonal.
void inv_trimatl_inplace(arma::mat& L);
// W <- W' W (symmetric, both triangles filled) for a lower-triangular W.
void crossprod_trimatl_inplace(arma::mat& W);
// C <- C - W' W, symmetric, both triangles filled.
void sub_crossprod_inplace(arma::mat& C, const arma::mat& W);
// The eigenvalues (ascending) and eigenvectors (columns, in the same order)
// of a small symmetric matrix G, by cyclic Jacobi rotations: a sweep's
// moves need K x K decompositions by the hundred, where LAPACK's set-up
// costs far more than the few rotations a 3 x 3 matrix takes.
void small_eigen_sym(const arma::mat& G, arma::vec& values, arma::mat& vectors);

#endif
