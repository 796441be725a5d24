#include <tesmo/latent_responses.h>

#include <R_ext/Rdynload.h>
#include <cmath>
#include <limits>

namespace {

typedef double (*rtn1_fun)(double mean, double sd, double low, double high);

// RcppTN's truncated normal draw, looked up once per process on first use.
// The static local makes the initialisation thread-safe; unwindProtect turns a
// failed lookup (an R error) into a C++ exception so that the guard of the
// static is released properly and the error still reaches R.
rtn1_fun rtn1() {
  static const rtn1_fun fun = [] {
    DL_FUNC found = nullptr;
    Rcpp::unwindProtect([&]() -> SEXP {
      found = R_GetCCallable("RcppTN", "RcppTN_rtn1");
      return R_NilValue;
    });
    return reinterpret_cast<rtn1_fun>(found);
  }();
  return fun;
}

// The truncation bounds indexed by the answer: (-Inf, 0) for 0, (0, Inf) for 1.
const double lower[] = {-std::numeric_limits<double>::infinity(), 0.0};
const double upper[] = {0.0, std::numeric_limits<double>::infinity()};

}  // namespace

void draw_latent_responses(const Rcpp::NumericVector& y, const double* mu, arma::vec& z) {
  // One pass of plain reads: only the answers 0 and 1 (or missing) are
  // admitted, so the bounds are always indexed inside and the draws cost
  // little beyond RcppTN's own work.
  const double* response = y.begin();
  for (arma::uword t = 0; t < z.n_elem; ++t) {
    const double m = mu ? mu[t] : 0.0;
    if (std::isnan(response[t])) {
      z[t] = m + arma::randn();
    } else {
      const R_xlen_t v = static_cast<R_xlen_t>(response[t]);
      z[t] = rtn1()(m, 1.0, lower[v], upper[v]);
    }
  }
}
