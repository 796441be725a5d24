// Deviance of the probit item response model and the deviance information
// criterion over stored posterior draws.
#ifndef TESMO_DIC_H
#define TESMO_DIC_H

#include <RcppArmadillo.h>

// Minus twice the Bernoulli log-likelihood of y (N*J, column-major, NaN for a
// missing response) given intercepts c, the column-major J x K loadings a and
// the column-major N x K traits theta; non-finite terms are left out.
double deviance(arma::vec y, arma::vec c, arma::vec a, arma::vec theta, arma::mat A_pattern,
                int N, int J, int K);

Rcpp::List dic_cpp(arma::vec y, arma::mat c_draws, arma::mat A_draws, arma::mat theta_draws,
                   int N, int J, int K, arma::mat A_pattern);

#endif
