#include <tesmo/loglik.h>
#include <tesmo/checks.h>
#include <tesmo/cut_points.h>
#include <tesmo/threads.h>

#include <climits>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

double log_normal_cdf(double x) {
  // Down to -37, erfc keeps full relative precision and 0.5 erfc(-x / sqrt 2)
  // stays above the smallest normal double; below, the asymptotic series
  // Phi(x) = phi(x) / -x (1 - 1/x^2 + 3/x^4 - 15/x^6 + 105/x^8 - ...)
  // is exact to about 1e-13.
  if (x >= -37.0) return std::log(0.5 * std::erfc(-x / std::sqrt(2.0)));
  const double r = 1.0 / (x * x);
  const double series = 1.0 - r * (1.0 - r * (3.0 - r * (15.0 - r * 105.0)));
  return -0.5 * x * x - std::log(-x) - 0.5 * std::log(2.0 * M_PI) + std::log(series);
}

namespace {

void check_draws(const arma::mat& draws, const char* name, arma::uword S, unsigned long long columns,
                 const char* what) {
  if (draws.n_rows != S || draws.n_cols != columns) {
    throw std::invalid_argument(std::string("loglik_cpp(): ") + name + " is " + std::to_string(draws.n_rows) +
                                "x" + std::to_string(draws.n_cols) + ", but needs " + std::to_string(S) +
                                " draws (rows) and " + what + " = " + std::to_string(columns) + " columns");
  }
}

}  // namespace

// [[Rcpp::export]]
Rcpp::NumericMatrix loglik_cpp(const arma::vec& y, const arma::mat& c_draws, const arma::mat& A_draws,
                               const arma::mat& theta_draws, int N, int J, int K,
                               const arma::mat& A_pattern, bool by_person,
                               Rcpp::Nullable<Rcpp::IntegerVector> categories,
                               Rcpp::Nullable<Rcpp::NumericMatrix> tau_draws) {
  if (N < 1 || J < 1 || K < 1) throw std::invalid_argument("loglik_cpp(): N, J and K must be positive");
  const arma::uword S = c_draws.n_rows;
  const unsigned long long n = N, j = J, k = K;
  if (y.n_elem != n * j) {
    throw std::invalid_argument("loglik_cpp(): y has " + std::to_string(y.n_elem) + " elements, but N * J = " +
                                std::to_string(n * j));
  }
  if (A_pattern.n_rows != j || A_pattern.n_cols != k) {
    throw std::invalid_argument("loglik_cpp(): A_pattern must be J x K");
  }
  // Ordered categories: each item's number of categories, and the draws of
  // the free cut-points (item by item, tesmo/cut_points.h).
  const std::vector<int> C = categories.isNull() ? std::vector<int>()
                                                 : Rcpp::as<std::vector<int>>(categories.get());
  std::vector<arma::uword> first_tau(C.size());
  unsigned long long n_tau = 0;
  for (std::size_t item = 0; item < C.size(); ++item) {
    first_tau[item] = n_tau;
    n_tau += C[item] > 2 ? C[item] - 2 : 0;
  }
  const arma::mat tau = tau_draws.isNull() ? arma::mat(S, 0) : Rcpp::as<arma::mat>(tau_draws.get());
  if (C.empty()) {
    check_responses(y.memptr(), y.n_elem, N);
  } else {
    if (C.size() != j) throw std::invalid_argument("loglik_cpp(): categories must give J numbers");
    check_category_codes(y.memptr(), N, C);
  }
  check_draws(tau, "tau_draws", S, n_tau, "the free cut-points");
  check_draws(c_draws, "c_draws", S, j, "J");
  check_draws(A_draws, "A_draws", S, j * k, "J * K");
  check_draws(theta_draws, "theta_draws", S, n * k, "N * K");

  std::vector<arma::uword> observed;
  for (arma::uword t = 0; t < y.n_elem; ++t) {
    if (!std::isnan(y[t])) observed.push_back(t);
  }
  const std::size_t columns = by_person ? n : observed.size();
  if (S > static_cast<arma::uword>(INT_MAX) || columns > static_cast<std::size_t>(INT_MAX)) {
    throw std::invalid_argument("loglik_cpp(): " + std::to_string(S) + " draws x " + std::to_string(columns) +
                                " columns exceed the rows or columns an R matrix can have");
  }
  // Adds log P(y_t) at every draw to `column`, t an observed response.
  auto add_response = [&](arma::uword t, double* column) {
    const arma::uword i = t % N, item = t / N;
    const double sign = y[t] == 1.0 ? 1.0 : -1.0;  // log P(y = 0) = log Phi(-eta)
    const bool ordered = !C.empty() && C[item] > 2;
    const int answer = static_cast<int>(y[t]), n_cuts = ordered ? C[item] - 2 : 0;
    const double* c = c_draws.colptr(item);
    for (arma::uword s = 0; s < S; ++s) {
      double eta = c[s];
      for (arma::uword f = 0; f < k; ++f) {
        if (A_pattern(item, f) != 0.0) {
          eta += A_pattern(item, f) * A_draws(s, item + j * f) * theta_draws(s, i + n * f);
        }
      }
      if (!ordered) {
        column[s] += log_normal_cdf(sign * eta);
        continue;
      }
      // Category `answer` lies between boundaries answer and answer + 1 of
      // -Inf, 0, tau_2, ..., +Inf.
      const auto boundary = [&](int b) -> double {
        if (b == 0) return -std::numeric_limits<double>::infinity();
        if (b == 1) return 0.0;
        if (b > n_cuts + 1) return std::numeric_limits<double>::infinity();
        return tau(s, first_tau[item] + b - 2);
      };
      column[s] += log_category_probability(boundary(answer) - eta, boundary(answer + 1) - eta);
    }
  };
  // The result is allocated once, by R (zeroed), and every thread writes its
  // own columns straight into it. With draws in rows, one observation's
  // intercepts, loadings and traits over the draws are contiguous columns,
  // and so is its column of the result. A person's column sums their
  // answers item by item, in item order.
  Rcpp::NumericMatrix out(static_cast<int>(S), static_cast<int>(columns));
  double* result = out.begin();
  if (by_person) {
    parallel_for(n, allowed_threads(), [&](std::size_t i) {
      for (arma::uword item = 0; item < j; ++item) {
        const arma::uword t = i + n * item;
        if (!std::isnan(y[t])) add_response(t, result + i * S);
      }
    });
  } else {
    parallel_for(observed.size(), allowed_threads(), [&](std::size_t o) { add_response(observed[o], result + o * S); });
  }
  return out;
}
