// The spatial trait prior in place form: the person-level algebra, the exact
// components and their dense place system, and the statistics built on them
// (the marginal likelihood and trait draw given the latent responses, the
// prior density and the coefficient regression given the traits).
#include <tesmo/chain_state.h>
#include <tesmo/checks.h>
#include <tesmo/linalg.h>
#include <tesmo/places.h>

#include <cmath>
#include <stdexcept>
#include <string>

namespace {

const double LOG_2PI = 1.8378770664093453;

double log_det_from_chol(const arma::mat& L) { return 2.0 * arma::accu(arma::log(L.diag())); }

}  // namespace

// ---- where the persons are ---------------------------------------------------

PlaceIndex::PlaceIndex(const arma::uvec& place, arma::uword n_places)
    : place_(place), count_(n_places, arma::fill::zeros) {
  for (arma::uword i = 0; i < place.n_elem; ++i) {
    if (place[i] >= n_places) {
      throw std::invalid_argument("person " + std::to_string(i + 1) + " is at place " +
                                  std::to_string(place[i] + 1) + ", but there are " +
                                  std::to_string(n_places) + " places");
    }
    count_[place[i]] += 1.0;
  }
  const arma::uvec empty = arma::find(count_ == 0);
  if (!empty.is_empty()) {
    throw std::invalid_argument("place " + std::to_string(empty[0] + 1) + " (of " +
                                std::to_string(n_places) + ") has no person");
  }
}

arma::mat PlaceIndex::sum_by_place(const arma::mat& X) const {
  arma::mat out(n_places(), X.n_cols, arma::fill::zeros);
  for (arma::uword k = 0; k < X.n_cols; ++k) {
    const double* x = X.colptr(k);
    double* o = out.colptr(k);
    for (arma::uword i = 0; i < place_.n_elem; ++i) o[place_[i]] += x[i];
  }
  return out;
}

arma::mat PlaceIndex::at_persons(const arma::mat& W) const {
  arma::mat out(place_.n_elem, W.n_cols, arma::fill::none);
  for (arma::uword k = 0; k < W.n_cols; ++k) {
    const double* w = W.colptr(k);
    double* o = out.colptr(k);
    for (arma::uword i = 0; i < place_.n_elem; ++i) o[i] = w[place_[i]];
  }
  return out;
}

// ---- person-level algebra -------------------------------------------------------

FactorPrecision factor_precision(const arma::mat& Sf_chol) {
  const arma::mat W = arma::inv(arma::trimatl(Sf_chol));
  return FactorPrecision{W, W.t() * W, log_det_from_chol(Sf_chol)};
}

PersonAlgebra person_algebra(const FactorPrecision& factor, const arma::mat& A) {
  PersonAlgebra p;
  p.factor = factor;
  p.AtA = A.t() * A;
  const arma::mat& AtA = p.AtA;
  p.chol_M = chol_lower(factor.Sf_inv + AtA);
  const arma::mat chol_M_inv = arma::inv(arma::trimatl(p.chol_M));
  p.M_inv = chol_M_inv.t() * chol_M_inv;
  // H = A'A - A'A M^-1 A'A = Sf^-1 M^-1 A'A: the product has no cancellation
  // whichever of Sf^-1 and A'A dominates M.
  const arma::mat H = factor.Sf_inv * p.M_inv * AtA;
  p.H = 0.5 * (H + H.t());
  return p;
}

// ---- exact components: dense precisions and a dense place system --------------

void check_length_scales(const arma::vec& phi, arma::uword G) {
  if (phi.n_elem != G) {
    throw std::invalid_argument("there are " + std::to_string(G) + " components but " +
                                std::to_string(phi.n_elem) + " length scales");
  }
}

namespace {

class ExactComponents : public ComponentPrior {
 public:
  ExactComponents(const arma::mat& distances, int G)
      : distances_(distances), precision_(distances.n_rows, distances.n_cols, G) {}

