// Packing of parameter vectors into matrices, the block product behind the
// semi-parametric trait covariance, and the unconstrained parametrisation of
// correlation Cholesky factors.
#ifndef TESMO_TRANSFORMS_H
#define TESMO_TRANSFORMS_H

#include <RcppArmadillo.h>

// Column-major reshape; a short vector is padded with zeros, surplus dropped.
arma::mat vec2mat(arma::vec x, int n_rows, int n_cols);
// Row-major reshape: the n_cols x n_rows transpose of vec2mat(x, n_rows, n_cols).
arma::mat vec2matt(arma::vec x, int n_rows, int n_cols);
// Lower triangle (with or without the diagonal) filled column by column.
arma::mat vec2trimatl(arma::vec x, int K, bool diag);
// Inverse of vec2trimatl: reads only the lower triangle.
arma::vec trimatl2vec(arma::mat M, bool diag);

// (T kron I_s) S (T kron I_s)' for a block-diagonal S, read from its diagonal
// blocks only.
arma::mat TST(arma::mat S, arma::mat T);
// The same product with the k diagonal blocks given as the slices of a cube,
// so that callers never have to form the block-diagonal matrix.
arma::mat TST_blocks(const arma::cube& blocks, const arma::mat& T);

// Canonical partial correlations: free vector <-> correlation Cholesky factor.
arma::mat vec2chol_corr(arma::vec x, int K);
arma::vec chol_corr2vec(arma::mat L);
// Factor and the derivative of each strictly lower entry with respect to its
// own partial correlation, as the list ("L_chol", "L_grad").
Rcpp::List vec2chol_corr2(arma::vec x, int K);
// The computation behind vec2chol_corr2, without the R list.
void vec2chol_corr_grad(const arma::vec& x, int K, arma::mat& L, arma::mat& G);

#endif
