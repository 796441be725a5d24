/*
 * Runs a random-walk Metropolis step that moves the mixing weights, length scales, factor
 * correlations and the scale of each loading column together. The current state is read from the
 * model as one vector, a candidate is drawn from the adaptive proposal, and the model's targets
 * are combined with the priors and a Jacobian into the log acceptance ratio. An accepted candidate
 * is written back to every copy the model holds, and the proposal then adapts, accepted or not.
 * Without a spatial model with places the step does nothing.
 */
#include <tesmo/densities.h>
#include <tesmo/scaled_covariance.h>
#include <tesmo/transforms.h>

#include <Rmath.h>
#include <algorithm>
#include <climits>
#include <cmath>

namespace {

// The step's parameters at the model's state.
arma::vec position(const Ifa& model) {
  // Only differences of these log norms enter the step, so multiplying a column by s moves its
  // coordinate by log s.
  arma::vec scales(model.K);
  for (int k = 0; k < model.K; ++k) scales[k] = std::log(arma::norm(model.A.col(k)));
  return arma::join_cols(model.cov_params, scales);
}

// The log priors the step changes: log-normal mixing weights and length
// scales (normal on the log scale the step moves), LKJ correlations, and the
// normal loadings (free ones only).
double log_prior(const arma::vec& x, const arma::mat& A, const Ifa& model, const Priors& priors) {
  // The vector holds m log weights, G log length scales, the free correlations and K log column
  // norms. With m = 3 and G = 2 the length scales sit at 3 and 4 and the correlations start at 5.
  // The norms get no prior of their own, since the loadings' prior is evaluated on A.
  const arma::uword m = model.T_free.n_elem, G = model.G;
  double out = dlkj_corr_free2(x.subvec(m + G, arma::size(model.corr_free)), model.K, priors.eta, true);
  for (arma::uword j = 0; j < m; ++j) out += R::dnorm(x[j], std::log(priors.T_median(j)), priors.T_sdlog(j), true);
  for (arma::uword g = 0; g < G; ++g) {
    out += R::dnorm(x[m + g], std::log(priors.phi_median(g)), priors.phi_sdlog(g), true);
  }
  const arma::mat d = (A - priors.a_mean) / priors.a_sd;
  // The pattern zeroes the terms of fixed loadings. The normal constants are left out because they
  // cancel in the ratio.
  return out - 0.5 * arma::accu(arma::square(d) % arma::conv_to<arma::mat>::from(model.A_pattern != 0));
}

}  // namespace

ScaledCovarianceStep::ScaledCovarianceStep(const Ifa& model)
    : active_(is_spatial(model.type) && model.has_places()) {
  // The proposal stays unset here, so step() must return before touching it.
  if (!active_) return;
  const arma::uword d = model.cov_params.n_elem + model.K;
  proposal.mu = position(model);
  proposal.Sigma = 0.01 * arma::eye(d, d);
  // The covariance parameters start from the model's own proposal covariance. Just the K log norms
  // keep the 0.01 variance, uncorrelated with the rest.
  proposal.Sigma.submat(0, 0, arma::size(model.proposal.Sigma)) = model.proposal.Sigma;
  // The usual random-walk scaling: d = 10 gives a factor of about 0.566.
  proposal.log_scale = std::log(2.38 * 2.38 / d);
}

int ScaledCovarianceStep::step(Ifa& model, const Priors& priors, const AdaptationSettings& adaptation,
                               long long iteration) {
  if (!active_) return 0;
  const int K = model.K, G = model.G;
  const arma::uword m = model.T_free.n_elem, n_corr = model.corr_free.n_elem;
  // The loadings' scales move them along a line through 0: the Jacobian of
  // A_k -> s A_k is s^(m_k) for the m_k free loadings of factor k.
  const arma::vec free_per_factor = arma::sum(arma::conv_to<arma::mat>::from(model.A_pattern != 0), 0).t();
  int n_accepted = 0;
  for (int p = 0; p < proposals; ++p) {
    const arma::vec x = position(model);
    const arma::mat C = proposal.chol();
    const arma::vec prop = x + C * arma::randn<arma::vec>(C.n_cols);
    arma::mat T_star(K, G, arma::fill::zeros);
    T_star.elem(model.T_ind) = arma::exp(prop.head(m));
    const arma::vec phi_star = arma::exp(prop.subvec(m, arma::size(G, 1)));
    const arma::vec corr_star = prop.subvec(m + G, arma::size(n_corr, 1));
    const arma::vec log_change = prop.tail(K) - x.tail(K);
    const arma::mat A_star = model.A.each_row() % arma::exp(log_change).t();
    const arma::mat L_star = vec2chol_corr(corr_star, K);
    double current, proposed;
    model.scaled_log_targets(A_star, T_star, phi_star, L_star.each_col() % model.V_sd, current, proposed);
    const double log_r = proposed + log_prior(prop, A_star, model, priors) - current -
                         log_prior(x, model.A, model, priors) + arma::dot(free_per_factor, log_change);
    if (log_r > std::log(R::runif(0.0, 1.0))) {
      // These fields describe one point and must change together, because the next pass rebuilds
      // its starting vector from cov_params and A.
      model.cov_params = prop.head(m + G + n_corr);
      model.T_free = arma::exp(prop.head(m));
      model.T = T_star;
      model.phi = phi_star;
      model.corr_free = corr_star;
      model.corr_chol = L_star;
      model.A = A_star;
      for (int j = 0; j < model.J; ++j) {
        for (int k = 0; k < K; ++k) {
          // The vector a stores loadings item by item: with K = 3, j = 1 and k = 2 is element 5.
          if (model.A_pattern(j, k) != 0) model.a[static_cast<arma::uword>(j) * K + k] = A_star(j, k);
        }
      }
      model.accept_places(true);
      ++n_accepted;
    }
    // Each proposal counts as its own adaptation step. The cap leaves room for the 1 that adapt()
    // adds to an int.
    const long long adaptation_step = std::min<long long>(iteration * proposals + p, INT_MAX - 1);
    proposal.adapt(position(model), log_r, adaptation, static_cast<int>(adaptation_step));
  }
  return n_accepted;
}
