// New persons' traits through places: the predictor of prediction and of
// scoring from answers, and the prediction routine.
#include <tesmo/places_predict.h>  // RcppArmadillo before the Rcpp of labels.h
#include <tesmo/labels.h>
#include <tesmo/linalg.h>
#include <tesmo/nngp.h>
#include <tesmo/transforms.h>

#include <cmath>
#include <stdexcept>
#include <string>

namespace {

// Column t of a matrix of stored draws, refused unless it has the length the
// model gives the parameter.
arma::vec draw_column(const arma::mat& draws, arma::uword t, arma::uword length, const char* name) {
  if (draws.n_rows != length || t >= draws.n_cols) {
    throw std::invalid_argument(std::string("the draws of ") + name + " are " +
                                std::to_string(draws.n_rows) + "x" + std::to_string(draws.n_cols) +
                                ", but draw " + std::to_string(t + 1) + " of " +
                                std::to_string(length) + " values is needed");
  }
  return draws.col(t);
}

}  // namespace

PlacePredictor::PlacePredictor(const Rcpp::List& model, const Rcpp::List& new_persons) {
  const std::string type = Rcpp::as<std::string>(model["type"]);
  if (!is_spatial(model_type_of(type))) {
    throw std::invalid_argument("prediction through places needs model type \"tesmo\" or \"tesmo_pred\", not '" +
                                type + "'");
  }
  regression_ = has_covariates(model_type_of(type));
  K_ = Rcpp::as<int>(model["K"]);
  G_ = Rcpp::as<int>(model["G"]);
  X_ = Rcpp::as<arma::mat>(model["X"]);
  V_sd_ = Rcpp::as<arma::vec>(model["V_sd"]);
  T_ = Rcpp::as<arma::mat>(model["mixing"]);
  T_ind_ = arma::find(T_ != 0);
  Places fitted = places_from_model(model, G_);
  index_ = PlaceIndex(fitted.place, fitted.components->n_places());
  components_ = std::move(fitted.components);
  system_ = components_->new_system();

  X_new_ = Rcpp::as<arma::mat>(new_persons["X"]);
  // New persons who are all at fitted places come without new places: their
  // components are the fitted places' own values, nothing is kriged.
  if (model.containsElementNamed("neighbors")) {
    if (new_persons.containsElementNamed("coords")) {
      new_places_.coords = Rcpp::as<arma::mat>(new_persons["coords"]);
      new_places_.neighbors = nearest_fitted_neighbors(Rcpp::as<arma::mat>(model["place_coords"]),
                                                       new_places_.coords,
                                                       Rcpp::as<int>(model["neighbors"]));
    }
  } else if (new_persons.containsElementNamed("cross_distances")) {
    if (!new_persons.containsElementNamed("distances")) {
      throw std::invalid_argument("the new places have 'cross_distances' but no 'distances' among themselves");
    }
    new_places_.cross_distances = Rcpp::as<arma::mat>(new_persons["cross_distances"]);
    new_places_.distances = Rcpp::as<arma::mat>(new_persons["distances"]);
  }
  const arma::uword L = index_.n_places(), L_new = new_places_.size();
  const Rcpp::NumericVector place = new_persons["places"];
  at_.set_size(place.size());
  for (arma::uword n = 0; n < at_.n_elem; ++n) {
    const double l = place[n];
    if (!(l >= 1 && l <= L + L_new && l == std::floor(l))) {
      throw std::invalid_argument("the place of new person " + std::to_string(n + 1) +
                                  " must be a number from 1 to " + std::to_string(L + L_new));
    }
    at_[n] = static_cast<arma::uword>(l) - 1;
  }
  if (regression_ && (X_new_.n_cols != X_.n_cols || X_new_.n_rows != at_.n_elem)) {
    throw std::invalid_argument("the new persons' covariates must be " + std::to_string(at_.n_elem) +
                                "x" + std::to_string(X_.n_cols) + ", not " +
                                std::to_string(X_new_.n_rows) + "x" + std::to_string(X_new_.n_cols));
  }
}

void PlacePredictor::set_draw(const TraitPriorDraws& draws, arma::uword t) {
  const arma::uword N = index_.n_persons(), K = K_, P = X_.n_cols;
  Sf_chol_ = vec2trimatl(draw_column(draws.chol, t, K * (K + 1) / 2, "the correlation factor"), K_, true)
                 .each_col() % V_sd_;
  factor_ = factor_precision(Sf_chol_);
  T_.elem(T_ind_) = draw_column(draws.T, t, T_ind_.n_elem, "the mixing weights");
  components_->set_length_scales(draw_column(draws.phi, t, G_, "the length scales"));
  arma::mat Mu(N, K, arma::fill::zeros);
  Mu_new_.zeros(n_new(), K);
  if (regression_) {
    const arma::mat B = arma::reshape(draw_column(draws.B, t, P * K, "the coefficients"), P, K);
    Mu = X_ * B;
    Mu_new_ = X_new_ * B;
  }
  V_ = arma::reshape(draw_column(draws.theta, t, N * K, "the traits"), N, K) - Mu;
  factorise_given_traits(T_, factor_, *components_, index_.count(), *system_);
}

