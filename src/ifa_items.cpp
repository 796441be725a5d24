// Steps on the item side: latent responses, intercepts, loadings (given the
// latent responses, and jointly with them integrated out) and the latent
// regression coefficients.
#include <tesmo/densities.h>
#include <tesmo/ifa.h>
#include <tesmo/latent_responses.h>
#include <tesmo/linalg.h>
#include <tesmo/transforms.h>

#include <Rmath.h>
#include <algorithm>
#include <cmath>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace {

// RcppTN's sampler does not return for a mean beyond about 1e154 on the wrong
// side of its bound, and a non-finite mean poisons the chain silently; no
// sensible model comes near this bound.
const double MAX_LINEAR_PREDICTOR = 1e100;

void check_linear_predictor(const arma::mat& mu) {
  for (arma::uword t = 0; t < mu.n_elem; ++t) {
    if (!(std::abs(mu[t]) <= MAX_LINEAR_PREDICTOR)) {
      std::ostringstream msg;
      msg << "the linear predictor of person " << t % mu.n_rows + 1 << ", item "
          << t / mu.n_rows + 1 << " is " << mu[t]
          << ": the chain has diverged (check the prior standard deviations and starting values)";
      throw std::runtime_error(msg.str());
    }
  }
}

}  // namespace

void Ifa::update_z(bool move_cut_points) {
  const arma::mat Theta = matrix_view(theta, N, K);
  arma::mat mu = Theta * A.t();
  mu.each_row() += c.t();
  check_linear_predictor(mu);
  if (move_cut_points) update_cut_points(mu);
  latent.draw(mu.memptr(), z);
}

void Ifa::update_c(const Priors& priors) {
  // The intercept prior is taken as centred at zero here (the translation
  // reads its mean).
  const arma::vec& c_sd = priors.c_sd;
  const arma::mat Theta = matrix_view(theta, N, K);
  const arma::mat Z = matrix_view(z, N, J);
  const arma::vec v = 1.0 / (arma::pow(c_sd, -2.0) + static_cast<double>(N));
  // Residual total of item j: sum_i z_ij - sum_k A(j, k) sum_i Theta(i, k).
  arma::vec m = arma::sum(Z, 0).t() - A * arma::sum(Theta, 0).t();
  m = m % v;
  const arma::vec e = arma::randn<arma::vec>(J);
  c = m + arma::sqrt(v) % e;
}

void Ifa::update_a(const Priors& priors) {
  const arma::vec& a_mean = priors.a_mean_by_item;
  const arma::mat& a_sd = priors.a_sd;
  const arma::mat Theta = matrix_view(theta, N, K);
  const arma::mat Z = matrix_view(z, N, J);
  const arma::mat Gram = Theta.t() * Theta;
  // Column j: Theta' (z_j - c_j), the data term of item j.
  arma::mat data = Theta.t() * Z;
  data -= arma::sum(Theta, 0).t() * c.t();

  // Item j's free loadings regress z_j - c_j on the traits of the free factors;
  // a loading fixed by the pattern keeps only its prior, so its row and column
  // of the precision and its data term are removed.
  arma::cube root(K, K, J);
  for (int j = 0; j < J; ++j) {
    const arma::uvec fixed = arma::find(A_pattern.row(j) == 0);
    arma::mat Prec = Gram;
    Prec.rows(fixed).zeros();
    Prec.cols(fixed).zeros();
    Prec.diag() += 1.0 / arma::square(a_sd.row(j).t());
    const arma::mat L = chol_lower(Prec);
    root.slice(j) = arma::inv(arma::trimatl(L)).t();
    data.submat(fixed, arma::uvec{static_cast<arma::uword>(j)}).zeros();
  }
  // The prior term is formed once every item's scales have been checked
  // against the K factors.
  const arma::vec s = arma::vectorise(a_sd.t());
  const arma::vec w = a_mean / (s % s);

  const arma::vec e = arma::randn<arma::vec>(static_cast<arma::uword>(J) * K);
  for (int j = 0; j < J; ++j) {
    const arma::span item(static_cast<arma::uword>(j) * K, static_cast<arma::uword>(j) * K + K - 1);
    const arma::mat C = root.slice(j) * root.slice(j).t();
    if (K > 0) a(item) = C * (data.col(j) + w(item)) + root.slice(j) * e(item);
  }
  A = vec2matt(a, K, J) % A_pattern;
}

void Ifa::rescale_items(const Priors& priors) {
  const arma::mat& a_mean = priors.a_mean;
  const arma::vec& c_sd = priors.c_sd;
  const arma::mat& a_sd = priors.a_sd;
  // The probit scale of the latent responses is a working parameter: for
  // alpha > 0, (z_j, c_j, A_j) -> alpha (z_j, c_j, A_j) keeps every answer
  // on its side of zero. Drawing alpha from its conditional (a generalised
  // Gibbs move over the group of scalings, with its Haar measure) moves the
  // item's parameters along the direction in which the latent responses pin
  // them down far more tightly than the answers do. With a loading prior
  // centred at zero the draw is exact: the density of alpha is proportional
  // to alpha^(N + m_j) exp(-alpha^2 S_j / 2) for the m_j free loadings and
  // S_j = sum_i e_ij^2 + c_j^2 / c_sd_j^2 + sum_k A_jk^2 / a_sd_jk^2, so
  // alpha^2 ~ Gamma((N + m_j + 1) / 2, rate S_j / 2). Items with another
  // loading prior mean keep their scale.
  const arma::mat Theta = matrix_view(theta, N, K);
  arma::mat Z(z.memptr(), N, J, false, true);
  arma::mat residual = Z - Theta * A.t();
  residual.each_row() -= c.t();
  const arma::vec rss = arma::sum(arma::square(residual), 0).t();
  for (int j = 0; j < J; ++j) {
    const arma::uvec free = arma::find(A_pattern.row(j) != 0);
    if (arma::any(a_mean.row(j) != 0)) continue;
    double S = rss[j] + c[j] * c[j] / (c_sd[j] * c_sd[j]);
    for (const arma::uword k : free) S += A(j, k) * A(j, k) / (a_sd(j, k) * a_sd(j, k));
    const double shape = 0.5 * (N + free.n_elem + 1.0);
    const double alpha = std::sqrt(R::rgamma(shape, 2.0 / S));
    // An item's cut-points scale along; the draw above is then a proposal,
    // accepted by the prior of the scaled gaps (tesmo/cut_points.h).
    if (cut_points.free_count(j) > 0) {
      if (!(cut_points.log_prior_ratio_scaled(j, std::log(alpha)) > std::log(R::runif(0.0, 1.0)))) continue;
      cut_points.scale(j, alpha);
      latent.set_boundaries(j, cut_points.boundaries(j).memptr());
    }
    Z.col(j) *= alpha;
    c[j] *= alpha;
    A.row(j) *= alpha;
    for (const arma::uword k : free) a[static_cast<arma::uword>(j) * K + k] *= alpha;
  }
}

