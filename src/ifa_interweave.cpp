// The non-centred move of the factor correlations, interleaved with the
// centred one (ancillarity-sufficiency interweaving).
//
// The centred steps draw the correlations given the traits (or, collapsed,
// given the latent responses with the traits integrated out), where the
// traits of many persons pin them down tightly; where the correlation prior
// dominates the traits (for instance a correlation near 1, which leaves the
// difference of two traits almost no prior variance), the chain then barely
// moves. In the non-centred parametrisation the traits are written as
// theta_i = mu_i + Lv eta_i with standard normal eta_i held fixed, so a new
// correlation matrix moves every person's traits with it, and the move is
// judged by the responses themselves (the latent responses integrated out).
// Alternating the two parametrisations mixes well wherever either does.
#include <tesmo/densities.h>
#include <tesmo/ifa.h>
#include <tesmo/linalg.h>
#include <tesmo/transforms.h>

#include <Rmath.h>
#include <cmath>

namespace {

// log Phi(x), accurate in the lower tail where Phi underflows.
double log_pnorm(double x) {
  if (x > -5.0) return std::log(0.5 * std::erfc(-x / M_SQRT2));
  return R::pnorm(x, 0.0, 1.0, 1, 1);
}

}  // namespace

double Ifa::response_loglik(const arma::mat& Theta) const {
  arma::mat eta = Theta * A.t();
  eta.each_row() += c.t();
  const double* response = y.begin();
  double sum = 0.0;
  for (arma::uword t = 0; t < eta.n_elem; ++t) {
    const double v = response[t];
    if (std::isnan(v)) continue;
    sum += log_pnorm(v == 1.0 ? eta[t] : -eta[t]);
  }
  return sum;
}

void Ifa::update_corr_noncentred(double eta, double adap_step, double adap_decay,
                                 double adap_target, int iter) {
  if (!has_independent_persons() || type == "eifa") return;
  const arma::mat Theta = matrix_view(theta, N, K);
  const arma::mat Mu = matrix_view(theta_mean, N, K);
  // Standardised traits: rows eta_i' = (theta_i - mu_i)' W', W = Lv^-1.
  const arma::mat H = (Theta - Mu) * prior_chol_inv.t();

  const arma::mat C = chol_lower(std::exp(interweave_log_scale) * interweave_Sigma);
  const arma::vec prop = corr_free + C * arma::randn<arma::vec>(C.n_cols);
  const arma::mat L_star = vec2chol_corr(prop, K);
  const arma::mat Lv_star = L_star.each_col() % V_sd;
  arma::mat Theta_star = Mu + H * Lv_star.t();

  const double log_r = response_loglik(Theta_star) + dlkj_corr_free2(prop, K, eta, true) -
                       response_loglik(Theta) - dlkj_corr_free2(corr_free, K, eta, true);
  if (log_r > std::log(R::runif(0.0, 1.0))) {
    corr_free = prop;
    cov_params = prop;
    corr_chol = L_star;
    prior_chol_inv = arma::inv(arma::trimatl(Lv_star));
    prior_prec = prior_chol_inv.t() * prior_chol_inv;
    theta = arma::vectorise(Theta_star);
  }
  adapt_proposal(interweave_mu, interweave_Sigma, interweave_log_scale, corr_free, log_r, adap_step,
                 adap_decay, adap_target, iter);
}
