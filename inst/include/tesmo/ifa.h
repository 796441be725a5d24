// The model object of the multidimensional probit item factor model.
//
// Person i answers item j with 1 exactly when the latent response
// z = c_j + theta_i . A_j + e is positive, e standard normal. The prior of the
// N x K traits is normal: independent rows with covariance diag(V_sd) R
// diag(V_sd) for "eifa", "cifa" and "cifa_pred"; for "tesmo" and "tesmo_pred"
// the column-major trait vector has covariance TST(S, T) + kron(Sf, I_N), with
// G latent components exp(-distances / phi_g) mixed into the factors by T. The
// "_pred" types add the prior mean X B.
//
// One object holds the whole state of one fitting or prediction call, and
// its update steps: each draws one block of the state from a conditional
// that leaves the posterior invariant. Which steps run, in which order, is
// the business of a sweep (tesmo/sweep.h); sample() runs the chosen sweep and
// stores the draws. Fields are public so that every update step reads like
// the statistics it draws.
//
// The spatial types run on one of two paths: the dense one over the N x N
// person distances (tesmo/dense_prior.h), or the structured one over persons
// grouped by places (tesmo/places.h), where the same prior costs L G x L G
// systems.
#ifndef TESMO_IFA_H
#define TESMO_IFA_H

#include <RcppArmadillo.h>
#include <tesmo/cut_points.h>
#include <tesmo/latent_responses.h>
#include <tesmo/model_type.h>
#include <tesmo/places.h>
#include <tesmo/settings.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

// The places of a structured spatial fit: the place of each person (0-based)
// and the components among the places.
struct Places {
  arma::uvec place;
  std::unique_ptr<ComponentPrior> components;
};

// The places in a fitting routine's argument list: "places" (the 1-based
// place of each person) with "place_distances" (L x L) for the exact
// components, or with "place_coords" (L x d) and "neighbors" (m) for the NNGP
// ones; none (the dense path) when there is no element "places".
Places places_from_model(const Rcpp::List& model, int G);

// Where a fitting chain starts: the parameters' starting values and the
// covariance step's starting proposal (covariance and scale).
struct StartingValues {
  arma::vec c;
  arma::mat A;
  arma::mat corr;
  arma::mat B;
  arma::vec T_free;
  arma::vec phi;
  arma::mat proposal_Sigma;
  double proposal_scale;
};

// The starting values in a fitting routine's argument list: "c_init",
// "A_init", "corr_init", "B_init", "T_free_init", "phi_init",
// "adap_Sigma_init" and "adap_scale_init".
StartingValues starting_values_from_model(const Rcpp::List& model);

// The state of the structured path beyond the model's parameters: the
// components at the current length scales and scratch ones for a proposal,
// and the place systems the steps factorise (given the latent responses and
// given the traits, each at the current and at the proposed parameters).
struct PlaceState {
  PlaceIndex index;
  std::unique_ptr<ComponentPrior> prior, prior_star;
  std::unique_ptr<PlaceSystem> given_z, given_z_star, given_theta, given_theta_star;
  // given_theta holds Q_p at the current parameters (kept until they move).
  bool given_theta_current = false;
  // The place values given the latent responses at the current parameters,
  // formed by a sweep's first collapsed proposal and kept for its further
  // proposals and the trait draw that ends them.
  PlacePosterior posterior, posterior_star;
  bool posterior_fresh = false;
  // Whether the place values w (L x G) are part of the chain's state (the
  // componentwise sweep): the traits, coefficients and translation are then
  // drawn given them, and the covariance step moves one component at a
  // time, component g's length scale and mixing weights with the
  // correlations, given the traits and the other components' values, with
  // w_g integrated out, then w_g given them. Each such step factorises an
  // L x L system (`single`, at the current and at the proposed parameters)
  // instead of the L G x L G one.
  bool values_in_state = false;
  arma::mat w;
  std::vector<std::unique_ptr<ComponentPrior>> single, single_star;
  std::vector<std::unique_ptr<PlaceSystem>> single_system, single_system_star;
  // single_system[g] holds component g's system at the current parameters.
  std::vector<bool> single_current;
  // The whitened place terms of the traits' residuals given the other
  // components at the current and at the proposed system; the current one
  // (the proposal's once accepted) is read by the draw of w_g that ends the
  // step.
  arma::vec single_whitened, single_whitened_star;
  // Whitened place terms at given_theta, and the proposal's term of the
  // traits at given_theta_star, which becomes current when it is accepted.
  WhitenedTerms whitened;
  arma::vec whitened_star;
};