void Ifa::trait_regression(const arma::mat& design, const arma::mat& Y, arma::mat& precision,
                           arma::vec& linear) {
  if (has_independent_persons(type)) {
    // The trait precision is kron(prior_prec, I_N): only p x p and K x K work.
    precision = arma::kron(prior_prec, design.t() * design);
    linear = arma::vectorise(design.t() * Y * prior_prec);
  } else if (has_places()) {
    trait_regression_places(design, Y, precision, linear);
  } else {
    // Dense NK x NK precision W: D' W D and D' W vec(Y).
    const arma::mat Dt = arma::kron(arma::mat(arma::eye(K, K)), design);
    const arma::mat WDt = prior_prec * Dt;
    precision = Dt.t() * WDt;
    linear = WDt.t() * arma::vectorise(Y);
  }
}

void Ifa::update_B(const Priors& priors) {
  if (!has_covariates(type)) return;
  arma::mat Q;
  arma::vec g;
  const arma::mat Theta = matrix_view(theta, N, K);
  // Through places the whitened terms of the traits follow from those of
  // their deviations, and back, by linearity (Theta = V + X B).
  if (has_places()) carry_whitened(trait_deviations(), Theta, X, arma::vectorise(B));
  trait_regression(X, Theta, Q, g);
  Q.diag() += arma::square(arma::vectorise(priors.B_prec_root));
  const arma::mat L = chol_lower(Q);
  const arma::mat Ut = arma::inv(arma::trimatl(L)).t();
  const arma::vec mean = (Ut * Ut.t()) * g;
  const arma::vec e = arma::randn<arma::vec>(static_cast<arma::uword>(P) * K);
  B = vec2mat(mean + Ut * e, P, K);
  // The traits' prior mean follows the coefficients just drawn.
  theta_mean = arma::vectorise(X * B);
  if (has_places()) carry_whitened(Theta, trait_deviations(), X, -arma::vectorise(B));
}

void Ifa::translate_traits(const Priors& priors) {
  if (has_places() && places->values_in_state) return translate_traits_and_places(priors);
  const arma::vec& c_mean = priors.c_mean;
  const arma::vec& c_sd = priors.c_sd;
  // log p(u) = -|c - A u - c_mean|^2_{D_c^-1} / 2 - |vec(V + 1 u')|^2_{Sigma^-1} / 2
  // for the deviations V of the traits from their prior mean and the prior
  // variances D_c of the intercepts: a normal with precision
  // A' D_c^-1 A + D' Sigma^-1 D and linear term A' D_c^-1 (c - c_mean) -
  // D' Sigma^-1 vec(V), D = kron(I_K, 1_N).
  const arma::mat V = trait_deviations();
  const arma::mat ones(N, 1, arma::fill::ones);
  arma::mat precision;
  arma::vec linear;
  trait_regression(ones, V, precision, linear);
  const arma::vec w = 1.0 / arma::square(c_sd);
  precision += A.t() * (A.each_col() % w);
  precision = 0.5 * (precision + precision.t());  // symmetric to the last bit
  const arma::vec b = A.t() * (w % (c - c_mean)) - linear;
  const arma::mat L = chol_lower(precision);
  const arma::mat Ut = arma::inv(arma::trimatl(L)).t();
  const arma::vec u = (Ut * Ut.t()) * b + Ut * arma::randn<arma::vec>(K);
  for (int k = 0; k < K; ++k) theta.subvec(static_cast<arma::uword>(k) * N, arma::size(N, 1)) += u[k];
  c -= A * u;
  // Through places the whitened term of the shifted deviations V + 1 u'
  // follows from that of V.
  if (has_places()) carry_whitened(V, trait_deviations(), ones, u);
}

