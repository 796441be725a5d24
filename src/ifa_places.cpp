// The structured path of the spatial types: the model's steps through the
// place form of the prior (tesmo/places.h), with the same target as the
// dense path and no N x N or NK x NK matrix.
#include <tesmo/chain_state.h>
#include <tesmo/checks.h>
#include <tesmo/ifa.h>
#include <tesmo/nngp.h>
#include <tesmo/places.h>
#include <tesmo/trait_marginal.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

void Ifa::init_places(Places&& given) {
  if (given.place.n_elem != static_cast<arma::uword>(N)) {
    throw std::invalid_argument("there are " + std::to_string(N) + " persons but " +
                                std::to_string(given.place.n_elem) + " places of persons");
  }
  if (given.components->n_components() != G) {
    throw std::invalid_argument("the place components number " +
                                std::to_string(given.components->n_components()) +
                                ", but G = " + std::to_string(G));
  }
  places.reset(new PlaceState());
  PlaceState& s = *places;
  s.index = PlaceIndex(given.place, given.components->n_places());
  s.prior = std::move(given.components);
  s.prior_star = s.prior->clone();
  s.given_z = s.prior->new_system();
  s.given_z_star = s.prior->new_system();
  s.given_theta = s.prior->new_system();
  s.given_theta_star = s.prior->new_system();
}

void Ifa::keep_place_values() {
  PlaceState& s = *places;
  s.values_in_state = true;
  s.w.reset();
  s.single.clear();
  s.single_star.clear();
  s.single_system.clear();
  s.single_system_star.clear();
  for (int g = 0; g < G; ++g) {
    s.single.push_back(s.prior->single());
    s.single.back()->set_length_scales(phi.subvec(g, g));
    s.single_star.push_back(s.prior->single());
    s.single_system.push_back(s.single.back()->new_system());
    s.single_system_star.push_back(s.single.back()->new_system());
  }
  s.single_current.assign(G, false);
}

Rcpp::List Ifa::save_place_state() const {
  const PlaceState& s = *places;
  // The length scales each component prior was last set to: a component's
  // prior keeps those of its own last accepted step, which may differ in the
  // last bits from the exp(log phi) of a later step of another component.
  Rcpp::NumericVector single_phi(s.single.size());
  for (std::size_t g = 0; g < s.single.size(); ++g) single_phi[g] = s.single[g]->length_scales()[0];
  return Rcpp::List::create(
      Rcpp::Named("phi") = state_values(s.prior->length_scales()),
      Rcpp::Named("given_theta_current") = s.given_theta_current,
      Rcpp::Named("whitened") = s.whitened.save(), Rcpp::Named("w") = s.w,
      Rcpp::Named("single_phi") = single_phi,
      Rcpp::Named("single_current") = Rcpp::LogicalVector(s.single_current.begin(), s.single_current.end()));
}

void Ifa::restore_place_state(const Rcpp::List& state) {
  PlaceState& s = *places;
  const FactorPrecision factor = factor_precision(corr_chol.each_col() % V_sd);
  s.prior->set_length_scales(state_vector(state, "phi", G));
  s.posterior_fresh = false;
  // The system given the traits at the current parameters, factorised
  // afresh if the chain had it, with the whitened terms remembered at it.
  s.given_theta_current = Rcpp::as<bool>(state_element(state, "given_theta_current"));
  if (s.given_theta_current) factorise_given_traits(T, factor, *s.prior, s.index.count(), *s.given_theta);
  s.whitened.restore(state_list(state, "whitened"));
  if (!s.values_in_state) return;
  // The componentwise sweep: the place values (none before the first trait
  // draw) and each component's prior and system as the chain left them.
  s.w = Rf_xlength(state_element(state, "w")) == 0 ? arma::mat()
                                                    : state_matrix(state, "w", s.index.n_places(), G);
  const arma::vec single_phi = state_vector(state, "single_phi", G);
  const Rcpp::LogicalVector current(state_element(state, "single_current"));
  if (current.size() != G) {
    throw std::invalid_argument("the saved chain state's 'single_current' must hold " +
                                std::to_string(G) + " values");
  }
  for (int g = 0; g < G; ++g) {
    s.single[g]->set_length_scales(single_phi.subvec(g, g));
    s.single_current[g] = current[g];
    if (current[g]) {
      factorise_given_traits(T.col(g), factor, *s.single[g], s.index.count(), *s.single_system[g]);
    }
  }
}

