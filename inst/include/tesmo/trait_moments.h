// Running moments of the fitted persons' traits over a chain's kept draws,
// so that each person's posterior mean and standard deviation are known
// without storing the draws (keep_theta = FALSE).
//
// The stored draws are brought into one sign convention per factor after the
// run (R/signs.R): a draw is flipped as a whole where the loading of the
// factor's anchor item is negative, and the anchor (the free item with the
// largest mean absolute loading over all chains) is known only then. A flip
// leaves the traits' spread about zero alone but changes their first moment.
// So beside the moments of all draws, for each item that may anchor a
// factor's sign, the moments are kept of the draws in which the item's
// loading has the other sign than in the chain's first kept draw: those are
// the draws that the flip by that anchor treats unlike the first one, and
// from the two sets the moments of the flipped draws follow exactly
// (R/scores.R). The set of such draws is formed only once it has a member,
// so a chain that stays in one sign mode keeps the moments of all draws and
// little else. The final rescaling to unit factor spread divides every draw
// of a factor by one number per chain, which the moments follow exactly.
//
// The moments are Welford's running mean and sum of squared deviations.
#ifndef TESMO_TRAIT_MOMENTS_H
#define TESMO_TRAIT_MOMENTS_H

#include <RcppArmadillo.h>

#include <map>
#include <utility>

class TraitMoments {
 public:
  // For N persons and K factors; `anchors` (J x K) is non-zero where item j
  // may anchor the sign of factor k (none: the moments of all draws only).
  TraitMoments(int N, int K, const arma::mat& anchors);
  // One kept draw: the N*K traits (column-major) and the J x K loadings.
  void add(const arma::vec& theta, const arma::mat& A);
  // Part of a chain's saved state: n, mean and M2 (N x K) of all draws, the
  // reference sign of each candidate anchor (J x K; 0 elsewhere or before
  // the first draw), and in `other` for each candidate whose loading has
  // changed sign the item and factor (1-based) with the n, mean and M2
  // (N values) of the draws of the other sign.
  Rcpp::List save() const;
  void restore(const Rcpp::List& state);

 private:
  struct Moments {
    double n = 0.0;
    arma::vec mean, M2;
    void add(const arma::vec& x);
  };
  int N, K;
  arma::mat anchors;
  arma::imat reference;
  Moments all;
  std::map<std::pair<arma::uword, arma::uword>, Moments> other;
};

#endif
