// The Gibbs step for the latent traits and the adaptive random-walk
// Metropolis step for the parameters of the traits' prior covariance.
#include <tesmo/dense_prior.h>
#include <tesmo/densities.h>
#include <tesmo/ifa.h>
#include <tesmo/linalg.h>
#include <tesmo/trait_marginal.h>
#include <tesmo/transforms.h>

#include <Rmath.h>
#include <algorithm>
#include <stdexcept>
#include <vector>

void Ifa::update_theta() {
  if (!has_independent_persons(type) && !is_spatial(type)) return;
  if (has_places()) return update_theta_places();
  const arma::mat Z = matrix_view(z, N, J);
  // R A with R = Z - 1 c', the residuals after the intercepts.
  arma::mat RA = Z * A;
  RA.each_row() -= (A.t() * c).t();
  const arma::mat AtA = A.t() * A;

  if (has_independent_persons(type)) {
    // Persons are independent with a common K x K conditional covariance V.
    const arma::mat L = chol_lower(AtA + prior_prec);
    const arma::mat U = arma::inv(arma::trimatl(L)).t();
    const arma::mat V = U * U.t();
    if (has_covariates(type)) RA += X * B * prior_prec;
    arma::mat Mbar = RA * V;
    const arma::vec e = arma::randn<arma::vec>(static_cast<arma::uword>(N) * K);
    Mbar += matrix_view(e, N, K) * U.t();
    theta = arma::vectorise(Mbar);
    return;
  }

  // Semi-parametric prior: one NK x NK system, M = kron(A'A, I_N) + prior_prec.
  const arma::uword NK = static_cast<arma::uword>(N) * K;
  if (prior_prec.n_rows != NK || prior_prec.n_cols != NK) {
    // The linear algebra library's wording, kept for the routines' stated errors
    // (see the note in tesmo/checks.h).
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
  if (has_covariates(type)) b += prior_prec * theta_mean;
  // Mean M^-1 b = L^-T L^-1 b plus noise L^-T e, whose covariance is M^-1.
  // Both share the back substitution, theta = L^-T (L^-1 b + e), so L is
  // read twice rather than three times.
  solve_trimatl_inplace(M, b, false);
  b += arma::randn<arma::vec>(NK);
  solve_trimatl_inplace(M, b, true);
  theta = std::move(b);
}

void Ifa::update_cov_params(const Priors& priors, const AdaptationSettings& adaptation, int iter,
                            const CovarianceTarget& target) {
  accepted = false;
  if (!samples_correlation(type)) return;
  const bool collapsed = target.kind() == CovarianceTarget::Kind::collapsed;
  const bool one_component = target.kind() == CovarianceTarget::Kind::one_component;
  if (one_component && !(has_places() && places->values_in_state)) {
    throw std::logic_error("the covariance step of one component needs the componentwise sampler");
  }

  // Random-walk proposal with covariance exp(log scale) Sigma. One normal
  // value per dimension of the proposal covariance (as many as there are
  // parameters), so that a covariance of the wrong size is reported where
  // the step is added to the parameters. The step of one component moves its
  // block only, with that block of the proposal covariance.
  arma::vec prop = cov_params;
  if (one_component) {
    const arma::uvec block = component_block(target.component());
    const arma::mat C = proposal.chol(block);
    prop(block) += C * arma::randn<arma::vec>(C.n_cols);
  } else {
    const arma::mat C = proposal.chol();
    prop += C * arma::randn<arma::vec>(C.n_cols);
  }

  const double eta = priors.eta;
  double log_r;
  if (is_spatial(type)) {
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
    double log_target, log_target_star;
    arma::mat Sigma_chol;
    if (one_component) {
      component_log_targets(target.component(), T_star_mat, phi_star, Lv_star, log_target,
                            log_target_star);
    } else if (has_places()) {
      place_log_targets(T_star_mat, phi_star, Lv_star, target, log_target, log_target_star);
    } else {
      Sigma_chol = spatial_covariance_lower(distances, phi_star, G, T_star_mat, Lv_star * Lv_star.t());
      factor_lower_inplace(Sigma_chol);
      log_target_star = dmvnorm_chol_lower(theta, theta_mean, Sigma_chol);
      log_target = dmvnorm_cholinv_lower(theta, theta_mean, prior_chol_inv);
    }

    log_r = log_target_star + dlkj_corr_free2(x_star, K, eta, true) - log_target -
            dlkj_corr_free2(corr_free, K, eta, true);
    for (arma::uword j = 0; j < m; ++j) {
      const double mean = std::log(priors.T_median(j));
      log_r += R::dnorm(std::log(T_star(j)), mean, priors.T_sdlog(j), true) -
               R::dnorm(std::log(T_free(j)), mean, priors.T_sdlog(j), true);
    }
    for (int g = 0; g < G; ++g) {
      const double mean = std::log(priors.phi_median(g));
      log_r += R::dnorm(std::log(phi_star(g)), mean, priors.phi_sdlog(g), true) -
               R::dnorm(std::log(phi(g)), mean, priors.phi_sdlog(g), true);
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
        accept_component(target.component());
      } else if (has_places()) {
        accept_places(collapsed);
      } else {
        dense_prior_from_factor(std::move(Sigma_chol), prior_chol_inv, prior_prec);
      }
    }
  } else {
    // Correlations of the factors under an LKJ prior; persons independent.
    const arma::mat L_star = vec2chol_corr(prop, K);
    const arma::mat W_star = arma::inv(arma::trimatl(arma::mat(L_star.each_col() % V_sd)));
    if (collapsed) {
      // The traits integrated out: the latent responses' likelihood of the
      // factor covariance.
      const TraitMarginal& marginal = target.marginal();
      log_r = marginal.log_likelihood(W_star) + dlkj_corr_free2(prop, K, eta, true) -
              marginal.log_likelihood(prior_chol_inv) - dlkj_corr_free2(corr_free, K, eta, true);
    } else {
      const arma::mat Th = matrix_view(theta, N, K).t();
      const arma::mat Th0 = matrix_view(theta_mean, N, K).t();
      log_r = dmvnorm_cholinv(Th, Th0, W_star, true) + dlkj_corr_free2(prop, K, eta, true) -
              dmvnorm_cholinv(Th, Th0, prior_chol_inv, true) -
              dlkj_corr_free2(corr_free, K, eta, true);
    }

    accepted = log_r > std::log(R::runif(0.0, 1.0));
    if (accepted) accept_correlations(prop, L_star, W_star);
  }

  proposal.adapt(cov_params, log_r, adaptation, iter);
}

