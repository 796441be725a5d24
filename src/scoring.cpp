// Scoring new persons from their answers.
//
// Given the item parameters c, A and the prior N(m, Sigma) of the new
// persons' traits at a stored draw, the traits' posterior is sampled by data
// augmentation, as in fitting: the latent responses z_ij ~ N(c_j + A_j'theta_i, 1)
// truncated to the side of the answer (unrestricted where the answer is
// missing), then the traits given z, normal with precision
// Q = Sigma^-1 + (A'A per person) and mean Q^-1 (Sigma^-1 m + (z - c)'A).
// Running the sampler along the posterior draws, a few sweeps per draw,
// averages the traits' conditional posterior over the item parameters'
// posterior, which is the posterior of a new person's traits.
#include <tesmo/checks.h>
#include <tesmo/ifa.h>
#include <tesmo/labels.h>
#include <tesmo/latent_responses.h>
#include <tesmo/linalg.h>
#include <tesmo/places_predict.h>
#include <tesmo/scoring.h>
#include <tesmo/transforms.h>

#include <memory>
#include <stdexcept>

namespace {

// The traits' full conditional at one draw: its precision's lower Cholesky
// factor and the prior's share Sigma^-1 m of the linear term. With
// independent persons both are per person (K x K factor, N_new x K prior
// term, since every person shares Sf and the augmented responses make A'A the
// same for all); with coupled persons they are whole (N_new*K).
struct TraitConditional {
  arma::mat chol;
  arma::mat prior_term;
};

// Sigma^-1 of a lower Cholesky factor L (Sigma = L L'): L^-T L^-1.
arma::mat precision_from_factor(arma::mat L) {
  inv_trimatl_inplace(L);
  crossprod_trimatl_inplace(L);
  return L;
}

TraitConditional trait_conditional(const NewTraitPrior& prior, const arma::mat& A, int N_new, int K) {
  TraitConditional out;
  const arma::mat AtA = A.t() * A;
  if (!prior.factor.is_empty()) {
    const arma::mat P0 = precision_from_factor(prior.factor);
    out.chol = chol_lower(P0 + AtA);
    out.prior_term = arma::reshape(prior.mean, N_new, K) * P0;
    return out;
  }
  arma::mat Sigma = prior.S22;
  sub_crossprod_inplace(Sigma, prior.W);
  chol_lower_inplace(Sigma);
  const arma::mat P0 = precision_from_factor(Sigma);
  out.chol = P0 + arma::kron(AtA, arma::eye(N_new, N_new));
  chol_lower_inplace(out.chol);
  out.prior_term = P0 * prior.mean;
  return out;
}

// theta ~ N(Q^-1 h, Q^-1) with Q = L L': theta = L^-T (L^-1 h + e), e standard
// normal. For independent persons the columns of the K x N_new matrix hold
// the persons.
arma::mat draw_traits(const TraitConditional& cond, const arma::mat& linear, int N_new, int K,
                      bool independent) {
  arma::mat h = independent ? arma::mat((cond.prior_term + linear).t())
                            : arma::mat(cond.prior_term + arma::vectorise(linear));
  solve_trimatl_inplace(cond.chol, h, false);
  h += arma::randn<arma::mat>(h.n_rows, h.n_cols);
  solve_trimatl_inplace(cond.chol, h, true);
  return independent ? arma::mat(h.t()) : arma::reshape(h, N_new, K);
}

// Stored draws of the free cut-points (one column per draw, item by item),
// and each item's boundaries -Inf, 0, tau_2, ..., +Inf at a draw.
class CutPointDraws {
 public:
  CutPointDraws(const std::vector<int>& categories, arma::mat tau, arma::uword n_draws)
      : categories_(categories), tau_(std::move(tau)) {
    arma::uword free = 0;
    for (const int C : categories_) free += C > 2 ? C - 2 : 0;
    if (tau_.n_rows != free || tau_.n_cols != n_draws) {
      throw std::invalid_argument("tau_draws must have one row per free cut-point (" + std::to_string(free) +
                                  ") and one column per draw (" + std::to_string(n_draws) + "); got " +
                                  std::to_string(tau_.n_rows) + "x" + std::to_string(tau_.n_cols));
    }
  }
  void set(LatentResponses& latent, arma::uword t) const {
    arma::uword free = 0;
    for (std::size_t j = 0; j < categories_.size(); ++j) {
      const int C = categories_[j];
      if (C <= 2) continue;
      std::vector<double> b(C + 1);
      b[0] = -arma::datum::inf;
      b[1] = 0.0;
      for (int k = 2; k < C; ++k) b[k] = tau_(free++, t);
      b[C] = arma::datum::inf;
      latent.set_boundaries(static_cast<int>(j), b.data());
    }
  }