class TraitMarginal;
enum class SamplerKind;

// Stored draws of the parameters that shape the traits' prior, one column per
// draw (empty where the model has none): the fitted persons' traits (N*K,
// column-major), the correlation Cholesky factor (lower triangle with
// diagonal), the correlations (strict lower triangle), the free mixing
// weights, the length scales and the regression coefficients (P*K).
struct TraitPriorDraws {
  arma::mat theta, chol, corr, T, phi, B;
};

// The prior of new persons' traits at one stored draw, for prediction and for
// scoring new persons from their answers. With independent persons new person
// n has mean row n of the N_new x K matrix vec2mat(mean) and covariance
// factor factor' (factor the K x K lower Cholesky factor of Sf = D R D). With
// persons coupled through the latent components, the column-major N_new*K
// vector is normal given the fitted persons' traits, with mean `mean` and
// covariance S22 - W'W: S22 holds the lower triangle of the new persons'
// marginal covariance and W = L11^-1 S21' (L11 L11' the fitted persons'
// covariance, S21 the cross-covariance). A W without rows stands for a
// conditional covariance given whole in S22.
struct NewTraitPrior {
  arma::vec mean;
  arma::mat factor;
  arma::mat S22, W;
};

// How a fit runs beyond the fitting routine's own arguments.
struct SamplerOptions {
  // Store the draws of the latent responses and of the traits (N x J and
  // N x K numbers per kept draw); a store that is off is never allocated.
  bool keep_z = true;
  bool keep_theta = true;
  // The sweep of the chain (tesmo/sweep.h).
  SamplerKind sampler;
  // How the latent responses are drawn: RcppTN's stream unless the run
  // asks for tesmo's own draw.
  LatentDraw latent_draw = LatentDraw::rcpptn;
  // An R function called with the number of iterations done, every
  // progress_seconds and at the end; R_NilValue for none.
  SEXP progress = R_NilValue;
  double progress_seconds = 0.5;
  // Labels of the items, persons, covariates and factors in the names of the
  // draws; empty for their numbers.
  Rcpp::CharacterVector item_names, person_names, covariate_names, factor_names;
  // Return the chain's state at the end (attribute "state" of the result,
  // see Ifa::sample), and keep the running moments of the traits in it.
  bool keep_state = false;
  // The state of an earlier run to continue from (an R list as returned in
  // "state"); R_NilValue for a fresh chain.
  SEXP resume = R_NilValue;
  // J x K, non-zero where item j may anchor the sign of factor k in the
  // sign convention of the stored draws (TraitMoments); empty for none.
  arma::mat sign_anchors;
  SamplerOptions();
};

// What the covariance step's Metropolis ratio judges the proposal by.
class CovarianceTarget {
 public:
  enum class Kind {
    // The prior density of the current traits (a step conditional on them).
    given_traits,
    // The likelihood of the latent responses with the traits integrated out
    // (collapsed): the step must be followed by a trait draw.
    collapsed,
    // Through places with the place values in the state: the traits'
    // density given the other components' values, with those of one
    // component integrated out; only that component's weights and length
    // scale move, with the correlations.
    one_component
  };
  static CovarianceTarget given_traits() { return CovarianceTarget(Kind::given_traits, nullptr, 0); }
  // `marginal` holds the persons' statistics of the current latent responses.
  static CovarianceTarget collapsed(const TraitMarginal& marginal) {
    return CovarianceTarget(Kind::collapsed, &marginal, 0);
  }
  static CovarianceTarget one_component(int g) { return CovarianceTarget(Kind::one_component, nullptr, g); }
  Kind kind() const { return kind_; }
  const TraitMarginal& marginal() const { return *marginal_; }
  int component() const { return component_; }

