#include <tesmo/densities.h>
#include <tesmo/linalg.h>
#include <tesmo/transforms.h>

#include <Rmath.h>
#include <cmath>
#include <limits>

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

void add_log_pnorm(LogProbabilitySum& sum, double x) {
  // Above -5, Phi(x) > 2e-7 joins the product; below, its log.
  if (x > -5.0) {
    sum.add(0.5 * std::erfc(-x / M_SQRT2));
  } else {
    sum.add_log(R::pnorm(x, 0.0, 1.0, 1, 1));
  }
}

namespace {

// Phi(u) and the inverse Mills ratio phi(u) / Phi(u); below -5, where
// Phi(u) is formed in logs, cdf is 0 and log_cdf holds it.
struct ProbitCore {
  double cdf, log_cdf, mills;
};

ProbitCore probit_core(double u) {
  if (u > -5.0) {
    const double cdf = 0.5 * std::erfc(-u / M_SQRT2);
    return ProbitCore{cdf, 0.0, M_1_SQRT_2PI * std::exp(-0.5 * u * u) / cdf};
  }
  const double log_cdf = R::pnorm(u, 0.0, 1.0, 1, 1);
  return ProbitCore{0.0, log_cdf, std::exp(R::dnorm(u, 0.0, 1.0, 1) - log_cdf)};
}

// A probability into a sum of logs, by its log where it is too small to
// multiply.
void add_probability(LogProbabilitySum& sum, double p) {
  if (p >= LogProbabilitySum::SMALLEST) {
    sum.add(p);
  } else {
    sum.add_log(std::log(p));
  }
}

}  // namespace

ProbitTerms probit_terms(double u, LogProbabilitySum& log_p) {
  const ProbitCore t = probit_core(u);
  if (t.cdf > 0) {
    add_probability(log_p, t.cdf);
  } else {
    log_p.add_log(t.log_cdf);
  }
  return ProbitTerms{0.0, t.mills, -t.mills * (u + t.mills)};
}

CategoryBoundaryTerms category_boundary_terms(double eta, double b_lo, double b_hi, LogProbabilitySum& log_p) {
  const double inf = std::numeric_limits<double>::infinity();
  // The end categories are half-lines: Phi of the distance to their one
  // boundary.
  if (b_lo == -inf) {
    const ProbitTerms t = probit_terms(b_hi - eta, log_p);
    return CategoryBoundaryTerms{0.0, t.mills, 0.0, 0.0, t.curvature};
  }
  if (b_hi == inf) {
    const ProbitTerms t = probit_terms(eta - b_lo, log_p);
    return CategoryBoundaryTerms{-t.mills, 0.0, t.curvature, 0.0, 0.0};
  }
  // P = Phi(U) - Phi(L) with U = b_hi - eta, L = b_lo - eta; an interval
  // above 0 is taken as its mirror image (-U, -L] below, where both ends'
  // normal probabilities are small and exact.
  double U = b_hi - eta, L = b_lo - eta;
  const bool mirrored = L > 0;
  if (mirrored) {
    const double l = L;
    L = -U;
    U = -l;
  }
  // The densities at the ends relative to P, a = phi(U) / P and
  // b = phi(L) / P. Away from the far tail P is formed directly: L <= 0
  // now, so Phi(L) is at most 1/2 and the difference keeps its digits.
  double a, b;
  if (U > -5.0) {
    const double P = 0.5 * (std::erfc(-U * M_SQRT1_2) - std::erfc(-L * M_SQRT1_2));
    add_probability(log_p, P);
    a = M_1_SQRT_2PI * std::exp(-0.5 * U * U) / P;
    b = M_1_SQRT_2PI * std::exp(-0.5 * L * L) / P;
  } else {
    // In the far tail, in logs: with r = Phi(L) / Phi(U),
    // log P = log Phi(U) + log(1 - r).
    const double log_cdf_U = log_pnorm(U);
    const double r = std::exp(log_pnorm(L) - log_cdf_U);
    const double log_P = log_cdf_U + std::log1p(-r);
    log_p.add_log(log_P);
    a = std::exp(R::dnorm(U, 0.0, 1.0, 1) - log_P);
    b = std::exp(R::dnorm(L, 0.0, 1.0, 1) - log_P);
  }
  // Derivatives of log P in the (possibly mirrored) ends: a and -b, second
  // -U a - a^2, L b - b^2 and, mixed, a b. Mirrored back, the lower end is
  // the mirrored upper one and the upper end the mirrored lower one, each
  // with its sign turned.
  const double d_U = a, d_L = -b, d_UU = -U * a - a * a, d_LL = L * b - b * b, d_LU = a * b;
  if (mirrored) return CategoryBoundaryTerms{-d_U, -d_L, d_UU, d_LU, d_LL};
  return CategoryBoundaryTerms{d_L, d_U, d_LL, d_LU, d_UU};
}

CategoryTerms category_terms(double eta, double b_lo, double b_hi) {
  // Both ends move with eta at rate -1.
  LogProbabilitySum log_p;
  const CategoryBoundaryTerms t = category_boundary_terms(eta, b_lo, b_hi, log_p);
  return CategoryTerms{log_p.value(), -(t.lo + t.hi), t.lo_lo + 2.0 * t.lo_hi + t.hi_hi};
}

ProbitTerms probit_terms(double u) {
  const ProbitCore t = probit_core(u);
  return ProbitTerms{t.cdf > 0 ? std::log(t.cdf) : t.log_cdf, t.mills, -t.mills * (u + t.mills)};
}

ProbitSlopes probit_slopes(double u) {
  const ProbitCore t = probit_core(u);
  return ProbitSlopes{t.mills, -t.mills * (u + t.mills)};
}
