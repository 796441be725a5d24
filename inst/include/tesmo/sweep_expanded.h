// The expanded sweep: the collapsed sweep with moves along the directions in
// which its steps given the latent responses crawl, each leaving the
// posterior invariant on its own:
//
// * the factors' transformations that the likelihood cannot see (sign,
//   working scale and, where the pattern allows, shears: parameter
//   expansion, Ghosh and Dunson 2009), for types with independent persons;
//   with the exploratory lower-triangular pattern the loadings and traits
//   otherwise drift slowly along a ridge of rotations and scales; for
//   "eifa" also rotations of two factors (Ifa::rotate_factors), which turn
//   the factors away from the direction the first items pin them to;
// * for the spatial types through places, the loadings' working scales
//   moved with the covariance parameters (tesmo/scaled_covariance.h), in
//   place of the collapsed covariance step;
// * each item's intercept and loadings with its latent responses integrated
//   out (Ifa::update_items_marginal), for items with large loadings, whose
//   latent responses and parameters pin each other down.
#ifndef TESMO_SWEEP_EXPANDED_H
#define TESMO_SWEEP_EXPANDED_H

#include <tesmo/scaled_covariance.h>
#include <tesmo/sweep_collapsed.h>

class ExpandedSweep : public CollapsedSweep {
 public:
  ExpandedSweep(Ifa& model, const Priors& priors, const AdaptationSettings& adaptation)
      : CollapsedSweep(model, priors, adaptation), scaled(model) {}
  SweepOutcome run(long long iteration) override;
  Rcpp::List save_state() const override;
  void restore_state(const Rcpp::List& state) override;

 protected:
  void scaled_covariance(long long iteration) override { scaled.step(model, priors, adaptation, iteration); }

 private:
  ScaledCovarianceStep scaled;
};

#endif