  void set_length_scales(const arma::vec& phi) override {
    check_length_scales(phi, precision_.n_slices);
    phi_ = phi;
    log_det_ = 0.0;
    const arma::uword L = distances_.n_rows;
    for (arma::uword g = 0; g < precision_.n_slices; ++g) {
      // Worked in place in the precision's slice; the lower triangle is all
      // the factorisation reads.
      arma::mat C(precision_.slice_memptr(g), L, L, false, true);
      for (arma::uword j = 0; j < L; ++j) {
        const double* d = distances_.colptr(j);
        double* c = C.colptr(j);
        for (arma::uword i = j; i < L; ++i) c[i] = std::exp(-d[i] / phi[g]);
      }
      factor_lower_inplace(C);
      log_det_ += log_det_from_chol(C);
      // C^-1 = L^-T L^-1 from the factor, both triangles filled.
      inv_trimatl_inplace(C);
      crossprod_trimatl_inplace(C);
    }
  }
  const arma::vec& length_scales() const override { return phi_; }
  double log_det_cov() const override { return log_det_; }
  arma::uword n_places() const override { return distances_.n_rows; }
  int n_components() const override { return precision_.n_slices; }
  std::unique_ptr<ComponentPrior> clone() const override {
    return std::unique_ptr<ComponentPrior>(new ExactComponents(*this));
  }
  std::unique_ptr<PlaceSystem> new_system() const override;

  // Given w_g the values at new places are normal with mean C_no C^-1 w_g
  // and covariance C_nn - C_no C^-1 C_on.
  Kriging kriging(const NewPlaces& new_places, arma::uword g, bool full) const override {
    const arma::uword L = n_places(), L_new = new_places.cross_distances.n_rows;
    check_distance_shape(new_places.cross_distances, L_new, L);
    if (full) check_distance_shape(new_places.distances, L_new, L_new);
    const arma::mat C_no = arma::exp(-new_places.cross_distances / phi_[g]);
    const arma::mat W = C_no * precision_.slice(g);
    Kriging k{arma::sp_mat(W), 1.0 - arma::sum(W % C_no, 1), arma::mat()};
    if (full) {
      k.cov = arma::exp(-new_places.distances / phi_[g]) - W * C_no.t();
      k.cov = 0.5 * (k.cov + k.cov.t());
    }
    return k;
  }

  arma::vec precision_times(arma::uword g, const arma::vec& x) const override {
    return precision_.slice(g) * x;
  }
  std::unique_ptr<ComponentPrior> single() const override {
    return std::unique_ptr<ComponentPrior>(new ExactComponents(distances_, 1));
  }

  const arma::mat& precision(arma::uword g) const { return precision_.slice(g); }

