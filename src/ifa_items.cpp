// Gibbs steps on the item side: latent responses, intercepts, loadings and
// the latent regression coefficients.
#include <tesmo/ifa.h>
#include <tesmo/linalg.h>
#include <tesmo/transforms.h>

#include <sstream>
#include <stdexcept>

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

void Ifa::update_z() {
  const arma::mat Theta = matrix_view(theta, N, K);
  arma::mat mu = Theta * A.t();
  mu.each_row() += c.t();
  check_linear_predictor(mu);
  draw_latent_responses(mu.memptr());
}

void Ifa::update_c(const arma::vec& c_mean, const arma::vec& c_sd) {
  (void)c_mean;  // the intercept prior is centred at zero
  const arma::mat Theta = matrix_view(theta, N, K);
  const arma::mat Z = matrix_view(z, N, J);
  const arma::vec v = 1.0 / (arma::pow(c_sd, -2.0) + static_cast<double>(N));
  // Residual total of item j: sum_i z_ij - sum_k A(j, k) sum_i Theta(i, k).
  arma::vec m = arma::sum(Z, 0).t() - A * arma::sum(Theta, 0).t();
  m = m % v;
  const arma::vec e = arma::randn<arma::vec>(J);
  c = m + arma::sqrt(v) % e;
}

void Ifa::update_a(const arma::vec& a_mean, const arma::mat& a_sd) {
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

void Ifa::update_B(const arma::mat& B_prec_root) {
  if (!has_regression()) return;
  const arma::mat Theta = matrix_view(theta, N, K);
  arma::mat Q;
  arma::vec g;
  if (type == "cifa_pred") {
    // The trait precision is kron(prior_prec, I_N): only P x P and K x K work.
    Q = arma::kron(prior_prec, X.t() * X);
    g = arma::vectorise(X.t() * Theta * prior_prec);
  } else if (has_places()) {
    coefficient_system_places(Q, g);
  } else {
    // Dense NK x NK precision W with design D' = kron(I_K, X): Q = D W D',
    // g = D W theta.
    const arma::mat Dt = arma::kron(I_K, X);
    const arma::mat WDt = prior_prec * Dt;
    Q = Dt.t() * WDt;
    g = WDt.t() * theta;
  }
  Q.diag() += arma::square(arma::vectorise(B_prec_root));
  const arma::mat L = chol_lower(Q);
  const arma::mat Ut = arma::inv(arma::trimatl(L)).t();
  const arma::vec mean = (Ut * Ut.t()) * g;
  const arma::vec e = arma::randn<arma::vec>(static_cast<arma::uword>(P) * K);
  B = vec2mat(mean + Ut * e, P, K);
  // The traits' prior mean follows the coefficients just drawn.
  theta_mean = arma::vectorise(X * B);
}
