// The model object of the multidimensional probit item factor model.
//
// Person i answers item j with 1 exactly when the latent response
// z = c_j + theta_i . A_j + e is positive, e standard normal. The prior of the
// N x K traits is normal: independent rows with covariance diag(V_sd) R
// diag(V_sd) for "eifa", "cifa" and "cifa_pred"; for "tesmo" and "tesmo_pred"
// the column-major trait vector has covariance TST(S, T) + kron(Sf, I_N), with
// G latent components exp(-kernel / phi_g) mixed into the factors by T. The
// "_pred" types add the prior mean X B.
//
// One object holds the whole state of one fitting or prediction call. Fields
// are public so that every update step reads like the statistics it draws.
//
// The spatial types run on one of two paths: the dense one over the N x N
// person distances `kernel`, or the structured one over persons grouped by
// places (tesmo/places.h), where the same prior costs L G x L G systems.
#ifndef TESMO_IFA_H
#define TESMO_IFA_H

#include <RcppArmadillo.h>
#include <tesmo/places.h>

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

// The state of the structured path beyond the model's parameters: the
// components at the current length scales and scratch ones for a proposal,
// and the place systems the steps factorise (given the latent responses and
// given the traits, each at the current and at the proposed parameters).
struct PlaceSampler {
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
  // The trait draw goes by way of the place values given the traits.
  bool augmented = false;
  // The place values w (L x G) are part of the state, and the covariance
  // step moves one component at a time: component g's length scale and
  // mixing weights with the correlations, given the traits and the other
  // components' values, with w_g integrated out, then w_g given them. Each
  // step factorises an L x L system (`single`, at the current and at the
  // proposed parameters) instead of the L G x L G one.
  bool componentwise = false;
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
  // Move the covariance parameters on their likelihood with the traits
  // integrated out, each move followed by a trait draw, instead of on their
  // conditional given the traits.
  bool collapsed = false;
  // Through places: the covariance step is conditional on the traits, and
  // the traits are drawn by way of explicit place values (the place values
  // given the traits, then each person's traits given them), so that a sweep
  // factorises one place system only, the proposal's.
  bool augmented = false;
  // Through places: the place values are kept in the state, and the
  // covariance step moves one component at a time with that component's
  // values integrated out, so that a sweep factorises L x L systems only
  // (see PlaceSampler).
  bool componentwise = false;
  // An R function called with the number of iterations done, every
  // progress_seconds and at the end; R_NilValue for none.
  SEXP progress = R_NilValue;
  double progress_seconds = 0.5;
  // Labels of the items, persons and covariates in the names of the draws;
  // empty for their numbers.
  Rcpp::CharacterVector item_names, person_names, covariate_names;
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
  std::string type;
  int N, J, K, G, P;
  Rcpp::NumericVector y;        // N*J responses, column-major, NA when missing
  arma::mat kernel;             // N x N person distances
  arma::mat X;                  // N x P person covariates
  arma::vec z;                  // N*J latent responses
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
  arma::vec adap_mu;            // running mean of the adaptation
  arma::mat adap_Sigma;         // proposal covariance
  double log_adap_scale;        // log proposal scale
  arma::vec theta_mean;         // N*K prior mean of the traits
  arma::mat prior_chol_inv;     // inverse lower Cholesky factor of the prior covariance
  arma::mat prior_prec;         // prior precision, prior_chol_inv' prior_chol_inv
  arma::vec ones_N;
  arma::mat I_J;
  arma::mat I_N;                // held only by the semi-parametric types (N x N)
  arma::mat I_K;
  arma::vec zeros_NK;
  Rcpp::NumericVector lower;    // truncation bounds indexed by the response: (-Inf, 0)
  Rcpp::NumericVector upper;    //                                           (0, +Inf)
  // The adaptive proposal of the non-centred correlation move, which has its
  // own geometry: running mean, covariance and log scale.
  arma::vec interweave_mu;
  arma::mat interweave_Sigma;
  double interweave_log_scale = 0.0;
  bool accepted = false;        // whether the last Metropolis proposal was accepted
  double acceptance_rate = NA_REAL;  // of the Metropolis step over the kept iterations
  std::unique_ptr<PlaceSampler> places;  // the structured path; null on the dense one

  // Fitting constructor: copies the design, derives the trait prior and draws
  // the starting latent responses.
  Ifa(Rcpp::NumericVector y, arma::mat X, arma::mat kernel, int N, int J, int K, int G,
      arma::mat A_pattern, arma::mat T_init, arma::vec V_sd, arma::mat adap_Sigma_init,
      double adap_scale_init, arma::vec c_init, arma::mat A_init, arma::mat corr_init,
      arma::mat B_init, arma::vec T_free_init, arma::vec phi_init, std::string type,
      Places place_data = Places());

