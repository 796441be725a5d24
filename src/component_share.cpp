/*
 * Runs a Metropolis move on the free mixing weights in which the factor correlations, loadings and
 * regression coefficients change along with them. step() draws new log weights, solves for the
 * correlations that fit them, rescales A and B, and compares the collapsed targets plus
 * log_prior() at both states. Accepted values go straight into the Ifa, so the next proposal
 * starts from them. The constructor seeds the proposal distribution, which step() adapts after
 * each try.
 */
#include <tesmo/component_share.h>
#include <tesmo/transforms.h>

#include <Rmath.h>
#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>

namespace {

// The move's log prior: log-normal mixing weights (normal on the log scale
// the move walks on), LKJ correlations as a density of the correlations
// themselves (det R^(eta - 1)), normal free loadings and coefficients.
double log_prior(const arma::vec& log_T, const arma::mat& R_chol, const arma::mat& A, const arma::mat& B,
                 const Ifa& model, const Priors& priors) {
  // With R = L L', log det R is twice the sum of the logs of L's diagonal. The loading and
  // coefficient terms below omit their normalising constants, which cancel between the two states.
  double out = 2.0 * (priors.eta - 1.0) * arma::accu(arma::log(R_chol.diag()));
  for (arma::uword j = 0; j < log_T.n_elem; ++j) {
    out += R::dnorm(log_T[j], std::log(priors.T_median(j)), priors.T_sdlog(j), true);
  }
  const arma::mat d = (A - priors.a_mean) / priors.a_sd;
  out -= 0.5 * arma::accu(arma::square(d) % arma::conv_to<arma::mat>::from(model.A_pattern != 0));
  if (model.P > 0) out -= 0.5 * arma::accu(arma::square(B % priors.B_prec_root));
  return out;
}

}  // namespace

ComponentShareMove::ComponentShareMove(const Ifa& model)
    : active_(is_spatial(model.type) && model.has_places()) {
  // An inactive move leaves the proposal unset; step() returns before it would use it.
  if (!active_) return;
  const arma::uword m = model.T_free.n_elem;
  proposal.mu = arma::log(model.T_free);
  proposal.Sigma = model.proposal.Sigma.submat(0, 0, m - 1, m - 1);
  proposal.log_scale = std::log(2.38 * 2.38 / m);
}

int ComponentShareMove::step(Ifa& model, const Priors& priors, const AdaptationSettings& adaptation,
                             long long iteration) {
  if (!active_) return 0;
  const int K = model.K, G = model.G;
  const arma::vec m_k = arma::sum(arma::conv_to<arma::mat>::from(model.A_pattern != 0), 0).t();
  const arma::vec V2 = arma::square(model.V_sd);
  int n_accepted = 0;
  for (int p = 0; p < proposals; ++p) {
    const arma::vec x = arma::log(model.T_free);
    const arma::mat C = proposal.chol();
    const arma::vec prop = x + C * arma::randn<arma::vec>(C.n_cols);
    arma::mat T_star(K, G, arma::fill::zeros);
    T_star.elem(model.T_ind) = arma::exp(prop);
    // The person-level covariance of the traits about their regression,
    // rescaled factor by factor so that the new mixing weights leave each
    // factor's unstructured variance as it was.
    const arma::mat Lv = model.corr_chol.each_col() % model.V_sd;
    const arma::mat total = Lv * Lv.t() + model.T * model.T.t();
    const arma::mat TT_star = T_star * T_star.t();
    // With V_sd = 1 and a diagonal entry of T T' going from 1 to 3, total is 2 and s^2 = (1 + 3) /
    // 2 = 2, so 2 * 2 - 3 = 1 remains as the unstructured variance.
    const arma::vec s = arma::sqrt((V2 + TT_star.diag()) / total.diag());
    arma::mat R_star = (total % (s * s.t()) - TT_star) / (model.V_sd * model.V_sd.t());
    R_star = 0.5 * (R_star + R_star.t());
    R_star.diag().ones();
    arma::mat R_chol;
    // Stays at minus infinity when R_star is not positive definite, which rejects the proposal;
    // the adaptation still receives it.
    double log_r = -std::numeric_limits<double>::infinity();
    arma::mat A_star, B_star, L_star;
    arma::vec corr_star;
    if (arma::chol(R_chol, R_star, "lower")) {
      corr_star = chol_corr2vec(R_chol);
      L_star = vec2chol_corr(corr_star, K);
      A_star = model.A.each_row() / s.t();
      B_star = model.B.each_row() % s.t();
      const arma::mat Mu_star = model.X * B_star;
      double current, proposed;
      model.collapsed_log_targets(A_star, T_star, Mu_star, L_star.each_col() % model.V_sd, current, proposed);
      // The last term is the log Jacobian: for each factor, s multiplies P coefficients and K - 1
      // correlations and divides m_k free loadings.
      log_r = proposed + log_prior(prop, L_star, A_star, B_star, model, priors) - current -
              log_prior(x, model.corr_chol, model.A, model.B, model, priors) +
              arma::dot(model.P + K - 1.0 - m_k, arma::log(s));
    }
    if (log_r > std::log(R::runif(0.0, 1.0))) {
      model.accept_weights_and_correlations(prop, corr_star, L_star);
      model.A = A_star;
      model.sync_free_loadings();
      model.B = B_star;
      model.theta_mean = arma::vectorise(model.X * B_star);
      model.accept_collapsed_proposal();
      ++n_accepted;
    }
    const long long adaptation_step = std::min<long long>(iteration * proposals + p, INT_MAX - 1);
    proposal.adapt(arma::log(model.T_free), log_r, adaptation, static_cast<int>(adaptation_step));
  }
  return n_accepted;
}
