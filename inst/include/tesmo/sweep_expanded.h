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
// * each item's intercept and loadings with its latent responses integrated
//   out (Ifa::update_items_marginal), for items with large loadings, whose
//   latent responses and parameters pin each other down.
//
// The moves keep no state of their own: a continued chain needs only the
// collapsed sweep's.
#ifndef TESMO_SWEEP_EXPANDED_H
#define TESMO_SWEEP_EXPANDED_H

#include <tesmo/sweep_collapsed.h>

class ExpandedSweep : public CollapsedSweep {
 public:
  using CollapsedSweep::CollapsedSweep;
  SweepOutcome run(long long iteration) override;
};

#endif