void Ifa::translate_traits_and_places(const Priors& priors) {
  const arma::vec& c_mean = priors.c_mean;
  const arma::vec& c_sd = priors.c_sd;
  // With the place values w in the state, the common level of the traits is
  // shared by their own part and the components: the shift u + T s of every
  // person's traits, s_g of component g's values at every place and
  // -A (u + T s) of the intercepts leaves every latent response's mean as it
  // was and the residuals r_i = theta_i - mu_i - T w_l(i) shifted by u. With
  // x = (u, s) and E = [I_K, T],
  //   log p(x) = -|c - A E x - c_mean|^2_{D_c^-1} / 2 - sum_i |r_i + u|^2_{Sf^-1} / 2
  //              - sum_g (w_g + s_g 1)' C_g^-1 (w_g + s_g 1) / 2,
  // a normal (a Gibbs step along a translation group). Without s the
  // components' level, which their prior pins down only weakly, would trade
  // with the intercepts only through many small steps.
  PlaceState& s = *places;
  const arma::mat Sf_inv = factor_precision(corr_chol.each_col() % V_sd).Sf_inv;
  const arma::mat AE = A * arma::join_rows(arma::mat(arma::eye(K, K)), T);
  const arma::vec wc = 1.0 / arma::square(c_sd);
  arma::mat precision = AE.t() * (AE.each_col() % wc);
  arma::vec b = AE.t() * (wc % (c - c_mean));
  precision.submat(0, 0, K - 1, K - 1) += N * Sf_inv;
  b.head(K) -= Sf_inv * arma::sum(place_residuals(), 0).t();
  const arma::vec ones_L(s.index.n_places(), arma::fill::ones);
  for (int g = 0; g < G; ++g) {
    const arma::vec C_inv_1 = s.single[g]->precision_times(0, ones_L);
    precision(K + g, K + g) += arma::accu(C_inv_1);
    b[K + g] -= arma::dot(C_inv_1, s.w.col(g));
  }
  precision = 0.5 * (precision + precision.t());  // symmetric to the last bit
  const arma::mat L = chol_lower(precision);
  const arma::mat Ut = arma::inv(arma::trimatl(L)).t();
  const arma::vec x = (Ut * Ut.t()) * b + Ut * arma::randn<arma::vec>(K + G);
  const arma::vec shift = x.head(K) + T * x.tail(G);
  for (int k = 0; k < K; ++k) theta.subvec(static_cast<arma::uword>(k) * N, arma::size(N, 1)) += shift[k];
  c -= A * shift;
  s.w.each_row() += x.tail(G).t();
}

LoadingsPrior::LoadingsPrior(const arma::mat& pattern, const Priors& priors)
    : mean(priors.a_mean), precision(arma::conv_to<arma::mat>::from(pattern != 0) / arma::square(priors.a_sd)) {}

double LoadingsPrior::log_density(const arma::mat& loadings) const {
  const arma::mat d = loadings - mean;
  return -0.5 * arma::accu(precision % d % d);
}

double LoadingsPrior::column_log_density(int k, const arma::vec& column) const {
  const arma::vec d = column - mean.col(k);
  return -0.5 * arma::accu(precision.col(k) % d % d);
}

namespace {

// The normal prior of an item's beta = (intercept, free loadings).
struct ItemPrior {
  arma::vec mean, precision;
};

ItemPrior item_prior(const Priors& priors, int j, const arma::uvec& free) {
  ItemPrior out{arma::vec(free.n_elem + 1), arma::vec(free.n_elem + 1)};
  out.mean[0] = priors.c_mean[j];
  out.precision[0] = 1.0 / (priors.c_sd[j] * priors.c_sd[j]);
  for (arma::uword f = 0; f < free.n_elem; ++f) {
    out.mean[f + 1] = priors.a_mean(j, free[f]);
    out.precision[f + 1] = 1.0 / (priors.a_sd(j, free[f]) * priors.a_sd(j, free[f]));
  }
  return out;
}

// What an evaluation of an item's target forms: the value alone (the
// Metropolis-Hastings ratio reads only it at some points), the gradient and
// precision alone (a Newton proposal reads only those), or all three. Parts
// not asked for may be left out (the value NaN, the others empty).
enum class ItemParts { value, derivatives, all };

bool wants_value(ItemParts parts) { return parts != ItemParts::derivatives; }
bool wants_derivatives(ItemParts parts) { return parts != ItemParts::value; }

// One answer's part of an item's log-likelihood at its linear predictor,
// and its derivatives in that predictor: slope and weight (minus the
// curvature).
struct AnswerTerms {
  double log_p, slope, weight;
};

// A 0/1 answer: log Phi(s eta), s = +-1 the answer's side, and its
// derivatives in eta, each only where asked for.
AnswerTerms binary_answer(double answer, double eta, ItemParts parts) {
  const double side = answer == 1.0 ? 1.0 : -1.0;
  if (parts == ItemParts::value) return AnswerTerms{log_pnorm(side * eta), 0.0, 0.0};
  if (parts == ItemParts::derivatives) {
    const ProbitSlopes t = probit_slopes(side * eta);
    return AnswerTerms{0.0, side * t.mills, -t.curvature};
  }
  const ProbitTerms t = probit_terms(side * eta);
  return AnswerTerms{t.log_cdf, side * t.mills, -t.curvature};
}

// The same with Phi(s eta) taken into `log_p` (log_p of the terms left 0).
AnswerTerms binary_answer(double answer, double eta, LogProbabilitySum& log_p) {
  const double side = answer == 1.0 ? 1.0 : -1.0;
  const ProbitTerms t = probit_terms(side * eta, log_p);
  return AnswerTerms{0.0, side * t.mills, -t.curvature};
}

// The answers' part of an item's log posterior, summed over the persons in
// one pass: the log-likelihood, and sum_i s_i x_i and sum_i w_i x_i x_i'
// (the Fisher-type precision) for each answer's slope s_i and weight w_i
// and the gradient x_i of its linear predictor in the item's parameters.
// Each sum runs over the persons in order. The precision is either formed
// whole, each entry rounded as the matrix product X' W X rounds it (so that
// the joint move given the traits draws as it always has, to the last
// bit), or as its lower triangle alone, p (p + 1) / 2 products per person
// instead of p^2, to be read through arma::symmatl.
struct AnswerSums {
  double value = 0.0;
  arma::vec gradient;
  arma::mat precision;
  bool lower_only;

  AnswerSums(arma::uword p, ItemParts parts, bool lower = false)
      : gradient(wants_derivatives(parts) ? p : 0, arma::fill::zeros),
        precision(wants_derivatives(parts) ? p : 0, wants_derivatives(parts) ? p : 0, arma::fill::zeros),
        lower_only(lower) {}

