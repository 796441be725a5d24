/*
 * Keeps the ordered cut-points of all items as logs of the gaps between them, so that a random
 * walk on the logs cannot break their order. The gaps of all items share one vector, in which
 * first_ gives each item's offset, and boundaries_at() turns them back into category limits.
 * update() proposes new gaps item by item, scores them with the category probabilities defined
 * first, and passes the resulting limits to the latent responses. Items with two categories have
 * no free cut-point and are skipped.
 */
#include <tesmo/chain_state.h>
#include <tesmo/cut_points.h>
#include <tesmo/densities.h>
#include <tesmo/ifa.h>

#include <Rmath.h>
#include <cmath>
#include <algorithm>
#include <climits>
#include <limits>
#include <stdexcept>
#include <string>

namespace {

const double INF = std::numeric_limits<double>::infinity();

// Proposals of each item's cut-point move per sweep. Each costs one pass
// over the item's answers; with several, the move comes close to a draw
// from the cut-points' distribution given the linear predictors.
const int CUT_POINT_PROPOSALS = 3;

}  // namespace

namespace {

// Phi(upper) - Phi(lower) for lower < upper, the category taken below 0 by
// symmetry (Phi(u) - Phi(l) = Phi(-l) - Phi(-u)), where both terms are
// small and exact; the bounds mirrored so in place. The top category is
// mirrored too, so that both end categories are Phi of one bound.
double mirrored_category_probability(double& lower, double& upper) {
  // The interval (6, 7) becomes (-7, -6), and (-1, INF) becomes (-INF, 1), so the test below for
  // an infinite lower bound catches both end categories.
  if (lower > 0 || upper == INF) {
    const double l = lower;
    lower = -upper;
    upper = -l;
  }
  if (lower == -INF) return 0.5 * std::erfc(-upper * M_SQRT1_2);
  return 0.5 * (std::erfc(-upper * M_SQRT1_2) - std::erfc(-lower * M_SQRT1_2));
}

// The log of that probability deep in the lower tail, where the difference
// underflows (bounds mirrored).
double log_tail_probability(double lower, double upper) {
  const double log_u = log_pnorm(upper);
  if (lower == -INF) return log_u;
  return log_u + std::log1p(-std::exp(log_pnorm(lower) - log_u));
}

}  // namespace

// The first call mirrors the local copies of the bounds, and the tail formula relies on that. For
// (40, 41) the bounds become (-41, -40), the difference underflows to 0, and the log is formed
// from log Phi(-40) instead.
double log_category_probability(double lower, double upper) {
  const double p = mirrored_category_probability(lower, upper);
  if (p > 1e-300) return std::log(p);
  return log_tail_probability(lower, upper);
}

void add_log_category_probability(LogProbabilitySum& sum, double lower, double upper) {
  const double p = mirrored_category_probability(lower, upper);
  if (p > LogProbabilitySum::SMALLEST) {
    sum.add(p);
  } else {
    sum.add_log(p > 1e-300 ? std::log(p) : log_tail_probability(lower, upper));
  }
}

CutPoints::CutPoints(std::vector<int> categories, const arma::vec& tau, double median, double sdlog)
    : categories_(std::move(categories)), log_median_(std::log(median)), sdlog_(sdlog) {
  const int J = static_cast<int>(categories_.size());
  first_.resize(J);
  proposals_.resize(J);
  arma::uword n = 0;
  for (int j = 0; j < J; ++j) {
    if (categories_[j] < 2) {
      throw std::invalid_argument("item " + std::to_string(j + 1) + " has " +
                                  std::to_string(categories_[j]) +
                                  " categories; every item needs at least 2");
    }
    // Categories 2, 4 and 3 have 0, 2 and 1 free cut-points, which gives offsets 0, 0 and 2 and a
    // total of 3.
    first_[j] = n;
    n += free_count(j);
  }
  if (tau.n_elem != n) {
    throw std::invalid_argument("tau_init has " + std::to_string(tau.n_elem) +
                                " elements, but the categories have " + std::to_string(n) +
                                " free cut-points");
  }
  log_gaps_.set_size(n);
  for (int j = 0; j < J; ++j) {
    double previous = 0.0;
    for (int k = 0; k < free_count(j); ++k) {
      const double gap = tau[first_[j] + k] - previous;
      // Written as a negation so that a NaN gap is refused too; a zero or negative gap has no
      // finite log.
      if (!(gap > 0)) {
        throw std::invalid_argument("tau_init must increase from 0 within each item; item " +
                                    std::to_string(j + 1) + " has a gap of " + std::to_string(gap));
      }
      log_gaps_[first_[j] + k] = std::log(gap);
      previous = tau[first_[j] + k];
    }
    const arma::uword d = free_count(j);
    if (d == 0) continue;
    // With thousands of answers a log gap's posterior sd is a few
    // hundredths; the adaptation finds the scale from there.
    proposals_[j] = AdaptiveProposal{log_gaps_.subvec(first_[j], arma::size(d, 1)),
                                     arma::eye(d, d) * 1e-3, std::log(2.38 * 2.38 / std::max<arma::uword>(d, 1))};
  }
}

