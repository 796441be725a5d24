// New persons' traits through places: the predictor of prediction and of
// scoring from answers, and the prediction routine.
#include <tesmo/places_predict.h>  // RcppArmadillo before the Rcpp of labels.h
#include <tesmo/labels.h>
#include <tesmo/checks.h>
#include <tesmo/linalg.h>
#include <tesmo/nngp.h>
#include <tesmo/transforms.h>

#include <cmath>
#include <stdexcept>
#include <string>

namespace {

// Column t of a matrix of stored draws (the element `element` of the draws,
// called `name` in messages), refused unless it has the length the model
// gives the parameter and finite values.
arma::vec draw_column(const arma::mat& draws, arma::uword t, arma::uword length, const char* name,
                      const char* element) {
  const std::string what = std::string("the draws of ") + name + " ('" + element + "')";
  if (draws.n_rows != length || t >= draws.n_cols) {
    throw std::invalid_argument(what + " are " + std::to_string(draws.n_rows) + "x" +
                                std::to_string(draws.n_cols) + ", but draw " + std::to_string(t + 1) +
                                " of " + std::to_string(length) + " values is needed");
  }
  if (!draws.col(t).is_finite()) {
    throw std::invalid_argument(what + " hold a non-finite value in draw " + std::to_string(t + 1));
  }
  return draws.col(t);
}

// A matrix of distances of the new places, `name` in the new persons' list:
// n_rows x n_cols, finite, positive off the diagonal of a square one (distance
// 0 from another place would make the new place that place).
arma::mat new_place_distances(const Rcpp::List& new_persons, const char* name, arma::uword n_rows,
                              arma::uword n_cols, bool among_themselves) {
  const arma::mat d = list_element<arma::mat>(new_persons, name, "the new persons");
  if (d.n_rows != n_rows || d.n_cols != n_cols) {
    throw std::invalid_argument(std::string("the new persons' '") + name + "' must be " +
                                std::to_string(n_rows) + " x " + std::to_string(n_cols) + ", not " +
                                std::to_string(d.n_rows) + " x " + std::to_string(d.n_cols));
  }
  for (arma::uword j = 0; j < d.n_cols; ++j) {
    for (arma::uword i = 0; i < d.n_rows; ++i) {
      const bool diagonal = among_themselves && i == j;
      if (!std::isfinite(d(i, j)) || (diagonal ? d(i, j) != 0 : !(d(i, j) > 0))) {
        throw std::invalid_argument(
            std::string("the new persons' '") + name + "' must hold finite distances, " +
            (among_themselves ? "0 on the diagonal and " : "") +
            "positive between distinct places (a place at distance 0 from another is that place)");
      }
    }
  }
  return d;
}

}  // namespace

PlacePredictor::PlacePredictor(const Rcpp::List& model, const Rcpp::List& new_persons) {
  const std::string type = list_element<std::string>(model, "type", "the model");
  if (!is_spatial(model_type_of(type))) {
    throw std::invalid_argument(
        "prediction through places needs model type \"tesmo\" or \"tesmo_pred\", not '" + type + "'");
  }
  regression_ = has_covariates(model_type_of(type));
  K_ = list_element<int>(model, "K", "the model");
  G_ = list_element<int>(model, "G", "the model");
  X_ = list_element<arma::mat>(model, "X", "the model");
  V_sd_ = list_element<arma::vec>(model, "V_sd", "the model");
  T_ = list_element<arma::mat>(model, "mixing", "the model");
  // K and G size everything below: bounded by the mixing pattern's size.
  if (K_ < 1 || G_ < 1 || T_.n_rows != static_cast<arma::uword>(K_) ||
      T_.n_cols != static_cast<arma::uword>(G_)) {
    throw std::invalid_argument("the model's 'mixing' must be K x G with K, G >= 1 (K = " +
                                std::to_string(K_) + ", G = " + std::to_string(G_) + "), not " +
                                std::to_string(T_.n_rows) + " x " + std::to_string(T_.n_cols));
  }
  if (V_sd_.n_elem != static_cast<arma::uword>(K_) || !V_sd_.is_finite() || arma::any(V_sd_ <= 0)) {
    throw std::invalid_argument("the model's 'V_sd' must hold K = " + std::to_string(K_) +
                                " positive factor standard deviations");
  }
  T_ind_ = arma::find(T_ != 0);
  if (!model.containsElementNamed("places")) {
    throw std::invalid_argument("'places' is missing from the model");
  }
  Places fitted = places_from_model(model, G_);
  index_ = PlaceIndex(fitted.place, fitted.components->n_places());
  if (X_.n_rows != index_.n_persons()) {
    throw std::invalid_argument("the model's 'X' must have a row per fitted person (" +
                                std::to_string(index_.n_persons()) + "), not " + std::to_string(X_.n_rows));
  }
  components_ = std::move(fitted.components);
  system_ = components_->new_system();

  X_new_ = list_element<arma::mat>(new_persons, "X", "the new persons");
  const Rcpp::NumericVector place =
      list_element<Rcpp::NumericVector>(new_persons, "places", "the new persons");
  // New persons who are all at fitted places come without new places: their
  // components are the fitted places' own values, nothing is kriged.
  const arma::uword L = index_.n_places();
  if (model.containsElementNamed("neighbors")) {
    if (new_persons.containsElementNamed("coords")) {
      new_places_.coords = list_element<arma::mat>(new_persons, "coords", "the new persons");
      if (!new_places_.coords.is_finite()) {
        throw std::invalid_argument("the new persons' 'coords' must be finite");
      }
      new_places_.neighbors =
          nearest_fitted_neighbors(list_element<arma::mat>(model, "place_coords", "the model"),
                                   new_places_.coords, list_element<int>(model, "neighbors", "the model"));
    }
  } else if (new_persons.containsElementNamed("cross_distances")) {
    const arma::uword L_new =
        list_element<arma::mat>(new_persons, "cross_distances", "the new persons").n_rows;
    new_places_.cross_distances = new_place_distances(new_persons, "cross_distances", L_new, L, false);
    new_places_.distances = new_place_distances(new_persons, "distances", L_new, L_new, true);
  }
  const arma::uword L_new = new_places_.size();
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
  const arma::vec chol = draw_column(draws.chol, t, K * (K + 1) / 2, "the correlation factor", "corr_chol");
  Sf_chol_ = vec2trimatl(chol, K_, true).each_col() % V_sd_;
  factor_ = factor_precision(Sf_chol_);
  T_.elem(T_ind_) = draw_column(draws.T, t, T_ind_.n_elem, "the mixing weights", "mgp_sd");
  const arma::vec phi = draw_column(draws.phi, t, G_, "the length scales", "mgp_phi");
  if (arma::any(phi <= 0)) {
    throw std::invalid_argument("the draws of the length scales ('mgp_phi') must be positive, not in draw " +
                                std::to_string(t + 1));
  }
  components_->set_length_scales(phi);
  arma::mat Mu(N, K, arma::fill::zeros);
  Mu_new_.zeros(n_new(), K);
  if (regression_) {
    const arma::mat B = arma::reshape(draw_column(draws.B, t, P * K, "the coefficients", "betas"), P, K);
    Mu = X_ * B;
    Mu_new_ = X_new_ * B;
  }
  V_ = arma::reshape(draw_column(draws.theta, t, N * K, "the traits", "theta"), N, K) - Mu;
  factorise_given_traits(T_, factor_, *components_, index_.count(), *system_);
}

