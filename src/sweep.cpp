// The choice of the sweep: the sampler's name parsed once, and the factory.
#include <tesmo/sweep.h>
#include <tesmo/sweep_augmented.h>
#include <tesmo/sweep_collapsed.h>
#include <tesmo/sweep_componentwise.h>
#include <tesmo/sweep_expanded.h>
#include <tesmo/sweep_plain.h>

#include <stdexcept>

SamplerOptions::SamplerOptions() : sampler(SamplerKind::plain) {}

// Names match exactly, including case, and anything else, an empty name included, throws.
SamplerKind parse_sampler(const std::string& name) {
  if (name == "plain") return SamplerKind::plain;
  if (name == "collapsed") return SamplerKind::collapsed;
  if (name == "augmented") return SamplerKind::augmented;
  if (name == "componentwise") return SamplerKind::componentwise;
  if (name == "expanded") return SamplerKind::expanded;
  throw std::invalid_argument(
      "unknown sampler '" + name +
      "': expected \"plain\", \"collapsed\", \"augmented\", \"componentwise\" or \"expanded\"");
}

// The updates run in sequence on the same model, so each works from the state left by the one
// before. The flag is inverted on the way in: update_z receives true when the cut-points have not
// moved.
void update_given_traits(Ifa& model, const Priors& priors, bool cut_points_moved) {
  model.update_z(!cut_points_moved);
  model.update_c(priors);
  model.update_a(priors);
  model.rescale_items(priors);
  model.translate_traits(priors);
  model.update_B(priors);
}

// Builds the chosen sweep and hands its ownership to the caller. Requirements on places are
// checked before construction, so an unsuitable model is refused with a message instead of
// starting a run.
std::unique_ptr<Sweep> make_sweep(SamplerKind kind, Ifa& model, const Priors& priors,
                                  const AdaptationSettings& adaptation) {
  switch (kind) {
    case SamplerKind::plain:
      return std::unique_ptr<Sweep>(new PlainSweep(model, priors, adaptation));
    case SamplerKind::collapsed:
      // Places are demanded only of spatial types; a non-spatial model passes without them.
      if (is_spatial(model.type) && !model.has_places()) {
        throw std::invalid_argument("the collapsed covariance step of model type '" + model.type_name +
                                    "' needs persons grouped by places; the dense prior has only the "
                                    "plain step");
      }
      return std::unique_ptr<Sweep>(new CollapsedSweep(model, priors, adaptation));
    case SamplerKind::augmented:
      // Unlike the collapsed case, this holds for every model type, so a non-spatial model without
      // places is refused too.
      if (!model.has_places()) {
        throw std::invalid_argument("the augmented sampler needs persons grouped by places");
      }
      return std::unique_ptr<Sweep>(new AugmentedSweep(model, priors, adaptation));
    case SamplerKind::componentwise:
      if (!model.has_places()) {
        throw std::invalid_argument("the componentwise sampler needs persons grouped by places");
      }
      return std::unique_ptr<Sweep>(new ComponentwiseSweep(model, priors, adaptation));
    case SamplerKind::expanded:
      // The same condition as for the collapsed sampler: non-spatial models may go without places.
      if (is_spatial(model.type) && !model.has_places()) {
        throw std::invalid_argument("the expanded sampler of model type '" + model.type_name +
                                    "' needs persons grouped by places");
      }
      return std::unique_ptr<Sweep>(new ExpandedSweep(model, priors, adaptation));
  }
  // Reached only if kind holds a value outside the cases above, which parse_sampler cannot return.
  // It is therefore a logic error and not an invalid argument.
  throw std::logic_error("make_sweep: unknown sampler");
}