  void add(const AnswerTerms& t, const double* x) {
    value += t.log_p;
    for (arma::uword b = 0; b < gradient.n_elem; ++b) {
      gradient[b] += x[b] * t.slope;
      const double wx = x[b] * t.weight;
      double* column = precision.colptr(b);
      for (arma::uword a = lower_only ? b : 0; a < gradient.n_elem; ++a) column[a] += x[a] * wx;
    }
  }
};

// Person i's row of an item's design into x, and the linear predictor
// x' beta.
double row_and_predictor(const arma::mat& design, arma::uword i, const arma::vec& beta, double* x) {
  double eta = 0.0;
  for (arma::uword f = 0; f < design.n_cols; ++f) {
    x[f] = design(i, f);
    eta += x[f] * beta[f];
  }
  return eta;
}

// An item's log posterior at beta from its answers' sums under its normal
// prior: the sums plus the prior's value, gradient and precision.
ItemPosterior with_item_prior(const AnswerSums& sums, const arma::vec& beta, const ItemPrior& prior,
                              ItemParts parts) {
  const arma::vec deviation = beta - prior.mean;
  ItemPosterior out{arma::datum::nan, arma::vec(), arma::mat()};
  if (wants_value(parts)) out.value = sums.value - 0.5 * arma::dot(deviation % prior.precision, deviation);
  if (wants_derivatives(parts)) {
    out.gradient = sums.gradient - prior.precision % deviation;
    arma::mat precision = sums.precision;
    precision.diag() += prior.precision;
    out.precision = 0.5 * (precision + precision.t());
  }
  return out;
}

// An item's target for the joint move: the design of its linear predictor
// (a column of ones, then the traits of its free factors), its answers, the
// boundaries of its categories where it has more than two, and the normal
// prior of beta = (intercept, free loadings). The item's cut-points are
// either held (their boundaries fixed) or moved along, their log gaps d
// then following beta in the target's parameters (beta, d) under their own
// prior.
struct ItemTarget {
  arma::mat design;
  const double* answers;
  arma::vec boundaries;
  ItemPrior prior;
  const CutPoints& cuts;
  int item;
  bool moves_cut_points;

  ItemTarget(const Ifa& model, const arma::mat& Theta, int j, const arma::uvec& free, const Priors& priors,
             bool with_cut_points = false)
      : design(model.N, free.n_elem + 1), answers(model.y.begin() + static_cast<std::size_t>(j) * model.N),
        boundaries(model.cut_points.free_count(j) > 0 ? model.cut_points.boundaries(j) : arma::vec()),
        prior(item_prior(priors, j, free)), cuts(model.cut_points), item(j),
        moves_cut_points(with_cut_points && model.cut_points.free_count(j) > 0) {
    design.col(0).ones();
    for (arma::uword f = 0; f < free.n_elem; ++f) design.col(f + 1) = Theta.col(free[f]);
  }

  ItemPosterior at(const arma::vec& params, ItemParts parts = ItemParts::all) const {
    if (moves_cut_points) return at_with_cut_points(params);
    const arma::vec& beta = params;
    AnswerSums sums(design.n_cols, parts);
    arma::vec x(design.n_cols);
    for (arma::uword i = 0; i < design.n_rows; ++i) {
      if (std::isnan(answers[i])) continue;
      const double eta = row_and_predictor(design, i, beta, x.memptr());
      if (boundaries.is_empty()) {
        sums.add(binary_answer(answers[i], eta, parts), x.memptr());
      } else {
        // An answer in category k: the ordinal probit's log-probability.
        const int k = static_cast<int>(answers[i]);
        const CategoryTerms t = category_terms(eta, boundaries[k], boundaries[k + 1]);
        sums.add(AnswerTerms{t.log_p, t.slope, -t.curvature}, x.memptr());
      }
    }
    return with_item_prior(sums, beta, prior, parts);
  }

