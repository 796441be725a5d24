// Log densities of the Metropolis steps: the trait covariance parameters'
// (each taking a final flag: true for the log density, false for its
// exponential) and the probit answer's.
#ifndef TESMO_DENSITIES_H
#define TESMO_DENSITIES_H

#include <RcppArmadillo.h>

// LKJ density (unnormalised) of a correlation matrix given by its lower
// Cholesky factor L.
double dlkj_corr_chol(arma::mat L, double eta, bool log);
// Sum over the columns of X of the normal density with mean the matching
// column of Mu and covariance C, where U is the inverse of the lower Cholesky
// factor of C.
double dmvnorm_cholinv(arma::mat X, arma::mat Mu, arma::mat U, bool log);
// The same log density for one long column with a lower-triangular U, by a
// triangular product: the form used for the NK-dimensional trait vector.
double dmvnorm_cholinv_lower(const arma::vec& x, const arma::vec& mu, const arma::mat& U);
// The same log density given the lower Cholesky factor L of the covariance
// itself, by a triangular solve, so that a proposed covariance needs no inverse.
double dmvnorm_chol_lower(const arma::vec& x, const arma::vec& mu, const arma::mat& L);
// LKJ density on the unconstrained coordinates of the correlation factor,
// including the Jacobians of both steps of the transform.
double dlkj_corr_free2(arma::vec x, int K, double eta, bool log);

// log Phi(x), accurate in the lower tail where Phi underflows.
double log_pnorm(double x);
// log Phi(u) and its first two derivatives in u: the inverse Mills ratio
// lambda = phi(u) / Phi(u) and -lambda (u + lambda), which lies in (-1, 0)
// (the probit log-likelihood is concave).
struct ProbitTerms {
  double log_cdf, mills, curvature;
};
ProbitTerms probit_terms(double u);

// The log-probability of an ordered category, log P(b_lo < eta + e <= b_hi)
// for standard normal e, and its first two derivatives in the linear
// predictor eta (the second negative: the ordinal probit log-likelihood is
// concave in eta), from the category's boundaries b_lo < b_hi (infinite at
// the ends). Accurate in both tails.
struct CategoryTerms {
  double log_p, slope, curvature;
};
CategoryTerms category_terms(double eta, double b_lo, double b_hi);
// The same log-probability and its first two derivatives in the category's
// boundaries themselves: in b_lo, in b_hi, and the second ones (both in
// b_lo, mixed, both in b_hi); those of an infinite boundary are 0. The
// log-probability is concave in (b_lo, b_hi, eta) jointly.
struct CategoryBoundaryTerms {
  double log_p, lo, hi, lo_lo, lo_hi, hi_hi;
};
CategoryBoundaryTerms category_boundary_terms(double eta, double b_lo, double b_hi);

#endif