 private:
  CovarianceTarget(Kind kind, const TraitMarginal* marginal, int component)
      : kind_(kind), marginal_(marginal), component_(component) {}
  Kind kind_;
  const TraitMarginal* marginal_;
  int component_;
};

// An item's log posterior in beta = (intercept, free loadings) given the
// traits, with its latent responses integrated out (up to a constant): the
// probit log-likelihood of its answers plus its normal priors; with its
// gradient and its negative Hessian (`precision`), positive definite since
// the probit log-likelihood is concave.
struct ItemPosterior {
  double value;
  arma::vec gradient;
  arma::mat precision;
};

// The loadings' normal prior as the factors' moves judge it (up to a
// constant): each loading's precision 1 / a_sd^2, 0 where the pattern fixes
// the loading at 0.
struct LoadingsPrior {
  arma::mat mean, precision;
  LoadingsPrior(const arma::mat& pattern, const Priors& priors);
  double log_density(const arma::mat& loadings) const;
  // Factor k's part, at the column of loadings given.
  double column_log_density(int k, const arma::vec& column) const;
};

// The kept draws of one parameter block, held from the start as the R matrix
// of the result (one row per kept draw, one column per parameter).
struct DrawStore {
  Rcpp::NumericMatrix out;
  arma::mat view;  // the same memory
  DrawStore(arma::uword n_draws, arma::uword n_parameters);
  // Row q <- the parameters of kept draw q.
  void put(arma::uword q, const arma::vec& value);
  // The columns of factor k in a block stored factor by factor, `size` per factor.
  arma::subview<double> block(int k, int size);
  // The matrix with its column labels (none when the labels are empty).
  Rcpp::NumericMatrix labelled(const Rcpp::CharacterVector& labels);
};

class Ifa {
 public:
  ModelType type;
  std::string type_name;        // as given, for messages
  int N, J, K, G, P;
  Rcpp::NumericVector y;        // N*J responses, column-major, NA when missing
  arma::mat distances;          // N x N person distances (dense spatial path)
  arma::mat X;                  // N x P person covariates
  arma::vec z;                  // N*J latent responses
  LatentResponses latent;       // their intervals, and how they are drawn
  CutPoints cut_points;         // of the items with ordered categories (none when binary)
  arma::vec c;                  // J intercepts
  arma::vec a;                  // J*K loadings, item-major
  arma::vec theta;              // N*K traits, column-major
  arma::mat B;                  // P x K regression coefficients
  arma::vec corr_free;          // K(K-1)/2 unconstrained correlation coordinates
  arma::vec T_free;             // free entries of T, in T_ind order
  arma::vec phi;                // G component length scales
  arma::mat corr_chol;          // K x K lower Cholesky factor of the correlations
  arma::mat A;                  // J x K loading matrix (pattern applied)
  arma::mat T;                  // K x G mixing matrix
  arma::mat A_pattern;          // J x K loading mask
  arma::uvec T_ind;             // column-major positions of the free entries of T
  arma::vec V_sd;               // K factor standard deviations
  arma::vec cov_params;         // vector moved by the Metropolis step
  AdaptiveProposal proposal;    // the Metropolis step's proposal
  arma::vec theta_mean;         // N*K prior mean of the traits
  // The traits' prior on the dense path and for independent persons: the
  // inverse lower Cholesky factor of its covariance (K x K for independent
  // persons, NK x NK for the dense spatial prior) and the precision
  // prior_chol_inv' prior_chol_inv.
  arma::mat prior_chol_inv;
  arma::mat prior_prec;
  bool accepted = false;        // whether the last Metropolis proposal was accepted
  double acceptance_rate = NA_REAL;  // of the Metropolis step over the kept iterations
  std::unique_ptr<PlaceState> places;  // the structured path; null on the dense one

  // Fitting constructor: copies the design, sets the starting values and
  // derives the trait prior. `mixing` is the K x G pattern of the free
  // mixing weights (non-zero where free), whose values start at start.T_free.
  Ifa(Rcpp::NumericVector y, arma::mat X, arma::mat distances, int N, int J, int K, int G,
      arma::mat A_pattern, arma::mat mixing, arma::vec V_sd, std::string type,
      const StartingValues& start, Places place_data = Places(), CutPoints cut_points = CutPoints());

