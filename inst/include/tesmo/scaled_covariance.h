// The covariance step of the spatial types through places with the loadings'
// working scales: the mixing weights T, the length scales phi, the
// correlations and each factor's loading scale moved jointly by an adaptive
// random walk, judged by the likelihood of the latent responses with the
// traits (and the components' values at the places) integrated out.
//
// Factor k's traits have spread sqrt(1 + sum_g T_kg^2) about their
// regression, and the latent responses see the loadings only through
// A Sigma A', Sigma the traits' covariance: a larger mixing weight of factor k
// with smaller loadings of that factor fits the latent responses about as
// well, while either alone does not. The collapsed covariance step, which
// moves T with the loadings held fixed, and the loadings' draw given the
// traits, which the traits' spread pins down, both creep along that ridge;
// with the loadings' scales in the same random walk, whose covariance adapts
// to the ridge, the chain moves along it. The length scales and the
// correlations, which trade against the mixing weights, move in the same
// step. Like the collapsed step, it must be followed by a trait draw.
#ifndef TESMO_SCALED_COVARIANCE_H
#define TESMO_SCALED_COVARIANCE_H

#include <tesmo/ifa.h>
#include <tesmo/settings.h>

class ScaledCovarianceStep {
 public:
  // Spatial types through places only; for other models the step does
  // nothing. Its proposal moves
  //   [ln T_free ; ln phi ; correlation coordinates ; ln |A_k| of each factor],
  // |A_k| the Euclidean norm of factor k's loadings, starting from the
  // covariance step's starting proposal in the first three blocks.
  explicit ScaledCovarianceStep(const Ifa& model);
  bool active() const { return active_; }
  // The step's proposals of iteration `iteration`, each one step of its
  // adaptation; the number accepted.
  int step(Ifa& model, const Priors& priors, const AdaptationSettings& adaptation, long long iteration);
  // Its adaptive proposal, for a chain that continues.
  Rcpp::List save_state() const { return proposal.save(); }
  void restore_state(const Rcpp::List& state) { proposal.restore(state); }
  // Proposals per sweep.
  static const int proposals = 2;

 private:
  bool active_;
  AdaptiveProposal proposal;
};

#endif
