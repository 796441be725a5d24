// The collapsed sweep: the covariance step targets the distribution of the
// covariance parameters with the traits integrated out, given the latent
// responses, and the traits are drawn right after it; the non-centred move
// of the correlations follows (interweaving, for types with independent
// persons). The default wherever the model has it.
#ifndef TESMO_SWEEP_COLLAPSED_H
#define TESMO_SWEEP_COLLAPSED_H

#include <tesmo/chain_state.h>
#include <tesmo/sweep.h>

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
class CorrelationInterweaving {
 public:
  // The move's own adaptive proposal, which has its own geometry; it starts
  // as the covariance step's proposal of `model` at the correlations.
  explicit CorrelationInterweaving(const Ifa& model);
  // One Metropolis move with the standardised traits held fixed, as
  // adaptation step `iter`. The latent responses must be drawn afresh before
  // anything reads them. Types with independent persons and correlated
  // factors only; a no-op for the others.
  void step(Ifa& model, double eta, const AdaptationSettings& adaptation, int iter);
  // The move's adaptive proposal, for a chain that continues.
  Rcpp::List save_state() const { return proposal.save(); }
  void restore_state(const Rcpp::List& state) { proposal.restore(state); }

 private:
  AdaptiveProposal proposal;
};

// Log-likelihood of the observed responses of `model` given the N x K traits
// and its current intercepts and loadings.
double response_loglik(const Ifa& model, const arma::mat& Theta);

class CollapsedSweep : public Sweep {
 public:
  CollapsedSweep(Ifa& model, const Priors& priors, const AdaptationSettings& adaptation)
      : Sweep(model, priors, adaptation), interweaving(model) {}
  SweepOutcome run(long long iteration) override;
  Rcpp::List save_state() const override {
    return Rcpp::List::create(Rcpp::Named("interweaving") = interweaving.save_state());
  }
  void restore_state(const Rcpp::List& state) override {
    interweaving.restore_state(state_list(state, "interweaving"));
  }

 protected:
  // The sweep up to the trait draw and the non-centred move that follows
  // it; the latent responses must then be drawn before anything reads them.
  SweepOutcome covariance_and_traits(long long iteration);
  // Further moves of the covariance parameters given the latent responses,
  // between the collapsed step and the trait draw; none in this sweep.
  virtual void covariance_moves(long long iteration) { (void)iteration; }
  // Proposals of the collapsed covariance step per sweep: ten with
  // independent persons (K x K algebra each), one through places, where
  // every proposal factorises a place system as costly as the trait draw's.
  virtual int collapsed_proposals() const;

 private:
  CorrelationInterweaving interweaving;
};

#endif
