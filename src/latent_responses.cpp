#include <tesmo/latent_responses.h>
#include <tesmo/truncnorm.h>

#include <R_ext/Rdynload.h>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace {

const double INF = std::numeric_limits<double>::infinity();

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

}  // namespace

LatentDraw parse_latent_draw(const std::string& name) {
  if (name == "ziggurat") return LatentDraw::ziggurat;
  if (name == "RcppTN") return LatentDraw::rcpptn;
  throw std::invalid_argument("latent_draw must be \"ziggurat\" or \"RcppTN\", not \"" + name + "\"");
}

LatentResponses::LatentResponses(const double* y, int N, int J, LatentDraw how,
                                 const std::vector<int>& categories)
    : N_(N), how_(how) {
  if (!categories.empty() && static_cast<int>(categories.size()) != J) {
    throw std::invalid_argument("the categories are given for " + std::to_string(categories.size()) +
                                " items, but there are " + std::to_string(J));
  }
  first_.resize(J);
  for (int j = 0; j < J; ++j) {
    const int C = categories.empty() ? 2 : categories[j];
    first_[j] = static_cast<int>(lower_.size());
    // Boundaries -Inf, 0, 1, ..., C - 2, +Inf until the cut-points are set.
    for (int k = 0; k < C; ++k) {
      lower_.push_back(k == 0 ? -INF : k - 1.0);
      upper_.push_back(k == C - 1 ? INF : static_cast<double>(k));
    }
  }
  const int whole_line = static_cast<int>(lower_.size());
  lower_.push_back(-INF);
  upper_.push_back(INF);

  const std::size_t n = static_cast<std::size_t>(N) * J;
  code_.resize(n);
  for (std::size_t t = 0; t < n; ++t) {
    code_[t] = std::isnan(y[t]) ? whole_line : first_[t / N] + static_cast<int>(y[t]);
  }
}

void LatentResponses::set_boundaries(int j, const double* boundaries) {
  const int C = (j + 1 < static_cast<int>(first_.size()) ? first_[j + 1]
                                                          : static_cast<int>(lower_.size()) - 1) -
                first_[j];
  for (int k = 0; k < C; ++k) {
    lower_[first_[j] + k] = boundaries[k];
    upper_[first_[j] + k] = boundaries[k + 1];
  }
}

void LatentResponses::draw(const double* mu, arma::vec& z) const {
  draw_range(mu, z.memptr(), 0, code_.size());
}

void LatentResponses::draw_item(int j, const double* mu, arma::vec& z) const {
  draw_range(mu, z.memptr(), static_cast<std::size_t>(j) * N_, static_cast<std::size_t>(N_));
}

void LatentResponses::draw_range(const double* mu, double* z, std::size_t first,
                                 std::size_t n) const {
  if (how_ == LatentDraw::ziggurat) {
    // One pass over the codes; a null mu (the chain's start) as zeros.
    std::vector<double> zeros;
    if (!mu) zeros.assign(n, 0.0);
    draw_truncated_normals(mu ? mu + first : zeros.data(), code_.data() + first, lower_.data(),
                           upper_.data(), static_cast<int>(lower_.size()), z + first, n);
    return;
  }
  // RcppTN's stream: its draw for a truncated response, a normal from R's
  // normal generator for a missing one.
  for (std::size_t t = first; t < first + n; ++t) {
    const double m = mu ? mu[t] : 0.0;
    const int k = code_[t];
    if (lower_[k] == -INF && upper_[k] == INF) {
      z[t] = m + arma::randn();
    } else {
      z[t] = rtn1()(m, 1.0, lower_[k], upper_[k]);
    }
  }
}