  // Prediction constructor: only the fixed design; draws nothing.
  Ifa(Rcpp::NumericVector y, arma::mat X, arma::mat distances, int N, int J, int K, int G,
      arma::mat A_pattern, arma::mat T, arma::mat V_sd, std::string type);

  // Runs the chain with the sweep of options.sampler: the schedule's
  // iterations, storage of every kept draw, progress, and the final
  // rescaling to unit factor spread (with `standardize`, for the types that
  // have it). A fresh chain starts with a draw of the latent responses
  // (start_latent_responses); a chain given options.resume starts from that
  // state instead, at iteration schedule.start, and its rescaling takes the
  // spread of the earlier draws into account. With options.keep_state the
  // result carries the chain's state at the end as the attribute "state": a
  // list of the iterations done (`iteration`) and draws kept (`kept`), the
  // Metropolis decisions over the kept iterations (`accepted`,
  // `proposals`), the model's state (`model`, save_state), the sweep's own
  // (`sweep`), the traits' running moments (`moments`, TraitMoments), and
  // for the rescaled types each kept draw's person spread of each factor
  // (`spread`, K x kept) and the factors' rescaling (`scale`, K).
  Rcpp::List sample(const RunSchedule& schedule, bool standardize, const Priors& priors,
                    const AdaptationSettings& adaptation,
                    const SamplerOptions& options = SamplerOptions());
  // The chain's starting latent responses, each drawn from its truncated
  // standard normal (given no traits yet).
  void start_latent_responses();
  // The model's state between iterations as a named list: the latent
  // responses, the parameters, the covariance step's proposal and, through
  // places, the place values and what the steps keep of the place systems.
  // restore_state() puts it back and forms afresh what follows from it (the
  // traits' prior, the factorised place systems), in the operations that
  // formed it during the run; a state of another model is refused by name.
  Rcpp::List save_state() const;
  void restore_state(const Rcpp::List& state);

