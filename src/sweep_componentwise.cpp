#include <tesmo/sweep_componentwise.h>

#include <algorithm>
#include <climits>

ComponentwiseSweep::ComponentwiseSweep(Ifa& model, const Priors& priors,
                                       const AdaptationSettings& adaptation)
    : Sweep(model, priors, adaptation) {
  model.keep_place_values();
}

SweepOutcome ComponentwiseSweep::run(long long iteration) {
  // Every step is conditional on the traits, whose draw reads the place
  // values kept between sweeps; each component's step ends with a draw of
  // that component's values.
  model.update_theta();
  update_given_traits(model, priors);
  return SweepOutcome{update_components(model, priors, adaptation, iteration), model.G};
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
