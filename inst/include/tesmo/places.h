// The spatial trait prior in place form.
//
// Persons i = 1..N sit at L places, l(i). Component g (of G) is a process over
// the places with covariance C_g; its values at the places are stacked
// component-major into w (all places of component 1, then component 2, ...),
// so that w ~ N(0, S), S = blockdiag_g(C_g). The traits are
//   theta_i = mu_i + T w_l(i) + v_i,  v_i ~ N(0, Sf) independent,
// with Sf = diag(V_sd) R diag(V_sd): the dense spatial prior of the
// column-major trait vector with the persons' distances read off their places.
//
// Everything the sampler needs then reduces to per-person K x K algebra and to
// the place system Q = S^-1 + kron(W, diag(n)) of size L G, where n_l counts
// the persons at place l and W is the G x G information that one person
// carries about the components at the place:
//   W = T' H T with H = A'(I + A Sf A')^-1 A   given the latent responses,
//   W = T' Sf^-1 T                              given the traits.
// No N x N or NK x NK matrix is formed.
#ifndef TESMO_PLACES_H
#define TESMO_PLACES_H

#include <RcppArmadillo.h>
#include <tesmo/trait_marginal.h>

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

// Where the persons are: the place of each person (0-based) and the number of
// persons at each place. Every place holds at least one person.
class PlaceIndex {
 public:
  PlaceIndex() = default;
  PlaceIndex(const arma::uvec& place, arma::uword n_places);
  arma::uword n_persons() const { return place_.n_elem; }
  arma::uword n_places() const { return count_.n_elem; }
  const arma::uvec& place() const { return place_; }
  const arma::vec& count() const { return count_; }
  // M' X for the N x L incidence M: the rows of X summed by place (L x c).
  arma::mat sum_by_place(const arma::mat& X) const;
  // M W: each person's row of the place-by-column matrix W (N x c).
  arma::mat at_persons(const arma::mat& W) const;

 private:
  arma::uvec place_;
  arma::vec count_;
};

// The covariance Sf of a person's own trait part, as its precision.
struct FactorPrecision {
  arma::mat Sf_chol_inv;  // W, the inverse of the lower Cholesky factor: Sf^-1 = W'W
  arma::mat Sf_inv;
  double log_det_Sf;
};
// From the lower Cholesky factor of Sf.
FactorPrecision factor_precision(const arma::mat& Sf_chol);

// The person-level algebra of the likelihood with a person's own trait part
// v_i ~ N(0, Sf) integrated out: for latent residuals r_i = z_i - c and
// b_i = A' r_i, with M = Sf^-1 + A'A,
//   log p(r_i | e_i) = const - (log det Sf + log det M) / 2 + b_i' M^-1 b_i / 2
//                      - e_i' H e_i / 2 + e_i' Sf^-1 M^-1 b_i
// for the trait mean e_i = mu_i + T w_l(i), and theta_i given e_i and r_i is
// N(M^-1 (Sf^-1 e_i + b_i), M^-1). The value at e_i = mu_i is the shared
// person-level likelihood of tesmo/trait_marginal.h; the terms in w add the
// place part.
struct PersonAlgebra {
  FactorPrecision factor;
  arma::mat AtA;         // A'A
  arma::mat chol_M;      // lower Cholesky factor of M
  arma::mat M_inv;       // M^-1
  arma::mat H;           // Sf^-1 M^-1 A'A = A'(I + A Sf A')^-1 A, symmetric
};
// From Sf's precision and the J x K loadings.
PersonAlgebra person_algebra(const FactorPrecision& factor, const arma::mat& A);

class PlaceSystem;

// A component at new places given its values w_g at the fitted places: normal
// with mean weights * w_g, variances var and covariance cov (L_new x L_new;
// empty when only the variances are known or the new places are independent
// given w_g).
struct Kriging {
  arma::sp_mat weights;
  arma::vec var;
  arma::mat cov;
};

