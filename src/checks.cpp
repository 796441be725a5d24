/*
 * Refuses bad input by throwing an exception whose message names the offending value and, for
 * responses, the person and item in 1-based numbers. The checks return nothing and change nothing,
 * so a caller simply continues when one passes. The response checks build on each other: the
 * length of y is settled first, and only then are its values read through a raw pointer, item by
 * item with N persons each.
 */
#include <tesmo/checks.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <stdexcept>

void check_model_type(ModelType type, const std::string& name) {
  // ModelType::other stands for a name that matched no known type, so the original string is
  // needed for the message.
  if (type != ModelType::other) return;
  std::string known;
  for (const char* t : model_type_names) known += std::string(known.empty() ? "" : ", ") + "\"" + t + "\"";
  throw std::invalid_argument("unknown model type '" + name + "': expected one of " + known);
}

void check_dimensions(int N, int J, int K, int G) {
  // Signs come first because check_element_count skips non-positive dimensions and would let a
  // negative one through.
  if (N < 0 || J < 0 || K < 0 || G < 0) {
    throw std::invalid_argument("the dimensions N, J, K and G must not be negative (got N = " +
                                std::to_string(N) + ", J = " + std::to_string(J) +
                                ", K = " + std::to_string(K) + ", G = " + std::to_string(G) + ")");
  }
  check_element_count("N * K", N, K);
  check_element_count("J * K", J, K);
}

void check_element_count(const std::string& what, int a, int b) {
  // Widened before multiplying: two ints would overflow at 70000 x 70000 = 4.9e9, which also
  // exceeds a 32-bit arma::uword.
  const unsigned long long count = static_cast<unsigned long long>(a) * static_cast<unsigned long long>(b);
  if (a > 0 && b > 0 && count > std::numeric_limits<arma::uword>::max()) {
    throw std::invalid_argument("the dimensions are too large: " + what + " = " +
                                std::to_string(count) + " elements, more than the " +
                                std::to_string(std::numeric_limits<arma::uword>::max()) +
                                " a matrix can hold");
  }
}

void check_response_count(const Rcpp::NumericVector& y, int N, int J,
                          const std::vector<int>& categories) {
  // The cast makes the product R_xlen_t, so N * J may exceed the int range.
  const R_xlen_t expected = static_cast<R_xlen_t>(N) * J;
  if (y.size() != expected) {
    throw std::invalid_argument("the response vector y has " + std::to_string(y.size()) +
                                " elements, but N * J = " + std::to_string(expected));
  }
  if (categories.empty()) {
    check_responses(y.begin(), y.size(), N);
  } else if (static_cast<int>(categories.size()) != J) {
    // One entry per item is required, since check_category_codes takes its number of items from
    // this vector and would otherwise read past y or leave items unchecked.
    throw std::invalid_argument("the categories are given for " + std::to_string(categories.size()) +
                                " items, but J = " + std::to_string(J));
  } else {
    check_category_codes(y.begin(), N, categories);
  }
}

void check_category_codes(const double* y, int N, const std::vector<int>& categories) {
  for (std::size_t j = 0; j < categories.size(); ++j) {
    for (int i = 0; i < N; ++i) {
      const double v = y[j * N + i];
      // NA arrives as a NaN and passes as missing. With 3 categories 0, 1 and 2 pass, while 3
      // fails the bound and 1.5 the floor test.
      if (std::isnan(v) || (v >= 0 && v < categories[j] && v == std::floor(v))) continue;
      std::ostringstream msg;
      msg << "response of person " << i + 1 << " to item " << j + 1 << " is " << v
          << ": item " << j + 1 << " has " << categories[j] << " categories, coded 0 to "
          << categories[j] - 1 << " (or NA)";
      throw std::invalid_argument(msg.str());
    }
  }
}

void check_responses(const double* y, std::size_t n, int N) {
  for (std::size_t t = 0; t < n; ++t) {
    const double v = y[t];
    if (std::isnan(v) || v == 0.0 || v == 1.0) continue;
    std::ostringstream msg;
    msg << "response y[" << t + 1 << "]";
    // Guards the division by N. With N = 5, t = 7 is y[8], person 3, item 2.
    if (N > 0) msg << " (person " << t % N + 1 << ", item " << t / N + 1 << ")";
    msg << " is " << v << ": responses must be 0, 1 or NA";
    throw std::invalid_argument(msg.str());
  }
}

void check_distance_shape(const arma::mat& distance, arma::uword n_rows, arma::uword n_cols) {
  if (distance.n_rows != n_rows || distance.n_cols != n_cols) {
    // The wording follows Armadillo's own error for a mismatched submatrix copy, required shape
    // first.
    throw std::logic_error("copy into submatrix: incompatible matrix dimensions: " +
                           std::to_string(n_rows) + "x" + std::to_string(n_cols) + " and " +
                           std::to_string(distance.n_rows) + "x" + std::to_string(distance.n_cols));
  }
}

void check_draw_width(arma::uword width, arma::uword n_values) {
  if (n_values != width) {
    throw std::logic_error("copy into submatrix: incompatible matrix dimensions: " +
                           std::to_string(width) + "x1 and " + std::to_string(n_values) + "x1");
  }
}

void check_rescaling_draws(arma::uword n_kept) {
  // Integer division: 0 or 1 kept draws give 0 and are refused, 2 give 1 and pass.
  if (n_kept / 2 == 0) throw std::logic_error("mean(): object has no elements");
}

void check_thin(int thin) {
  // RunSchedule divides by thin and takes remainders by it, so zero must not get through.
  if (thin < 1) throw std::invalid_argument("thin must be at least 1 (got " + std::to_string(thin) + ")");
}
