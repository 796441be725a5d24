// The dense form of the spatial types' trait prior, over the persons' N x N
// distances: the prior covariance of the column-major trait vector is
//   Sigma = TST(S, T) + kron(Sf, I_N),
// S with the G diagonal blocks exp(-distances / phi_g) (the latent
// components), T the K x G mixing weights and Sf the factor covariance. The
// fitting path over the persons and prediction from a dense fit form it here.
#ifndef TESMO_DENSE_PRIOR_H
#define TESMO_DENSE_PRIOR_H

#include <RcppArmadillo.h>

// Covariance blocks exp(-distance / phi[g]) of the first G latent components,
// one slice per component.
arma::cube component_blocks(const arma::mat& distance, const arma::vec& phi, int G);
// The lower triangle, diagonal included, of the prior covariance
// TST(S, T) + kron(Sf, I_N) of a column-major trait vector, where S has the G
// diagonal blocks exp(-distance / phi[g]); the Kronecker term only adds
// Sf(p, q) to the diagonal of block (p, q). The entries above the diagonal
// are left unset: every user factorises the matrix from its lower triangle.
arma::mat spatial_covariance_lower(const arma::mat& distance, const arma::vec& phi, int G,
                                   const arma::mat& T, const arma::mat& Sf);
// Cross-covariance between two groups of persons: block (p, q) is the sum over
// g of T(p, g) T(q, g) times the rectangular block g; no factor term.
arma::mat spatial_cross_covariance(const arma::cube& blocks, const arma::mat& T);
// The prior's inverse Cholesky factor and precision from the lower Cholesky
// factor of Sigma (held in the lower triangle of `factor`, taken over):
// chol_inv = L^-1 and precision = L^-T L^-1, in place.
void dense_prior_from_factor(arma::mat&& factor, arma::mat& chol_inv, arma::mat& precision);

#endif