  // ---- the update steps --------------------------------------------------
  // The traits from their full conditional given the latent responses (and
  // the place values, where they are in the state).
  void update_theta();
  // Through places: two Gibbs steps on the traits and the place values
  // jointly, the place values given the traits (from the system of the
  // current parameters, which the loadings do not enter), then the traits
  // given them; the chain's first trait draw, with no traits to start from,
  // is drawn from the full conditional instead.
  void update_theta_augmented();
  void update_c(const Priors& priors);
  void update_a(const Priors& priors);
  // The latent responses given the rest; with ordered categories first the
  // cut-points, with the latent responses integrated out (tesmo/cut_points.h),
  // unless the sweep has just moved them with the items' parameters
  // (update_items_marginal with the cut-points).
  void update_z(bool move_cut_points = true);
  void update_cut_points(const arma::mat& eta);
  void update_B(const Priors& priors);
  // A move along the directions the likelihood cannot see: every person's
  // traits shifted by the same u and the intercepts by -A u leave every
  // latent response's mean c_j + a_j' theta_i as it was, so only the priors
  // of the traits and the intercepts judge u, and it is drawn from the
  // normal they give (a Gibbs step along a translation group). Where the
  // data pin the traits' level down only through those priors, as with
  // latent components that can absorb a common shift, the other steps move
  // along this direction very slowly.
  void translate_traits(const Priors& priors);
  // The working scale of each item's latent responses, intercept and
  // loadings drawn afresh (parameter expansion); items whose loading prior
  // is not centred at zero are left as they are.
  void rescale_items(const Priors& priors);
  // Item j's log posterior at beta = (c_j, the free loadings of row j in
  // order), with z_j integrated out (see ItemPosterior); with the
  // cut-points, at (beta, the item's log gaps d), d under its own prior.
  ItemPosterior item_posterior(int j, const arma::vec& beta, const Priors& priors,
                               bool with_cut_points = false) const;
  // Binary item j's target of the items' move over the traits at beta,
  // given the other items' latent responses (see update_items_collapsed);
  // its precision is the Gauss-Newton one.
  ItemPosterior item_posterior_over_traits(int j, const arma::vec& beta, const Priors& priors) const;
  // Each item's intercept and loadings moved jointly with its latent
  // responses integrated out: a Metropolis-Hastings step on item_posterior
  // whose proposal is normal at the Newton step from the current values,
  // with the inverse negative Hessian as covariance. Where an item's
  // loadings are large, its latent responses and its parameters pin each
  // other down, so the Gibbs steps given z crawl; the answers alone leave
  // the parameters far wider. With the cut-points, an item with ordered
  // categories has its log gaps in the same move: the intercept sets the
  // categories' level against the first cut-point, fixed at 0, so the two
  // are far from independent, and a joint proposal close to their
  // posterior given the traits leaves nothing for a separate cut-point
  // move to do. Its proposal mixes the Newton step with a random walk of
  // the same precision, which brings a chain back from far off the mode
  // (see ifa_items.cpp). The latent responses must be drawn afresh
  // (update_z) before anything reads them.
  // With except_collapsed, the items that update_items_collapsed moves are
  // left alone: its move conditions on less and supersedes this one.
  void update_items_marginal(const Priors& priors, bool with_cut_points = false,
                             bool except_collapsed = false);
  // Each binary item's intercept and loadings moved with its latent responses
  // and every person's traits integrated out, given the other items' latent
  // responses (type "eifa"): a Metropolis-Hastings step with a Newton
  // proposal as in update_items_marginal, for an item whose loadings point
  // where the others leave the traits unsettled a slice-sampling draw of the
  // scale of its (c, a) along their ray, then the item's latent responses
  // from their conditional given its parameters and the other items' latent
  // responses. Given the traits, an item whose loadings are large (near a
  // Heywood case, where a factor is nearly its own) and the traits'
  // projection on its loadings pin each other down, and both moves above
  // crawl along the long tail of the loadings' length that the answers leave.
  // The traits must be drawn afresh (update_theta) before anything reads
  // them: with that draw, each item's move leaves the joint conditional of
  // its parameters, its latent responses and the traits invariant.
  void update_items_collapsed(const Priors& priors);
  // Whether update_items_collapsed moves item j.
  bool moves_over_traits(int j) const;
  // Moves along the transformations of the factors that leave every
  // latent response's mean c_j + a_j' theta_i as it was (parameter
  // expansion; types with independent persons): the priors of the traits,
  // loadings and coefficients and the Jacobian judge them. For each factor
  // a flip of its sign and random-walk steps of its working scale
  // (theta_k and B_k times s, A_k over s), then, for each pair of factors
  // where the loadings of k are free only where those of l are, a shear
  // theta_k + b theta_l with A_l - b A_k, drawn exactly from its normal
  // conditional. Together with the scales the shears span the
  // lower-triangular transformations that the exploratory pattern leaves
  // unidentified by the likelihood.
  void expand_factors(const Priors& priors);
  // Rotations of the traits of two factors (type "eifa", whose traits'
  // prior N(0, I) they leave alone), with the loadings of the items free on
  // both rotated back: the answers' likelihood stays as it was except for
  // the items free on only one of the two, which the pattern pins to their
  // factor; their intercepts and loadings are proposed afresh given the
  // rotated traits, as in update_items_marginal, with their latent
  // responses integrated out (Metropolis-Hastings). The lower-triangular
  // pattern leaves the factors' orientation resting on its first items
  // alone, which the other steps turn only in tiny steps. The latent
  // responses must be drawn afresh before anything reads them.
  void rotate_factors(const Priors& priors);
  // A move for items near a Heywood case (type "eifa", K >= 2, 0/1 answers
  // alone): an item free on every factor, chosen with probability
  // proportional to h^4 where its share h of the squared loadings on its lone
  // direction is at least 0.3, has its loading t on the lone direction w (the
  // direction of the factor space the other items free on every factor load
  // on least) turned from atan(t) by a random angle, jointly with its
  // intercept and latent responses, scaled with its parameters so that they
  // keep their sides, and the other items' loadings on w, so that its
  // correlations with the other items stay as they were; with every latent
  // response held and the traits integrated out, it is accepted by the
  // latent responses' normal density given the loadings and intercepts
  // (K x K algebra per proposal, from their cross-products) with the move's
  // Jacobian (src/ifa_lone_factor.cpp). Such an item nearly alone defines a
  // factor, and the answers leave the split between its loading there and
  // the others' loadings on that factor loose: every move given the traits
  // crawls along it. Whether any proposal was accepted: then the traits must
  // be drawn afresh (update_theta) before anything reads them; otherwise
  // they still follow their conditional, since whether a proposal is
  // accepted does not depend on them.
  bool stretch_lone_factor(const Priors& priors);
  // Whether the stretch has an item to move at the current loadings (for
  // other types, K = 1, ordered items or no item passing the selection it
  // leaves every state as it is).
  bool can_stretch_lone_factor() const;
  // Item j's (c_j, free loadings), and back into c, A and a.
  arma::vec item_parameters(int j, const arma::uvec& free) const;
  void set_item_parameters(int j, const arma::uvec& free, const arma::vec& beta);
  // The adaptive random-walk Metropolis step of the covariance parameters
  // against `target`, as adaptation step `iter`; sets `accepted`.
  void update_cov_params(const Priors& priors, const AdaptationSettings& adaptation, int iter,
                         const CovarianceTarget& target);
  // The state of accepted moves, kept in one place with the layout of
  // cov_params ([ln T_free ; ln phi ; correlation coordinates] for the
  // spatial types, the correlation coordinates otherwise):
  // - independent persons' correlations (coordinates `free`, Cholesky factor
  //   `chol`) and the traits' prior they imply, W the inverse of its lower
  //   Cholesky factor;
  void accept_correlations(const arma::vec& free, const arma::mat& chol, const arma::mat& W);
  // - the spatial types' mixing weights (moved on the log scale) and
  //   correlations, the length scales kept; the place state is the caller's;
  void accept_weights_and_correlations(const arma::vec& log_T_free, const arma::vec& free,
                                       const arma::mat& chol);
  // - the free loadings a from the matrix A.
  void sync_free_loadings();
  // With the place values in the state: w_g from its conditional given the
  // traits and the other components, read from the system of component g's
  // last covariance step.
  void draw_component(int g);
  // Puts the place values into the state (the componentwise sweep):
  // one-component priors at the current length scales and their systems;
  // the place values start at zero, their prior mean.
  void keep_place_values();