// Places that were not fitted, for prediction: their distances to the fitted
// places (L_new x L) and among themselves (L_new x L_new) for the exact
// components; their coordinates (L_new x d) and their nearest fitted places
// (one column per new place) for the NNGP components.
struct NewPlaces {
  arma::mat cross_distances;
  arma::mat distances;
  arma::mat coords;
  arma::umat neighbors;
  arma::uword size() const { return std::max(cross_distances.n_rows, coords.n_rows); }
};

// The prior N(0, S) of the stacked place values at given length scales,
// represented by the precision S^-1 in the form its place system needs.
class ComponentPrior {
 public:
  virtual ~ComponentPrior() = default;
  // Re-evaluates S at the length scales phi (G of them); throws
  // std::runtime_error when a component's covariance cannot be factorised.
  virtual void set_length_scales(const arma::vec& phi) = 0;
  // The length scales last set (a continued chain sets exactly these again).
  virtual const arma::vec& length_scales() const = 0;
  virtual double log_det_cov() const = 0;
  virtual arma::uword n_places() const = 0;
  virtual int n_components() const = 0;
  virtual std::unique_ptr<ComponentPrior> clone() const = 0;
  // A place system for this representation, not yet factorised.
  virtual std::unique_ptr<PlaceSystem> new_system() const = 0;
  // Component g (at the current length scales) at the new places; with
  // `full` false only the diagonal of the covariance is needed.
  virtual Kriging kriging(const NewPlaces& new_places, arma::uword g, bool full) const = 0;
  // C_g^-1 x for component g at the current length scales.
  virtual arma::vec precision_times(arma::uword g, const arma::vec& x) const = 0;
  // A prior of one component over the same places (and neighbours), whose
  // place systems are L x L: the steps that move one component at a time.
  // Its length scale is set by the caller.
  virtual std::unique_ptr<ComponentPrior> single() const = 0;
};

// A draw of the components at new places given their values w (L x G) at the
// fitted places: L_new x G, component by component (L_new normal values
// each). With `joint` the new places of a component are drawn jointly,
// otherwise each from its own conditional given w.
arma::mat draw_at_new_places(const ComponentPrior& prior, const arma::mat& w,
                             const NewPlaces& new_places, bool joint);

// Rejects a vector of length scales whose length is not the number of
// components.
void check_length_scales(const arma::vec& phi, arma::uword G);

// The exact components C_g(l, l') = exp(-d(l, l') / phi_g) among L places
// with distances d: dense L x L precisions.
std::unique_ptr<ComponentPrior> exact_components(const arma::mat& distances, int G);

// Q = S^-1 + kron(W, diag(n)), factorised as Pi' L L' Pi for a permutation Pi
// (the identity for the dense systems).
class PlaceSystem {
 public:
  virtual ~PlaceSystem() = default;
  // Throws std::runtime_error("chol(): decomposition failed") when Q is not
  // numerically positive definite.
  virtual void factorise(const ComponentPrior& prior, const arma::mat& W, const arma::vec& count) = 0;
  virtual double log_det() const = 0;
  // L^-1 Pi h, column by column: h' Q^-1 h is the squared norm of the result.
  virtual arma::mat whiten(const arma::mat& h) const = 0;
  // Pi' L^-T u: Q^-1 h = unwhiten(whiten(h)), and unwhiten(whiten(h) + e)
  // with standard normal e is a draw from N(Q^-1 h, Q^-1).
  virtual arma::vec unwhiten(const arma::vec& u) const = 0;
};

// The place values given the latent responses with the traits integrated out,
// and the marginal log-likelihood of the covariance parameters.
struct PlacePosterior {
  arma::vec h;          // linear term: Q^-1 h is the mean of w
  arma::vec u;          // whiten(h)
  double log_lik;       // log p(z | c, A, B, T, phi, Sf), constants included
};

// The latent-response side of one sweep: RA = (Z - 1 c') A (rows b_i') and
// the residual sum of squares sum_ij (z_ij - c_j)^2 over the n_resid residuals.
struct LatentResiduals {
  arma::mat RA;
  double rss;
  double n_resid;
};
LatentResiduals latent_residuals(const arma::mat& Z, const arma::vec& c, const arma::mat& A);

