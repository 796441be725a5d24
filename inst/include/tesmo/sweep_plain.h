// The plain sweep: every step conditional on the rest of the state, the
// covariance step judged by the traits' prior density. The only sampler of
// the dense spatial path; elsewhere it mixes slowly with many persons and is
// kept for comparison.
#ifndef TESMO_SWEEP_PLAIN_H
#define TESMO_SWEEP_PLAIN_H

#include <tesmo/sweep.h>

class PlainSweep : public Sweep {
 public:
  using Sweep::Sweep;
  SweepOutcome run(long long iteration) override;
};

#endif