  Rcpp::List predict(arma::mat theta_draws, arma::mat chol_draws, arma::mat corr_draws,
                     arma::mat T_draws, arma::mat phi_draws, arma::mat B_draws, arma::mat X_new,
                     arma::mat distances_new, arma::mat distances_cross, int N_new, int n_draws,
                     int burnin, int thin, bool joint);

  // The prior of N_new new persons' traits at stored draw t (see
  // NewTraitPrior); overwrites the free entries of T for the coupled types.
  NewTraitPrior new_trait_prior(const TraitPriorDraws& draws, arma::uword t, const arma::mat& X_new,
                                const arma::mat& distances_new, const arma::mat& distances_cross,
                                int N_new);

  // Through places, the likelihood of the latent responses with the traits
  // integrated out (the collapsed target) at the current state and at a
  // proposal of new loadings, mixing weights, trait means and Sf's Cholesky
  // factor, the length scales kept (tesmo/component_share.h); a proposal
  // whose place system cannot be factorised gets -Inf. The trait draw that
  // must follow reads the place system of the state it ends in, which
  // accept_collapsed_proposal() makes the proposal's.
  void collapsed_log_targets(const arma::mat& A_star, const arma::mat& T_star, const arma::mat& Mu_star,
                             const arma::mat& Sf_chol_star, double& current, double& proposed);
  void accept_collapsed_proposal();
  // The place state of an accepted proposal of the covariance step, judged
  // given the latent responses (`collapsed`) or given the traits.
  void accept_places(bool collapsed);

  bool has_places() const { return places != nullptr; }
  // Theta - Mu: the traits' deviations from their prior mean.
  arma::mat trait_deviations() const;

