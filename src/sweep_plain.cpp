/*
 * Runs one sweep whose intercepts and loadings use the latent responses already in the model,
 * redrawn only afterwards.
 */
#include <tesmo/sweep_plain.h>

SweepOutcome PlainSweep::run(long long iteration) {
  model.update_theta();
  model.update_c(priors);
  model.update_a(priors);
  model.update_z();
  model.update_B(priors);
  model.update_cov_params(priors, adaptation, static_cast<int>(iteration),
                          CovarianceTarget::given_traits());
  return SweepOutcome{model.accepted, 1};
}
