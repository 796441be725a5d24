#include <tesmo/sweep_augmented.h>

SweepOutcome AugmentedSweep::run(long long iteration) {
  model.update_theta_augmented();
  model.update_z();
  model.update_c(priors);
  model.update_a(priors);
  model.rescale_items(priors);
  model.translate_traits(priors);
  model.update_B(priors);
  model.update_cov_params(priors, adaptation, static_cast<int>(iteration),
                          CovarianceTarget::given_traits());
  SweepOutcome out;
  out.accepted = model.accepted;
  out.proposals = 1;
  return out;
}
