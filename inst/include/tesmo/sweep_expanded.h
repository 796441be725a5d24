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
//   the factors away from the direction the first items pin them to, and
//   the stretch of a near-Heywood item's loading on the direction that the
//   other items barely load on, with the others' loadings there, the
//   latent responses held and the traits integrated out
//   (Ifa::stretch_lone_factor), in rounds at the end of the sweep with
//   fresh latent responses between them;
// * for the spatial types through places, the share of each factor's
//   spread that the latent components carry, moved with the loadings,
//   coefficients and correlations along (tesmo/component_share.h);
// * each item's intercept and loadings with its latent responses integrated
//   out (Ifa::update_items_marginal), for items with large loadings, whose
//   latent responses and parameters pin each other down, an item's
//   cut-points moving in the same step in place of their own move; for
//   "eifa" also each binary item's with the traits integrated out as well
//   (Ifa::update_items_collapsed), for items near a Heywood case, whose
//   traits and loadings pin each other down, with a draw of such an item's
//   scale along the ray of its intercept and loadings.
#ifndef TESMO_SWEEP_EXPANDED_H
#define TESMO_SWEEP_EXPANDED_H

#include <tesmo/component_share.h>
#include <tesmo/sweep_collapsed.h>

class ExpandedSweep : public CollapsedSweep {
 public:
  ExpandedSweep(Ifa& model, const Priors& priors, const AdaptationSettings& adaptation)
      : CollapsedSweep(model, priors, adaptation), share(model) {}
  SweepOutcome run(long long iteration) override;
  Rcpp::List save_state() const override;
  void restore_state(const Rcpp::List& state) override;

 protected:
  void covariance_moves(long long iteration) override { share.step(model, priors, adaptation, iteration); }
  // Through places, the length scales and correlations get a second
  // proposal of the collapsed step.
  int collapsed_proposals() const override { return model.has_places() ? 2 : CollapsedSweep::collapsed_proposals(); }

 private:
  // The lone factor's stretch, then the traits where it moved, in rounds
  // with the latent responses drawn afresh given the traits between them.
  void stretch_lone_factor();
  ComponentShareMove share;
};

#endif