  // The target at (beta, d). The free cut-points b_2..b_{C-1} (index q =
  // boundary - 2) are cumulative sums of the gaps exp(d), so their
  // Jacobian J(q, r) = exp(d_r) for r <= q is lower triangular. The
  // gradient in d is J' times that in the cut-points; the precision
  // carries the cut-points' negative Hessian as J' H J, leaving out the
  // term of the likelihood's gradient times the second derivatives of the
  // map: positive definite everywhere (the log-likelihood is concave in the
  // boundaries and eta jointly), and close to the exact one near the mode,
  // where that gradient is only the prior's.
  ItemPosterior at_with_cut_points(const arma::vec& params) const {
    const arma::uword p = design.n_cols, n = params.n_elem - p;
    const arma::vec beta = params.head(p), d = params.tail(n);
    const arma::vec b = cuts.boundaries_at(item, d);
    const int top = static_cast<int>(b.n_elem) - 2;  // the highest free boundary, C - 1
    const arma::vec eta = design * beta;
    const arma::uword N = eta.n_elem;
    arma::vec slope(N, arma::fill::zeros), weight(N, arma::fill::zeros);
    // The negative mixed second derivatives in beta and the cut-points (the
    // design's row times those in eta and the cut-point); the cut-points'
    // gradient and negative Hessian.
    arma::mat cross(p, n, arma::fill::zeros);
    const auto add_cross = [&](int i, arma::uword q, double m) {
      for (arma::uword f = 0; f < p; ++f) cross(f, q) += design(i, f) * m;
    };
    arma::vec g_b(n, arma::fill::zeros);
    arma::mat H_b(n, n, arma::fill::zeros);
    LogProbabilitySum loglik;
    for (const int i : cuts.answered(item)) {
      const int k = static_cast<int>(answers[i]);
      const CategoryBoundaryTerms t = category_boundary_terms(eta[i], b[k], b[k + 1], loglik);
      slope[i] = -(t.lo + t.hi);
      weight[i] = -(t.lo_lo + 2.0 * t.lo_hi + t.hi_hi);
      // Boundary k is free from 2 on, boundary k + 1 up to C - 1.
      if (k >= 2) {
        const arma::uword q = k - 2;
        g_b[q] += t.lo;
        H_b(q, q) -= t.lo_lo;
        add_cross(i, q, t.lo_lo + t.lo_hi);
      }
      if (k + 1 >= 2 && k + 1 <= top) {
        const arma::uword q = k - 1;
        g_b[q] += t.hi;
        H_b(q, q) -= t.hi_hi;
        add_cross(i, q, t.hi_hi + t.lo_hi);
        if (k >= 2) {
          H_b(q - 1, q) -= t.lo_hi;
          H_b(q, q - 1) -= t.lo_hi;
        }
      }
    }
    const arma::vec deviation = beta - prior.mean;
    const double value = loglik.value() - 0.5 * arma::dot(deviation % prior.precision, deviation) + cuts.log_prior(d);
    arma::mat Jac(n, n, arma::fill::zeros);
    for (arma::uword r = 0; r < n; ++r) Jac.submat(r, r, n - 1, r).fill(std::exp(d[r]));
    const double gap_precision = 1.0 / (cuts.prior_sdlog() * cuts.prior_sdlog());
    arma::vec gradient(p + n);
    gradient.head(p) = design.t() * slope - prior.precision % deviation;
    gradient.tail(n) = Jac.t() * g_b - gap_precision * (d - cuts.prior_log_median());
    arma::mat precision(p + n, p + n);
    precision.submat(0, 0, p - 1, p - 1) = design.t() * (design.each_col() % weight);
    precision.submat(0, 0, p - 1, p - 1).diag() += prior.precision;
    const arma::mat cross_d = cross * Jac;
    precision.submat(0, p, p - 1, p + n - 1) = cross_d;
    precision.submat(p, 0, p + n - 1, p - 1) = cross_d.t();
    arma::mat H_d = Jac.t() * H_b * Jac;
    H_d.diag() += gap_precision;
    precision.submat(p, p, p + n - 1, p + n - 1) = H_d;
    return ItemPosterior{value, gradient, 0.5 * (precision + precision.t())};
  }
};

// The normal proposal at the Newton step from a point of an item's target:
// mean beta + H^-1 g, covariance H^-1 for the gradient g and negative
// Hessian H there.
struct NewtonProposal {
  arma::vec mean;
  arma::mat L;  // lower Cholesky factor of H

  NewtonProposal(const arma::vec& beta, const ItemPosterior& at) : mean(at.gradient), L(chol_lower(at.precision)) {
    solve_trimatl_inplace(L, mean, false);
    solve_trimatl_inplace(L, mean, true);
    mean += beta;
  }
  arma::vec draw() const {
    arma::vec x = arma::randn<arma::vec>(mean.n_elem);
    solve_trimatl_inplace(L, x, true);
    return mean + x;
  }
  double log_density(const arma::vec& x) const {
    const arma::vec r = L.t() * (x - mean);
    return arma::accu(arma::log(L.diag())) - 0.5 * arma::dot(r, r);
  }
  // A random-walk step from `centre` with the covariance H^-1 times
  // scale^2, and its log density at x (up to the same constant).
  arma::vec walk_from(const arma::vec& centre, double scale) const {
    arma::vec x = arma::randn<arma::vec>(mean.n_elem);
    solve_trimatl_inplace(L, x, true);
    return centre + scale * x;
  }
  double walk_log_density(const arma::vec& centre, double scale, const arma::vec& x) const {
    const arma::vec r = L.t() * (x - centre) / scale;
    return arma::accu(arma::log(L.diag())) - x.n_elem * std::log(scale) - 0.5 * arma::dot(r, r);
  }
};

// An item's intercept and loadings proposed afresh, with its latent
// responses integrated out: the proposal, normal at the Newton step of the
// item's target from the current beta, and its part of the
// Metropolis-Hastings log ratio, target(beta*) - q(beta* | beta) -
// target(beta) + q(beta | beta*), the reverse proposal the Newton step from
// beta*.
struct ItemProposal {
  arma::vec beta;
  double log_ratio;
};

template <class Target>
ItemProposal propose_item(const Target& target, const arma::vec& beta) {
  const ItemPosterior at_beta = target.at(beta);
  const NewtonProposal forward(beta, at_beta);
  const arma::vec proposal = forward.draw();
  const ItemPosterior at_proposal = target.at(proposal);
  const NewtonProposal backward(proposal, at_proposal);
  return ItemProposal{proposal, at_proposal.value - forward.log_density(proposal) - at_beta.value +
                                    backward.log_density(beta)};
}

// The same as the traits move from those of `now` to those of `then`, where
// `now` at the current beta has the log posterior `now_value`: the
// proposal is the Newton step of `then` from beta, the reverse one that of
// `now` from beta*, and the ratio then(beta*) - q(beta* | beta) -
// now(beta) + q'(beta | beta*). Each target is evaluated only for the
// parts read.
ItemProposal propose_item_with_traits(const ItemTarget& now, double now_value, const ItemTarget& then,
                                      const arma::vec& beta) {
  const NewtonProposal forward(beta, then.at(beta, ItemParts::derivatives));
  const arma::vec proposal = forward.draw();
  const double then_value = then.at(proposal, ItemParts::value).value;
  const NewtonProposal backward(proposal, now.at(proposal, ItemParts::derivatives));
  return ItemProposal{proposal,
                      then_value - forward.log_density(proposal) - now_value + backward.log_density(beta)};
}

// With its cut-points the item's posterior given the traits is narrow (a
// few hundredths in the log gaps with thousands of answers) and, in the
// log gaps, far from normal away from its mode: from a point many of its
// sds off, the Newton proposal jumps to the mode, whence the way back is
// all but impossible, and the chain would stay where it is. So the
// proposal is a mixture: the Newton step with probability NEWTON_SHARE,
// else a random-walk step with the same precision around the current point,
// which climbs back from afar. Both parts' densities enter the ratio at
// both ends, at no more cost than the Newton step alone.
const double NEWTON_SHARE = 0.8;

ItemProposal propose_item_with_cut_points(const ItemTarget& target, const arma::vec& x) {
  // The random walk's spread of a normal target's optimal scaling.
  const double walk_scale = 2.38 / std::sqrt(static_cast<double>(x.n_elem));
  const ItemPosterior at_x = target.at(x);
  const NewtonProposal newton_x(x, at_x);
  const bool newton = R::unif_rand() < NEWTON_SHARE;
  const arma::vec y = newton ? newton_x.draw() : newton_x.walk_from(x, walk_scale);
  const ItemPosterior at_y = target.at(y);
  const NewtonProposal newton_y(y, at_y);
  const auto mixture = [&](const NewtonProposal& from, const arma::vec& centre, const arma::vec& to) {
    const double a = std::log(NEWTON_SHARE) + from.log_density(to);
    const double b = std::log1p(-NEWTON_SHARE) + from.walk_log_density(centre, walk_scale, to);
    return std::max(a, b) + std::log1p(std::exp(-std::abs(a - b)));
  };
  return ItemProposal{y, at_y.value - mixture(newton_x, x, y) - at_x.value + mixture(newton_y, y, x)};
}

}  // namespace