void Ifa::accept_correlations(const arma::vec& free, const arma::mat& chol, const arma::mat& W) {
  cov_params = free;
  corr_free = free;
  corr_chol = chol;
  prior_chol_inv = W;
  prior_prec = W.t() * W;
}

void Ifa::accept_weights_and_correlations(const arma::vec& log_T_free, const arma::vec& free,
                                          const arma::mat& chol) {
  T_free = arma::exp(log_T_free);
  T.elem(T_ind) = T_free;
  corr_free = free;
  corr_chol = chol;
  cov_params.head(log_T_free.n_elem) = log_T_free;
  cov_params.tail(free.n_elem) = free;
}

void Ifa::sync_free_loadings() {
  for (int j = 0; j < J; ++j) {
    for (int k = 0; k < K; ++k) {
      if (A_pattern(j, k) != 0) a[static_cast<arma::uword>(j) * K + k] = A(j, k);
    }
  }
}

namespace {

// Random-walk proposals of each factor's working scale per sweep. Each costs
// K x K algebra only; the scale's conditional has a spread of about
// 1 / sqrt(2 N) on the log scale, and the steps' spread of 1 / sqrt(N)
// accepts about half of them.
const int SCALE_PROPOSALS = 3;

}  // namespace

void Ifa::expand_factors(const Priors& priors) {
  if (!has_independent_persons(type)) return;
  // The moves act on the traits' deviations V = Theta - X B through their
  // Gram matrix, and on A and B themselves; the traits follow at the end by
  // the product of the moves, theta_i <- M theta_i.
  const arma::mat V = trait_deviations();
  arma::mat Gram = V.t() * V;
  arma::mat M(K, K, arma::fill::eye);
  const arma::mat& Pr = prior_prec;
  // The coefficients move with the traits where the type has them.
  const bool with_B = has_covariates(type);
  const double n_B = with_B ? P : 0;
  const arma::mat B_prec = with_B ? arma::square(priors.B_prec_root) : arma::mat(0, K);
  const LoadingsPrior loadings_prior(A_pattern, priors);
  // The log prior of factor k's loadings and coefficients at given columns.
  auto log_prior_A = [&](int k, const arma::vec& column) { return loadings_prior.column_log_density(k, column); };
  auto log_prior_B = [&](int k, const arma::vec& column) {
    return with_B ? -0.5 * arma::accu(B_prec.col(k) % column % column) : 0.0;
  };
  // tr(Pr Gram) terms of factor k with its column scaled by s: the change of
  // the traits' log prior.
  auto traits_change = [&](int k, double s) {
    double cross = 0.0;
    for (int l = 0; l < K; ++l) if (l != k) cross += Pr(k, l) * Gram(k, l);
    return -0.5 * ((s * s - 1.0) * Pr(k, k) * Gram(k, k) + 2.0 * (s - 1.0) * cross);
  };
  auto scale_factor = [&](int k, double s) {
    Gram.row(k) *= s;
    Gram.col(k) *= s;
    M.row(k) *= s;
    A.col(k) /= s;
    if (with_B) B.col(k) *= s;
  };

  const double step_sd = 1.0 / std::sqrt(static_cast<double>(N));
  for (int k = 0; k < K; ++k) {
    // The sign flip, an involution with Jacobian 1.
    const double flip = traits_change(k, -1.0) + log_prior_A(k, -A.col(k)) - log_prior_A(k, A.col(k)) +
                        log_prior_B(k, -B.col(k)) - log_prior_B(k, B.col(k));
    if (flip > std::log(R::runif(0.0, 1.0))) scale_factor(k, -1.0);
    // The working scale s = exp(v), v symmetric about 0: (theta_k, B_k, A_k)
    // -> (s theta_k, s B_k, A_k / s) has Jacobian s^(N + P - m_k) for the
    // m_k free loadings of factor k.
    const double free_k = arma::accu(A_pattern.col(k) != 0);
    for (int proposal = 0; proposal < SCALE_PROPOSALS; ++proposal) {
      const double v = step_sd * R::norm_rand();
      const double s = std::exp(v);
      const double log_r = traits_change(k, s) + log_prior_A(k, A.col(k) / s) - log_prior_A(k, A.col(k)) +
                           log_prior_B(k, s * B.col(k)) - log_prior_B(k, B.col(k)) + (N + n_B - free_k) * v;
      if (log_r > std::log(R::runif(0.0, 1.0))) scale_factor(k, s);
    }
  }
  // Shears theta_k + b theta_l, A_l - b A_k, B_k + b B_l (Jacobian 1): the
  // log target is -Q b^2 / 2 + Lb b, a normal in b.
  for (int k = 0; k < K; ++k) {
    for (int l = 0; l < K; ++l) {
      if (l == k || arma::any((A_pattern.col(k) != 0) % (A_pattern.col(l) == 0))) continue;
      const arma::vec w = loadings_prior.precision.col(l);
      double Q = Pr(k, k) * Gram(l, l) + arma::accu(w % arma::square(A.col(k)));
      double Lb = -arma::dot(Pr.row(k), Gram.col(l)) +
                  arma::accu(w % A.col(k) % (A.col(l) - priors.a_mean.col(l)));
      if (with_B) {
        Q += arma::accu(B_prec.col(k) % arma::square(B.col(l)));
        Lb -= arma::accu(B_prec.col(k) % B.col(k) % B.col(l));
      }
      const double b = Lb / Q + R::norm_rand() / std::sqrt(Q);
      // Gram <- E Gram E', M <- E M for E = I + b e_k e_l'.
      Gram.row(k) += b * Gram.row(l);
      Gram.col(k) += b * Gram.col(l);
      M.row(k) += b * M.row(l);
      A.col(l) -= b * A.col(k);
      if (with_B) B.col(k) += b * B.col(l);
    }
  }
  theta = arma::vectorise(matrix_view(theta, N, K) * M.t());
  if (with_B) theta_mean = arma::vectorise(X * B);
  sync_free_loadings();
}
