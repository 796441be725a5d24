// The augmented sweep through places: every step conditional on the traits,
// whose draw goes by way of the place values (the place values given the
// traits, from the place system of the current parameters, then the traits
// given them), so that a sweep factorises one place system only, the
// proposal's; this matters with many places.
#ifndef TESMO_SWEEP_AUGMENTED_H
#define TESMO_SWEEP_AUGMENTED_H

#include <tesmo/sweep.h>

class AugmentedSweep : public Sweep {
 public:
  using Sweep::Sweep;
  SweepOutcome run(long long iteration) override;
};

#endif
