// The stretch of an item's lone factor: a joint move of one item's loadings
// along the direction of the factor space that the other items barely load
// on, the persons' traits along it, item j's latent responses and the other
// items' loadings along it, with the other items' latent responses
// integrated out.
#include <tesmo/densities.h>
#include <tesmo/ifa.h>

#include <Rmath.h>
#include <cmath>
#include <vector>

namespace {

// The spread (radians) of the step in the angle beta = atan(t) of item j's
// loading t on the lone direction. Given the rest, the ability data with
// three factors leave the near-Heywood item's angle a spread of about 0.05
// to 0.1 along this move; of the few settings of spread, proposals and
// G_POWER tried there, 0.15 with two proposals and a half power gave the
// most effective draws per second.
const double STRETCH_SD = 0.15;

// The others' loadings on w scale by g = (sin(beta) / sin(beta'))^G_POWER.
// With 1 they hold their correlations with item j, eps_k sin(beta), but
// the part of the traits along w that item j does not see, cos(beta) f -
// sin(beta) e, reaches them as eps_k g cos(beta') where it was eps_k
// cos(beta); a half power splits the change between the two and, on the
// ability data, takes a third to a half off the log ratio's fall at a step
// of 0.15 (powers 0 to 1.5 tried in plain R; 0.35 to 0.5 did best).
const double G_POWER = 0.5;

// Item j's lone direction among `full`, the items free on every factor:
// the eigenvector w of sum_k a_k a_k' over the others (k != j) with the
// smallest eigenvalue mu[0] (eigenvalues ascending), signed so that item
// j's loading t = a_j' w on it is positive.
struct LoneDirection {
  arma::uvec others;
  arma::vec mu, w;
  double t;
};

LoneDirection lone_direction(const arma::mat& A, const std::vector<arma::uword>& full, int j) {
  LoneDirection out;
  std::vector<arma::uword> others;
  for (const arma::uword k : full) {
    if (static_cast<int>(k) != j) others.push_back(k);
  }
  out.others = arma::uvec(others);
  const arma::mat Ao = A.rows(out.others);
  arma::mat U;
  arma::eig_sym(out.mu, U, Ao.t() * Ao);
  out.w = U.col(0);
  out.t = arma::dot(A.row(j), out.w);
  if (out.t < 0) {
    out.w = -out.w;
    out.t = -out.t;
  }
  return out;
}

// An item is chosen with probability proportional to h^4, h = t^2 / (t^2 +
// mu_0) its share of the loadings' squares on its lone direction, among
// the items with h >= H_MIN (a move to h < H_MIN is rejected, since the
// reverse move would not choose the item): near 1 for an item that nearly
// alone defines a factor, which is what the move is for, and small for the
// items whose factors others share, whose loadings the move would only tear
// from the others'. On the ability data the near-Heywood item of the three
// factors has h from 0.24 to 0.96 (5% and 95% quantiles), every other item
// of two or three factors h below 0.4 in 95% of the draws; with H_MIN the
// fits without such an item rarely pay for the move (two factors: 1 s of
// 32).
const double H_MIN = 0.3;

double selection_weight(const LoneDirection& d) {
  const double total = d.t * d.t + d.mu[0];
  if (!(total > 0.0)) return 0.0;
  const double h = d.t * d.t / total;
  return h < H_MIN ? 0.0 : h * h * h * h;
}

// Proposals per sweep: each costs the answers' likelihood at the proposal
// (about a tenth of a sweep on the ability data, as much again for the
// current state once per sweep). On the ability data with three factors,
// four seeds each, the smallest effective sample of the loadings per second
// was 5.2 with two proposals, 6.6 with three and 5.9 with four (one gave
// less than two).
const int PROPOSALS = 3;

// The log-likelihood of each item's 0/1 answers at the N x J linear
// predictors eta (missing answers add nothing).
arma::vec answers_loglik(const Ifa& model, const arma::mat& eta) {
  arma::vec out(model.J);
  for (int k = 0; k < model.J; ++k) {
    const double* answers = model.y.begin() + static_cast<std::size_t>(k) * model.N;
    const double* eta_k = eta.colptr(k);
    LogProbabilitySum sum;
    for (int i = 0; i < model.N; ++i) {
      const double v = answers[i];
      if (std::isnan(v)) continue;
      add_log_pnorm(sum, v == 1.0 ? eta_k[i] : -eta_k[i]);
    }
    out[k] = sum.value();
  }
  return out;
}

}  // namespace

