// The settings of a run that travel together: the priors, the adaptation of
// the random-walk proposals (and the proposals themselves) and the schedule.
#ifndef TESMO_SETTINGS_H
#define TESMO_SETTINGS_H

#include <RcppArmadillo.h>

#include <algorithm>

// The prior settings the update steps read, with the names of tesmo_priors()
// (and of the fitting routines' arguments).
struct Priors {
  arma::vec c_mean, c_sd;      // J intercept prior means (read by the translation only) and sds
  arma::mat a_mean, a_sd;      // J x K loading prior means and sds
  arma::vec a_mean_by_item;    // a_mean item by item (J*K), as the loadings' vector a
  double eta = 1.0;            // LKJ shape of the factor correlations
  arma::mat B_prec_root;       // P x K: 1 / prior sd of each regression coefficient
  arma::vec T_median, T_sdlog; // log-normal priors of the free mixing weights
  arma::vec phi_median, phi_sdlog;  // log-normal priors of the length scales

  Priors() = default;
  Priors(arma::vec c_mean, arma::vec c_sd, arma::mat a_mean, arma::mat a_sd, double eta,
         arma::mat B_prec_root, arma::vec T_median, arma::vec T_sdlog, arma::vec phi_median,
         arma::vec phi_sdlog);
};

// The adaptation rule of a random-walk proposal: step size step / (i + 1)^decay
// at adaptation step i, towards the acceptance rate `target`.
struct AdaptationSettings {
  double step, decay, target;
};

// A random-walk proposal N(value, exp(log_scale) Sigma) that adapts itself:
// after each Metropolis decision the log scale moves towards the target
// acceptance rate and mu and Sigma towards the chain's running mean and
// covariance. The covariance step, the non-centred move of the
// correlations, the share move of the mixing weights and the cut-points'
// move each have one.
struct AdaptiveProposal {
  arma::vec mu;       // running mean
  arma::mat Sigma;    // proposal covariance
  double log_scale;   // log proposal scale

  // The lower Cholesky factor of the proposal's covariance, or of its block
  // over the parameters `block`.
  arma::mat chol() const;
  arma::mat chol(const arma::uvec& block) const;
  // The adaptation after a decision with log ratio log_r at adaptation step
  // iter, the chain now at `value`.
  void adapt(const arma::vec& value, double log_r, const AdaptationSettings& settings, int iter);
  // The proposal as part of a chain's saved state (mu, Sigma, log_scale),
  // and back (tesmo/chain_state.h); a move that owns a proposal saves it
  // with one line.
  Rcpp::List save() const;
  void restore(const Rcpp::List& state);
};

// The sampling schedule: burnin iterations, then n_iter more of which every
// thin-th is kept. A chain that continues an earlier run has done `start`
// iterations already (burn-in included) and runs n_iter more after them, in
// the same count: iteration i of the continued chain is iteration i of one
// longer run. Checked when made, before the model draws anything.
struct RunSchedule {
  int n_iter, thin, burnin;
  long long start;
  RunSchedule(int n_iter, int thin, int burnin, long long start = 0);
  // The first iteration after this run.
  long long end() const { return std::max<long long>(start, burnin) + n_iter; }
  // Kept draws of the iterations before iteration i.
  arma::uword kept_before(long long i) const {
    return i <= burnin ? 0 : static_cast<arma::uword>((i - burnin + thin - 1) / thin);
  }
  // Kept draws of this run, and the index among them of a kept iteration i.
  arma::uword n_kept() const { return kept_before(end()) - kept_before(start); }
  arma::uword index(long long i) const {
    return static_cast<arma::uword>((i - burnin) / thin) - kept_before(start);
  }
  bool after_burnin(long long i) const { return i >= burnin; }
  bool keeps(long long i) const { return i >= burnin && (i - burnin) % thin == 0; }
};

#endif