  // Prediction constructor: only the fixed design; draws nothing.
  Ifa(Rcpp::NumericVector y, arma::mat X, arma::mat kernel, int N, int J, int K, int G,
      arma::mat A_pattern, arma::mat T, arma::mat V_sd, std::string type);

  Rcpp::List sample(int n_iter, int thin, int burnin, bool standardize, arma::vec c_mean,
                    arma::vec c_sd, arma::mat a_mean, arma::mat a_sd, double eta, arma::mat B_mean,
                    arma::mat B_prec_root, arma::vec T_median, arma::vec T_sdlog,
                    arma::vec phi_median, arma::vec phi_sdlog, double adap_step,
                    double adap_decay, double adap_target,
                    const SamplerOptions& options = SamplerOptions());

  void update_theta();
  void update_c(const arma::vec& c_mean, const arma::vec& c_sd);
  void update_a(const arma::vec& a_mean, const arma::mat& a_sd);
  void update_z();
  void update_B(const arma::mat& B_prec_root);
  // A move along the directions the likelihood cannot see: every person's
  // traits shifted by the same u and the intercepts by -A u leave every
  // latent response's mean c_j + a_j' theta_i as it was, so only the priors
  // of the traits and the intercepts judge u, and it is drawn from the
  // normal they give (a Gibbs step along a translation group). Where the
  // data pin the traits' level down only through those priors, as with
  // latent components that can absorb a common shift, the other steps move
  // along this direction very slowly.
  void translate_traits(const arma::vec& c_mean, const arma::vec& c_sd);
  // The working scale of each item's latent responses, intercept and
  // loadings drawn afresh (parameter expansion); items whose loading prior
  // is not centred at zero are left as they are.
  void rescale_items(const arma::mat& a_mean, const arma::vec& c_sd, const arma::mat& a_sd);
  // The Metropolis step of the covariance parameters: conditional on the
  // traits, or, given the likelihood of the latent responses with the traits
  // integrated out (marginal), collapsed; the collapsed step must be followed
  // by a trait draw.
  void update_cov_params(arma::vec T_median, arma::vec T_sdlog, arma::vec phi_median,
                         arma::vec phi_sdlog, double eta, double adap_step, double adap_decay,
                         double adap_target, int iter, const TraitMarginal* marginal = nullptr,
                         int component = -1);
  // The componentwise covariance step through places: for each component g
  // in turn, the Metropolis step of g's length scale and mixing weights and
  // the correlations (update_cov_params with `component` g), then w_g drawn
  // given them. Returns the number of accepted proposals (one per component).
  int update_components(const arma::vec& T_median, const arma::vec& T_sdlog,
                        const arma::vec& phi_median, const arma::vec& phi_sdlog, double eta,
                        double adap_step, double adap_decay, double adap_target, long long iter);

  // The non-centred Metropolis move of the factor correlations with the
  // standardised traits held fixed, judged by the responses (the latent
  // responses integrated out); the latent responses must be drawn afresh
  // before anything reads them. Types with independent persons only.
  void update_corr_noncentred(double eta, double adap_step, double adap_decay, double adap_target,
                              int iter);
  // Log-likelihood of the observed responses given the N x K traits and the
  // current intercepts and loadings.
  double response_loglik(const arma::mat& Theta) const;

  Rcpp::List predict(arma::mat theta_draws, arma::mat chol_draws, arma::mat corr_draws,
                     arma::mat T_draws, arma::mat phi_draws, arma::mat B_draws, arma::mat X_new,
                     arma::mat kernel_new, arma::mat kernel_cross, int N_new, int n_draws,
                     int burnin, int thin, bool joint);

  // The prior of N_new new persons' traits at stored draw t (see
  // NewTraitPrior); overwrites the free entries of T for the coupled types.
  NewTraitPrior new_trait_prior(const TraitPriorDraws& draws, arma::uword t, const arma::mat& X_new,
                                const arma::mat& kernel_new, const arma::mat& kernel_cross,
                                int N_new);

  // The latent responses, for t = 0, 1, ... in order: z[t] = mu[t] plus a
  // standard normal value when response t is missing, otherwise a unit normal
  // around mu[t] truncated to the half-line of the response. A null mu stands
  // for linear predictors of 0.
  void draw_latent_responses(const double* mu);

