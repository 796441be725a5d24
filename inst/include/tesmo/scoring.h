// Scoring new persons from their answers: draws of their traits given their
// responses under the stored posterior draws of a fit.
#ifndef TESMO_SCORING_H
#define TESMO_SCORING_H

#include <RcppArmadillo.h>

#include <string>

// One draw of the new persons' traits per stored draw of the item parameters
// (c_draws J x S, A_draws J*K x S, one column per draw). At each draw the
// traits' prior is the one prediction uses (Ifa::new_trait_prior, from the
// remaining arguments, laid out as for predict_cpp), and a Gibbs sampler over
// the new persons' latent responses and traits runs `sweeps` sweeps, after
// `warmup` further sweeps at the first draw; its state carries over from one
// draw to the next. Returns the list ("theta") of an S x N_new*K matrix. For
// a fit through places, `places` holds the model and the new persons as
// PlacePredictor takes them (tesmo/places_predict.h; the new persons under
// "new_persons"), and the prior comes from it; the kernels are then unread.
// The latent responses are drawn as `latent_draw` names (parse_latent_draw).
// With ordered categories, `categories` gives each item's number of
// categories and the new answers are their codes 0..C_j - 1; `tau_draws`
// holds the free cut-points of every item with more than two (item by item,
// one column per draw), and the latent responses are drawn within each
// answer's interval at the draw's cut-points.
Rcpp::List score_cpp(Rcpp::NumericVector y_new, int N_new, arma::mat c_draws, arma::mat A_draws,
                     arma::mat theta_draws, arma::mat chol_draws, arma::mat corr_draws,
                     arma::mat T_draws, arma::mat phi_draws, arma::mat B_draws,
                     Rcpp::NumericVector y, arma::mat X, arma::mat X_new, arma::mat kernel,
                     arma::mat kernel_new, arma::mat kernel_cross, int N, int J, int K, int G,
                     arma::mat A_pattern, arma::mat T, arma::vec V_sd, std::string type,
                     int warmup, int sweeps, std::string latent_draw, Rcpp::List places,
                     Rcpp::Nullable<Rcpp::IntegerVector> categories, Rcpp::Nullable<Rcpp::NumericMatrix> tau_draws);

#endif
