// Reference timings for the benchmark, compiled against the same R, RcppTN
// and BLAS/LAPACK as the package: the floor of one latent response sweep and
// one Cholesky factorisation of an n x n matrix.
#define USE_FC_LEN_T
#include <Rcpp.h>
#include <R_ext/Lapack.h>
#include <R_ext/Rdynload.h>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>
#ifndef FCONE
#define FCONE
#endif

namespace {

typedef double (*rtn1_fun)(double mean, double sd, double low, double high);

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> x) {
  std::sort(x.begin(), x.end());
  const std::size_t n = x.size();
  return n % 2 ? x[n / 2] : 0.5 * (x[n / 2 - 1] + x[n / 2]);
}

}  // namespace

// Seconds for one sweep of N*J truncated normal draws through RcppTN's
// routine, each around its linear predictor mu on the half-line of its 0/1
// response: the draws a latent response update cannot avoid. Median of reps.
// [[Rcpp::export]]
double tn_sweep_seconds(Rcpp::NumericVector y, Rcpp::NumericVector mu, int reps) {
  const rtn1_fun rtn1 = reinterpret_cast<rtn1_fun>(R_GetCCallable("RcppTN", "RcppTN_rtn1"));
  const R_xlen_t n = y.size();
  std::vector<double> z(n), times;
  const double low[2] = {R_NegInf, 0.0}, high[2] = {0.0, R_PosInf};
  Rcpp::RNGScope scope;
  for (int r = 0; r < reps; ++r) {
    const auto start = std::chrono::steady_clock::now();
    for (R_xlen_t t = 0; t < n; ++t) {
      const int v = static_cast<int>(y[t]);
      z[t] = rtn1(mu[t], 1.0, low[v], high[v]);
    }
    times.push_back(seconds_since(start));
  }
  return median(times);
}

// Seconds for one in-place Cholesky factorisation (LAPACK dpotrf, lower) of
// the symmetric positive definite S. The copy into the work array is not
// timed. Median of reps.
// [[Rcpp::export]]
double chol_seconds(Rcpp::NumericMatrix S, int reps) {
  const int n = S.nrow();
  std::vector<double> work(static_cast<std::size_t>(n) * n), times;
  for (int r = 0; r < reps; ++r) {
    std::memcpy(work.data(), S.begin(), sizeof(double) * work.size());
    int info = 0;
    const auto start = std::chrono::steady_clock::now();
    F77_CALL(dpotrf)("L", &n, work.data(), &n, &info FCONE);
    times.push_back(seconds_since(start));
    if (info != 0) Rcpp::stop("dpotrf failed with info %d", info);
  }
  return median(times);
}