ItemPosterior Ifa::item_posterior(int j, const arma::vec& beta, const Priors& priors,
                                  bool with_cut_points) const {
  const arma::uvec free = arma::find(A_pattern.row(j) != 0);
  const ItemTarget target(*this, matrix_view(theta, N, K), j, free, priors, with_cut_points);
  const arma::uword n = free.n_elem + 1 + (target.moves_cut_points ? cut_points.free_count(j) : 0);
  if (beta.n_elem != n) {
    throw std::invalid_argument("item_posterior: item " + std::to_string(j + 1) + " has " +
                                std::to_string(n) + " parameters, not " + std::to_string(beta.n_elem));
  }
  return target.at(beta);
}

void Ifa::update_items_marginal(const Priors& priors, bool with_cut_points,
                                bool except_collapsed) {
  const arma::mat Theta = matrix_view(theta, N, K);
  for (int j = 0; j < J; ++j) {
    if (except_collapsed && moves_over_traits(j)) continue;
    const arma::uvec free = arma::find(A_pattern.row(j) != 0);
    const ItemTarget target(*this, Theta, j, free, priors, with_cut_points);
    arma::vec params = item_parameters(j, free);
    if (target.moves_cut_points) params = arma::join_cols(params, cut_points.log_gaps(j));
    const ItemProposal proposal = target.moves_cut_points ? propose_item_with_cut_points(target, params)
                                                          : propose_item(target, params);
    if (!(proposal.log_ratio > std::log(R::runif(0.0, 1.0)))) continue;
    set_item_parameters(j, free, proposal.beta.head(free.n_elem + 1));
    if (target.moves_cut_points) {
      cut_points.set_log_gaps(j, proposal.beta.tail(cut_points.free_count(j)));
      latent.set_boundaries(j, cut_points.boundaries(j).memptr());
    }
  }
}

namespace {

// A binary item's target with its own latent responses and every person's
// traits integrated out, given the other items' latent responses. Given
// those, person i's traits are normal, N(m_i, V) (the trait draw's
// conditional without item j), so the probit of item j at the traits
// integrates to Phi(s_i eta_i), eta_i = (c + a' m_i) / sigma with
// sigma^2 = 1 + a' V a, for beta = (c, a) (a: the free loadings, m_i and V
// restricted to their factors) under the item's normal prior. The
// precision is the Gauss-Newton one, sum_i w_i g_i g_i' with g_i the
// gradient of eta_i: positive definite everywhere, and only the proposal
// reads it.
struct ItemOverTraits {
  arma::mat design;  // N x (1 + m): ones, then the conditional trait means m_i
  arma::mat V;
  const double* answers;
  ItemPrior prior;

  // The log posterior alone, for the scale move's ratio.
  double value(const arma::vec& beta) const {
    const arma::uword p = beta.n_elem;
    const arma::vec a = beta.tail(p - 1);
    const double sigma = std::sqrt(1.0 + arma::dot(a, V * a));
    LogProbabilitySum loglik;
    arma::vec x(p);
    for (arma::uword i = 0; i < design.n_rows; ++i) {
      if (std::isnan(answers[i])) continue;
      const double eta = row_and_predictor(design, i, beta, x.memptr());
      add_log_pnorm(loglik, answers[i] == 1.0 ? eta / sigma : -eta / sigma);
    }
    const arma::vec deviation = beta - prior.mean;
    return loglik.value() - 0.5 * arma::dot(deviation % prior.precision, deviation);
  }

