// The Gibbs step for the latent traits and the adaptive random-walk
// Metropolis step for the parameters of the traits' prior covariance.
#include <tesmo/densities.h>
#include <tesmo/ifa.h>
#include <tesmo/linalg.h>
#include <tesmo/transforms.h>

#include <Rmath.h>
#include <stdexcept>

// Built element by element on the calling thread: the blocks are rebuilt at
// every proposal, and handing a few thousand exponentials to a team of threads
// costs far more than it saves once the cores are busy.
arma::cube component_blocks(const arma::mat& distance, const arma::vec& phi, int G) {
  arma::cube blocks(distance.n_rows, distance.n_cols, G);
  for (int g = 0; g < G; ++g) {
    const double scale = phi(g);
    double* block = blocks.slice_memptr(g);
    for (arma::uword i = 0; i < distance.n_elem; ++i) block[i] = std::exp(-distance[i] / scale);
  }
  return blocks;
}

arma::mat semiparametric_covariance(const arma::cube& blocks, const arma::mat& T,
                                    const arma::mat& Sf) {
  arma::mat Sigma = TST_blocks(blocks, T);
  const arma::uword n = blocks.n_rows;
  if (Sigma.n_rows != Sf.n_rows * n || Sf.n_rows != Sf.n_cols) {
    throw std::logic_error("addition: incompatible matrix dimensions: " +
                           std::to_string(Sigma.n_rows) + "x" + std::to_string(Sigma.n_cols) +
                           " and " + std::to_string(Sf.n_rows * n) + "x" +
                           std::to_string(Sf.n_cols * n));
  }
  for (arma::uword p = 0; p < Sf.n_rows; ++p) {
    for (arma::uword q = 0; q < Sf.n_cols; ++q) {
      Sigma.submat(p * n, q * n, arma::size(n, n)).diag() += Sf(p, q);
    }
  }
  return Sigma;
}

arma::mat semiparametric_cross_covariance(const arma::cube& blocks, const arma::mat& T) {
  const arma::uword r = blocks.n_rows, s = blocks.n_cols, K = T.n_rows;
  if (T.n_cols != blocks.n_slices) {
    throw std::logic_error("matrix multiplication: incompatible matrix dimensions: " +
                           std::to_string(K * r) + "x" + std::to_string(T.n_cols * r) + " and " +
                           std::to_string(blocks.n_slices * r) + "x" +
                           std::to_string(blocks.n_slices * s));
  }
  arma::mat S21(K * r, K * s, arma::fill::zeros);
  for (arma::uword p = 0; p < K; ++p) {
    for (arma::uword q = 0; q < K; ++q) {
      for (arma::uword g = 0; g < T.n_cols; ++g) {
        if (T(p, g) != 0 && T(q, g) != 0) {
          S21.submat(p * r, q * s, arma::size(r, s)) += (T(p, g) * T(q, g)) * blocks.slice(g);
        }
      }
    }
  }
  return S21;
}

void Ifa::update_theta() {
  if (!has_independent_persons() && !is_semiparametric()) return;
  const arma::mat Z = matrix_view(z, N, J);
  // R A with R = Z - 1 c', the residuals after the intercepts.
  arma::mat RA = Z * A;
  RA.each_row() -= (A.t() * c).t();
  const arma::mat AtA = A.t() * A;

  if (has_independent_persons()) {
    // Persons are independent with a common K x K conditional covariance V.
    const arma::mat L = arma::chol(AtA + prior_prec, "lower");
    const arma::mat U = arma::inv(arma::trimatl(L)).t();
    const arma::mat V = U * U.t();
    if (type == "cifa_pred") RA += X * B * prior_prec;
    arma::mat Mbar = RA * V;
    const arma::vec e = arma::randn<arma::vec>(static_cast<arma::uword>(N) * K);
    Mbar += matrix_view(e, N, K) * U.t();
    theta = arma::vectorise(Mbar);
    return;
  }

  // Semi-parametric prior: one NK x NK system, M = kron(A'A, I_N) + prior_prec.
  const arma::uword NK = static_cast<arma::uword>(N) * K;
  if (prior_prec.n_rows != NK || prior_prec.n_cols != NK) {
    throw std::logic_error("addition: incompatible matrix dimensions: " + std::to_string(NK) +
                           "x" + std::to_string(NK) + " and " +
                           std::to_string(prior_prec.n_rows) + "x" +
                           std::to_string(prior_prec.n_cols));
  }
  arma::mat M = prior_prec;
  for (int p = 0; p < K; ++p) {
    for (int q = 0; q < K; ++q) {
      M.submat(static_cast<arma::uword>(p) * N, static_cast<arma::uword>(q) * N, arma::size(N, N)).diag() += AtA(p, q);
    }
  }
  chol_lower_inplace(M);  // M now holds L, with L L' = M
  arma::vec m = arma::vectorise(RA);
  if (type == "tesmo_pred") m += prior_prec * theta_mean;
  // m = M^-1 b = L^-T L^-1 b; the noise U e with U = L^-T has covariance M^-1.
  solve_trimatl_inplace(M, m, false);
  solve_trimatl_inplace(M, m, true);
  arma::vec e = arma::randn<arma::vec>(NK);
  solve_trimatl_inplace(M, e, true);
  theta = m + e;
}

