#include <tesmo/sweep_componentwise.h>

#include <algorithm>
#include <climits>

ComponentwiseSweep::ComponentwiseSweep(Ifa& model, const Priors& priors,
                                       const AdaptationSettings& adaptation)
    : model(model), priors(priors), adaptation(adaptation) {
  model.keep_place_values();
}

SweepOutcome ComponentwiseSweep::run(long long iteration) {
  // Every step is conditional on the traits, whose draw reads the place
  // values kept between sweeps; each component's step ends with a draw of
  // that component's values.
  model.update_theta();
  model.update_z();
  model.update_c(priors);
  model.update_a(priors);
  model.rescale_items(priors);
  model.translate_traits(priors);
  model.update_B(priors);
  SweepOutcome out;
  out.accepted = update_components(model, priors, adaptation, iteration);
  out.proposals = model.G;
  return out;
}

int update_components(Ifa& model, const Priors& priors, const AdaptationSettings& adaptation,
                      long long iteration) {
  int n_accepted = 0;
  for (int g = 0; g < model.G; ++g) {
    const long long step = std::min<long long>(iteration * model.G + g, INT_MAX - 1);
    model.update_cov_params(priors, adaptation, static_cast<int>(step),
                            CovarianceTarget::one_component(g));
    n_accepted += model.accepted;
    model.draw_component(g);
  }
  return n_accepted;
}
