#include <tesmo/sweep_expanded.h>

SweepOutcome ExpandedSweep::run(long long iteration) {
  // The factors' moves and the items' joint moves come after the trait draw
  // and before the latent responses are drawn, which the joint moves
  // integrate out; the factors' moves leave every latent response's mean as
  // it was, so the latent responses fit them as they are.
  const SweepOutcome out = covariance_and_traits(iteration);
  model.expand_factors(priors);
  model.rotate_factors(priors);
  model.update_items_marginal(priors);
  update_given_traits(model, priors);
  return out;
}
