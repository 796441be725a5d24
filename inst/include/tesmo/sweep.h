// Sweeps: the samplers of the chain. A sweep is one iteration's sequence of
// the model's update steps (Ifa, tesmo/ifa.h); each sampler is a sweep with a
// home of its own, and Ifa::sample runs the one chosen here:
//
//   "plain"          tesmo/sweep_plain.h          every step conditional on the rest
//   "collapsed"      tesmo/sweep_collapsed.h      covariance step with the traits
//                                                 integrated out; interweaving
//   "augmented"      tesmo/sweep_augmented.h      through places: traits by way of
//                                                 the place values
//   "expanded"       tesmo/sweep_expanded.h       the collapsed sweep with the
//                                                 factors' parameter expansion and
//                                                 the items' joint moves
//   "componentwise"  tesmo/sweep_componentwise.h  through places: place values in
//                                                 the state, one component at a time
//
// A new sampler is a new sweep (header and .cpp file), a value of SamplerKind
// with its name below, and a line in make_sweep(); the R layer's list of
// sampler names is in tesmo_control() and resolve_sampler() (R/settings.R,
// R/model.R).
#ifndef TESMO_SWEEP_H
#define TESMO_SWEEP_H

#include <tesmo/ifa.h>
#include <tesmo/settings.h>

#include <memory>
#include <string>

enum class SamplerKind { plain, collapsed, augmented, componentwise, expanded };

// The sampler of a name, refusing unknown names.
SamplerKind parse_sampler(const std::string& name);

// The Metropolis proposals of one iteration that count towards the
// acceptance rate, and how many of them were accepted.
struct SweepOutcome {
  int accepted = 0;
  int proposals = 0;
};

// A sweep updates its model in place, with the priors and adaptation
// settings of the run, which must outlive it.
class Sweep {
 public:
  Sweep(Ifa& model, const Priors& priors, const AdaptationSettings& adaptation)
      : model(model), priors(priors), adaptation(adaptation) {}
  virtual ~Sweep() = default;
  // Iteration `iteration` of the chain, counted from 0 with the burn-in.
  virtual SweepOutcome run(long long iteration) = 0;
  // The sweep's own state (the adaptive proposals of its moves, say) as a
  // named list, and back, for a chain that continues
  // (tesmo/chain_state.h): a sweep or move with state of its own adds one
  // line to each. A sweep without state of its own has an empty list.
  virtual Rcpp::List save_state() const { return Rcpp::List(); }
  virtual void restore_state(const Rcpp::List& state) { (void)state; }

 protected:
  Ifa& model;
  const Priors& priors;
  const AdaptationSettings& adaptation;
};

// The steps after the traits' draw that the collapsed, augmented and
// componentwise sweeps share, in their order: the latent responses, the
// intercepts, the loadings, the items' working scale, the translation of the
// traits against the intercepts and the regression coefficients. With
// `cut_points_moved` the sweep has just moved the cut-points (with the
// items' parameters), and the latent responses are drawn given them.
void update_given_traits(Ifa& model, const Priors& priors, bool cut_points_moved = false);

// The sweep of `kind` over `model`. Refuses a sampler the model cannot run.
std::unique_ptr<Sweep> make_sweep(SamplerKind kind, Ifa& model, const Priors& priors,
                                  const AdaptationSettings& adaptation);

#endif