  ItemPosterior at(const arma::vec& beta) const {
    const arma::uword p = beta.n_elem;
    const arma::vec a = beta.tail(p - 1);
    const arma::vec Va = V * a;
    const double sigma = std::sqrt(1.0 + arma::dot(a, Va));
    // The gradient of eta_i = x_i' beta / sigma in beta is
    // g_i = (x_i - eta_i e) / sigma, e = (0, V a / sigma): g_i = M (x_i, eta_i)
    // with M = [I, -e] / sigma, so the sums over the persons are formed in
    // (x_i, eta_i) and carried through M once.
    arma::mat M(p, p + 1, arma::fill::zeros);
    M.cols(0, p - 1).diag().fill(1.0 / sigma);
    if (p > 1) M.submat(1, p, p - 1, p) = -Va / (sigma * sigma);
    AnswerSums sums(p + 1, ItemParts::all, /*lower=*/true);
    LogProbabilitySum loglik;
    arma::vec x(p + 1);
    for (arma::uword i = 0; i < design.n_rows; ++i) {
      if (std::isnan(answers[i])) continue;
      x[p] = row_and_predictor(design, i, beta, x.memptr()) / sigma;
      sums.add(binary_answer(answers[i], x[p], loglik), x.memptr());
    }
    AnswerSums over_beta(p, ItemParts::all);
    over_beta.value = loglik.value();
    over_beta.gradient = M * sums.gradient;
    over_beta.precision = M * arma::symmatl(sums.precision) * M.t();
    return with_item_prior(over_beta, beta, prior, ItemParts::all);
  }
};

// Item j's target over the traits from the traits' data term of the other
// items, RA = sum over l != j of (z_l - c_l) A_l'.
ItemOverTraits over_traits_target(const Ifa& model, int j, const arma::uvec& free, const arma::mat& RA,
                                  const Priors& priors) {
  const arma::mat& A = model.A;
  const arma::mat V = arma::inv_sympd(model.prior_prec + A.t() * A - A.row(j).t() * A.row(j));
  const arma::mat Means = RA * V;
  return ItemOverTraits{arma::join_rows(arma::ones<arma::vec>(model.N), Means.cols(free)), V(free, free),
                        model.y.begin() + static_cast<std::size_t>(j) * model.N, item_prior(priors, j, free)};
}

// The traits' data term given every latent response, (Z - 1 c') A.
arma::mat traits_data_term(const arma::mat& Z, const arma::vec& c, const arma::mat& A) {
  arma::mat RA = Z * A;
  RA.each_row() -= (A.t() * c).t();
  return RA;
}

// A draw along an item's ray, beta -> s beta for beta = (c, a), from its
// conditional on the traits-integrated target (a generalised Gibbs step
// over the group of scalings: the density of x = log s is target(e^x
// beta) e^(p x)). Near a Heywood case that target is a ridge along the
// ray: d log eta_i / d log s = 1 / (1 + q) for the linear predictors
// eta_i = (c + a'm_i) / sigma, sigma^2 = 1 + q, q = a'Va, so once q is
// large the answers barely tell the scales apart, the length of the item's
// loadings has a long right tail, and the Newton proposal, a normal fitted
// at the current point, walks along it slowly. The draw is made for the
// items whose loadings point where the other items leave the traits
// unsettled, u'Vu >= SCALE_MIN_SPREAD for u = a / |a|; u and V do not
// change as beta scales, so the choice is the same at either end and the
// step stays reversible. On the ability data with three factors only the
// near-Heywood item passes (u'Vu 0.21 to 0.62, q 0.12 to 11 in 90% of the
// draws; every other item u'Vu below 0.27 and q below 0.6), so the draw
// costs next to nothing; it raised the smallest loading ESS by a third.
const double SCALE_MIN_SPREAD = 0.3;
// The slice sampler's initial width in log s and its limit on steps out
// (Neal 2003, stepping out): the slice adapts to the ray's spread, from a
// few hundredths near the body of the posterior to units in its tail.
const double SCALE_WIDTH = 0.5;
const int SCALE_MAX_STEPS = 12;

arma::vec scale_over_traits(const ItemOverTraits& target, const arma::vec& beta) {
  const arma::vec a = beta.tail(beta.n_elem - 1);
  const double length2 = arma::dot(a, a);
  if (!(length2 > 0.0) || arma::dot(a, target.V * a) < SCALE_MIN_SPREAD * length2) return beta;
  const double p = static_cast<double>(beta.n_elem);
  const auto log_density = [&](double x) { return target.value(std::exp(x) * beta) + p * x; };
  const double level = log_density(0.0) - R::exp_rand();
  if (!std::isfinite(level)) return beta;
  double lower = -SCALE_WIDTH * R::unif_rand(), upper = lower + SCALE_WIDTH;
  int left = static_cast<int>(std::floor(SCALE_MAX_STEPS * R::unif_rand())), right = SCALE_MAX_STEPS - 1 - left;
  while (left-- > 0 && log_density(lower) > level) lower -= SCALE_WIDTH;
  while (right-- > 0 && log_density(upper) > level) upper += SCALE_WIDTH;
  for (;;) {
    const double x = lower + (upper - lower) * R::unif_rand();
    if (log_density(x) > level) return std::exp(x) * beta;
    (x < 0.0 ? lower : upper) = x;
  }
}

}  // namespace

ItemPosterior Ifa::item_posterior_over_traits(int j, const arma::vec& beta, const Priors& priors) const {
  const arma::uvec free = arma::find(A_pattern.row(j) != 0);
  if (!moves_over_traits(j) || beta.n_elem != free.n_elem + 1) {
    throw std::invalid_argument("item_posterior_over_traits: item " + std::to_string(j + 1) +
                                (moves_over_traits(j) ? " has " + std::to_string(free.n_elem + 1) +
                                                            " parameters, not " + std::to_string(beta.n_elem)
                                                      : " does not move over the traits"));
  }
  const arma::mat Z = matrix_view(z, N, J);
  const arma::mat RA = traits_data_term(Z, c, A) - (Z.col(j) - c[j]) * A.row(j);
  return over_traits_target(*this, j, free, RA, priors).at(beta);
}

bool Ifa::moves_over_traits(int j) const {
  return moves_items_over_traits(type) && cut_points.free_count(j) == 0;
}

