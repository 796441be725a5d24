// The stretch of an item's lone factor: a joint move of one item's loadings
// along the direction of the factor space that the other items barely load
// on, its intercept and latent responses and the other items' loadings
// along it, with every latent response held and the traits integrated out.
#include <tesmo/ifa.h>
#include <tesmo/linalg.h>

#include <Rmath.h>
#include <cmath>
#include <vector>

namespace {

// Item j's lone direction among `full`, the items free on every factor:
// the eigenvector w of sum_k a_k a_k' over the others (k != j) with the
// smallest eigenvalue mu[0] (eigenvalues ascending), signed so that item
// j's loading t = a_j' w on it is positive.
struct LoneDirection {
  arma::uvec others;
  arma::vec mu, w;
  double t;
};

// The Gram matrix sum_k a_k a_k' of the items in `full`.
arma::mat full_gram(const arma::mat& A, const std::vector<arma::uword>& full) {
  arma::mat G(A.n_cols, A.n_cols, arma::fill::zeros);
  for (const arma::uword k : full) G += A.row(k).t() * A.row(k);
  return G;
}

// Item j's lone direction from the Gram matrix G of `full`, j among them
// (`others` left empty: the selection's weights need only mu, w and t).
LoneDirection lone_direction(const arma::mat& A, const arma::mat& G, int j) {
  LoneDirection out;
  arma::mat U;
  small_eigen_sym(G - A.row(j).t() * A.row(j), out.mu, U);
  out.w = U.col(0);
  out.t = arma::dot(A.row(j), out.w);
  if (out.t < 0) {
    out.w = -out.w;
    out.t = -out.t;
  }
  return out;
}

// The same with the others listed, for the item a stretch moves.
LoneDirection lone_direction(const arma::mat& A, const std::vector<arma::uword>& full, int j) {
  LoneDirection out = lone_direction(A, full_gram(A, full), j);
  std::vector<arma::uword> others;
  for (const arma::uword k : full) {
    if (static_cast<int>(k) != j) others.push_back(k);
  }
  out.others = arma::uvec(others);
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
// fits without such an item rarely pay for the move (and the sweep draws no
// latent responses for its rounds where no item passes).
const double H_MIN = 0.3;

double selection_weight(const LoneDirection& d) {
  const double total = d.t * d.t + d.mu[0];
  if (!(total > 0.0)) return 0.0;
  const double h = d.t * d.t / total;
  return h < H_MIN ? 0.0 : h * h * h * h;
}

// The stretch costs K x K algebra per proposal once the latent responses'
// cross-products are formed, so it takes many small steps: PROPOSALS per
// call with spread STRETCH_SD (radians) in the angle beta = atan(t) of item
// j's loading t on the lone direction. The others' loadings on w scale by
// sin(beta) / sin(beta'), so that every covariance of item j's latent
// responses with the others' holds and only the others' small variances
// along w change.
const int PROPOSALS = 10;
const double STRETCH_SD = 0.2;

// The items free on every factor, each of which the move may take.
std::vector<arma::uword> full_items(const arma::mat& pattern) {
  std::vector<arma::uword> full;
  for (arma::uword j = 0; j < pattern.n_rows; ++j) {
    if (arma::all(pattern.row(j) != 0)) full.push_back(j);
  }
  return full;
}

// The selection's weights at loadings A, item by item in `full`.
arma::vec selection_weights(const arma::mat& A, const std::vector<arma::uword>& full) {
  const arma::mat G = full_gram(A, full);
  arma::vec weights(full.size());
  for (std::size_t r = 0; r < full.size(); ++r) {
    weights[r] = selection_weight(lone_direction(A, G, static_cast<int>(full[r])));
  }
  return weights;
}

// An index drawn with probabilities weights / total.
std::size_t choose_item(const arma::vec& weights, double total) {
  double u = R::unif_rand() * total;
  for (std::size_t r = 0; r < weights.n_elem; ++r) {
    u -= weights[r];
    if (u < 0.0) return r;
  }
  return weights.n_elem - 1;
}

// Item j's (index `chosen` in `full`) stretch by the angle delta: beta =
// atan(t) turns to beta' = beta + delta; item j's intercept, latent
// responses and loadings off w scale by kappa = cos(beta) / cos(beta'), so
// that its latent responses keep their sides and its loading on w becomes
// tan(beta'); the others' loadings on w scale by g = sin(beta) /
// sin(beta'). For each delta this is a bijection whose inverse is the
// stretch by -delta, provided the reverse finds the same w (g^2 mu_0 <
// mu_1). Its Jacobian is kappa^(K + 2) for item j's intercept and loadings,
// kappa^N for its latent responses and, for the others' loadings, whose
// smallest singular value alone scales by g, g^(n - K + 1) prod_m (mu_m -
// g^2 mu_0) / (mu_m - mu_0). log_prior_ratio holds the loadings' and the
// intercept's priors, the Jacobian of the parameters and the ratio of the
// selection's probabilities of the reverse and the forward move.
struct Stretch {
  bool valid = false;
  double kappa = 1.0, c_j = 0.0, log_prior_ratio = 0.0;
  arma::mat A;
  arma::vec weights;
};

Stretch stretch(const arma::mat& A, const arma::vec& c, int j, std::size_t chosen, const LoneDirection& lone,
                double delta, const std::vector<arma::uword>& full, const arma::vec& weights,
                const LoadingsPrior& loadings_prior, const Priors& priors) {
  Stretch out;
  const arma::vec& mu = lone.mu;
  const arma::vec& w = lone.w;
  const double beta = std::atan(lone.t);
  const double beta_star = beta + delta;
  if (!(beta_star > 0.0 && beta_star < M_PI / 2.0)) return out;
  out.kappa = std::cos(beta) / std::cos(beta_star);
  const double g = std::sin(beta) / std::sin(beta_star);
  if (!(g * g * mu[0] < mu[1])) return out;
  out.valid = true;
  out.A = A;
  for (const arma::uword k : lone.others) out.A.row(k) += (g - 1.0) * arma::dot(A.row(k), w) * w.t();
  out.A.row(j) = out.kappa * (A.row(j) - lone.t * w.t()) + std::tan(beta_star) * w.t();
  out.c_j = out.kappa * c[j];
  out.weights = selection_weights(out.A, full);
  const int K = static_cast<int>(A.n_cols);
  const double n = static_cast<double>(lone.others.n_elem);
  double log_jacobian = (K + 2) * std::log(out.kappa) + (n - K + 1) * std::log(g);
  for (int m = 1; m < K; ++m) log_jacobian += std::log((mu[m] - g * g * mu[0]) / (mu[m] - mu[0]));
  const double c_sd = priors.c_sd[j], c_mean = priors.c_mean[j];
  out.log_prior_ratio = loadings_prior.log_density(out.A) - loadings_prior.log_density(A) -
                        0.5 * (std::pow((out.c_j - c_mean) / c_sd, 2) - std::pow((c[j] - c_mean) / c_sd, 2)) +
                        log_jacobian + std::log(out.weights[chosen] / arma::accu(out.weights)) -
                        std::log(weights[chosen] / arma::accu(weights));
  return out;
}

// A proposal: the item chosen from the weights (one uniform), the angle
// delta (one normal) and the stretch.
struct StretchProposal {
  std::size_t chosen;
  int j;
  Stretch moved;
};

StretchProposal propose_stretch(const arma::mat& A, const arma::vec& c, const std::vector<arma::uword>& full,
                                const arma::vec& weights, const LoadingsPrior& loadings_prior,
                                const Priors& priors) {
  StretchProposal out;
  out.chosen = choose_item(weights, arma::accu(weights));
  out.j = static_cast<int>(full[out.chosen]);
  const LoneDirection lone = lone_direction(A, full, out.j);
  const double delta = STRETCH_SD * R::norm_rand();
  out.moved = stretch(A, c, out.j, out.chosen, lone, delta, full, weights, loadings_prior, priors);
  return out;
}

// The latent responses' log density with the traits integrated out, up to
// a constant: z_i ~ N(c, I + A P^-1 A') for the traits' prior precision P,
// from S = sum_i (z_i - c)(z_i - c)' by the determinant lemma and Woodbury:
// -N/2 log det(P + A'A) - tr(S)/2 + tr((P + A'A)^-1 A'SA)/2 (+ N/2 log det P).
double latent_log_density(const arma::mat& S, const arma::mat& A, const arma::mat& P, double N) {
  const arma::mat M = P + A.t() * A;
  const arma::mat L = chol_lower(M);
  arma::mat X = arma::solve(arma::trimatl(L), A.t() * S * A);
  X = arma::solve(arma::trimatl(L), X.t());
  return -N * arma::accu(arma::log(L.diag())) - 0.5 * arma::trace(S) + 0.5 * arma::trace(X);
}

// Whether the move applies to the model at all: with ordered items among
// the others, the calibration of the loadings leaned to too wide a spread
// of ranks (z 2.4 to 2.9 in three runs of an earlier form of the move,
// against 1.5 to 1.9 without it), so it is kept to 0/1 answers, where it
// was shown to calibrate; it needs K + 1 items free on every factor.
bool stretch_applies(const Ifa& model, const std::vector<arma::uword>& full) {
  return rotates_factors(model.type) && model.K >= 2 && !model.cut_points.any() &&
         static_cast<int>(full.size()) >= model.K + 1;
}

}  // namespace

bool Ifa::can_stretch_lone_factor() const {
  const std::vector<arma::uword> full = full_items(A_pattern);
  return stretch_applies(*this, full) && arma::accu(selection_weights(A, full)) > 0.0;
}

bool Ifa::stretch_lone_factor(const Priors& priors) {
  const std::vector<arma::uword> full = full_items(A_pattern);
  if (!stretch_applies(*this, full)) return false;
  arma::vec weights = selection_weights(A, full);
  if (!(arma::accu(weights) > 0.0)) return false;
  const LoadingsPrior loadings_prior(A_pattern, priors);

  // The latent responses' cross-products about the intercepts (from a copy:
  // z itself is scaled once, at the end). Item j's stretch scales its row
  // and column by kappa.
  arma::mat residual(z.memptr(), N, J);
  residual.each_row() -= c.t();
  arma::mat S = residual.t() * residual;
  double value = latent_log_density(S, A, prior_prec, N);
  arma::vec scale(J, arma::fill::ones);
  bool moved_any = false;
  for (int proposal = 0; proposal < PROPOSALS; ++proposal) {
    if (!(arma::accu(weights) > 0.0)) break;
    const StretchProposal proposed = propose_stretch(A, c, full, weights, loadings_prior, priors);
    const Stretch& moved = proposed.moved;
    if (!moved.valid) continue;
    const int j = proposed.j;
    arma::mat S_star = S;
    S_star.row(j) *= moved.kappa;
    S_star.col(j) *= moved.kappa;
    const double value_star = latent_log_density(S_star, moved.A, prior_prec, N);
    // Item j's N latent responses scale by kappa.
    const double log_r = value_star - value + N * std::log(moved.kappa) + moved.log_prior_ratio;
    if (!(log_r > std::log(R::runif(0.0, 1.0)))) continue;
    A = moved.A;
    c[j] = moved.c_j;
    scale[j] *= moved.kappa;
    S = S_star;
    value = value_star;
    weights = moved.weights;
    moved_any = true;
  }
  arma::mat Z(z.memptr(), N, J, false, true);
  for (int j = 0; j < J; ++j) {
    if (scale[j] != 1.0) Z.col(j) *= scale[j];
  }
  sync_free_loadings();
  return moved_any;
}
