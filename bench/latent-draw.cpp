// The latent response sweep for bench/latent-draw.R, compiled against the
// installed tesmo (its truncated normal draw) and RcppTN (the draw routine
// that the registered fitting routine calls). Draw t has mean mu[t] and the
// interval [lower[k], upper[k]], k = interval[t].
#include <Rcpp.h>
#include <R_ext/Random.h>
#include <R_ext/Rdynload.h>
#include <tesmo/truncnorm.h>

#include <chrono>
#include <vector>

namespace {

typedef double (*rtn1_fun)(double mean, double sd, double low, double high);

rtn1_fun rtn1() {
  return reinterpret_cast<rtn1_fun>(R_GetCCallable("RcppTN", "RcppTN_rtn1"));
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

// One sweep by the given method ("tesmo" or "RcppTN"): the draws.
// [[Rcpp::export]]
Rcpp::NumericVector latent_sweep(std::string method, Rcpp::NumericVector mu,
                                 Rcpp::IntegerVector interval, Rcpp::NumericVector lower,
                                 Rcpp::NumericVector upper) {
  const R_xlen_t n = mu.size();
  Rcpp::NumericVector z(n);
  if (method == "tesmo") {
    draw_truncated_normals(mu.begin(), interval.begin(), lower.begin(), upper.begin(),
                           lower.size(), z.begin(), n);
  } else {
    const rtn1_fun draw = rtn1();
    for (R_xlen_t t = 0; t < n; ++t) z[t] = draw(mu[t], 1.0, lower[interval[t]], upper[interval[t]]);
  }
  return z;
}

// Seconds of `reps` repetitions of four sweeps over the same draws: N x J
// uniforms from R's generator (the floor), tesmo's batch over shared
// intervals, tesmo's single draw called once per draw, and RcppTN's routine
// once per draw. One row per repetition; the sweeps of a row run back to
// back, so that their ratios see the same load.
// [[Rcpp::export]]
Rcpp::NumericMatrix sweep_seconds(Rcpp::NumericVector mu, Rcpp::IntegerVector interval,
                                  Rcpp::NumericVector lower, Rcpp::NumericVector upper,
                                  int reps) {
  const rtn1_fun draw = rtn1();
  const std::size_t n = mu.size();
  std::vector<double> z(n);
  Rcpp::NumericMatrix out(reps, 4);
  Rcpp::colnames(out) = Rcpp::CharacterVector::create("uniforms", "batch", "single", "RcppTN");
  const double* m = mu.begin();
  const int* k = interval.begin();
  const double* low = lower.begin();
  const double* high = upper.begin();
  for (int r = 0; r < reps; ++r) {
    auto start = std::chrono::steady_clock::now();
    for (std::size_t t = 0; t < n; ++t) z[t] = unif_rand();
    out(r, 0) = seconds_since(start);

    start = std::chrono::steady_clock::now();
    draw_truncated_normals(m, k, low, high, lower.size(), z.data(), n);
    out(r, 1) = seconds_since(start);

    start = std::chrono::steady_clock::now();
    for (std::size_t t = 0; t < n; ++t) z[t] = draw_truncated_normal(m[t], low[k[t]], high[k[t]]);
    out(r, 2) = seconds_since(start);

    start = std::chrono::steady_clock::now();
    for (std::size_t t = 0; t < n; ++t) z[t] = draw(m[t], 1.0, low[k[t]], high[k[t]]);
    out(r, 3) = seconds_since(start);
  }
  return out;
}
