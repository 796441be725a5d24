// Log densities of the Metropolis steps: the trait covariance parameters'
// (each taking a final flag: true for the log density, false for its
// exponential) and the probit answer's.
#ifndef TESMO_DENSITIES_H
#define TESMO_DENSITIES_H

#include <RcppArmadillo.h>

#include <cmath>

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

// A sum of the logs of many probabilities, formed as the log of their
// running product: one logarithm per few hundred terms instead of one per
// term, with the same accuracy (the product's rounding error, relative, is
// no larger than that of the sum of the logs). The product is taken into
// the sum before it could underflow; a probability below SMALLEST joins by
// its log.
class LogProbabilitySum {
 public:
  static constexpr double SMALLEST = 1e-100;
  // A probability p >= SMALLEST; with the product kept at least 1e-200 the
  // new product stays above 1e-300, far from underflow.
  void add(double p) {
    product_ *= p;
    if (product_ < 1e-200) {
      sum_ += std::log(product_);
      product_ = 1.0;
    }
  }
  void add_log(double log_p) { sum_ += log_p; }
  double value() const { return sum_ + std::log(product_); }

 private:
  double sum_ = 0.0, product_ = 1.0;
};

// log Phi(x), accurate in the lower tail where Phi underflows.
double log_pnorm(double x);
// log Phi(x) into a sum of logs: one log per many answers where a
// likelihood is summed over thousands of them.
void add_log_pnorm(LogProbabilitySum& sum, double x);
// log Phi(u) and its first two derivatives in u: the inverse Mills ratio
// lambda = phi(u) / Phi(u) and -lambda (u + lambda), which lies in (-1, 0)
// (the probit log-likelihood is concave).
struct ProbitTerms {
  double log_cdf, mills, curvature;
};
ProbitTerms probit_terms(double u);
// The same derivatives, with Phi(u) added to `log_p` (a running product
// instead of one logarithm per answer; log_cdf is left 0).
ProbitTerms probit_terms(double u, LogProbabilitySum& log_p);
// The same derivatives without the log-probability (one logarithm less),
// for a Newton step that reads only them: the fields of probit_terms(u) to
// the last bit.
struct ProbitSlopes {
  double mills, curvature;
};
ProbitSlopes probit_slopes(double u);

// The log-probability of an ordered category, log P(b_lo < eta + e <= b_hi)
// for standard normal e, and its first two derivatives in the linear
// predictor eta (the second negative: the ordinal probit log-likelihood is
// concave in eta), from the category's boundaries b_lo < b_hi (infinite at
// the ends). Accurate in both tails.
struct CategoryTerms {
  double log_p, slope, curvature;
};
CategoryTerms category_terms(double eta, double b_lo, double b_hi);
// The same log-probability, added to `log_p`, and its first two derivatives
// in the category's boundaries themselves: in b_lo, in b_hi, and the second
// ones (both in b_lo, mixed, both in b_hi); those of an infinite boundary
// are 0. The log-probability is concave in (b_lo, b_hi, eta) jointly.
struct CategoryBoundaryTerms {
  double lo, hi, lo_lo, lo_hi, hi_hi;
};
CategoryBoundaryTerms category_boundary_terms(double eta, double b_lo, double b_hi, LogProbabilitySum& log_p);

#endif