 private:
  arma::mat distances_;
  arma::cube precision_;
  arma::vec phi_;
  double log_det_ = NA_REAL;
};

class DensePlaceSystem : public PlaceSystem {
 public:
  void factorise(const ComponentPrior& prior, const arma::mat& W, const arma::vec& count) override {
    const ExactComponents& exact = static_cast<const ExactComponents&>(prior);
    const arma::uword L = exact.n_places(), G = exact.n_components();
    if (count.n_elem != L || W.n_rows != G || W.n_cols != G) {
      throw std::logic_error("place system: incompatible matrix dimensions: " +
                             std::to_string(G) + "x" + std::to_string(G) + " components at " +
                             std::to_string(L) + " places and " + std::to_string(W.n_rows) +
                             "x" + std::to_string(W.n_cols) + " at " +
                             std::to_string(count.n_elem));
    }
    // Q has the blocks Q_gg = C_g^-1 + W_gg diag(n) and, off the diagonal,
    // the diagonal blocks D_gh = W_gh diag(n). Its factor is formed by blocks,
    // lower triangles only: L_1 L_1' = Q_11; below it D_g1 L_1^-T; and the
    // factor of the Schur complement Q_gh - D_g1 Q_11^-1 D_1h of the other
    // components. The diagonal D_g1 make the first step cheap, so that for
    // two components this costs 4/3 L^3 instead of 8/3 L^3 for the whole.
    const arma::uword n = L * G;
    Q_.set_size(n, n);
    arma::mat L1(L, L, arma::fill::none);
    const arma::mat& prec_1 = exact.precision(0);
    for (arma::uword l = 0; l < L; ++l) {
      std::copy(prec_1.colptr(l) + l, prec_1.colptr(l) + L, L1.colptr(l) + l);
      L1(l, l) += W(0, 0) * count[l];
    }
    factor_lower_inplace(L1);
    for (arma::uword l = 0; l < L; ++l) std::copy(L1.colptr(l) + l, L1.colptr(l) + L, Q_.colptr(l) + l);
    if (G == 1) return;

    inv_trimatl_inplace(L1);  // now L_1^-1, zero above the diagonal
    arma::mat Q11_inv = L1;
    crossprod_trimatl_inplace(Q11_inv);
    const arma::mat L1_inv_t = L1.t();
    for (arma::uword g = 1; g < G; ++g) {
      for (arma::uword l = 0; l < L; ++l) {
        double* col = Q_.colptr(l) + g * L;
        const double* u = L1_inv_t.colptr(l);
        for (arma::uword i = 0; i < L; ++i) col[i] = W(g, 0) * count[i] * u[i];
      }
    }
    const arma::uword r = n - L;
    arma::mat S(r, r, arma::fill::none);
    for (arma::uword h = 1; h < G; ++h) {
      const double* prec = exact.precision(h).memptr();
      for (arma::uword g = h; g < G; ++g) {
        for (arma::uword l = 0; l < L; ++l) {
          double* col = S.colptr((h - 1) * L + l) + (g - 1) * L;
          const double* q = Q11_inv.colptr(l);
          const double dh = W(h, 0) * count[l];
          for (arma::uword i = g == h ? l : 0; i < L; ++i) col[i] = -W(g, 0) * count[i] * q[i] * dh;
          if (g == h) {
            for (arma::uword i = l; i < L; ++i) col[i] += prec[l * L + i];
          }
          col[l] += W(g, h) * count[l];
        }
      }
    }
    factor_lower_inplace(S);
    for (arma::uword l = 0; l < r; ++l) std::copy(S.colptr(l) + l, S.colptr(l) + r, Q_.colptr(L + l) + L + l);
  }
  double log_det() const override { return log_det_from_chol(Q_); }
  arma::mat whiten(const arma::mat& h) const override {
    arma::mat u = h;
    solve_trimatl_inplace(Q_, u, false);
    return u;
  }
  arma::vec unwhiten(const arma::vec& u) const override {
    arma::vec w = u;
    solve_trimatl_inplace(Q_, w, true);
    return w;
  }

 private:
  arma::mat Q_;  // lower triangle: the factor L; above it: stale entries, never read
};

std::unique_ptr<PlaceSystem> ExactComponents::new_system() const {
  return std::unique_ptr<PlaceSystem>(new DensePlaceSystem());
}

}  // namespace

namespace {

// Distances among distinct places: a square, symmetric matrix of finite
// values, zero on the diagonal and positive off it (two places at distance
// zero would be one place, and the components' covariance singular).
void check_place_distances(const arma::mat& D) {
  if (!D.is_square()) {
    throw std::invalid_argument("the place distances must be a square matrix, not " +
                                std::to_string(D.n_rows) + "x" + std::to_string(D.n_cols));
  }
  for (arma::uword j = 0; j < D.n_cols; ++j) {
    for (arma::uword i = 0; i < D.n_rows; ++i) {
      const double d = D(i, j);
      const std::string at = "(" + std::to_string(i + 1) + ", " + std::to_string(j + 1) + ")";
      if (!std::isfinite(d)) throw std::invalid_argument("the place distance " + at + " is not finite");
      if (i == j && d != 0) throw std::invalid_argument("the place distance " + at + " must be 0");
      if (i != j && !(d > 0)) {
        throw std::invalid_argument("the place distance " + at +
                                    " must be positive: distinct places must not coincide");
      }
      if (d != D(j, i)) throw std::invalid_argument("the place distances are not symmetric at " + at);
    }
  }
}

}  // namespace

std::unique_ptr<ComponentPrior> exact_components(const arma::mat& distances, int G) {
  check_place_distances(distances);
  if (G < 1) throw std::invalid_argument("there must be at least one component (G = " + std::to_string(G) + ")");
  return std::unique_ptr<ComponentPrior>(new ExactComponents(distances, G));
}

arma::mat draw_at_new_places(const ComponentPrior& prior, const arma::mat& w,
                             const NewPlaces& new_places, bool joint) {
  const arma::uword L_new = new_places.size(), G = prior.n_components();
  arma::mat out(L_new, G);
  for (arma::uword g = 0; g < G; ++g) {
    const Kriging k = prior.kriging(new_places, g, joint);
    const arma::vec e = arma::randn<arma::vec>(L_new);
    const arma::vec mean = k.weights * w.col(g);
    if (k.cov.is_empty()) {
      out.col(g) = mean + arma::sqrt(arma::clamp(k.var, 0.0, arma::datum::inf)) % e;
    } else {
      out.col(g) = mean + chol_lower(k.cov) * e;
    }
  }
  return out;
}