 private:
  // The traits' prior at the current covariance parameters: the inverse
  // Cholesky factor and precision for independent persons and on the dense
  // path, the components' length scales through places.
  void form_trait_prior();
  // The structured path's steps (src/ifa_places.cpp).
  void init_places(Places&& given);
  // The place state's part of save_state() and restore_state().
  Rcpp::List save_place_state() const;
  void restore_place_state(const Rcpp::List& state);
  void update_theta_places();
  // The log targets of the covariance step at the current parameters and at
  // the proposal: the marginal likelihood of the latent responses (collapsed)
  // or the prior density of the traits (given the traits). A proposal whose
  // components or systems cannot be factorised gets -Inf.
  void place_log_targets(const arma::mat& T_star, const arma::vec& phi_star,
                         const arma::mat& Sf_chol_star, const CovarianceTarget& target,
                         double& current, double& proposed);
  // The same for component g alone, given the other components' values:
  // the traits' density with w_g integrated out.
  void component_log_targets(int g, const arma::mat& T_star, const arma::vec& phi_star,
                             const arma::mat& Sf_chol_star, double& current, double& proposed);
  void accept_component(int g);
  // The traits' deviations from their mean given the place values,
  // Theta - Mu - M w T'.
  arma::mat place_residuals() const;
  // The indices in cov_params of what the step of component g moves: its
  // mixing weights, its length scale and the correlation coordinates.
  arma::uvec component_block(int g) const;
  // The translation with the place values in the state: the traits shifted
  // by u + T s, each component's values by s_g and the intercepts by
  // -A (u + T s), (u, s) drawn from their normal conditional.
  void translate_traits_and_places(const Priors& priors);
  // The regression of the N x K trait deviations Y on an N x p design under
  // the traits' prior covariance Sigma: the precision D' Sigma^-1 D and the
  // linear term D' Sigma^-1 vec(Y) for D = kron(I_K, design).
  void trait_regression(const arma::mat& design, const arma::mat& Y, arma::mat& precision,
                        arma::vec& linear);
  void trait_regression_places(const arma::mat& design, const arma::mat& Y, arma::mat& precision,
                               arma::vec& linear);
  // Q_p at the current parameters (Sf's precision `factor`), factorised
  // only when they have moved since it last was.
  const PlaceSystem& system_given_traits(const FactorPrecision& factor);
  // The whitened place terms at that Q_p of a traits' matrix Y and of a
  // design X, remembered for the later steps of the sweep.
  arma::vec whitened_traits(const arma::mat& Y, const FactorPrecision& factor);
  arma::mat whitened_design(const arma::mat& X, const FactorPrecision& factor);
  // After a traits' matrix has moved from `from` to `to` = from + X B (b =
  // vec(B)), the whitened term of `to` from that of `from`, when it is known.
  void carry_whitened(const arma::mat& from, const arma::mat& to, const arma::mat& X,
                      const arma::vec& b);

  // The result list of the stores, labelled.
  Rcpp::List assemble_result(DrawStore& c_store, DrawStore& A_store, DrawStore& theta_store,
                             DrawStore& z_store, DrawStore& corr_store, DrawStore& chol_store,
                             DrawStore& T_store, DrawStore& phi_store, DrawStore& B_store,
                             DrawStore& tau_store, const SamplerOptions& options) const;
};

// Non-owning n_rows x n_cols view of a column-major vector (vec2mat without
// the copy), for the vectors the update steps read as matrices every sweep.
inline arma::mat matrix_view(const arma::vec& v, arma::uword n_rows, arma::uword n_cols) {
  if (v.n_elem != n_rows * n_cols) {
    throw std::logic_error("reshape: a vector of " + std::to_string(v.n_elem) +
                           " elements cannot be read as a " + std::to_string(n_rows) + "x" +
                           std::to_string(n_cols) + " matrix");
  }
  return arma::mat(const_cast<double*>(v.memptr()), n_rows, n_cols, false, true);
}

// A store of draws (one column per draw) as an R matrix with one row per draw
// and the given column labels (none when the labels are empty). The store is
// released once copied, so that a long run never holds its draws twice.
Rcpp::NumericMatrix draws_matrix(arma::mat& store, const Rcpp::CharacterVector& labels);

#endif
