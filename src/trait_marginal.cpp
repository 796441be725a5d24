#include <tesmo/linalg.h>
#include <tesmo/trait_marginal.h>

TraitMarginal::TraitMarginal(const arma::mat& Z, const arma::vec& c, const arma::mat& A,
                             const arma::mat& Mu)
    : N(Z.n_rows), AtA(A.t() * A) {
  // Rows u_i' = (z_i - c)' A - mu_i' A'A.
  arma::mat U = Z * A;
  U.each_row() -= c.t() * A;
  U -= Mu * AtA;
  S_u = U.t() * U;
}

double TraitMarginal::log_likelihood(const arma::mat& W) const {
  // log det Sf = -2 sum log diag(W), W lower triangular.
  const double log_det_Sf = -2.0 * arma::accu(arma::log(W.diag()));
  const arma::mat L = chol_lower(W.t() * W + AtA);
  const double log_det_M = 2.0 * arma::accu(arma::log(L.diag()));
  const arma::mat L_inv = arma::inv(arma::trimatl(L));
  const double trace = arma::accu((L_inv.t() * L_inv) % S_u);
  return -0.5 * N * (log_det_Sf + log_det_M) + 0.5 * trace;
}