// Answer k of item j lies between b[k] and b[k + 1]. The first finite cut-point is fixed at 0 and
// the gaps accumulate from there: four categories with gaps 0.8 and 1.2 give -INF, 0, 0.8, 2, INF.
// With two categories d is not read, so it may be empty.
arma::vec CutPoints::boundaries_at(int j, const arma::vec& d) const {
  const int C = categories_[j];
  arma::vec b(C + 1);
  b[0] = -INF;
  b[1] = 0.0;
  for (int k = 2; k < C; ++k) b[k] = b[k - 1] + std::exp(d[k - 2]);
  b[C] = INF;
  return b;
}

arma::vec CutPoints::boundaries(int j) const { return boundaries_at(j, log_gaps(j)); }

arma::vec CutPoints::log_gaps(int j) const {
  return free_count(j) > 0 ? arma::vec(log_gaps_.subvec(first_[j], arma::size(free_count(j), 1))) : arma::vec();
}

void CutPoints::set_log_gaps(int j, const arma::vec& d) {
  log_gaps_.subvec(first_[j], arma::size(free_count(j), 1)) = d;
}

arma::vec CutPoints::values() const {
  arma::vec out(log_gaps_.n_elem);
  for (int j = 0; j < static_cast<int>(categories_.size()); ++j) {
    const arma::vec b = boundaries(j);
    // The first two boundaries, minus infinity and the fixed 0, are not free, hence the shift by
    // 2.
    for (int k = 0; k < free_count(j); ++k) out[first_[j] + k] = b[k + 2];
  }
  return out;
}

Rcpp::CharacterVector CutPoints::labels(const Rcpp::CharacterVector& items) const {
  Rcpp::CharacterVector out(log_gaps_.n_elem);
  for (int j = 0; j < static_cast<int>(categories_.size()); ++j) {
    const std::string item = items.size() > 0 ? Rcpp::as<std::string>(items[j]) : std::to_string(j + 1);
    for (int k = 0; k < free_count(j); ++k) {
      // Numbering starts at 2 because cut-point 1 is the fixed 0; the third item with four
      // categories and no name gets tau[3,2] and tau[3,3].
      out[first_[j] + k] = "tau[" + item + "," + std::to_string(k + 2) + "]";
    }
  }
  return out;
}

void CutPoints::set_boundaries(LatentResponses& latent) const {
  for (int j = 0; j < static_cast<int>(categories_.size()); ++j) {
    if (free_count(j) > 0) latent.set_boundaries(j, boundaries(j).memptr());
  }
}

double CutPoints::log_prior(const arma::vec& d) const {
  double sum = 0.0;
  for (const double x : d) sum += R::dnorm(x, log_median_, sdlog_, 1);
  return sum;
}

// Lists each item's answered rows grouped by category, lowest first, and notes where category 1
// begins. Answers 2, 0, NaN, 1, 0 give rows 1, 4, 3, 0 and a start of 2; a missing answer equals
// no category and drops out.
void CutPoints::index_answers(const double* y, int N) {
  answered_.assign(categories_.size(), std::vector<int>());
  above_lowest_.assign(categories_.size(), 0);
  for (std::size_t j = 0; j < categories_.size(); ++j) {
    const double* y_j = y + j * N;
    for (int k = 0; k < categories_[j]; ++k) {
      if (k == 1) above_lowest_[j] = answered_[j].size();
      for (int i = 0; i < N; ++i) {
        if (y_j[i] == k) answered_[j].push_back(i);
      }
    }
  }
}

double CutPoints::answers_loglik(int j, const double* eta, const double* y, const arma::vec& b) const {
  return indexed_loglik(j, 0, eta, y, b);
}

// Leaves out the lowest category, whose limits, minus infinity and 0, do not depend on the gaps.
// Its terms would cancel in the acceptance ratio of update().
double CutPoints::moving_loglik(int j, const double* eta, const double* y, const arma::vec& b) const {
  return indexed_loglik(j, above_lowest_[j], eta, y, b);
}

