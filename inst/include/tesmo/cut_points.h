// The cut-points of items with ordered categories, and their move.
//
// Item j with C_j categories has the latent response's category boundaries
// -Inf = b_0 < b_1 = 0 < b_2 < ... < b_{C_j - 1} < b_{C_j} = +Inf: answer k
// (0-based) means b_k < z <= b_{k+1}. The first cut-point is fixed at 0, the
// intercept setting the item's level, so a two-category item is exactly the
// binary model. The free cut-points b_2, ..., b_{C_j - 1} are held as their
// log gaps d_k = log(b_k - b_{k-1}), k = 2..C_j - 1, whose prior is normal
// with mean log(median) and sd sdlog, independently (log-normal gaps).
//
// Given the latent responses the cut-points are confined between the
// largest latent response of one category and the smallest of the next, an
// interval that shrinks as 1/N: their Gibbs draw given the latent responses
// barely moves with thousands of persons. The move here integrates the latent
// responses out (Cowles, 1996): a random-walk Metropolis step on each item's
// log gaps judged by the ordinal probit likelihood of its answers given the
// linear predictors, followed by a fresh draw of the latent responses given
// the new boundaries (Ifa::update_z, which makes both). The expanded
// sampler moves each item's log gaps with its intercept and loadings instead
// (Ifa::update_items_marginal), one Newton proposal judged by the same
// likelihood: close to a draw from their distribution given the traits, at
// the cost of two passes over the answers where this move takes four.
#ifndef TESMO_CUT_POINTS_H
#define TESMO_CUT_POINTS_H

#include <RcppArmadillo.h>
#include <tesmo/densities.h>
#include <tesmo/latent_responses.h>
#include <tesmo/settings.h>

#include <vector>

// log(Phi(upper) - Phi(lower)) for lower < upper, accurate in both tails:
// the log probability of the category (lower, upper] of a latent response
// around 0 with unit variance (the bounds already shifted by its mean).
double log_category_probability(double lower, double upper);

// Adds log(Phi(upper) - Phi(lower)) to `sum`, as log_category_probability.
void add_log_category_probability(LogProbabilitySum& sum, double lower, double upper);

class CutPoints {
 public:
  // No ordered categories: every item binary.
  CutPoints() = default;
  // `categories` C_j of the J items (2 for a binary item); `tau` the free
  // cut-points b_2..b_{C_j - 1} of every item in item order, increasing and
  // above 0 within an item; the gaps' prior median and log-scale sd.
  CutPoints(std::vector<int> categories, const arma::vec& tau, double median, double sdlog);

  // Whether some item has free cut-points; without any, nothing here runs
  // and the binary model's draws are left exactly as they were.
  bool any() const { return log_gaps_.n_elem > 0; }
  const std::vector<int>& categories() const { return categories_; }
  int free_count(int j) const { return categories_.empty() ? 0 : categories_[j] - 2; }
  // Item j's C_j + 1 category boundaries, at its log gaps or at `d`.
  arma::vec boundaries(int j) const;
  arma::vec boundaries_at(int j, const arma::vec& d) const;
  // Item j's log gaps d (free_count(j)), and their replacement (a move of
  // the item's parameters with them; the latent responses' intervals must
  // follow).
  arma::vec log_gaps(int j) const;
  void set_log_gaps(int j, const arma::vec& d);
  // The free cut-points of every item, in the layout of `tau`.
  arma::vec values() const;
  // Their labels tau[item,k], k = 2..C_j - 1, the items named by `items` or
  // numbered.
  Rcpp::CharacterVector labels(const Rcpp::CharacterVector& items) const;

  // Every item's boundaries into the latent responses' intervals.
  void set_boundaries(LatentResponses& latent) const;
  // The Metropolis move of every item with free cut-points, given the N x J
  // linear predictors `eta` and the answers y (codes, NA when missing),
  // with the latent responses integrated out. The latent responses must be
  // drawn afresh right after (their intervals are set here).
  void update(const arma::mat& eta, const double* y, LatentResponses& latent);
  // The adaptation of the random-walk proposals.
  void set_adaptation(const AdaptationSettings& adaptation) { adaptation_ = adaptation; }

  // The working-scale move (Ifa::rescale_items) scales item j's latent
  // responses, intercept, loadings and cut-points by alpha: the log prior
  // ratio of the scaled gaps (their Jacobian cancels against the scaled
  // cut-points' share of the move's Haar measure), and the scaling itself.
  double log_prior_ratio_scaled(int j, double log_alpha) const;
  void scale(int j, double alpha);

  // The chain's state of the cut-points and their proposals, and back.
  Rcpp::List save_state() const;
  void restore_state(const Rcpp::List& state);

  // Each item's persons with an observed answer in the N x J answers y
  // (codes, NA when missing), grouped by category, lowest first: the
  // answers do not change within a chain, and a pass over an item in this
  // order meets the same kind of category many times in a row, which
  // spares the processor's branch predictor (about a tenth of a pass).
  // update() indexes them itself if they are not yet.
  void index_answers(const double* y, int N);
  const std::vector<int>& answered(int j) const { return answered_[j]; }
  // The ordinal probit log-likelihood of item j's answers (column j of the
  // indexed answers y) given its linear predictors and boundaries b
  // (C_j + 1).
  double answers_loglik(int j, const double* eta, const double* y, const arma::vec& b) const;
  // The log prior of one item's log gaps.
  double log_prior(const arma::vec& d) const;
  // That prior's mean and sd of each log gap.
  double prior_log_median() const { return log_median_; }
  double prior_sdlog() const { return sdlog_; }

 private:
  std::vector<int> categories_;
  std::vector<arma::uword> first_;   // item j's first log gap in log_gaps_
  arma::vec log_gaps_;
  double log_median_ = 0.0, sdlog_ = 1.0;
  std::vector<AdaptiveProposal> proposals_;  // one per item (unused for binary ones)
  AdaptationSettings adaptation_{0.0, 1.0, 0.234};
  long long steps_ = 0;  // adaptation steps taken, one per update()
  // Per item, the answered persons grouped by category and where those
  // above the lowest category start: the probability of the lowest,
  // Phi(0 - eta), does not depend on the free cut-points, so the move's
  // ratio reads the others alone.
  std::vector<std::vector<int>> answered_;
  std::vector<std::size_t> above_lowest_;
  arma::vec boundaries_of(int j, const arma::vec& d) const;
  double moving_loglik(int j, const double* eta, const double* y, const arma::vec& b) const;
  // The log-likelihood of item j's indexed answers from position `from` on.
  double indexed_loglik(int j, std::size_t from, const double* eta, const double* y, const arma::vec& b) const;
};

#endif
