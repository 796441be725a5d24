/*
 * Holds the prior settings, the adaptive random-walk proposal and the checked run schedule. A step
 * draws with the factor from chol() and then passes the resulting state and log ratio to adapt(),
 * which changes the factor of the next draw. Saving and restoring carry the adapted state across
 * runs.
 */
#include <tesmo/chain_state.h>
#include <tesmo/checks.h>
#include <tesmo/linalg.h>
#include <tesmo/settings.h>

#include <stdexcept>
#include <string>
#include <utility>

Priors::Priors(arma::vec c_mean, arma::vec c_sd, arma::mat a_mean, arma::mat a_sd, double eta,
               arma::mat B_prec_root, arma::vec T_median, arma::vec T_sdlog,
               arma::vec phi_median, arma::vec phi_sdlog)
    : c_mean(std::move(c_mean)), c_sd(std::move(c_sd)), a_mean(std::move(a_mean)),
      a_sd(std::move(a_sd)), eta(eta), B_prec_root(std::move(B_prec_root)),
      T_median(std::move(T_median)), T_sdlog(std::move(T_sdlog)),
      phi_median(std::move(phi_median)), phi_sdlog(std::move(phi_sdlog)) {
  // The parameter of the same name has been moved from, so this-> is needed to reach the member.
  // Transposing first puts all factors of item 1 before those of item 2.
  a_mean_by_item = arma::vectorise(this->a_mean.t());
}

arma::mat AdaptiveProposal::chol() const { return chol_lower(std::exp(log_scale) * Sigma); }

arma::mat AdaptiveProposal::chol(const arma::uvec& block) const {
  return chol_lower(std::exp(log_scale) * Sigma(block, block));
}

void AdaptiveProposal::adapt(const arma::vec& value, double log_r,
                             const AdaptationSettings& settings, int iter) {
  // Robbins-Monro search for the scale that gives the target acceptance
  // rate, and running estimates of the chain's mean and covariance, with a
  // step size that decays with the iteration. A NaN log r passes through
  // std::min, so a broken target surfaces at the next factorisation.
  const double gamma = settings.step / std::pow(static_cast<double>(iter + 1), settings.decay);
  // A log ratio of 0.5 counts as 1, one of -1 as about 0.37.
  const double alpha = std::min(std::exp(log_r), 1.0);
  // With gamma 0.1, target 0.3 and alpha 0.5 the log scale rises by 0.02; acceptance below the
  // target shrinks it.
  log_scale += gamma * (alpha - settings.target);
  // Taken before mu moves, so Sigma is updated with the deviation from the old mean.
  const arma::vec delta = value - mu;
  mu += gamma * delta;
  Sigma += gamma * (delta * delta.t() - Sigma);
}

Rcpp::List AdaptiveProposal::save() const {
  return Rcpp::List::create(Rcpp::Named("mu") = state_values(mu), Rcpp::Named("Sigma") = Sigma,
                            Rcpp::Named("log_scale") = log_scale);
}

// The sizes already held set what the saved state must match, so the proposal has to be
// dimensioned before it is restored.
void AdaptiveProposal::restore(const Rcpp::List& state) {
  mu = state_vector(state, "mu", mu.n_elem);
  Sigma = state_matrix(state, "Sigma", Sigma.n_rows, Sigma.n_cols);
  log_scale = state_number(state, "log_scale");
}

// Zero is accepted for burnin, n_iter and start; start counts iterations already done.
RunSchedule::RunSchedule(int n_iter, int thin, int burnin, long long start)
    : n_iter(n_iter), thin(thin), burnin(burnin), start(start) {
  check_thin(thin);
  if (burnin < 0) throw std::invalid_argument("burnin must not be negative (got " + std::to_string(burnin) + ")");
  if (n_iter < 0) throw std::invalid_argument("n_iter must not be negative (got " + std::to_string(n_iter) + ")");
  if (start < 0) throw std::invalid_argument("the iterations done must not be negative (got " + std::to_string(start) + ")");
}