void Ifa::update_theta_places() {
  PlaceState& s = *places;
  const FactorPrecision factor = factor_precision(corr_chol.each_col() % V_sd);
  const PersonAlgebra person = person_algebra(factor, A);
  const LatentResiduals res = latent_residuals(matrix_view(z, N, J), c, A);
  const arma::mat Mu = matrix_view(theta_mean, N, K);
  // With the place values in the state, the traits are drawn given them;
  // the chain starts from the components' prior mean.
  if (s.values_in_state) {
    if (s.w.is_empty()) s.w.zeros(s.index.n_places(), G);
    theta = arma::vectorise(traits_given_places(s.index, person, res, Mu, T, s.w));
    return;
  }
  // A collapsed covariance step has just factorised the system of this very
  // state; otherwise the latent responses have moved since.
  if (!s.posterior_fresh) {
    const TraitMarginal marginal(matrix_view(z, N, J), c, A, Mu);
    s.posterior = place_posterior(s.index, person, res, marginal, Mu, T, *s.prior, *s.given_z);
  }
  s.posterior_fresh = false;
  arma::mat w;
  theta = arma::vectorise(draw_traits(s.index, person, res, Mu, T, s.posterior, *s.given_z, w));
}

void Ifa::update_theta_augmented() {
  // The chain's first trait draw has no traits to start from: it is drawn
  // from the full conditional instead.
  if (theta.has_nan()) return update_theta();
  // The covariance step has just whitened the traits' term at the system of
  // the current parameters.
  PlaceState& s = *places;
  const FactorPrecision factor = factor_precision(corr_chol.each_col() % V_sd);
  const PersonAlgebra person = person_algebra(factor, A);
  const LatentResiduals res = latent_residuals(matrix_view(z, N, J), c, A);
  const arma::mat Mu = matrix_view(theta_mean, N, K);
  const arma::vec u = whitened_traits(trait_deviations(), factor);
  const arma::mat w = draw_places_given_traits(u, system_given_traits(factor), s.index.n_places());
  theta = arma::vectorise(traits_given_places(s.index, person, res, Mu, T, w));
}

void Ifa::place_log_targets(const arma::mat& T_star, const arma::vec& phi_star,
                            const arma::mat& Sf_chol_star, const CovarianceTarget& target,
                            double& current, double& proposed) {
  const bool collapsed = target.kind() == CovarianceTarget::Kind::collapsed;
  PlaceState& s = *places;
  const arma::mat Mu = matrix_view(theta_mean, N, K);
  const FactorPrecision factor = factor_precision(corr_chol.each_col() % V_sd);
  const FactorPrecision factor_star = factor_precision(Sf_chol_star);
  LatentResiduals res;
  arma::mat V;
  if (collapsed) {
    res = latent_residuals(matrix_view(z, N, J), c, A);
    // A further proposal before the trait draw finds the current system of
    // this sweep's latent responses in place.
    if (!s.posterior_fresh) {
      s.posterior = place_posterior(s.index, person_algebra(factor, A), res, target.marginal(), Mu, T,
                                    *s.prior, *s.given_z);
    }
    current = s.posterior.log_lik;
    // Whatever the outcome, the trait draw that follows finds the system of
    // the state it starts from.
    s.posterior_fresh = true;
  } else {
    V = trait_deviations();
    const arma::vec u = whitened_traits(V, factor);
    current = trait_log_prior(V, u, factor, *s.prior, system_given_traits(factor));
  }

  // A proposal so far out that its component covariances or its place system
  // are numerically singular has no computable density; it is rejected.
  try {
    s.prior_star->set_length_scales(phi_star);
    if (collapsed) {
      s.posterior_star = place_posterior(s.index, person_algebra(factor_star, A), res, target.marginal(),
                                         Mu, T_star, *s.prior_star, *s.given_z_star);
      proposed = s.posterior_star.log_lik;
    } else {
      factorise_given_traits(T_star, factor_star, *s.prior_star, s.index.count(),
                             *s.given_theta_star);
      s.whitened_star = s.given_theta_star->whiten(
          place_term_given_traits(s.index, V, T_star, factor_star.Sf_inv));
      proposed = trait_log_prior(V, s.whitened_star, factor_star, *s.prior_star,
                                 *s.given_theta_star);
    }
  } catch (const std::runtime_error&) {
    proposed = -std::numeric_limits<double>::infinity();
  }
}

