// Timing of the latent response update against its once-per-sweep check of
// the linear predictor. Compiled by guard_cost.R against the installed tesmo.
// [[Rcpp::depends(RcppArmadillo)]]
#include <tesmo/ifa.h>

#include <chrono>

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

Ifa build(Rcpp::List a) {
  return Ifa(Rcpp::as<Rcpp::NumericVector>(a["y"]), Rcpp::as<arma::mat>(a["X"]),
             Rcpp::as<arma::mat>(a["kernel"]), a["N"], a["J"], a["K"], a["G"],
             Rcpp::as<arma::mat>(a["A_pattern"]), Rcpp::as<arma::mat>(a["T_init"]),
             Rcpp::as<arma::vec>(a["V_sd"]), Rcpp::as<arma::mat>(a["adap_Sigma_init"]),
             a["adap_scale_init"], Rcpp::as<arma::vec>(a["c_init"]),
             Rcpp::as<arma::mat>(a["A_init"]), Rcpp::as<arma::mat>(a["corr_init"]),
             Rcpp::as<arma::mat>(a["B_init"]), Rcpp::as<arma::vec>(a["T_free_init"]),
             Rcpp::as<arma::vec>(a["phi_init"]), Rcpp::as<std::string>(a["type"]));
}

}  // namespace

// Seconds for `reps` calls of the latent response update, and for `reps`
// passes of the guard's test (finite and at most 1e100 in absolute value)
// over the same linear predictor.
// [[Rcpp::export]]
Rcpp::NumericVector time_update_z(Rcpp::List args, Rcpp::NumericVector theta, int reps) {
  Ifa model = build(args);
  model.theta = Rcpp::as<arma::vec>(theta);
  auto start = std::chrono::steady_clock::now();
  for (int r = 0; r < reps; ++r) model.update_z();
  const double update = seconds_since(start);

  arma::mat mu = matrix_view(model.theta, model.N, model.K) * model.A.t();
  mu.each_row() += model.c.t();
  int flagged = 0;
  start = std::chrono::steady_clock::now();
  for (int r = 0; r < reps; ++r) {
    for (arma::uword t = 0; t < mu.n_elem; ++t) flagged += !(std::abs(mu[t]) <= 1e100);
    mu[r % mu.n_elem] += 0.0 * flagged;  // keeps the passes from being merged
  }
  const double check = seconds_since(start);
  return Rcpp::NumericVector::create(Rcpp::_["update_z"] = update, Rcpp::_["check"] = check,
                                     Rcpp::_["flagged"] = flagged);
}