void Ifa::stretch_lone_factor(const Priors& priors) {
  // For 0/1 answers alone: with ordered items among the others, the
  // calibration of the loadings leaned to too wide a spread of ranks
  // (z 2.4 to 2.9 in three runs, against 1.5 to 1.9 without the move), so
  // the move is kept to the data it was shown to calibrate on.
  if (!rotates_factors(type) || K < 2 || cut_points.any()) return;
  // The items free on every factor, each of which the move may take.
  std::vector<arma::uword> full;
  for (int j = 0; j < J; ++j) {
    if (arma::all(A_pattern.row(j) != 0)) full.push_back(static_cast<arma::uword>(j));
  }
  if (static_cast<int>(full.size()) < K + 1) return;
  // The selection's weights at loadings A, item by item in `full`.
  auto selection_weights = [&](const arma::mat& loadings) {
    arma::vec weights(full.size());
    for (std::size_t r = 0; r < full.size(); ++r) {
      weights[r] = selection_weight(lone_direction(loadings, full, static_cast<int>(full[r])));
    }
    return weights;
  };
  const LoadingsPrior loadings_prior(A_pattern, priors);

  arma::mat Theta = matrix_view(theta, N, K);
  arma::vec weights = selection_weights(A);
  // The linear predictors and the answers' likelihood of the current state,
  // formed once a proposal needs them.
  arma::mat eta;
  arma::vec loglik;
  for (int proposal = 0; proposal < PROPOSALS; ++proposal) {
    const double total = arma::accu(weights);
    if (!(total > 0.0)) break;
    double u = R::unif_rand() * total;
    std::size_t chosen = full.size() - 1;
    for (std::size_t r = 0; r < full.size(); ++r) {
      u -= weights[r];
      if (u < 0.0) {
        chosen = r;
        break;
      }
    }
    const int j = static_cast<int>(full[chosen]);
    const LoneDirection lone = lone_direction(A, full, j);
    const arma::vec& mu = lone.mu;
    const arma::vec& w = lone.w;
    const double t = lone.t;

    // Item j's standardised part along w, u = sin(beta) f + cos(beta) e (f =
    // w' theta_i, e its residual), is what its answers see, and what the
    // other items see of theta_i along w, eps_k f, they see mostly through
    // their correlation with item j, eps_k sin(beta). The move turns beta to
    // beta' with (f, e) rotated by delta = beta' - beta, which holds u and the
    // joint N(0, I) law of (f, e); item j's intercept, latent responses and
    // loadings off w scale by kappa = cos(beta) / cos(beta'), so that its
    // latent responses keep their sides, its loading on w becomes
    // tan(beta'), and the others' loadings on w scale by g (G_POWER), which
    // nearly holds eps_k sin(beta). For each delta this is a
    // bijection whose inverse is the move by -delta; its Jacobian is
    // kappa^(K + 2) for item j's intercept and loadings (1 for each person's
    // (f, z_ij)) and, for the others' loadings, whose smallest singular value
    // alone scales by g, g^(n - K + 1) prod_m (mu_m - g^2 mu_0) / (mu_m -
    // mu_0). The reverse move must find the same w: g^2 mu_0 < mu_1.
    const double beta = std::atan(t);
    const double delta = STRETCH_SD * R::norm_rand();
    const double beta_star = beta + delta;
    if (!(beta_star > 0.0 && beta_star < M_PI / 2.0)) continue;
    const double kappa = std::cos(beta) / std::cos(beta_star);
    const double g = std::pow(std::sin(beta) / std::sin(beta_star), G_POWER);
    if (!(g * g * mu[0] < mu[1])) continue;

    if (loglik.is_empty()) {
      eta = Theta * A.t();
      eta.each_row() += c.t();
      loglik = answers_loglik(*this, eta);
    }
    latent.draw_item(j, eta.memptr(), z);
    const arma::span item(static_cast<arma::uword>(j) * N, static_cast<arma::uword>(j) * N + N - 1);
    const arma::vec f = Theta * w;
    const arma::vec e = z(item) - eta.col(j);
    const arma::vec f_star = std::cos(delta) * f + std::sin(delta) * e;
    const arma::vec e_star = std::cos(delta) * e - std::sin(delta) * f;
    const arma::mat Theta_star = Theta + (f_star - f) * w.t();
    arma::mat A_star = A;
    for (const arma::uword k : lone.others) A_star.row(k) += (g - 1.0) * arma::dot(A.row(k), w) * w.t();
    A_star.row(j) = kappa * (A.row(j) - t * w.t()) + std::tan(beta_star) * w.t();
    const double c_star = kappa * c[j];
    arma::mat eta_star = Theta_star * A_star.t();
    eta_star.each_row() += c.t();
    eta_star.col(j) += c_star - c[j];
    const arma::vec loglik_star = answers_loglik(*this, eta_star);
    const arma::vec weights_star = selection_weights(A_star);

    const double n = static_cast<double>(lone.others.n_elem);
    double log_jacobian = (K + 2) * std::log(kappa) + (n - K + 1) * std::log(g);
    for (int m = 1; m < K; ++m) log_jacobian += std::log((mu[m] - g * g * mu[0]) / (mu[m] - mu[0]));
    // The traits' prior and item j's latent density are held by the
    // rotation when the prior is N(0, I); they are judged all the same, so
    // that the move is exact for any factor spread. Item j's answers are
    // held by its latent responses.
    const double log_r =
        (arma::accu(loglik_star) - loglik_star[j]) - (arma::accu(loglik) - loglik[j]) -
        0.5 * (arma::accu((Theta_star * prior_prec) % Theta_star) - arma::accu((Theta * prior_prec) % Theta)) -
        0.5 * (arma::dot(e_star, e_star) - arma::dot(e, e)) + loadings_prior.log_density(A_star) -
        loadings_prior.log_density(A) -
        0.5 * (std::pow((c_star - priors.c_mean[j]) / priors.c_sd[j], 2) -
               std::pow((c[j] - priors.c_mean[j]) / priors.c_sd[j], 2)) +
        log_jacobian + std::log(weights_star[chosen] / arma::accu(weights_star)) -
        std::log(weights[chosen] / total);
    if (!(log_r > std::log(R::runif(0.0, 1.0)))) continue;
    Theta = Theta_star;
    A = A_star;
    c[j] = c_star;
    z(item) *= kappa;
    eta = eta_star;
    loglik = loglik_star;
    weights = weights_star;
  }
  theta = arma::vectorise(Theta);
  sync_free_loadings();
}