void Ifa::update_cov_params(arma::vec T_median, arma::vec T_sdlog, arma::vec phi_median,
                            arma::vec phi_sdlog, double eta, double adap_step, double adap_decay,
                            double adap_target, int iter) {
  if (type == "eifa") return;

  // Random-walk proposal with covariance exp(log_adap_scale) adap_Sigma. One
  // normal value per dimension of the proposal covariance (as many as there
  // are parameters), so that a covariance of the wrong size is reported where
  // the step is added to the parameters.
  const arma::mat C = arma::chol(std::exp(log_adap_scale) * adap_Sigma, "lower");
  const arma::vec e = arma::randn<arma::vec>(C.n_cols);
  const arma::vec prop = cov_params + C * e;

  double log_r;
  if (is_semiparametric()) {
    // prop = [ln T_free ; ln phi ; correlation coordinates]; T and phi move on
    // the log scale with log-normal priors, so no Jacobian enters for them.
    const arma::uword m = T_free.n_elem;
    const arma::vec T_star = arma::exp(prop.subvec(0, arma::size(m, 1)));
    const arma::vec phi_star = arma::exp(prop.subvec(m, arma::size(G, 1)));
    const arma::vec x_star = prop.subvec(m + G, prop.n_elem - 1);
    const arma::cube blocks = component_blocks(kernel, phi_star, G);
    arma::mat T_star_mat(K, G, arma::fill::zeros);
    T_star_mat.elem(T_ind) = T_star;
    const arma::mat L_star = vec2chol_corr(x_star, K);
    const arma::mat Lv_star = L_star.each_col() % V_sd;
    arma::mat Sigma_chol = semiparametric_covariance(blocks, T_star_mat, Lv_star * Lv_star.t());
    chol_lower_inplace(Sigma_chol);

    log_r = dmvnorm_chol_lower(theta, theta_mean, Sigma_chol) +
            dlkj_corr_free2(x_star, K, eta, true) -
            dmvnorm_cholinv_lower(theta, theta_mean, prior_chol_inv) -
            dlkj_corr_free2(corr_free, K, eta, true);
    for (arma::uword j = 0; j < m; ++j) {
      const double mean = std::log(T_median(j));
      log_r += R::dnorm(std::log(T_star(j)), mean, T_sdlog(j), true) -
               R::dnorm(std::log(T_free(j)), mean, T_sdlog(j), true);
    }
    for (int g = 0; g < G; ++g) {
      const double mean = std::log(phi_median(g));
      log_r += R::dnorm(std::log(phi_star(g)), mean, phi_sdlog(g), true) -
               R::dnorm(std::log(phi(g)), mean, phi_sdlog(g), true);
    }

    if (log_r > std::log(R::runif(0.0, 1.0))) {
      cov_params = prop;
      corr_free = x_star;
      corr_chol = L_star;
      T_free = T_star;
      T = T_star_mat;
      phi = phi_star;
      // prior_chol_inv = L^-1 and prior_prec = L^-T L^-1, in place.
      prior_chol_inv = std::move(Sigma_chol);
      inv_trimatl_inplace(prior_chol_inv);
      prior_prec = prior_chol_inv;
      crossprod_trimatl_inplace(prior_prec);
    }
  } else {
    // Correlations of the factors under an LKJ prior; persons independent.
    const arma::mat L_star = vec2chol_corr(prop, K);
    const arma::mat W_star = arma::inv(arma::trimatl(arma::mat(L_star.each_col() % V_sd)));
    const arma::mat Th = matrix_view(theta, N, K).t();
    const arma::mat Th0 = matrix_view(theta_mean, N, K).t();
    log_r = dmvnorm_cholinv(Th, Th0, W_star, true) + dlkj_corr_free2(prop, K, eta, true) -
            dmvnorm_cholinv(Th, Th0, prior_chol_inv, true) -
            dlkj_corr_free2(corr_free, K, eta, true);

    if (log_r > std::log(R::runif(0.0, 1.0))) {
      cov_params = prop;
      corr_free = prop;
      corr_chol = L_star;
      prior_chol_inv = W_star;
      prior_prec = W_star.t() * W_star;
    }
  }

  // Robbins-Monro search for the scale that gives the target acceptance
  // rate, and running estimates of the chain's mean and covariance, with a
  // step size that decays with the iteration. A NaN log r passes through
  // std::min, so a broken target surfaces at the next factorisation.
  const double gamma = adap_step / std::pow(static_cast<double>(iter + 1), adap_decay);
  const double alpha = std::min(std::exp(log_r), 1.0);
  log_adap_scale += gamma * (alpha - adap_target);
  const arma::vec delta = cov_params - adap_mu;
  adap_mu += gamma * delta;
  adap_Sigma += gamma * (delta * delta.t() - adap_Sigma);
}