// ---- given the latent responses -------------------------------------------------

LatentResiduals latent_residuals(const arma::mat& Z, const arma::vec& c, const arma::mat& A) {
  LatentResiduals res;
  res.RA = Z * A;
  res.RA.each_row() -= (A.t() * c).t();
  double rss = 0.0;
  for (arma::uword j = 0; j < Z.n_cols; ++j) {
    const double* z = Z.colptr(j);
    for (arma::uword i = 0; i < Z.n_rows; ++i) rss += (z[i] - c[j]) * (z[i] - c[j]);
  }
  res.rss = rss;
  res.n_resid = static_cast<double>(Z.n_elem);
  return res;
}

PlacePosterior place_posterior(const PlaceIndex& index, const PersonAlgebra& person,
                               const LatentResiduals& res, const TraitMarginal& marginal,
                               const arma::mat& Mu, const arma::mat& T,
                               const ComponentPrior& prior, PlaceSystem& system) {
  // Rows g_i' = b_i' M^-1 Sf^-1.
  const arma::mat Gm = res.RA * (person.M_inv * person.factor.Sf_inv);

  PlacePosterior post;
  post.h = arma::vectorise(index.sum_by_place(Gm - Mu * person.H) * T);
  system.factorise(prior, T.t() * person.H * T, index.count());
  post.u = system.whiten(post.h);

  // The persons' part with every trait mean at mu_i: the shared likelihood,
  // which leaves out the terms that do not depend on Sf.
  const double persons = marginal.log_likelihood(person.factor.Sf_chol_inv) -
                         0.5 * res.n_resid * LOG_2PI - 0.5 * res.rss + arma::accu(Mu % res.RA) -
                         0.5 * arma::accu((Mu * person.AtA) % Mu);
  post.log_lik = persons - 0.5 * prior.log_det_cov() - 0.5 * system.log_det() +
                 0.5 * arma::dot(post.u, post.u);
  return post;
}

arma::mat draw_traits(const PlaceIndex& index, const PersonAlgebra& person,
                      const LatentResiduals& res, const arma::mat& Mu, const arma::mat& T,
                      const PlacePosterior& post, const PlaceSystem& system, arma::mat& w) {
  const arma::uword L = index.n_places(), G = T.n_cols;
  w = arma::reshape(system.unwhiten(post.u + arma::randn<arma::vec>(L * G)), L, G);
  return traits_given_places(index, person, res, Mu, T, w);
}

arma::mat traits_given_places(const PlaceIndex& index, const PersonAlgebra& person,
                              const LatentResiduals& res, const arma::mat& Mu, const arma::mat& T,
                              const arma::mat& w) {
  const arma::uword N = index.n_persons(), K = T.n_rows;
  // Rows theta_i' = (e_i' Sf^-1 + b_i') M^-1 + x_i' L_M^-1 for e_i = mu_i + T w_l
  // and standard normal x_i, whose covariance is L_M^-T L_M^-1 = M^-1.
  arma::mat Theta =
      ((Mu + index.at_persons(w) * T.t()) * person.factor.Sf_inv + res.RA) * person.M_inv;
  const arma::mat X = arma::randn<arma::mat>(N, K);
  Theta += X * arma::inv(arma::trimatl(person.chol_M));
  return Theta;
}

// ---- given the traits -------------------------------------------------------------

void factorise_given_traits(const arma::mat& T, const FactorPrecision& factor,
                            const ComponentPrior& prior, const arma::vec& count,
                            PlaceSystem& system) {
  system.factorise(prior, T.t() * factor.Sf_inv * T, count);
}

arma::vec place_term_given_traits(const PlaceIndex& index, const arma::mat& V,
                                  const arma::mat& T, const arma::mat& Sf_inv) {
  return arma::vectorise(index.sum_by_place(V * Sf_inv) * T);
}

arma::mat place_term_of_design(const PlaceIndex& index, const arma::mat& X, const arma::mat& T,
                               const arma::mat& Sf_inv) {
  // vec(M'X B Sf^-1 T) = kron(T' Sf^-1, M'X) vec(B).
  return arma::kron(T.t() * Sf_inv, index.sum_by_place(X));
}

