// The Gibbs step for the latent traits and the adaptive random-walk
// Metropolis step for the parameters of the traits' prior covariance.
#include <tesmo/densities.h>
#include <tesmo/ifa.h>
#include <tesmo/linalg.h>
#include <tesmo/trait_marginal.h>
#include <tesmo/transforms.h>

#include <Rmath.h>
#include <algorithm>
#include <stdexcept>
#include <vector>

arma::cube component_blocks(const arma::mat& distance, const arma::vec& phi, int G) {
  arma::cube blocks(distance.n_rows, distance.n_cols, G);
  for (int g = 0; g < G; ++g) blocks.slice(g) = arma::exp(-distance / phi(g));
  return blocks;
}

namespace {

// One factor block (p, q), p >= q, of the prior covariance: the components g
// that enter it with their coefficients T(p, g) T(q, g). A term with a zero
// coefficient is skipped rather than added as zero, so that a non-finite
// component cannot leak in through it.
struct FactorBlock {
  arma::uword p, q;
  std::vector<arma::uword> component;
  std::vector<double> weight;
};

// Fills the strict upper triangle of the component E = exp(-distance / scale)
// from its lower triangle where the distance matrix is symmetric, and
// computes it where it is not. Square tiles keep the row-wise reads of the
// lower triangle in cache.
void complete_component(const arma::mat& distance, double scale, double* E) {
  const arma::uword n = distance.n_rows, tile = 64;
  for (arma::uword jb = 0; jb < n; jb += tile) {
    const arma::uword j_end = std::min(jb + tile, n);
    for (arma::uword ib = 0; ib <= jb; ib += tile) {
      for (arma::uword j = jb; j < j_end; ++j) {
        const double* d = distance.colptr(j);
        double* e = E + j * n;
        for (arma::uword i = ib; i < std::min(ib + tile, j); ++i) {
          e[i] = d[i] == distance.at(j, i) ? E[j + i * n] : std::exp(-d[i] / scale);
        }
      }
    }
  }
}

}  // namespace

