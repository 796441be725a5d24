// Posterior predictive draws of new persons' latent traits from the stored
// draws of a finished fit.
#include <tesmo/checks.h>
#include <tesmo/dense_prior.h>
#include <tesmo/ifa.h>
#include <tesmo/labels.h>
#include <tesmo/linalg.h>
#include <tesmo/transforms.h>

#include <stdexcept>

namespace {

// The regression coefficients of a stored draw as the P x K matrix B. A column
// of another length would be padded or cut by the reshape and silently shift
// every prior mean, so it is refused.
arma::mat coefficients_at(const arma::mat& B_draws, arma::uword t, int P, int K) {
  const arma::vec b = B_draws.col(t);
  const arma::uword expected = static_cast<arma::uword>(P) * K;
  if (b.n_elem != expected) {
    throw std::invalid_argument("B_draws has " + std::to_string(b.n_elem) + " rows, but a " +
                                std::to_string(P) + "x" + std::to_string(K) +
                                " coefficient matrix needs " + std::to_string(expected));
  }
  return vec2mat(b, P, K);
}

// Covariance blocks exp(-distance / phi_g) of the latent components between
// two groups of persons, each block n_rows x n_cols.
arma::cube distance_blocks(const arma::mat& distance, arma::uword n_rows, arma::uword n_cols,
                           const arma::vec& phi, int G) {
  check_distance_shape(distance, n_rows, n_cols);
  return component_blocks(distance, phi, G);
}

}  // namespace

NewTraitPrior Ifa::new_trait_prior(const TraitPriorDraws& draws, arma::uword t,
                                   const arma::mat& X_new, const arma::mat& distances_new,
                                   const arma::mat& distances_cross, int N_new) {
  NewTraitPrior prior;
  if (has_independent_persons(type)) {
    // "eifa" fits store no correlations: their factors are uncorrelated.
    const arma::mat L_t = draws.chol.n_rows == 0 ? arma::mat(arma::eye(K, K))
                                                 : vec2trimatl(draws.chol.col(t), K, true);
    prior.factor = L_t.each_col() % V_sd;
    prior.mean = has_covariates(type) ? arma::vec(arma::vectorise(X_new * coefficients_at(draws.B, t, P, K)))
                                  : arma::vec(static_cast<arma::uword>(N_new) * K, arma::fill::zeros);
    return prior;
  }
  const arma::uword NK = static_cast<arma::uword>(N) * K;
  arma::vec mu_old(NK, arma::fill::zeros), mu_new(static_cast<arma::uword>(N_new) * K, arma::fill::zeros);
  if (has_covariates(type)) {
    const arma::mat B_t = coefficients_at(draws.B, t, P, K);
    mu_old = arma::vectorise(X * B_t);
    mu_new = arma::vectorise(X_new * B_t);
  }
  arma::mat R_t = vec2trimatl(draws.corr.col(t), K, false);
  R_t += R_t.t();
  R_t.diag().ones();
  const arma::mat C_t = R_t % (V_sd * V_sd.t());
  arma::vec phi_t(G);
  for (int g = 0; g < G; ++g) phi_t[g] = draws.phi(g, t);
  T.elem(T_ind) = draws.T.col(t);

  // Joint normal of the fitted persons' traits (1) and the new ones' (2);
  // of S11 and S22 only the lower triangles are formed and read.
  check_distance_shape(distances, N, N);
  check_distance_shape(distances_new, N_new, N_new);
  arma::mat L11 = spatial_covariance_lower(distances, phi_t, G, T, C_t);
  prior.S22 = spatial_covariance_lower(distances_new, phi_t, G, T, C_t);
  prior.W = spatial_cross_covariance(distance_blocks(distances_cross, N_new, N, phi_t, G), T).t();

  // One factorisation of S11 serves the mean and the covariance:
  // W = L^-1 S21', u = L^-1 (theta - mu_old), mean = mu_new + W' u.
  factor_lower_inplace(L11);
  solve_trimatl_inplace(L11, prior.W, false);
  arma::vec u = draws.theta.col(t) - mu_old;
  solve_trimatl_inplace(L11, u, false);
  prior.mean = mu_new + prior.W.t() * u;
  return prior;
}

Rcpp::List Ifa::predict(arma::mat theta_draws, arma::mat chol_draws, arma::mat corr_draws,
                        arma::mat T_draws, arma::mat phi_draws, arma::mat B_draws,
                        arma::mat X_new, arma::mat distances_new, arma::mat distances_cross, int N_new,
                        int n_draws, int burnin, int thin, bool joint) {
  check_thin(thin);
  if (burnin < 0 || burnin > n_draws) {
    throw std::invalid_argument("burnin must lie between 0 and n_draws = " + std::to_string(n_draws) +
                                " (got " + std::to_string(burnin) + ")");
  }
  if (N_new < 0) throw std::invalid_argument("N_new must not be negative (got " + std::to_string(N_new) + ")");
  const arma::uword S_out = (static_cast<arma::uword>(n_draws - burnin) + thin - 1) / thin;
  const arma::uword NK_new = static_cast<arma::uword>(N_new) * K;
  arma::mat theta_pred(NK_new, S_out, arma::fill::zeros);
  const TraitPriorDraws draws{std::move(theta_draws), std::move(chol_draws), std::move(corr_draws),
                              std::move(T_draws), std::move(phi_draws), std::move(B_draws)};

  // Used draw i is stored draw burnin + i * thin; counted in unsigned words,
  // so stepping past the last draw cannot overflow an int.
  const auto draw_index = [&](arma::uword i) { return static_cast<arma::uword>(burnin) + i * thin; };

  if (has_independent_persons(type) && has_covariates(type)) {
    for (arma::uword i = 0; i < S_out; ++i) {
      const NewTraitPrior prior = new_trait_prior(draws, draw_index(i), X_new, distances_new, distances_cross, N_new);
      const arma::mat Z = arma::randn<arma::mat>(N_new, K);
      theta_pred.col(i) = prior.mean + arma::vectorise(Z * prior.factor.t());
    }
  } else if (is_spatial(type)) {
    for (arma::uword i = 0; i < S_out; ++i) {
      const NewTraitPrior prior = new_trait_prior(draws, draw_index(i), X_new, distances_new, distances_cross, N_new);
      // The conditional covariance is S22 - W'W.
      const arma::vec z = arma::randn<arma::vec>(NK_new);
      if (joint) {
        arma::mat L_c = prior.S22;
        sub_crossprod_inplace(L_c, prior.W);
        chol_lower_inplace(L_c);
        theta_pred.col(i) = prior.mean + L_c * z;
      } else {
        const arma::vec var_c = prior.S22.diag() - arma::sum(arma::square(prior.W), 0).t();
        theta_pred.col(i) = prior.mean + arma::sqrt(var_c) % z;
      }
    }
  }

  return Rcpp::List::create(
      Rcpp::Named("theta") = draws_matrix(theta_pred, name_samples_mat(N_new, K, "Theta")));
}