void Ifa::update_items_collapsed(const Priors& priors) {
  if (!moves_items_over_traits(type)) return;
  arma::mat Z(z.memptr(), N, J, false, true);
  // The traits' data term; item j's part is taken out for its own move and
  // put back after it.
  arma::mat RA = traits_data_term(Z, c, A);
  arma::mat mu(N, J, arma::fill::zeros);
  for (int j = 0; j < J; ++j) {
    // An ordered item's cut-points would have to scale with sigma; its
    // parameters keep the other moves.
    if (!moves_over_traits(j)) continue;
    const arma::uvec free = arma::find(A_pattern.row(j) != 0);
    RA -= (Z.col(j) - c[j]) * A.row(j);
    const ItemOverTraits target = over_traits_target(*this, j, free, RA, priors);
    const ItemProposal proposal = propose_item(target, item_parameters(j, free));
    if (proposal.log_ratio > std::log(R::runif(0.0, 1.0))) set_item_parameters(j, free, proposal.beta);
    set_item_parameters(j, free, scale_over_traits(target, item_parameters(j, free)));
    // Item j's latent responses from their conditional with the traits
    // integrated out: N(c + a' m_i, sigma^2) on the answer's side of 0,
    // drawn as sigma times a unit normal around (c + a' m_i) / sigma.
    const arma::vec beta = item_parameters(j, free);
    const double sigma = std::sqrt(1.0 + arma::dot(beta.tail(free.n_elem), target.V * beta.tail(free.n_elem)));
    mu.col(j) = target.design * beta / sigma;
    latent.draw_item(j, mu.memptr(), z);
    Z.col(j) *= sigma;
    RA += (Z.col(j) - c[j]) * A.row(j);
  }
}

arma::vec Ifa::item_parameters(int j, const arma::uvec& free) const {
  arma::vec beta(free.n_elem + 1);
  beta[0] = c[j];
  for (arma::uword f = 0; f < free.n_elem; ++f) beta[f + 1] = A(j, free[f]);
  return beta;
}

void Ifa::set_item_parameters(int j, const arma::uvec& free, const arma::vec& beta) {
  c[j] = beta[0];
  for (arma::uword f = 0; f < free.n_elem; ++f) {
    A(j, free[f]) = beta[f + 1];
    a[static_cast<arma::uword>(j) * K + free[f]] = beta[f + 1];
  }
}

namespace {

// Rotation proposals per pair of factors and sweep, with these spreads of
// the angle (radians), alternating: the posterior of the rotation is as
// wide as one item's direction is uncertain, from a few hundredths to
// tenths. Each proposal redraws the pinned items (the dearest part of the
// sweep). On the ability data with three factors the wide one moves the
// angle furthest (accepted 6 to 9% for the pairs with the first factor,
// 63% for the second and third, whose orientation the second item barely
// pins), and with the spreads 0.1 and 0.6 alone, rather than also 0.03 and
// 0.3, the fit takes a fifth less time while the loadings' effective draws
// stay within their spread from seed to seed.
const double ROTATION_SD[] = {0.1, 0.6};

}  // namespace

void Ifa::rotate_factors(const Priors& priors) {
  if (!rotates_factors(type)) return;
  const LoadingsPrior loadings_prior(A_pattern, priors);
  arma::mat Theta = matrix_view(theta, N, K);
  // The traits' log prior at the current traits, and each redrawn item's
  // log posterior at its current parameters given them (NaN until formed):
  // both hold until a rotation is accepted.
  double log_prior_Theta = -0.5 * arma::accu((Theta * prior_prec) % Theta);
  arma::vec now_value(J);
  now_value.fill(arma::datum::nan);
  for (int k = 0; k < K; ++k) {
    for (int l = k + 1; l < K; ++l) {
      // Items free on exactly one of the two factors cannot follow the
      // rotation within the pattern: their parameters are proposed afresh
      // given the rotated traits (their latent responses integrated out).
      std::vector<int> redrawn;
      for (int j = 0; j < J; ++j) {
        if ((A_pattern(j, k) != 0) != (A_pattern(j, l) != 0)) redrawn.push_back(j);
      }
      for (const double sd : ROTATION_SD) {
        const double omega = sd * R::norm_rand();
        const double co = std::cos(omega), si = std::sin(omega);
        arma::mat Theta_star = Theta;
        Theta_star.col(k) = co * Theta.col(k) - si * Theta.col(l);
        Theta_star.col(l) = si * Theta.col(k) + co * Theta.col(l);
        arma::mat A_star = A;
        for (int j = 0; j < J; ++j) {
          if (A_pattern(j, k) == 0 || A_pattern(j, l) == 0) continue;
          A_star(j, k) = co * A(j, k) - si * A(j, l);
          A_star(j, l) = si * A(j, k) + co * A(j, l);
        }
        // Items free on both factors keep their answers' likelihood; the
        // traits' prior judges the rotated traits (N(0, I) leaves them
        // alone), the loadings' prior the rotated loadings. The rotation
        // has Jacobian 1.
        const double log_prior_star = -0.5 * arma::accu((Theta_star * prior_prec) % Theta_star);
        double log_r = log_prior_star - log_prior_Theta + loadings_prior.log_density(A_star) -
                       loadings_prior.log_density(A);
        std::vector<arma::vec> proposed;
        for (const int j : redrawn) {
          const arma::uvec free = arma::find(A_pattern.row(j) != 0);
          const ItemTarget now(*this, Theta, j, free, priors), then(*this, Theta_star, j, free, priors);
          const arma::vec beta = item_parameters(j, free);
          if (std::isnan(now_value[j])) now_value[j] = now.at(beta, ItemParts::value).value;
          const ItemProposal proposal = propose_item_with_traits(now, now_value[j], then, beta);
          log_r += proposal.log_ratio;
          proposed.push_back(proposal.beta);
        }
        if (!(log_r > std::log(R::runif(0.0, 1.0)))) continue;
        log_prior_Theta = log_prior_star;
        now_value.fill(arma::datum::nan);
        Theta = Theta_star;
        A = A_star;
        for (int j = 0; j < J; ++j) {
          for (const int f : {k, l}) {
            if (A_pattern(j, f) != 0) a[static_cast<arma::uword>(j) * K + f] = A(j, f);
          }
        }
        for (std::size_t r = 0; r < redrawn.size(); ++r) {
          set_item_parameters(redrawn[r], arma::find(A_pattern.row(redrawn[r]) != 0), proposed[r]);
        }
      }
    }
  }
  theta = arma::vectorise(Theta);
}
