#include <tesmo/densities.h>
#include <tesmo/linalg.h>
#include <tesmo/sweep_collapsed.h>
#include <tesmo/trait_marginal.h>
#include <tesmo/transforms.h>

#include <Rmath.h>
#include <algorithm>
#include <climits>
#include <cmath>

namespace {

// Proposals of the collapsed covariance step per sweep. Each costs only K x K
// algebra once the sweep's statistics of the latent responses are formed, and
// several of them bring the step close to an exact draw given the latent
// responses (on the ability data, ten give three times the correlations'
// effective draws of one, at a cost of about a tenth of a sweep).
const int COLLAPSED_PROPOSALS = 10;

}  // namespace

int CollapsedSweep::collapsed_proposals() const { return model.has_places() ? 1 : COLLAPSED_PROPOSALS; }

SweepOutcome CollapsedSweep::run(long long iteration) {
  const SweepOutcome out = covariance_and_traits(iteration);
  update_given_traits(model, priors);
  return out;
}

SweepOutcome CollapsedSweep::covariance_and_traits(long long iteration) {
  // The collapsed step draws the covariance parameters with the traits
  // integrated out; only together with the trait draw that follows it does
  // it leave the joint posterior invariant, so it comes first in the sweep
  // and every stored state follows a trait draw. The non-centred move of the
  // correlations follows the trait draw; it integrates the latent responses
  // out, so they are drawn right after it, before the intercepts and
  // loadings read them. The items' working scale is drawn after the loadings.
  SweepOutcome out;
  if (samples_correlation(model.type)) {
    const TraitMarginal marginal(matrix_view(model.z, model.N, model.J), model.c, model.A,
                                 matrix_view(model.theta_mean, model.N, model.K));
    const int proposals = collapsed_proposals();
    for (int proposal = 0; proposal < proposals; ++proposal) {
      // Each proposal is one step of the adaptation, counted as such, so
      // that its step size decays over proposals and not in bursts.
      const long long step = std::min<long long>(iteration * proposals + proposal, INT_MAX - 1);
      model.update_cov_params(priors, adaptation, static_cast<int>(step),
                              CovarianceTarget::collapsed(marginal));
      out.accepted += model.accepted;
    }
    out.proposals = proposals;
  }
  covariance_moves(iteration);
  model.update_theta();
  interweaving.step(model, priors.eta, adaptation, static_cast<int>(iteration));
  return out;
}

CorrelationInterweaving::CorrelationInterweaving(const Ifa& model)
    : proposal{model.corr_free, model.proposal.Sigma, model.proposal.log_scale} {}

double response_loglik(const Ifa& model, const arma::mat& Theta) {
  arma::mat eta = Theta * model.A.t();
  eta.each_row() += model.c.t();
  const double* response = model.y.begin();
  if (model.cut_points.any()) {
    double sum = 0.0;
    for (int j = 0; j < model.J; ++j) {
      sum += model.cut_points.answers_loglik(j, eta.colptr(j), response + static_cast<std::size_t>(j) * model.N,
                                             model.cut_points.boundaries(j));
    }
    return sum;
  }
  double sum = 0.0;
  for (arma::uword t = 0; t < eta.n_elem; ++t) {
    const double v = response[t];
    if (std::isnan(v)) continue;
    sum += log_pnorm(v == 1.0 ? eta[t] : -eta[t]);
  }
  return sum;
}

void CorrelationInterweaving::step(Ifa& model, double eta, const AdaptationSettings& adaptation,
                                   int iter) {
  if (!has_independent_persons(model.type) || !samples_correlation(model.type)) return;
  const int K = model.K;
  const arma::mat Theta = matrix_view(model.theta, model.N, K);
  const arma::mat Mu = matrix_view(model.theta_mean, model.N, K);
  // Standardised traits: rows eta_i' = (theta_i - mu_i)' W', W = Lv^-1.
  const arma::mat H = (Theta - Mu) * model.prior_chol_inv.t();

  const arma::mat C = proposal.chol();
  const arma::vec prop = model.corr_free + C * arma::randn<arma::vec>(C.n_cols);
  const arma::mat L_star = vec2chol_corr(prop, K);
  const arma::mat Lv_star = L_star.each_col() % model.V_sd;
  arma::mat Theta_star = Mu + H * Lv_star.t();

  const double log_r = response_loglik(model, Theta_star) + dlkj_corr_free2(prop, K, eta, true) -
                       response_loglik(model, Theta) -
                       dlkj_corr_free2(model.corr_free, K, eta, true);
  if (log_r > std::log(R::runif(0.0, 1.0))) {
    model.accept_correlations(prop, L_star, arma::inv(arma::trimatl(Lv_star)));
    model.theta = arma::vectorise(Theta_star);
  }
  proposal.adapt(model.corr_free, log_r, adaptation, iter);
}
