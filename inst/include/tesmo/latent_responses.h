// The latent responses of the probit model: person i's answer to item j is 1
// exactly when z_ij = eta_ij + e_ij > 0, e_ij standard normal, for the linear
// predictor eta_ij. Given the answers and the linear predictors, the latent
// responses are independent unit normals around eta_ij, truncated to the
// interval of the answer, or untruncated where the answer is missing. The
// sampler's data augmentation and the scoring of new persons draw them here.
//
// The interval of an answer is looked up by a code per response, made once
// from the answers: item j's answer k has code first(j) + k, a missing answer
// the last code, the whole line. Each item's intervals follow its category
// boundaries -Inf = b_0 < b_1 < ... < b_C = +Inf (answer k in (b_k, b_k+1]);
// a binary item's are -Inf, 0, +Inf. Ordered categories set their items'
// boundaries from the cut-points (set_boundaries) as these move; the codes
// stay as they are.
#ifndef TESMO_LATENT_RESPONSES_H
#define TESMO_LATENT_RESPONSES_H

#include <RcppArmadillo.h>

#include <cstddef>
#include <string>
#include <vector>

// How the truncated normals are drawn: tesmo's exact draw from R's uniforms
// (tesmo/truncnorm.h), or RcppTN's, whose random stream the registered
// fitting routine keeps. Both are exact; they consume R's generator
// differently.
enum class LatentDraw { ziggurat, rcpptn };

// "ziggurat" or "RcppTN"; anything else is refused by name.
LatentDraw parse_latent_draw(const std::string& name);

class LatentResponses {
 public:
  LatentResponses() = default;
  // The answers y of N persons to J items (column-major N x J, each answer a
  // category code 0..C_j - 1 or NA, as checked by check_responses), item j
  // with categories[j] categories; empty `categories` for J binary items.
  LatentResponses(const double* y, int N, int J, LatentDraw how,
                  const std::vector<int>& categories = std::vector<int>());

  // z[t] ~ N(mu[t], 1) truncated to response t's interval, for every
  // response in order (one draw each from R's generator); a null mu stands
  // for linear predictors of 0. z and mu have N*J elements.
  void draw(const double* mu, arma::vec& z) const;
  // The same for item j's N responses alone (z and mu are still the whole
  // N x J arrays): a move that changes one item's parameters redraws its
  // latent responses.
  void draw_item(int j, const double* mu, arma::vec& z) const;

  // Item j's C_j + 1 boundaries, from -Inf to +Inf.
  void set_boundaries(int j, const double* boundaries);

  LatentDraw how() const { return how_; }
  void set_how(LatentDraw how) { how_ = how; }

 private:
  int N_ = 0;
  LatentDraw how_ = LatentDraw::rcpptn;
  std::vector<int> code_;          // per response: its interval
  std::vector<int> first_;         // per item: the code of its answer 0
  std::vector<double> lower_, upper_;  // per code; the last code is the whole line
  void draw_range(const double* mu, double* z, std::size_t first, std::size_t n) const;
};

#endif
