// The latent responses of the probit model: person i's answer to item j is 1
// exactly when z_ij = eta_ij + e_ij > 0, e_ij standard normal, for the linear
// predictor eta_ij. Given the answers and the linear predictors, the latent
// responses are independent unit normals around eta_ij, truncated to the
// half-line of the answer, or untruncated where the answer is missing. The
// sampler's data augmentation and the scoring of new persons draw them here.
#ifndef TESMO_LATENT_RESPONSES_H
#define TESMO_LATENT_RESPONSES_H

#include <RcppArmadillo.h>

// z[t] for t = 0, 1, ... in order (one draw each, from R's generator): the
// answers y (0, 1 or NA, as checked by check_responses) and the linear
// predictors mu, both of z's length; a null mu stands for linear predictors
// of 0.
void draw_latent_responses(const Rcpp::NumericVector& y, const double* mu, arma::vec& z);

#endif
