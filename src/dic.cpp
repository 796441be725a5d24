#include <tesmo/dic.h>
#include <tesmo/checks.h>
#include <tesmo/threads.h>
#include <tesmo/transforms.h>

#include <stdexcept>
#include <vector>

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

// The size errors of eta = kron(c, 1_N) + vec(Theta A') and of its use with
// y, in the linear algebra library's wording, kept for the routine's stated
// errors (see the note in tesmo/checks.h). 64-bit counts: N * J of two ints need not fit the 32-bit index type.
void check_sizes(unsigned long long n_y, unsigned long long n_c, int N, int J) {
  const unsigned long long n_eta = static_cast<unsigned long long>(N) * J;
  if (n_c * N != n_eta) {
    throw std::logic_error("addition: incompatible matrix dimensions: " + dims(n_c * N, 1) +
                           " and " + dims(n_eta, 1));
  }
  if (n_y != n_eta) {
    throw std::logic_error("element-wise multiplication: incompatible matrix dimensions: " +
                           dims(n_y, 1) + " and " + dims(n_eta, 1));
  }
}

// The deviance's own size checks, made before anything is allocated: every
// buffer of the computation is sized by N, J and K, so a dimension that
// disagrees with the data would otherwise first ask for memory on its scale.
// The checks and messages are those the deviance meets in its first steps,
// in the library's wording (see the note in tesmo/checks.h).
void check_dic_shapes(const arma::vec& y, const arma::mat& c_draws, int N, int J, int K,
                      const arma::mat& A_pattern) {
  const unsigned long long j = J, k = K;
  if (A_pattern.n_rows != j || A_pattern.n_cols != k) {
    throw std::logic_error("element-wise multiplication: incompatible matrix dimensions: " +
                           dims(j, k) + " and " + dims(A_pattern.n_rows, A_pattern.n_cols));
  }
  check_sizes(y.n_elem, c_draws.n_cols, N, J);
}

// Each row of a draw matrix is one draw of all the parameters of its block; a
// row of another length would be padded with zeros or cut by the reshape and
// give the DIC of other parameter values, so it is refused.
void check_draw_columns(const arma::mat& draws, const char* name, unsigned long long expected,
                        const char* what) {
  if (draws.n_cols != expected) {
    throw std::invalid_argument(std::string("dic_cpp(): ") + name + " has " +
                                std::to_string(draws.n_cols) + " columns, but " + what + " = " +
                                std::to_string(expected) + " (one column per parameter)");
  }
}

// Sum over the responses, in element order, of the finite log-likelihood
// terms at the linear predictors eta(i, j) = c_j + sum_k Theta(i, k) A(j, k),
// from column-major J x K loadings and N x K traits; missing responses (NaN)
// and terms made infinite by a probability of exactly 0 or 1 are left out.
// Plain loops, so that it can run on any thread.
double finite_loglik_sum(const double* y, const double* c, const double* A, const double* Theta,
                         arma::uword N, arma::uword J, arma::uword K) {
  double sum = 0.0;
  for (arma::uword j = 0; j < J; ++j) {
    for (arma::uword i = 0; i < N; ++i) {
      const double y_ij = y[i + N * j];
      if (std::isnan(y_ij)) continue;
      double product = 0.0;
      for (arma::uword k = 0; k < K; ++k) product += Theta[i + N * k] * A[j + J * k];
      const double p = 0.5 * std::erfc(-(c[j] + product) / std::sqrt(2.0));
      const double term = loglik_term(y_ij, p);
      if (std::isfinite(term)) sum += term;
    }
  }
  return sum;
}

}  // namespace

double deviance(arma::vec y, arma::vec c, arma::vec a, arma::vec theta, arma::mat A_pattern,
                int N, int J, int K) {
  const arma::mat Theta = vec2mat(theta, N, K);
  const arma::mat A = vec2mat(a, J, K) % A_pattern;
  check_sizes(y.n_elem, c.n_elem, N, J);
  return -2.0 * finite_loglik_sum(y.memptr(), c.memptr(), A.memptr(), Theta.memptr(), N, J, K);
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
  check_responses(y.memptr(), y.n_elem, N);
  check_draw_columns(c_draws, "c_draws", static_cast<unsigned long long>(J), "J");
  check_draw_columns(A_draws, "A_draws", static_cast<unsigned long long>(J) * K, "J * K");
  check_draw_columns(theta_draws, "theta_draws", static_cast<unsigned long long>(N) * K, "N * K");
  arma::inplace_trans(c_draws);
  arma::inplace_trans(A_draws);
  arma::inplace_trans(theta_draws);

  const double D_hat = deviance(y, arma::mean(c_draws, 1), arma::mean(A_draws, 1),
                                arma::mean(theta_draws, 1), A_pattern, N, J, K);

  // The masked loadings and the traits of every draw are laid out here, so
  // that the deviances themselves touch no library object: they are
  // independent of one another and are computed on several threads, each
  // into its own slot, and summed afterwards in draw order, so the result
  // does not depend on the number of threads.
  arma::cube A(J, K, S);
  for (arma::uword s = 0; s < S; ++s) A.slice(s) = vec2mat(A_draws.col(s), J, K) % A_pattern;
  // The library's message for the column it would read (tesmo/checks.h).
  if (theta_draws.n_cols < S) throw std::out_of_range("Mat::col(): index out of bounds");
  std::vector<double> loglik(S);
  parallel_for(S, allowed_threads(), [&](arma::uword s) {
    loglik[s] = finite_loglik_sum(y.memptr(), c_draws.colptr(s), A.slice_memptr(s),
                                  theta_draws.colptr(s), N, J, K);
  });
  double sum = 0.0;
  for (arma::uword s = 0; s < S; ++s) sum += -2.0 * loglik[s];
  const double D_bar = sum / static_cast<double>(S);
  const double p_eff = D_bar - D_hat;
  return Rcpp::List::create(Rcpp::Named("mean_deviance") = D_bar, Rcpp::Named("p_eff") = p_eff,
                            Rcpp::Named("dic") = p_eff + D_bar);
}
