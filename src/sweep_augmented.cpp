/*
 * Runs one sweep: the augmented trait draw, the shared updates, then one covariance proposal given
 * the traits.
 */
#include <tesmo/sweep_augmented.h>

SweepOutcome AugmentedSweep::run(long long iteration) {
  model.update_theta_augmented();
  update_given_traits(model, priors);
  model.update_cov_params(priors, adaptation, static_cast<int>(iteration),
                          CovarianceTarget::given_traits());
  return SweepOutcome{model.accepted, 1};
}