double trait_log_prior(const PlaceIndex& index, const arma::mat& V, const arma::mat& T,
                       const FactorPrecision& factor, const ComponentPrior& prior,
                       const PlaceSystem& system) {
  return trait_log_prior(V, system.whiten(place_term_given_traits(index, V, T, factor.Sf_inv)),
                         factor, prior, system);
}

double trait_log_prior(const arma::mat& V, const arma::vec& u, const FactorPrecision& factor,
                       const ComponentPrior& prior, const PlaceSystem& system) {
  const double N = V.n_rows, K = V.n_cols;
  const double log_det = N * factor.log_det_Sf + prior.log_det_cov() + system.log_det();
  const double quad = arma::accu((V * factor.Sf_inv) % V) - arma::dot(u, u);
  return -0.5 * N * K * LOG_2PI - 0.5 * log_det - 0.5 * quad;
}

arma::mat draw_places_given_traits(const PlaceIndex& index, const arma::mat& V, const arma::mat& T,
                                   const FactorPrecision& factor, const PlaceSystem& system) {
  return draw_places_given_traits(
      system.whiten(place_term_given_traits(index, V, T, factor.Sf_inv)), system, index.n_places());
}

arma::mat draw_places_given_traits(const arma::vec& u, const PlaceSystem& system, arma::uword L) {
  return arma::reshape(system.unwhiten(u + arma::randn<arma::vec>(u.n_elem)), L, u.n_elem / L);
}

void coefficient_system(const PlaceIndex& index, const arma::mat& X, const arma::mat& Theta,
                        const arma::mat& T, const FactorPrecision& factor,
                        const PlaceSystem& system, arma::mat& precision, arma::vec& linear) {
  // Both right-hand sides in one solve: a pass over the factor serves them all.
  const arma::mat& Sf_inv = factor.Sf_inv;
  const arma::mat whitened = system.whiten(arma::join_rows(
      place_term_of_design(index, X, T, Sf_inv), place_term_given_traits(index, Theta, T, Sf_inv)));
  coefficient_system(X, Theta, whitened.head_cols(whitened.n_cols - 1), whitened.tail_cols(1),
                     Sf_inv, precision, linear);
}

void coefficient_system(const arma::mat& X, const arma::mat& Theta, const arma::mat& F,
                        const arma::vec& u, const arma::mat& Sf_inv, arma::mat& precision,
                        arma::vec& linear) {
  // With P0 = kron(Sf^-1, I_N) and U = kron(T, M), Sigma^-1 = P0 - P0 U Q_p^-1 U' P0;
  // for D = kron(I_K, X), U' P0 D = kron(T' Sf^-1, M'X), whitened to F.
  precision = arma::kron(Sf_inv, X.t() * X) - F.t() * F;
  linear = arma::vectorise(X.t() * Theta * Sf_inv) - F.t() * u;
}

namespace {

template <class Term>
Rcpp::List save_entries(const std::vector<std::pair<arma::mat, Term>>& entries) {
  Rcpp::List out;
  for (const auto& e : entries) {
    out.push_back(Rcpp::List::create(Rcpp::Named("key") = e.first, Rcpp::Named("term") = e.second));
  }
  return out;
}

template <class Term>
std::vector<std::pair<arma::mat, Term>> restore_entries(const Rcpp::List& state, const std::string& name) {
  const Rcpp::List saved = state_list(state, name);
  std::vector<std::pair<arma::mat, Term>> out;
  for (R_xlen_t e = 0; e < saved.size(); ++e) {
    const Rcpp::List entry = saved[e];
    out.emplace_back(Rcpp::as<arma::mat>(state_element(entry, "key")),
                     Rcpp::as<Term>(state_element(entry, "term")));
  }
  return out;
}

}  // namespace

Rcpp::List WhitenedTerms::save() const {
  return Rcpp::List::create(Rcpp::Named("traits") = save_entries(traits_),
                            Rcpp::Named("designs") = save_entries(designs_));
}

void WhitenedTerms::restore(const Rcpp::List& state) {
  traits_ = restore_entries<arma::vec>(state, "traits");
  designs_ = restore_entries<arma::mat>(state, "designs");
}