arma::mat PlacePredictor::draw_components(bool joint) const {
  const arma::mat w = draw_places_given_traits(index_, V_, T_, factor_, *system_);
  const arma::mat w_all =
      new_places_.size() > 0 ? arma::join_cols(w, draw_at_new_places(*components_, w, new_places_, joint)) : w;
  return w_all.rows(at_);
}

arma::mat PlacePredictor::draw(bool joint) const {
  arma::mat theta = Mu_new_ + draw_components(joint) * T_.t();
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

namespace {

// One chain's stored draws as the predictor takes them, one column per draw.
TraitPriorDraws trait_prior_draws(const Rcpp::List& draws) {
  const auto columns = [&](const char* name) -> arma::mat {
    return list_element<arma::mat>(draws, name, "the draws").t();
  };
  return TraitPriorDraws{columns("theta"), columns("corr_chol"), arma::mat(), columns("mgp_sd"),
                         columns("mgp_phi"),
                         draws.containsElementNamed("betas") ? columns("betas") : arma::mat()};
}

// At every `thin`-th stored draw, `one(predictor)` vectorised into a column.
template <class Draw>
arma::mat at_draws(PlacePredictor& predictor, const TraitPriorDraws& d, int thin, arma::uword size,
                   Draw one) {
  const arma::uword S_out = (d.theta.n_cols + thin - 1) / thin;
  arma::mat out(size, S_out);
  for (arma::uword i = 0; i < S_out; ++i) {
    predictor.set_draw(d, i * thin);
    out.col(i) = arma::vectorise(one(predictor));
  }
  return out;
}

}  // namespace

// The prediction routine of the structured path: `model` and `new_persons`
// as for PlacePredictor, `draws` one chain's draws as the fitting routine
// returns them (theta, corr_chol, mgp_sd, mgp_phi, betas; one row per
// draw), of which every `thin`-th is used.
// [[Rcpp::export]]
Rcpp::NumericMatrix predict_places_cpp(Rcpp::List model, Rcpp::List draws, Rcpp::List new_persons,
                                       bool joint, int thin) {
  check_thin(thin);
  PlacePredictor predictor(model, new_persons);
  const arma::uword K = predictor.n_factors();
  arma::mat out = at_draws(predictor, trait_prior_draws(draws), thin, predictor.n_new() * K,
                           [joint](const PlacePredictor& p) { return p.draw(joint); });
  return draws_matrix(out, name_samples_mat(predictor.n_new(), K, "Theta"));
}

// The latent components at places, fitted or new, at the stored draws:
// arguments as for predict_places_cpp, with one "new person" per place
// asked for. One row per used draw, columns w[place,g] (component-major).
// [[Rcpp::export]]
Rcpp::NumericMatrix place_components_cpp(Rcpp::List model, Rcpp::List draws, Rcpp::List at,
                                         bool joint, int thin) {
  check_thin(thin);
  PlacePredictor predictor(model, at);
  const int G = predictor.n_components();
  arma::mat out = at_draws(predictor, trait_prior_draws(draws), thin, predictor.n_new() * G,
                           [joint](const PlacePredictor& p) { return p.draw_components(joint); });
  return draws_matrix(out, name_samples_mat(predictor.n_new(), G, "w"));
}
