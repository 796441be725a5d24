#include <tesmo/dic.h>
#include <tesmo/transforms.h>

#include <stdexcept>

namespace {

// Bernoulli log-likelihood term y log p + (1 - y) log(1 - p). For a 0/1
// response one of the two products is 0 times a finite number (or NaN when
// that log is infinite, and then only where the other term is log 1 = 0), so
// evaluating the relevant logarithm alone leaves the finite-term sum unchanged.
double loglik_term(double y, double p) {
  if (y == 1.0) return std::log(p);
  if (y == 0.0) return std::log(1.0 - p);
  return y * std::log(p) + (1.0 - y) * std::log(1.0 - p);
}

std::string dims(unsigned long long rows, unsigned long long cols) {
  return std::to_string(rows) + "x" + std::to_string(cols);
}

// The deviance's own size checks, made before anything is allocated: every
// buffer of the computation is sized by N, J and K, so a dimension that
// disagrees with the data would otherwise first ask for memory on its scale.
// The checks and messages are those the deviance meets in its first steps.
void check_dic_shapes(const arma::vec& y, const arma::mat& c_draws, int N, int J, int K,
                      const arma::mat& A_pattern) {
  // 64-bit counts: N * J of two ints need not fit the 32-bit index type.
  const unsigned long long n = N, j = J, k = K;
  if (A_pattern.n_rows != j || A_pattern.n_cols != k) {
    throw std::logic_error("element-wise multiplication: incompatible matrix dimensions: " +
                           dims(j, k) + " and " + dims(A_pattern.n_rows, A_pattern.n_cols));
  }
  if (c_draws.n_cols != j) {
    throw std::logic_error("addition: incompatible matrix dimensions: " +
                           dims(c_draws.n_cols * n, 1) + " and " + dims(n * j, 1));
  }
  if (y.n_elem != n * j) {
    throw std::logic_error("element-wise multiplication: incompatible matrix dimensions: " +
                           dims(y.n_elem, 1) + " and " + dims(n * j, 1));
  }
}

}  // namespace

double deviance(arma::vec y, arma::vec c, arma::vec a, arma::vec theta, arma::mat A_pattern,
                int N, int J, int K) {
  const arma::mat Theta = vec2mat(theta, N, K);
  const arma::mat A = vec2mat(a, J, K) % A_pattern;
  const arma::vec eta = arma::kron(c, arma::ones<arma::vec>(N)) + arma::vectorise(Theta * A.t());
  if (y.n_elem != eta.n_elem) {
    throw std::logic_error("element-wise multiplication: incompatible matrix dimensions: " +
                           std::to_string(y.n_elem) + "x1 and " + std::to_string(eta.n_elem) +
                           "x1");
  }
  // Missing responses give NaN terms; a probability of exactly 0 or 1 against
  // the response gives an infinite one. Both are left out of the sum.
  double sum = 0.0;
  for (arma::uword i = 0; i < eta.n_elem; ++i) {
    if (std::isnan(y[i])) continue;
    const double p = 0.5 * std::erfc(-eta[i] / std::sqrt(2.0));
    const double term = loglik_term(y[i], p);
    if (std::isfinite(term)) sum += term;
  }
  return -2.0 * sum;
}

// [[Rcpp::export]]
Rcpp::List dic_cpp(arma::vec y, arma::mat c_draws, arma::mat A_draws, arma::mat theta_draws,
                   int N, int J, int K, arma::mat A_pattern) {
  const arma::uword S = c_draws.n_rows;
  if (S == 0) throw std::invalid_argument("dic_cpp(): there are no posterior draws (c_draws has no rows)");
  if (N < 0 || J < 0 || K < 0) {
    throw std::invalid_argument("dic_cpp(): the dimensions N, J and K must not be negative (got N = " +
                                std::to_string(N) + ", J = " + std::to_string(J) + ", K = " +
                                std::to_string(K) + ")");
  }
  check_dic_shapes(y, c_draws, N, J, K, A_pattern);
  arma::inplace_trans(c_draws);
  arma::inplace_trans(A_draws);
  arma::inplace_trans(theta_draws);

  const double D_hat = deviance(y, arma::mean(c_draws, 1), arma::mean(A_draws, 1),
                                arma::mean(theta_draws, 1), A_pattern, N, J, K);
  double sum = 0.0;
  for (arma::uword s = 0; s < S; ++s) {
    sum += deviance(y, c_draws.col(s), A_draws.col(s), theta_draws.col(s), A_pattern, N, J, K);
  }
  const double D_bar = sum / static_cast<double>(S);
  const double p_eff = D_bar - D_hat;
  return Rcpp::List::create(Rcpp::Named("mean_deviance") = D_bar, Rcpp::Named("p_eff") = p_eff,
                            Rcpp::Named("dic") = p_eff + D_bar);
}