arma::mat PlacePredictor::draw(bool joint) const {
  const arma::mat w = draw_places_given_traits(index_, V_, T_, factor_, *system_);
  const arma::mat w_all =
      new_places_.size() > 0 ? arma::join_cols(w, draw_at_new_places(*components_, w, new_places_, joint)) : w;
  arma::mat theta = Mu_new_ + w_all.rows(at_) * T_.t();
  theta += arma::randn<arma::mat>(n_new(), K_) * Sf_chol_.t();
  return theta;
}

NewTraitPrior PlacePredictor::prior() const {
  // The components at the places of the new persons, `needed` (fitted ones
  // below L, new ones from L), stacked component-major: a linear map E of the
  // fitted places' values w plus the kriging noise of the new places, so
  // their mean is E Q_p^-1 h_p and their covariance E Q_p^-1 E' + noise.
  const arma::uword L = index_.n_places(), LG = L * G_;
  const arma::uvec needed = arma::unique(at_);
  const arma::uword n = needed.n_elem;
  arma::mat Et(LG, G_ * n, arma::fill::zeros), noise(G_ * n, G_ * n, arma::fill::zeros);
  const arma::uvec fresh = arma::find(needed >= L);
  for (arma::uword g = 0; g < static_cast<arma::uword>(G_); ++g) {
    const Kriging k = fresh.is_empty() ? Kriging() : components_->kriging(new_places_, g, true);
    for (arma::uword j = 0; j < n; ++j) {
      if (needed[j] < L) {
        Et(g * L + needed[j], g * n + j) = 1.0;
      } else {
        Et.submat(g * L, g * n + j, arma::size(L, 1)) = arma::mat(k.weights.row(needed[j] - L).t());
      }
    }
    for (arma::uword a = 0; a < fresh.n_elem; ++a) {
      const arma::uword ja = fresh[a], pa = needed[ja] - L;
      for (arma::uword b = 0; b < fresh.n_elem; ++b) {
        const arma::uword jb = fresh[b], pb = needed[jb] - L;
        noise(g * n + ja, g * n + jb) = k.cov.is_empty() ? (pa == pb ? k.var[pa] : 0.0) : k.cov(pa, pb);
      }
    }
  }
  const arma::vec u = system_->whiten(place_term_given_traits(index_, V_, T_, factor_.Sf_inv));
  const arma::mat Z = system_->whiten(Et);
  const arma::vec mean_w = Z.t() * u;  // E Q_p^-1 h_p = (L^-1 Pi E')' (L^-1 Pi h_p)
  const arma::mat cov_w = Z.t() * Z + noise;

  // theta_new = mu_new + kron(T, S) w_needed + v_new for the N_new x n
  // selection S of each new person's place.
  arma::mat S(n_new(), n, arma::fill::zeros);
  for (arma::uword i = 0; i < n_new(); ++i) S(i, arma::as_scalar(arma::find(needed == at_[i], 1))) = 1.0;
  const arma::mat A = arma::kron(T_, S);
  NewTraitPrior prior;
  prior.mean = arma::vectorise(Mu_new_) + A * mean_w;
  prior.S22 = A * cov_w * A.t() + arma::kron(Sf_chol_ * Sf_chol_.t(), arma::eye(n_new(), n_new()));
  prior.W.set_size(0, prior.S22.n_cols);
  return prior;
}

// The prediction routine of the structured path: `model` and `new_persons`
// as for PlacePredictor, `draws` one chain's draws as the fitting routine
// returns them (theta, corr_chol, mgp_sd, mgp_phi, betas; one row per
// draw), of which every `thin`-th is used.
// [[Rcpp::export]]
Rcpp::NumericMatrix predict_places_cpp(Rcpp::List model, Rcpp::List draws, Rcpp::List new_persons,
                                       bool joint, int thin) {
  if (thin < 1) throw std::invalid_argument("thin must be at least 1 (got " + std::to_string(thin) + ")");
  PlacePredictor predictor(model, new_persons);
  const auto columns = [&](const char* name) -> arma::mat {
    if (!draws.containsElementNamed(name)) throw std::invalid_argument(std::string("the draws have no element '") + name + "'");
    return Rcpp::as<arma::mat>(draws[name]).t();
  };
  const TraitPriorDraws d{columns("theta"), columns("corr_chol"), arma::mat(), columns("mgp_sd"),
                          columns("mgp_phi"),
                          draws.containsElementNamed("betas") ? columns("betas") : arma::mat()};
  const arma::uword S_out = (d.theta.n_cols + thin - 1) / thin, K = predictor.n_factors();
  arma::mat out(predictor.n_new() * K, S_out);
  for (arma::uword i = 0; i < S_out; ++i) {
    predictor.set_draw(d, i * thin);
    out.col(i) = arma::vectorise(predictor.draw(joint));
  }
  return draws_matrix(out, name_samples_mat(predictor.n_new(), K, "Theta"));
}
