#include <tesmo/chain_state.h>
#include <tesmo/sweep_expanded.h>

namespace {

// Rounds of the lone factor's stretch at the end of a sweep, each but the
// first after fresh latent responses given the traits. Given the latent
// responses the stretch soon reaches the end of the way they leave it, so
// each round of fresh ones lets it take another stretch. On the ability
// data with three factors (ten seeds) three rounds gave the loadings a
// smallest ESS of 591 on average, against 528 with two passes and a form
// of the stretch that turned the traits along (two proposals, a fifth of
// the sweep's time), for 3% more time; four rounds gave 601 for 7% more.
const int LONE_FACTOR_ROUNDS = 3;

}  // namespace

SweepOutcome ExpandedSweep::run(long long iteration) {
  // The items' moves with the traits integrated out come first, where the
  // latent responses fit the parameters and the trait draw follows. The
  // other moves come after the trait draw and before the latent responses
  // are drawn, which the items' joint moves integrate out; the factors'
  // moves leave every latent response's mean as it was, so the latent
  // responses fit them as they are. The items' joint moves carry the
  // cut-points of ordered items along, so the latent responses follow them
  // directly.
  model.update_items_collapsed(priors);
  const SweepOutcome out = covariance_and_traits(iteration);
  model.expand_factors(priors);
  model.rotate_factors(priors);
  model.update_items_marginal(priors, /*with_cut_points=*/true, /*except_collapsed=*/true);
  update_given_traits(model, priors, true);
  stretch_lone_factor();
  return out;
}

void ExpandedSweep::stretch_lone_factor() {
  for (int round = 0; round < LONE_FACTOR_ROUNDS; ++round) {
    if (round > 0) {
      // Whether the stretch has an item to move depends only on the
      // loadings, which the latent responses' draw leaves alone.
      if (!model.can_stretch_lone_factor()) return;
      model.update_z(false);
    }
    if (model.stretch_lone_factor(priors)) model.update_theta();
  }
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
