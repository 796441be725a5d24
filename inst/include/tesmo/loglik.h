// Pointwise log-likelihood of the probit item response model over stored
// posterior draws, for approximate leave-one-out cross-validation.
#ifndef TESMO_LOGLIK_H
#define TESMO_LOGLIK_H

#include <RcppArmadillo.h>

// log Phi(x), accurate far into the lower tail where Phi(x) itself
// underflows.
double log_normal_cdf(double x);

// The S x (observed responses) matrix of log P(y_ij | c, A, theta) at every
// draw: draw matrices with one row per draw, c_draws S x J, A_draws S x J*K
// (column-major loadings, masked by A_pattern), theta_draws S x N*K
// (column-major traits); columns follow the observed responses of y (N*J,
// column-major, NA when missing) in order. With by_person, the S x N matrix
// of each person's observed responses' log-likelihoods summed. With ordered
// categories, `categories` gives each item's number of categories (answers
// coded 0..C_j - 1) and tau_draws (S x free cut-points, item by item) the
// cut-points; a binary item's terms are as without them.
Rcpp::NumericMatrix loglik_cpp(const arma::vec& y, const arma::mat& c_draws, const arma::mat& A_draws,
                               const arma::mat& theta_draws, int N, int J, int K,
                               const arma::mat& A_pattern, bool by_person,
                               Rcpp::Nullable<Rcpp::IntegerVector> categories = R_NilValue,
                               Rcpp::Nullable<Rcpp::NumericMatrix> tau_draws = R_NilValue);

#endif