arma::mat semiparametric_covariance_lower(const arma::mat& distance, const arma::vec& phi, int G,
                                          const arma::mat& T, const arma::mat& Sf) {
  const arma::uword n = distance.n_rows, K = T.n_rows;
  if (T.n_cols != static_cast<arma::uword>(G)) {
    throw std::invalid_argument("TST(): the mixing matrix has " + std::to_string(T.n_cols) +
                                " columns but there are " + std::to_string(G) +
                                " component blocks");
  }
  if (!distance.is_square() || Sf.n_rows != K || Sf.n_cols != K) {
    throw std::logic_error("addition: incompatible matrix dimensions: " + std::to_string(K * n) +
                           "x" + std::to_string(K * n) + " and " + std::to_string(Sf.n_rows * n) +
                           "x" + std::to_string(Sf.n_cols * n));
  }
  std::vector<FactorBlock> blocks;
  std::vector<bool> used(G, false), full(G, false);
  for (arma::uword q = 0; q < K; ++q) {
    for (arma::uword p = q; p < K; ++p) {
      FactorBlock block{p, q, {}, {}};
      for (int g = 0; g < G; ++g) {
        if (T(p, g) != 0 && T(q, g) != 0) {
          block.component.push_back(g);
          block.weight.push_back(T(q, g) * T(p, g));
          used[g] = true;
          full[g] = full[g] || p > q;
        }
      }
      blocks.push_back(std::move(block));
    }
  }

  // The components exp(-distance / phi_g) that enter some block: on and below
  // the diagonal, which is all that a diagonal factor block needs, and above
  // it too when a block below the diagonal takes the whole component.
  arma::cube E(n, n, G, arma::fill::none);
  for (int g = 0; g < G; ++g) {
    if (!used[g]) continue;
    for (arma::uword k = 0; k < n; ++k) {
      const double* d = distance.colptr(k);
      double* e = E.slice_colptr(g, k);
      for (arma::uword i = k; i < n; ++i) e[i] = std::exp(-d[i] / phi(g));
    }
    if (full[g]) complete_component(distance, phi(g), E.slice_memptr(g));
  }

  // Column k of block (p, q), from row k down in a diagonal block and whole
  // otherwise: the weighted components, then Sf(p, q) on the diagonal.
  arma::mat Sigma(n * K, n * K, arma::fill::none);
  for (const FactorBlock& block : blocks) {
    for (arma::uword k = 0; k < n; ++k) {
      const arma::uword first = block.p == block.q ? k : 0;
      double* out = Sigma.colptr(block.q * n + k) + block.p * n;
      std::fill(out + first, out + n, 0.0);
      for (std::size_t t = 0; t < block.component.size(); ++t) {
        const double w = block.weight[t];
        const double* e = E.slice_colptr(block.component[t], k);
        for (arma::uword i = first; i < n; ++i) out[i] += w * e[i];
      }
      out[k] += Sf(block.p, block.q);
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
  if (has_places()) return update_theta_places();
  const arma::mat Z = matrix_view(z, N, J);
  // R A with R = Z - 1 c', the residuals after the intercepts.
  arma::mat RA = Z * A;
  RA.each_row() -= (A.t() * c).t();
  const arma::mat AtA = A.t() * A;

  if (has_independent_persons()) {
    // Persons are independent with a common K x K conditional covariance V.
    const arma::mat L = chol_lower(AtA + prior_prec);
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
  // Only the lower triangle of M is formed: the factorisation and the
  // triangular solves read nothing else.
  arma::mat M(NK, NK, arma::fill::none);
  for (arma::uword j = 0; j < NK; ++j) {
    std::copy(prior_prec.colptr(j) + j, prior_prec.colptr(j) + NK, M.colptr(j) + j);
  }
  for (int p = 0; p < K; ++p) {
    for (int q = 0; q <= p; ++q) {
      M.submat(static_cast<arma::uword>(p) * N, static_cast<arma::uword>(q) * N, arma::size(N, N)).diag() += AtA(p, q);
    }
  }
  factor_lower_inplace(M);  // the lower triangle of M now holds L, with L L' = M
  arma::vec b = arma::vectorise(RA);
  if (type == "tesmo_pred") b += prior_prec * theta_mean;
  // Mean M^-1 b = L^-T L^-1 b plus noise L^-T e, whose covariance is M^-1.
  // Both share the back substitution, theta = L^-T (L^-1 b + e), so L is
  // read twice rather than three times.
  solve_trimatl_inplace(M, b, false);
  b += arma::randn<arma::vec>(NK);
  solve_trimatl_inplace(M, b, true);
  theta = std::move(b);
}

void Ifa::update_cov_params(arma::vec T_median, arma::vec T_sdlog, arma::vec phi_median,
                            arma::vec phi_sdlog, double eta, double adap_step, double adap_decay,
                            double adap_target, int iter, const TraitMarginal* marginal,
                            int component) {
  accepted = false;
  if (type == "eifa") return;
  if (marginal != nullptr && is_semiparametric() && !has_places()) {
    throw std::invalid_argument("the collapsed covariance step of model type '" + type +
                                "' needs persons grouped by places; the dense prior has only the "
                                "plain step");
  }
  const bool one_component = component >= 0;
  if (one_component && !(has_places() && places->componentwise && marginal == nullptr)) {
    throw std::logic_error("the covariance step of one component needs the componentwise sampler");
  }

  // Random-walk proposal with covariance exp(log_adap_scale) adap_Sigma. One
  // normal value per dimension of the proposal covariance (as many as there
  // are parameters), so that a covariance of the wrong size is reported where
  // the step is added to the parameters. The step of one component moves its
  // block only, with that block of the proposal covariance.
  arma::vec prop = cov_params;
  if (one_component) {
    const arma::uvec block = component_block(component);
    const arma::mat C = chol_lower(std::exp(log_adap_scale) * adap_Sigma(block, block));
    prop(block) += C * arma::randn<arma::vec>(C.n_cols);
  } else {
    const arma::mat C = chol_lower(std::exp(log_adap_scale) * adap_Sigma);
    prop += C * arma::randn<arma::vec>(C.n_cols);
  }

  double log_r;
  if (is_semiparametric()) {
    // prop = [ln T_free ; ln phi ; correlation coordinates]; T and phi move on
    // the log scale with log-normal priors, so no Jacobian enters for them.
    const arma::uword m = T_free.n_elem;
    const arma::vec T_star = arma::exp(prop.subvec(0, arma::size(m, 1)));
    const arma::vec phi_star = arma::exp(prop.subvec(m, arma::size(G, 1)));
    const arma::vec x_star = prop.subvec(m + G, prop.n_elem - 1);
    arma::mat T_star_mat(K, G, arma::fill::zeros);
    T_star_mat.elem(T_ind) = T_star;
    const arma::mat L_star = vec2chol_corr(x_star, K);
    const arma::mat Lv_star = L_star.each_col() % V_sd;
    double target, target_star;
    arma::mat Sigma_chol;
    if (one_component) {
      component_log_targets(component, T_star_mat, phi_star, Lv_star, target, target_star);
    } else if (has_places()) {
      place_log_targets(T_star_mat, phi_star, Lv_star, marginal, target, target_star);
    } else {
      Sigma_chol =
          semiparametric_covariance_lower(kernel, phi_star, G, T_star_mat, Lv_star * Lv_star.t());
      factor_lower_inplace(Sigma_chol);
      target_star = dmvnorm_chol_lower(theta, theta_mean, Sigma_chol);
      target = dmvnorm_cholinv_lower(theta, theta_mean, prior_chol_inv);
    }

    log_r = target_star + dlkj_corr_free2(x_star, K, eta, true) - target -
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

    accepted = log_r > std::log(R::runif(0.0, 1.0));
    if (accepted) {
      cov_params = prop;
      corr_free = x_star;
      corr_chol = L_star;
      T_free = T_star;
      T = T_star_mat;
      phi = phi_star;
      if (one_component) {
        accept_component(component);
      } else if (has_places()) {
        accept_places(marginal != nullptr);
      } else {
        // prior_chol_inv = L^-1 and prior_prec = L^-T L^-1, in place.
        prior_chol_inv = std::move(Sigma_chol);
        inv_trimatl_inplace(prior_chol_inv);
        prior_prec = prior_chol_inv;
        crossprod_trimatl_inplace(prior_prec);
      }
    }
  } else {
    // Correlations of the factors under an LKJ prior; persons independent.
    const arma::mat L_star = vec2chol_corr(prop, K);
    const arma::mat W_star = arma::inv(arma::trimatl(arma::mat(L_star.each_col() % V_sd)));
    if (marginal != nullptr) {
      // The traits integrated out: the latent responses' likelihood of the
      // factor covariance.
      log_r = marginal->log_likelihood(W_star) + dlkj_corr_free2(prop, K, eta, true) -
              marginal->log_likelihood(prior_chol_inv) - dlkj_corr_free2(corr_free, K, eta, true);
    } else {
      const arma::mat Th = matrix_view(theta, N, K).t();
      const arma::mat Th0 = matrix_view(theta_mean, N, K).t();
      log_r = dmvnorm_cholinv(Th, Th0, W_star, true) + dlkj_corr_free2(prop, K, eta, true) -
              dmvnorm_cholinv(Th, Th0, prior_chol_inv, true) -
              dlkj_corr_free2(corr_free, K, eta, true);
    }

    accepted = log_r > std::log(R::runif(0.0, 1.0));
    if (accepted) {
      cov_params = prop;
      corr_free = prop;
      corr_chol = L_star;
      prior_chol_inv = W_star;
      prior_prec = W_star.t() * W_star;
    }
  }

  adapt_proposal(adap_mu, adap_Sigma, log_adap_scale, cov_params, log_r, adap_step, adap_decay,
                 adap_target, iter);
}

void adapt_proposal(arma::vec& mu, arma::mat& Sigma, double& log_scale, const arma::vec& value,
                    double log_r, double step, double decay, double target, int iter) {
  // Robbins-Monro search for the scale that gives the target acceptance
  // rate, and running estimates of the chain's mean and covariance, with a
  // step size that decays with the iteration. A NaN log r passes through
  // std::min, so a broken target surfaces at the next factorisation.
  const double gamma = step / std::pow(static_cast<double>(iter + 1), decay);
  const double alpha = std::min(std::exp(log_r), 1.0);
  log_scale += gamma * (alpha - target);
  const arma::vec delta = value - mu;
  mu += gamma * delta;
  Sigma += gamma * (delta * delta.t() - Sigma);
}