void Ifa::collapsed_log_targets(const arma::mat& A_star, const arma::mat& T_star, const arma::mat& Mu_star,
                                const arma::mat& Sf_chol_star, double& current, double& proposed) {
  PlaceState& s = *places;
  const arma::mat Z = matrix_view(z, N, J);
  if (!s.posterior_fresh) {
    const arma::mat Mu = matrix_view(theta_mean, N, K);
    const TraitMarginal marginal(Z, c, A, Mu);
    s.posterior = place_posterior(s.index, person_algebra(factor_precision(corr_chol.each_col() % V_sd), A),
                                  latent_residuals(Z, c, A), marginal, Mu, T, *s.prior, *s.given_z);
    s.posterior_fresh = true;
  }
  current = s.posterior.log_lik;
  try {
    const TraitMarginal marginal(Z, c, A_star, Mu_star);
    s.posterior_star = place_posterior(s.index, person_algebra(factor_precision(Sf_chol_star), A_star),
                                       latent_residuals(Z, c, A_star), marginal, Mu_star, T_star, *s.prior,
                                       *s.given_z_star);
    proposed = s.posterior_star.log_lik;
  } catch (const std::runtime_error&) {
    proposed = -std::numeric_limits<double>::infinity();
  }
}

void Ifa::accept_collapsed_proposal() {
  PlaceState& s = *places;
  std::swap(s.given_z, s.given_z_star);
  std::swap(s.posterior, s.posterior_star);
  s.whitened.clear();
  s.given_theta_current = false;
}

void Ifa::accept_places(bool collapsed) {
  PlaceState& s = *places;
  std::swap(s.prior, s.prior_star);
  s.whitened.clear();
  if (collapsed) {
    std::swap(s.given_z, s.given_z_star);
    std::swap(s.posterior, s.posterior_star);
    s.given_theta_current = false;
  } else {
    std::swap(s.given_theta, s.given_theta_star);
    s.whitened.remember_traits(trait_deviations(), s.whitened_star);
  }
}

void Ifa::trait_regression_places(const arma::mat& design, const arma::mat& Y,
                                  arma::mat& precision, arma::vec& linear) {
  PlaceState& s = *places;
  const FactorPrecision factor = factor_precision(corr_chol.each_col() % V_sd);
  if (s.values_in_state) {
    // Given the place values the persons are independent: Y - M w T' has
    // rows N(D' x_i, Sf).
    precision = arma::kron(factor.Sf_inv, design.t() * design);
    linear = arma::vectorise(design.t() * (Y - s.index.at_persons(s.w) * T.t()) * factor.Sf_inv);
    return;
  }
  const PlaceSystem& system = system_given_traits(factor);
  if (s.whitened.design(design) == nullptr && s.whitened.traits(Y) == nullptr) {
    // Both in one pass over the factor.
    const arma::mat both = system.whiten(arma::join_rows(
        place_term_of_design(s.index, design, T, factor.Sf_inv),
        place_term_given_traits(s.index, Y, T, factor.Sf_inv)));
    s.whitened.remember_design(design, both.head_cols(both.n_cols - 1));
    s.whitened.remember_traits(Y, both.tail_cols(1));
  }
  coefficient_system(design, Y, whitened_design(design, factor), whitened_traits(Y, factor),
                     factor.Sf_inv, precision, linear);
}

const PlaceSystem& Ifa::system_given_traits(const FactorPrecision& factor) {
  PlaceState& s = *places;
  if (!s.given_theta_current) {
    factorise_given_traits(T, factor, *s.prior, s.index.count(), *s.given_theta);
    s.whitened.clear();
    s.given_theta_current = true;
  }
  return *s.given_theta;
}

arma::vec Ifa::whitened_traits(const arma::mat& Y, const FactorPrecision& factor) {
  const PlaceSystem& system = system_given_traits(factor);
  return places->whitened.traits(Y, [&] {
    return arma::vec(system.whiten(place_term_given_traits(places->index, Y, T, factor.Sf_inv)));
  });
}

arma::mat Ifa::whitened_design(const arma::mat& X, const FactorPrecision& factor) {
  const PlaceSystem& system = system_given_traits(factor);
  return places->whitened.design(
      X, [&] { return system.whiten(place_term_of_design(places->index, X, T, factor.Sf_inv)); });
}

void Ifa::carry_whitened(const arma::mat& from, const arma::mat& to, const arma::mat& X,
                         const arma::vec& b) {
  PlaceState& s = *places;
  // The componentwise steps read no whitened terms.
  if (s.values_in_state) return;
  const FactorPrecision factor = factor_precision(corr_chol.each_col() % V_sd);
  system_given_traits(factor);
  const arma::vec* u = s.whitened.traits(from);
  if (u == nullptr) return;
  const arma::vec u_from = *u;
  s.whitened.remember_traits(to, u_from + whitened_design(X, factor) * b);
}

// ---- the componentwise steps ---------------------------------------------------

arma::mat Ifa::place_residuals() const {
  return trait_deviations() - places->index.at_persons(places->w) * T.t();
}

