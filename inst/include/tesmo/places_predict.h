// New persons' traits through places, at the stored draws of a fit: for
// prediction (draws) and for scoring from answers (the new persons' prior).
//
// At a draw, the components' place values given the fitted persons' traits
// are N(Q_p^-1 h_p, Q_p^-1) (tesmo/places.h), the components at new places
// follow by kriging, and theta_new = mu_new + T w_place + v_new with
// v_new ~ N(0, Sf).
#ifndef TESMO_PLACES_PREDICT_H
#define TESMO_PLACES_PREDICT_H

#include <RcppArmadillo.h>
#include <tesmo/ifa.h>
#include <tesmo/places.h>

#include <memory>

class PlacePredictor {
 public:
  // `model`: type, K, G, X (N x P), V_sd, mixing (the K x G pattern of the
  // free mixing weights) and the places as the fitting routine takes them.
  // `new_persons`: X (N_new x P), places (1-based: 1..L a fitted place,
  // L + 1.. a new one), and for new places cross_distances (L_new x L) and
  // distances (L_new x L_new), or coords (L_new x d) with NNGP components.
  PlacePredictor(const Rcpp::List& model, const Rcpp::List& new_persons);
  arma::uword n_new() const { return at_.n_elem; }
  int n_factors() const { return K_; }
  int n_components() const { return G_; }

  // Takes the parameters of stored draw t (one column per draw in `draws`).
  void set_draw(const TraitPriorDraws& draws, arma::uword t);
  // A draw of the new persons' traits (N_new x K): L G normal values for the
  // fitted places, L_new per component for the new places, N_new K
  // (column-major) for the persons' own parts. With `joint` the new places
  // of a component are drawn jointly.
  arma::mat draw(bool joint) const;
  // A draw of the components at the new persons' places (N_new x G): their
  // values at the fitted places given the fitted traits, kriged to the new
  // places; the traits' spatial part without the person's own variation.
  arma::mat draw_components(bool joint) const;
  // The new persons' prior given the fitted traits, as scoring takes it: the
  // mean and the whole covariance of the column-major traits in S22 (lower
  // triangle), W without rows.
  NewTraitPrior prior() const;

 private:
  int K_, G_;
  bool regression_;
  arma::mat X_, X_new_, T_;
  arma::uvec T_ind_, at_;
  arma::vec V_sd_;
  PlaceIndex index_;
  std::unique_ptr<ComponentPrior> components_;
  std::unique_ptr<PlaceSystem> system_;
  NewPlaces new_places_;
  // At the current draw:
  arma::mat Sf_chol_, Mu_new_, V_;
  FactorPrecision factor_;
};

#endif
