#include <tesmo/chain_state.h>
#include <tesmo/sweep_expanded.h>

SweepOutcome ExpandedSweep::run(long long iteration) {
  // The items' moves with the traits integrated out come first, where the
  // latent responses fit the parameters and the trait draw follows; so
  // does the lone factor's stretch given the latent responses. The
  // other moves come after the trait draw and before the latent responses
  // are drawn, which the items' joint moves integrate out; the factors'
  // moves leave every latent response's mean as it was, so the latent
  // responses fit them as they are. The items' joint moves carry the
  // cut-points of ordered items along, so the latent responses follow them
  // directly.
  model.update_items_collapsed(priors);
  model.stretch_lone_factor_given_latent(priors);
  const SweepOutcome out = covariance_and_traits(iteration);
  model.expand_factors(priors);
  model.rotate_factors(priors);
  model.stretch_lone_factor(priors);
  model.update_items_marginal(priors, /*with_cut_points=*/true, /*except_collapsed=*/true);
  update_given_traits(model, priors, true);
  // The lone factor's stretch given the latent responses once more, now
  // that they have been drawn given the traits: each round of fresh latent
  // responses lets it take another stretch of the way (on the ability data
  // with three factors, a second pass raised the smallest ESS of the
  // loadings by two fifths for a twelfth more time).
  if (model.stretch_lone_factor_given_latent(priors)) model.update_theta();
  return out;
}

Rcpp::List ExpandedSweep::save_state() const {
  const Rcpp::List collapsed = CollapsedSweep::save_state();
  return Rcpp::List::create(Rcpp::Named("interweaving") = collapsed["interweaving"],
                            Rcpp::Named("share") = share.active() ? share.save_state() : Rcpp::List());
}

void ExpandedSweep::restore_state(const Rcpp::List& state) {
  CollapsedSweep::restore_state(state);
  // The states of models without the share move need not have its element.
  if (share.active()) share.restore_state(state_list(state, "share"));
}