// Factorises `system` as Q = S^-1 + kron(T'HT, diag(n)) and returns h and
// the marginal log-likelihood
//   sum_i [-J/2 log 2 pi - r_i'r_i / 2 - (log det Sf + log det M) / 2
//          + b_i'M^-1 b_i / 2 + mu_i'g_i - mu_i'H mu_i / 2]
//   - log det S / 2 - log det Q / 2 + h'Q^-1 h / 2,
// with g_i = Sf^-1 M^-1 b_i and h = stacked T' sum_{i at l} (g_i - H mu_i).
// Mu is the N x K prior mean of the traits; `marginal` holds the persons'
// statistics of the same latent responses, intercepts, loadings and means.
PlacePosterior place_posterior(const PlaceIndex& index, const PersonAlgebra& person,
                               const LatentResiduals& res, const TraitMarginal& marginal,
                               const arma::mat& Mu, const arma::mat& T,
                               const ComponentPrior& prior, PlaceSystem& system);

// A draw of the traits from their full conditional given the latent
// responses: w from N(Q^-1 h, Q^-1) (L G normal values), then the traits
// given w (traits_given_places). Returns the N x K traits; `w` receives the
// L x G place values.
arma::mat draw_traits(const PlaceIndex& index, const PersonAlgebra& person,
                      const LatentResiduals& res, const arma::mat& Mu, const arma::mat& T,
                      const PlacePosterior& post, const PlaceSystem& system, arma::mat& w);

// A draw of the traits given the latent responses and the L x G place
// values w: each person's theta_i from N(M^-1 (Sf^-1 (mu_i + T w_l) + b_i),
// M^-1), independently (N K normal values, column-major).
arma::mat traits_given_places(const PlaceIndex& index, const PersonAlgebra& person,
                              const LatentResiduals& res, const arma::mat& Mu, const arma::mat& T,
                              const arma::mat& w);

// Factorises `system` as Q_p = S^-1 + kron(T' Sf^-1 T, diag(n)), the precision
// of the place values given the traits.
void factorise_given_traits(const arma::mat& T, const FactorPrecision& factor,
                            const ComponentPrior& prior, const arma::vec& count,
                            PlaceSystem& system);
// The linear term of w given the traits: stacked T' Sf^-1 sum_{i at l} v_i for
// the N x K deviations V = Theta - Mu.
arma::vec place_term_given_traits(const PlaceIndex& index, const arma::mat& V,
                                  const arma::mat& T, const arma::mat& Sf_inv);

// The same term for traits X B, as a linear map of vec(B) for the N x p
// design X: kron(T' Sf^-1, M'X), L G x K p.
arma::mat place_term_of_design(const PlaceIndex& index, const arma::mat& X, const arma::mat& T,
                               const arma::mat& Sf_inv);

// The normal log prior density of the traits (deviations V = Theta - Mu from
// their mean), by the Woodbury identity and the determinant lemma:
//   log det Sigma = N log det Sf + log det S + log det Q_p,
//   quadratic form = sum_i v_i' Sf^-1 v_i - h_p' Q_p^-1 h_p.
// `system` must hold Q_p of factorise_given_traits at the same parameters;
// u, where given, is its whitened place term of V (u'u = h_p' Q_p^-1 h_p).
double trait_log_prior(const PlaceIndex& index, const arma::mat& V, const arma::mat& T,
                       const FactorPrecision& factor, const ComponentPrior& prior,
                       const PlaceSystem& system);
double trait_log_prior(const arma::mat& V, const arma::vec& u, const FactorPrecision& factor,
                       const ComponentPrior& prior, const PlaceSystem& system);

// A draw of the place values given the traits, from N(Q_p^-1 h_p, Q_p^-1)
// (L G normal values), as an L x G matrix; `system` and u as for
// trait_log_prior.
arma::mat draw_places_given_traits(const PlaceIndex& index, const arma::mat& V, const arma::mat& T,
                                   const FactorPrecision& factor, const PlaceSystem& system);
arma::mat draw_places_given_traits(const arma::vec& u, const PlaceSystem& system, arma::uword L);

