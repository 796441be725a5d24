// The componentwise sweep through places: the place values are kept in the
// state, and the covariance step moves one component at a time, its length
// scale and mixing weights with the correlations, given the traits and the
// other components' values and with its own integrated out, then its values
// given them. Each iteration factorises G systems of L x L instead of one of
// (L G) x (L G), several times cheaper with nearest-neighbour components,
// and the correlations get G proposals per iteration.
#ifndef TESMO_SWEEP_COMPONENTWISE_H
#define TESMO_SWEEP_COMPONENTWISE_H

#include <tesmo/sweep.h>

class ComponentwiseSweep : public Sweep {
 public:
  // Puts the place values into the model's state.
  ComponentwiseSweep(Ifa& model, const Priors& priors, const AdaptationSettings& adaptation);
  SweepOutcome run(long long iteration) override;
};

// The componentwise covariance step of iteration `iteration`: for each
// component g in turn, the Metropolis step of g's length scale and mixing
// weights and the correlations, then w_g drawn given them. Each component's
// proposal is one step of the adaptation. Returns the number of accepted
// proposals (one per component). The model's place values must be in its
// state.
int update_components(Ifa& model, const Priors& priors, const AdaptationSettings& adaptation,
                      long long iteration);

#endif