double CutPoints::indexed_loglik(int j, std::size_t from, const double* eta, const double* y,
                                 const arma::vec& b) const {
  LogProbabilitySum sum;
  for (auto i = answered_[j].begin() + from; i != answered_[j].end(); ++i) {
    const int k = static_cast<int>(y[*i]);
    add_log_category_probability(sum, b[k] - eta[*i], b[k + 1] - eta[*i]);
  }
  return sum.value();
}

void CutPoints::update(const arma::mat& eta, const double* y, LatentResponses& latent) {
  const int N = static_cast<int>(eta.n_rows);
  // The index is built once and reused, so later calls must pass the same answers;
  // indexed_loglik() takes rows from it but categories from y.
  if (answered_.empty()) index_answers(y, N);
  const int step = static_cast<int>(std::min<long long>(steps_, INT_MAX - 1));
  ++steps_;
  for (int j = 0; j < static_cast<int>(categories_.size()); ++j) {
    const arma::uword n = free_count(j);
    if (n == 0) continue;
    // A view into log_gaps_, not a copy: assigning an accepted d_star to it changes the stored
    // gaps, which boundaries(j) reads after the loop.
    arma::subview_col<double> d = log_gaps_.subvec(first_[j], arma::size(n, 1));
    const double* eta_j = eta.colptr(j);
    const double* y_j = y + static_cast<std::size_t>(j) * N;
    double current = moving_loglik(j, eta_j, y_j, boundaries_at(j, d)) + log_prior(d);
    AdaptiveProposal& proposal = proposals_[j];
    for (int r = 0; r < CUT_POINT_PROPOSALS; ++r) {
      const arma::vec d_star = d + proposal.chol() * arma::randn<arma::vec>(n);
      const double proposed = moving_loglik(j, eta_j, y_j, boundaries_at(j, d_star)) + log_prior(d_star);
      const double log_r = proposed - current;
      // The random walk is symmetric, so no proposal density enters the ratio. A NaN ratio fails
      // the comparison and is rejected.
      if (log_r > std::log(R::runif(0.0, 1.0))) {
        d = d_star;
        current = proposed;
      }
      proposal.adapt(d, log_r, adaptation_, step * CUT_POINT_PROPOSALS + r);
    }
    latent.set_boundaries(j, boundaries(j).memptr());
  }
}

// Multiplying an item's cut-points by alpha multiplies each gap by alpha, so each log gap shifts
// by log_alpha while the fixed 0 stays put. This gives the prior's part of the change alone;
// scale() carries it out and takes alpha itself, which must be positive.
double CutPoints::log_prior_ratio_scaled(int j, double log_alpha) const {
  const arma::vec d = log_gaps_.subvec(first_[j], arma::size(free_count(j), 1));
  return log_prior(d + log_alpha) - log_prior(d);
}

void CutPoints::scale(int j, double alpha) {
  log_gaps_.subvec(first_[j], arma::size(free_count(j), 1)) += std::log(alpha);
}

Rcpp::List CutPoints::save_state() const {
  Rcpp::List proposals(categories_.size());
  for (std::size_t j = 0; j < categories_.size(); ++j) {
    // Items without free cut-points keep a NULL entry, so list positions still match item numbers;
    // restore_state() skips them by the same test.
    if (free_count(static_cast<int>(j)) > 0) proposals[j] = proposals_[j].save();
  }
  return Rcpp::List::create(Rcpp::Named("log_gaps") = state_values(log_gaps_),
                            Rcpp::Named("proposals") = proposals,
                            Rcpp::Named("steps") = static_cast<double>(steps_));
}

// Brings back the gaps, proposals and step count, but does not touch the limits held by a
// LatentResponses; set_boundaries() passes those on.
void CutPoints::restore_state(const Rcpp::List& state) {
  log_gaps_ = state_vector(state, "log_gaps", log_gaps_.n_elem);
  const Rcpp::List proposals = state_list(state, "proposals");
  if (proposals.size() != static_cast<R_xlen_t>(categories_.size())) {
    throw std::invalid_argument("the saved cut-point proposals are for " + std::to_string(proposals.size()) +
                                " items, but the model has " + std::to_string(categories_.size()));
  }
  for (std::size_t j = 0; j < categories_.size(); ++j) {
    if (free_count(static_cast<int>(j)) > 0) proposals_[j].restore(Rcpp::List(proposals[j]));
  }
  steps_ = static_cast<long long>(state_number(state, "steps"));
}

void Ifa::update_cut_points(const arma::mat& eta) {
  if (cut_points.any()) cut_points.update(eta, y.begin(), latent);
}