// The regression of the traits on the covariates X with the prior covariance
// of the traits: the precision D' Sigma^-1 D and the linear term
// D' Sigma^-1 vec(Theta) for the design D = kron(I_K, X), through Q_p
// (`system` as for trait_log_prior). The coefficient prior is added by the
// caller. F and u, where given, are the whitened place terms of the design
// and of Theta.
void coefficient_system(const PlaceIndex& index, const arma::mat& X, const arma::mat& Theta,
                        const arma::mat& T, const FactorPrecision& factor,
                        const PlaceSystem& system, arma::mat& precision, arma::vec& linear);
void coefficient_system(const arma::mat& X, const arma::mat& Theta, const arma::mat& F,
                        const arma::vec& u, const arma::mat& Sf_inv, arma::mat& precision,
                        arma::vec& linear);

// Whitened place terms at one factorisation of Q_p, each remembered with what
// it was formed from: a traits' term L^-1 h_p(Y) with its N x K matrix Y (the
// deviations from the prior mean, or the traits themselves), a design's term
// L^-1 place_term_of_design(X) with X. The terms are linear in the traits, so
// after a move along a design (a translation, a new regression) the new term
// follows from the old ones without a pass over the factor, which at many
// places costs as much as a good part of the factorisation. The owner clears
// them whenever Q_p changes; a lookup matches its matrix exactly.
class WhitenedTerms {
 public:
  void clear() {
    traits_.clear();
    designs_.clear();
  }
  const arma::vec* traits(const arma::mat& Y) const { return find(traits_, Y); }
  const arma::mat* design(const arma::mat& X) const { return find(designs_, X); }
  void remember_traits(const arma::mat& Y, const arma::vec& u) { remember(traits_, Y, u); }
  void remember_design(const arma::mat& X, const arma::mat& F) { remember(designs_, X, F); }
  // The term remembered for Y (or X), or else the one `whiten()` forms,
  // remembered from now on.
  template <class Whiten>
  arma::vec traits(const arma::mat& Y, Whiten whiten) { return find_or_form(traits_, Y, whiten); }
  template <class Whiten>
  arma::mat design(const arma::mat& X, Whiten whiten) { return find_or_form(designs_, X, whiten); }
  // The remembered terms, each with the matrix it was formed from, as part of
  // a chain's saved state (lists `traits` and `designs` of lists with `key`
  // and `term`), and back: a term carried along by linearity differs in its
  // last bits from one formed afresh, so a continued chain needs the very
  // terms it had.
  Rcpp::List save() const;
  void restore(const Rcpp::List& state);

 private:
  template <class Term>
  using Entries = std::vector<std::pair<arma::mat, Term>>;
  // A sweep reads a few matrices in turn; older ones are dropped.
  static constexpr std::size_t capacity = 3;
  template <class Term>
  static typename Entries<Term>::const_iterator at(const Entries<Term>& entries, const arma::mat& key) {
    return std::find_if(entries.begin(), entries.end(), [&key](const std::pair<arma::mat, Term>& e) {
      return arma::size(e.first) == arma::size(key) && std::equal(key.begin(), key.end(), e.first.begin());
    });
  }
  template <class Term>
  static const Term* find(const Entries<Term>& entries, const arma::mat& key) {
    const auto e = at(entries, key);
    return e == entries.end() ? nullptr : &e->second;
  }
  template <class Term>
  static void remember(Entries<Term>& entries, const arma::mat& key, const Term& term) {
    const auto e = at(entries, key);
    if (e != entries.end()) {
      entries.erase(e);
    } else if (entries.size() == capacity) {
      entries.erase(entries.begin());
    }
    entries.emplace_back(key, term);
  }
  template <class Term, class Whiten>
  static Term find_or_form(Entries<Term>& entries, const arma::mat& key, Whiten whiten) {
    if (const Term* known = find(entries, key)) return *known;
    const Term term = whiten();
    remember(entries, key, term);
    return term;
  }
  Entries<arma::vec> traits_;
  Entries<arma::mat> designs_;
};

#endif
