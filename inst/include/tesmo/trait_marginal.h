// The likelihood of the factor covariance with the traits integrated out, for
// persons whose traits are independent a priori.
//
// Given the latent responses z_i (J-vectors), intercepts c, loadings A and
// the traits' prior means mu_i, the traits theta_i ~ N(mu_i, Sf) integrate out
// of z_i = c + A theta_i + e_i to z_i ~ N(c + A mu_i, I + A Sf A'). With
// M = Sf^-1 + A'A, the matrix determinant lemma and the Woodbury identity give
//   log p(z | Sf) = const - N/2 (log det Sf + log det M) + 1/2 tr(M^-1 S_u),
// where S_u = sum_i u_i u_i' and u_i = A'(z_i - c - A mu_i); the constant does
// not depend on Sf. S_u is computed once per sweep in O(N J K), after which
// every value of Sf costs O(K^3).
#ifndef TESMO_TRAIT_MARGINAL_H
#define TESMO_TRAIT_MARGINAL_H

#include <RcppArmadillo.h>

class TraitMarginal {
 public:
  // Z: N x J latent responses; c: J intercepts; A: J x K loadings; Mu: the
  // N x K prior means of the traits.
  TraitMarginal(const arma::mat& Z, const arma::vec& c, const arma::mat& A, const arma::mat& Mu);

  // log p(z | Sf) up to the constant, for Sf = (W' W)^-1 given by the inverse
  // W of its lower Cholesky factor.
  double log_likelihood(const arma::mat& W) const;

 private:
  double N;
  arma::mat AtA;  // A'A
  arma::mat S_u;  // sum_i u_i u_i'
};

#endif