 private:
  std::vector<int> categories_;
  arma::mat tau_;
};

void check_score_args(const Rcpp::NumericVector& y_new, int N_new, const arma::mat& c_draws,
                      const arma::mat& A_draws, int J, int K, int warmup, int sweeps) {
  if (N_new < 1) throw std::invalid_argument("N_new must be at least 1 (got " + std::to_string(N_new) + ")");
  const unsigned long long expected = static_cast<unsigned long long>(N_new) * J;
  if (static_cast<unsigned long long>(y_new.size()) != expected) {
    throw std::invalid_argument("y_new has " + std::to_string(y_new.size()) + " elements, but N_new * J = " +
                                std::to_string(expected));
  }
  if (c_draws.n_rows != static_cast<arma::uword>(J) ||
      A_draws.n_rows != static_cast<arma::uword>(J) * K || A_draws.n_cols != c_draws.n_cols) {
    throw std::invalid_argument("c_draws and A_draws must have J = " + std::to_string(J) + " and J * K = " +
                                std::to_string(J * K) + " rows and one column per draw each (got " +
                                std::to_string(c_draws.n_rows) + "x" + std::to_string(c_draws.n_cols) +
                                " and " + std::to_string(A_draws.n_rows) + "x" +
                                std::to_string(A_draws.n_cols) + ")");
  }
  if (warmup < 0 || sweeps < 1) {
    throw std::invalid_argument("warmup must not be negative and sweeps must be at least 1 (got " +
                                std::to_string(warmup) + " and " + std::to_string(sweeps) + ")");
  }
}

}  // namespace

// [[Rcpp::export]]
Rcpp::List score_cpp(Rcpp::NumericVector y_new, int N_new, arma::mat c_draws, arma::mat A_draws,
                     arma::mat theta_draws, arma::mat chol_draws, arma::mat corr_draws,
                     arma::mat T_draws, arma::mat phi_draws, arma::mat B_draws,
                     Rcpp::NumericVector y, arma::mat X, arma::mat X_new, arma::mat kernel,
                     arma::mat kernel_new, arma::mat kernel_cross, int N, int J, int K, int G,
                     arma::mat A_pattern, arma::mat T, arma::vec V_sd, std::string type,
                     int warmup, int sweeps, std::string latent_draw,
                     Rcpp::List places = R_NilValue,
                     Rcpp::Nullable<Rcpp::IntegerVector> categories = R_NilValue,
                     Rcpp::Nullable<Rcpp::NumericMatrix> tau_draws = R_NilValue) {
  check_element_count("N_new * K", N_new, K);
  check_score_args(y_new, N_new, c_draws, A_draws, J, K, warmup, sweeps);
  // The fitted model gives the new persons' prior; the new persons' answers
  // are checked as a fit's are, and their latent responses are drawn as in
  // fitting, over the intervals of each draw's cut-points where the items
  // have ordered categories.
  Ifa fitted(y, X, kernel, N, J, K, G, A_pattern, T, V_sd, type);
  check_dimensions(N_new, J, K, G);
  const std::vector<int> C = categories.isNull() ? std::vector<int>()
                                                 : Rcpp::as<std::vector<int>>(categories.get());
  if (!C.empty() && static_cast<int>(C.size()) != J) {
    throw std::invalid_argument("categories must give the number of categories of each of the " +
                                std::to_string(J) + " items (got " + std::to_string(C.size()) + ")");
  }
  if (C.empty()) {
    check_responses(y_new.begin(), y_new.size(), N_new);
  } else {
    check_category_codes(y_new.begin(), N_new, C);
  }
  const CutPointDraws cuts(C, tau_draws.isNull() ? arma::mat(0, c_draws.n_cols)
                                                 : Rcpp::as<arma::mat>(tau_draws.get()), c_draws.n_cols);
  LatentResponses latent(y_new.begin(), N_new, J, parse_latent_draw(latent_draw), C);
  arma::vec z(y_new.size());
  const TraitPriorDraws draws{std::move(theta_draws), std::move(chol_draws), std::move(corr_draws),
                              std::move(T_draws), std::move(phi_draws), std::move(B_draws)};
  const bool independent = has_independent_persons(fitted.type);
  std::unique_ptr<PlacePredictor> through_places;
  if (places.size() > 0) {
    through_places.reset(
        new PlacePredictor(places, list_element<Rcpp::List>(places, "new_persons", "the places")));
  }

  const arma::uword S = c_draws.n_cols;
  arma::mat out(static_cast<arma::uword>(N_new) * K, S);
  arma::mat Theta;
  for (arma::uword t = 0; t < S; ++t) {
    NewTraitPrior prior;
    if (through_places) {
      through_places->set_draw(draws, t);
      prior = through_places->prior();
    } else {
      prior = fitted.new_trait_prior(draws, t, X_new, kernel_new, kernel_cross, N_new);
    }
    const arma::vec c_t = c_draws.col(t);
    const arma::mat A_t = vec2mat(A_draws.col(t), J, K) % A_pattern;
    cuts.set(latent, t);
    const TraitConditional cond = trait_conditional(prior, A_t, N_new, K);
    if (t == 0) Theta = arma::reshape(prior.mean, N_new, K);
    const int n_sweeps = sweeps + (t == 0 ? warmup : 0);
    for (int sweep = 0; sweep < n_sweeps; ++sweep) {
      // A long run of sweeps (a large `sweeps` or `warmup`) answers an
      // interrupt, as fitting does at every iteration.
      Rcpp::checkUserInterrupt();
      arma::mat eta = Theta * A_t.t();
      eta.each_row() += c_t.t();
      latent.draw(eta.memptr(), z);
      arma::mat residual = arma::reshape(z, N_new, J);
      residual.each_row() -= c_t.t();
      Theta = draw_traits(cond, residual * A_t, N_new, K, independent);
    }
    out.col(t) = arma::vectorise(Theta);
  }
  return Rcpp::List::create(Rcpp::Named("theta") = draws_matrix(out, name_samples_mat(N_new, K, "Theta")));
}