  bool is_semiparametric() const { return type == "tesmo" || type == "tesmo_pred"; }
  bool has_regression() const { return type == "cifa_pred" || type == "tesmo_pred"; }
  bool has_independent_persons() const { return type == "eifa" || type == "cifa" || type == "cifa_pred"; }
  bool has_places() const { return places != nullptr; }
  // Readies the componentwise sampler through places: one-component priors
  // at the current length scales and their systems; the place values start
  // at zero, their prior mean.
  void start_componentwise();

 private:
  // The structured path's steps (src/ifa_places.cpp).
  void init_places(Places&& given);
  void update_theta_places();
  // The log targets of the covariance step at the current parameters and at
  // the proposal: the marginal likelihood of the latent responses (collapsed)
  // or the prior density of the traits (plain). A proposal whose components
  // or systems cannot be factorised gets -Inf.
  void place_log_targets(const arma::mat& T_star, const arma::vec& phi_star,
                         const arma::mat& Sf_chol_star, const TraitMarginal* marginal,
                         double& current, double& proposed);
  void accept_places(bool collapsed);
  // The same for component g alone, given the other components' values:
  // the traits' density with w_g integrated out.
  void component_log_targets(int g, const arma::mat& T_star, const arma::vec& phi_star,
                             const arma::mat& Sf_chol_star, double& current, double& proposed);
  void accept_component(int g);
  // w_g from its conditional given the traits and the other components.
  void draw_component(int g);
  // The traits' deviations from their mean given the place values,
  // Theta - Mu - M w T'.
  arma::mat place_residuals() const;
  // The indices in cov_params of what the step of component g moves: its
  // mixing weights, its length scale and the correlation coordinates.
  arma::uvec component_block(int g) const;
  // The translation with the place values in the state: the traits shifted
  // by u + T s, each component's values by s_g and the intercepts by
  // -A (u + T s), (u, s) drawn from their normal conditional.
  void translate_traits_and_places(const arma::vec& c_mean, const arma::vec& c_sd);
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
  // Theta - Mu: the traits' deviations from their prior mean.
  arma::mat trait_deviations() const;

  // The constant vectors and matrices and the truncation bounds, sized by
  // N, J and K; both constructors set them alike.
  void set_constants();
  // The result list of the stores, labelled.
  Rcpp::List assemble_result(DrawStore& c_store, DrawStore& A_store, DrawStore& theta_store,
                             DrawStore& z_store, DrawStore& corr_store, DrawStore& chol_store,
                             DrawStore& T_store, DrawStore& phi_store, DrawStore& B_store,
                             const SamplerOptions& options) const;
};

// The adaptation of a random-walk proposal N(value, exp(log_scale) Sigma)
// after a Metropolis decision with log ratio log_r at iteration iter: the
// log scale moves towards the target acceptance rate and mu and Sigma
// towards the chain's running mean and covariance, by the step size
// step / (iter + 1)^decay.
void adapt_proposal(arma::vec& mu, arma::mat& Sigma, double& log_scale, const arma::vec& value,
                    double log_r, double step, double decay, double target, int iter);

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

// Rejects a sampling schedule outside the loop's domain.
void check_sampler_schedule(int n_iter, int thin, int burnin);
// Rejects dimensions whose product (the element count `what`) does not fit the
// 32-bit index type of the matrices, where it would silently wrap around.
void check_element_count(const std::string& what, int a, int b);
// Rejects a distance matrix that is not n_rows x n_cols, before anything of
// that size is allocated from it.
void check_distance_shape(const arma::mat& distance, arma::uword n_rows, arma::uword n_cols);

// Covariance blocks exp(-distance / phi[g]) of the first G latent components,
// one slice per component.
arma::cube component_blocks(const arma::mat& distance, const arma::vec& phi, int G);
// The lower triangle, diagonal included, of the prior covariance
// TST(S, T) + kron(Sf, I_N) of a column-major trait vector, where S has the G
// diagonal blocks exp(-distance / phi[g]); the Kronecker term only adds
// Sf(p, q) to the diagonal of block (p, q). The entries above the diagonal
// are left unset: every user factorises the matrix from its lower triangle.
arma::mat semiparametric_covariance_lower(const arma::mat& distance, const arma::vec& phi, int G,
                                          const arma::mat& T, const arma::mat& Sf);
// Cross-covariance between two groups of persons: block (p, q) is the sum over
// g of T(p, g) T(q, g) times the rectangular block g; no factor term.
arma::mat semiparametric_cross_covariance(const arma::cube& blocks, const arma::mat& T);

#endif
