#include <tesmo/densities.h>
#include <tesmo/linalg.h>
#include <tesmo/transforms.h>

#include <Rmath.h>
#include <cmath>

namespace {

// ln(2 pi), written out so that every density uses the same constant.
const double LOG_2PI = 1.8378770664093453;

double log_or_density(double lp, bool log) { return log ? lp : std::exp(lp); }

}  // namespace

double dlkj_corr_chol(arma::mat L, double eta, bool log) {
  const int K = L.n_rows;
  double acc = 0.0;
  for (int i = 1; i < K; ++i) {
    acc += (K - i - 1 + 2.0 * eta - 2.0) * std::log(L(i, i));
  }
  return log_or_density(acc, log);
}

double dmvnorm_cholinv(arma::mat X, arma::mat Mu, arma::mat U, bool log) {
  const double d = X.n_rows, n = X.n_cols;
  const arma::mat W = U * (X - Mu);
  const double log_det = arma::accu(arma::log(U.diag()));
  const double value = ((-0.5 * n) * d) * LOG_2PI + n * log_det - 0.5 * arma::accu(arma::square(W));
  return log_or_density(value, log);
}

namespace {

// One column: -d/2 ln(2 pi) + ln det(U) - |w|^2 / 2 with w = U (x - mu).
double single_column_density(const arma::vec& w, double log_det_inverse_factor) {
  const double d = w.n_elem;
  return ((-0.5 * 1.0) * d) * LOG_2PI + log_det_inverse_factor - 0.5 * arma::dot(w, w);
}

}  // namespace

double dmvnorm_cholinv_lower(const arma::vec& x, const arma::vec& mu, const arma::mat& U) {
  arma::vec w = x - mu;
  mult_trimatl_inplace(U, w);
  return single_column_density(w, arma::accu(arma::log(U.diag())));
}

double dmvnorm_chol_lower(const arma::vec& x, const arma::vec& mu, const arma::mat& L) {
  arma::vec w = x - mu;
  solve_trimatl_inplace(L, w, false);
  return single_column_density(w, -arma::accu(arma::log(L.diag())));
}

double dlkj_corr_free2(arma::vec x, int K, double eta, bool log) {
  arma::mat L, G;
  vec2chol_corr_grad(x, K, L, G);
  double lp = dlkj_corr_chol(L, eta, true);
  // Jacobian of the partial correlations z = tanh(x): ln(1 - tanh^2) = -2 ln cosh.
  lp -= 2.0 * arma::accu(arma::log(arma::cosh(x)));
  // Jacobian of the triangular map from partial correlations to the factor.
  lp += arma::accu(arma::log(trimatl2vec(G, false)));
  return log_or_density(lp, log);
}

double log_pnorm(double x) {
  if (x > -5.0) return std::log(0.5 * std::erfc(-x / M_SQRT2));
  return R::pnorm(x, 0.0, 1.0, 1, 1);
}

ProbitTerms probit_terms(double u) {
  double log_cdf, mills;
  if (u > -5.0) {
    const double cdf = 0.5 * std::erfc(-u / M_SQRT2);
    log_cdf = std::log(cdf);
    mills = M_1_SQRT_2PI * std::exp(-0.5 * u * u) / cdf;
  } else {
    log_cdf = R::pnorm(u, 0.0, 1.0, 1, 1);
    mills = std::exp(R::dnorm(u, 0.0, 1.0, 1) - log_cdf);
  }
  return ProbitTerms{log_cdf, mills, -mills * (u + mills)};
}