arma::uvec Ifa::component_block(int g) const {
  // cov_params = [ln T_free ; ln phi ; correlation coordinates].
  std::vector<arma::uword> block;
  for (arma::uword r = 0; r < T_ind.n_elem; ++r) {
    if (T_ind[r] / K == static_cast<arma::uword>(g)) block.push_back(r);
  }
  block.push_back(T_ind.n_elem + g);
  for (arma::uword r = T_ind.n_elem + G; r < cov_params.n_elem; ++r) block.push_back(r);
  return arma::uvec(block);
}

void Ifa::component_log_targets(int g, const arma::mat& T_star, const arma::vec& phi_star,
                                const arma::mat& Sf_chol_star, double& current,
                                double& proposed) {
  // Given the other components, the traits' deviations R = V - sum_{h != g}
  // M w_h t_h' are those of a model with the one component g: normal with
  // covariance kron(t_g t_g', M C_g M') + kron(Sf, I_N), whose density the
  // place form gives through the L x L system C_g^-1 + t_g' Sf^-1 t_g diag(n).
  // The step moves neither the other components' weights nor their length
  // scales, so their values' prior density cancels from the ratio.
  PlaceState& s = *places;
  const FactorPrecision factor = factor_precision(corr_chol.each_col() % V_sd);
  const FactorPrecision factor_star = factor_precision(Sf_chol_star);
  const arma::mat t_g = T.col(g), t_g_star = T_star.col(g);
  const arma::mat R = place_residuals() + s.index.at_persons(s.w.col(g)) * t_g.t();
  if (!s.single_current[g]) {
    factorise_given_traits(t_g, factor, *s.single[g], s.index.count(), *s.single_system[g]);
    s.single_current[g] = true;
  }
  s.single_whitened =
      s.single_system[g]->whiten(place_term_given_traits(s.index, R, t_g, factor.Sf_inv));
  current = trait_log_prior(R, s.single_whitened, factor, *s.single[g], *s.single_system[g]);
  try {
    s.single_star[g]->set_length_scales(phi_star.subvec(g, g));
    factorise_given_traits(t_g_star, factor_star, *s.single_star[g], s.index.count(),
                           *s.single_system_star[g]);
    s.single_whitened_star = s.single_system_star[g]->whiten(
        place_term_given_traits(s.index, R, t_g_star, factor_star.Sf_inv));
    proposed = trait_log_prior(R, s.single_whitened_star, factor_star, *s.single_star[g],
                               *s.single_system_star[g]);
  } catch (const std::runtime_error&) {
    proposed = -std::numeric_limits<double>::infinity();
  }
}

void Ifa::accept_component(int g) {
  PlaceState& s = *places;
  std::swap(s.single[g], s.single_star[g]);
  std::swap(s.single_system[g], s.single_system_star[g]);
  std::swap(s.single_whitened, s.single_whitened_star);
  // The correlations moved: every other component's system is stale. The
  // joint prior and systems are never read by the componentwise steps.
  s.single_current.assign(G, false);
  s.single_current[g] = true;
}

void Ifa::draw_component(int g) {
  PlaceState& s = *places;
  s.w.col(g) = draw_places_given_traits(s.single_whitened, *s.single_system[g], s.index.n_places());
}

Places places_from_model(const Rcpp::List& model, int G) {
  Places out;
  if (!model.containsElementNamed("places")) return out;
  const bool nngp = model.containsElementNamed("neighbors");
  const char* needed = nngp ? "place_coords" : "place_distances";
  if (!model.containsElementNamed(needed)) {
    throw std::invalid_argument(std::string("the argument list has places but no element '") +
                                needed + "'");
  }
  const arma::mat place_data = list_element<arma::mat>(model, needed);
  const Rcpp::NumericVector place = list_element<Rcpp::NumericVector>(model, "places");
  out.place.set_size(place.size());
  for (R_xlen_t i = 0; i < place.size(); ++i) {
    const double l = place[i];
    if (!(l >= 1 && l <= place_data.n_rows && l == std::floor(l))) {
      throw std::invalid_argument("places[" + std::to_string(i + 1) + "] must be a place number from 1 to " +
                                  std::to_string(place_data.n_rows));
    }
    out.place[i] = static_cast<arma::uword>(l) - 1;
  }
  if (nngp && !model.containsElementNamed("neighbor_order")) {
    throw std::invalid_argument("the argument list has 'neighbors' but no element 'neighbor_order'");
  }
  out.components = nngp ? nngp_components(place_data, list_element<int>(model, "neighbors"), G,
                                           list_element<std::string>(model, "neighbor_order"))
                        : exact_components(place_data, G);
  return out;
}
