// Posterior predictive draws of new persons' traits on the structured path:
// at every used stored draw, the components' place values given the fitted
// persons' traits, the components at new places given those, and then
// theta_new = mu_new + T w_place + v_new with v_new ~ N(0, Sf).
#include <tesmo/ifa.h>
#include <tesmo/labels.h>
#include <tesmo/linalg.h>
#include <tesmo/nngp.h>
#include <tesmo/places.h>
#include <tesmo/transforms.h>

#include <stdexcept>
#include <string>

namespace {

// The draw matrices of a chain (one row per stored draw), each with the
// number of columns the model gives it.
struct ChainDraws {
  arma::mat theta, corr_chol, T_free, phi, B;
};

arma::mat draw_matrix(const Rcpp::List& draws, const std::string& name, arma::uword n_cols) {
  if (!draws.containsElementNamed(name.c_str())) {
    throw std::invalid_argument("the draws have no element '" + name + "'");
  }
  arma::mat m = Rcpp::as<arma::mat>(draws[name]);
  if (m.n_cols != n_cols) {
    throw std::invalid_argument("the draws '" + name + "' have " + std::to_string(m.n_cols) +
                                " columns, but the model needs " + std::to_string(n_cols));
  }
  return m;
}

}  // namespace

// The prediction routine of the structured path. `model`: type, K, G, X
// (N x P), V_sd, mixing (the K x G pattern of the free mixing weights),
// places (the 1-based place of each fitted person) and place_distances
// (L x L), or place_coords and neighbors for the NNGP. `draws`: one chain's
// draws as the fitting routine returns them (theta, corr_chol, mgp_sd,
// mgp_phi, betas). `new_persons`: X (N_new x P), places (1-based: 1..L a
// fitted place, L + 1.. a new one), and for new places cross_distances
// (L_new x L) and distances (L_new x L_new), or coords (L_new x d). Every
// `thin`-th stored draw is used. Per used draw the normal values are drawn
// in this order: L G for the fitted places, L_new per component for the new
// places, N_new K (column-major) for the persons' own parts.
// [[Rcpp::export]]
Rcpp::NumericMatrix predict_places_cpp(Rcpp::List model, Rcpp::List draws, Rcpp::List new_persons,
                                       bool joint, int thin) {
  if (thin < 1) throw std::invalid_argument("thin must be at least 1 (got " + std::to_string(thin) + ")");
  const std::string type = Rcpp::as<std::string>(model["type"]);
  if (type != "tesmo" && type != "tesmo_pred") {
    throw std::invalid_argument("prediction through places needs model type \"tesmo\" or \"tesmo_pred\", not '" +
                                type + "'");
  }
  const int K = Rcpp::as<int>(model["K"]), G = Rcpp::as<int>(model["G"]);
  const arma::mat X = Rcpp::as<arma::mat>(model["X"]);
  const arma::vec V_sd = Rcpp::as<arma::vec>(model["V_sd"]);
  arma::mat T = Rcpp::as<arma::mat>(model["mixing"]);
  const arma::uvec T_ind = arma::find(T != 0);
  Places fitted = places_from_model(model, G);
  const PlaceIndex index(fitted.place, fitted.components->n_places());
  ComponentPrior& prior = *fitted.components;
  const std::unique_ptr<PlaceSystem> system = prior.new_system();
  const arma::uword N = index.n_persons(), L = index.n_places(), P = X.n_cols;
  const bool regression = type == "tesmo_pred";

  ChainDraws d;
  d.theta = draw_matrix(draws, "theta", N * K);
  d.corr_chol = draw_matrix(draws, "corr_chol", K * (K + 1) / 2);
  d.T_free = draw_matrix(draws, "mgp_sd", T_ind.n_elem);
  d.phi = draw_matrix(draws, "mgp_phi", G);
  if (regression) d.B = draw_matrix(draws, "betas", P * K);

  const arma::mat X_new = Rcpp::as<arma::mat>(new_persons["X"]);
  NewPlaces new_places;
  if (model.containsElementNamed("neighbors")) {
    new_places.coords = Rcpp::as<arma::mat>(new_persons["coords"]);
    new_places.neighbors = nearest_fitted_neighbors(Rcpp::as<arma::mat>(model["place_coords"]),
                                                    new_places.coords,
                                                    Rcpp::as<int>(model["neighbors"]));
  } else {
    new_places.cross_distances = Rcpp::as<arma::mat>(new_persons["cross_distances"]);
    new_places.distances = Rcpp::as<arma::mat>(new_persons["distances"]);
  }
  const arma::uword L_new = new_places.size();
  const Rcpp::NumericVector place_new = new_persons["places"];
  const arma::uword N_new = place_new.size();
  arma::uvec at(N_new);
  for (arma::uword n = 0; n < N_new; ++n) {
    const double l = place_new[n];
    if (!(l >= 1 && l <= L + L_new && l == std::floor(l))) {
      throw std::invalid_argument("the place of new person " + std::to_string(n + 1) +
                                  " must be a number from 1 to " + std::to_string(L + L_new));
    }
    at[n] = static_cast<arma::uword>(l) - 1;
  }
  if (regression && X_new.n_cols != P) {
    throw std::invalid_argument("the new persons have " + std::to_string(X_new.n_cols) +
                                " covariates, the fitted ones " + std::to_string(P));
  }
  if (regression && X_new.n_rows != N_new) {
    throw std::invalid_argument("there are " + std::to_string(N_new) + " new persons but " +
                                std::to_string(X_new.n_rows) + " rows of covariates");
  }

  const arma::uword S = d.theta.n_rows, S_out = (S + thin - 1) / thin;
  arma::mat out(N_new * K, S_out);
  for (arma::uword i = 0; i < S_out; ++i) {
    const arma::uword t = i * thin;
    const arma::mat Sf_chol = vec2trimatl(d.corr_chol.row(t).t(), K, true).each_col() % V_sd;
    const FactorPrecision factor = factor_precision(Sf_chol);
    T.elem(T_ind) = d.T_free.row(t).t();
    prior.set_length_scales(d.phi.row(t).t());
    arma::mat Mu(N, K, arma::fill::zeros), Mu_new(N_new, K, arma::fill::zeros);
    if (regression) {
      const arma::mat B = arma::reshape(d.B.row(t), P, K);
      Mu = X * B;
      Mu_new = X_new * B;
    }
    const arma::mat V = arma::reshape(d.theta.row(t), N, K) - Mu;
    factorise_given_traits(T, factor, prior, index.count(), *system);
    const arma::mat w = draw_places_given_traits(index, V, T, factor, *system);
    const arma::mat w_all =
        L_new > 0 ? arma::join_cols(w, prior.draw_at_new_places(w, new_places, joint)) : w;
    arma::mat theta_new = Mu_new + w_all.rows(at) * T.t();
    theta_new += arma::randn<arma::mat>(N_new, K) * Sf_chol.t();
    out.col(i) = arma::vectorise(theta_new);
  }
  return draws_matrix(out, name_samples_mat(N_new, K, "Theta"));
}
