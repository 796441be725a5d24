/*
 * Accumulates means and sums of squared deviations of the trait draws without storing the draws.
 * Besides the moments over all draws, it keeps a group for an anchor loading whose sign departs
 * from the first one recorded, fed by just those draws. The moments of the agreeing draws follow
 * from the two by subtraction. save() and restore() carry the whole state, so accumulation can go
 * on.
 */
#include <tesmo/chain_state.h>
#include <tesmo/trait_moments.h>

#include <stdexcept>
#include <string>

void TraitMoments::Moments::add(const arma::vec& x) {
  if (n == 0.0) {
    mean.zeros(x.n_elem);
    M2.zeros(x.n_elem);
  }
  n += 1.0;
  const arma::vec delta = x - mean;
  mean += delta / n;
  // Welford's recurrence: one deviation is from the old mean and one from the new, so the mean
  // must be updated in between. Draws 2 and 4 give mean 3 and M2 = 2 * 1 = 2.
  M2 += delta % (x - mean);
}

TraitMoments::TraitMoments(int N, int K, const arma::mat& anchors)
    : N(N), K(K), anchors(anchors), reference(anchors.n_rows, anchors.n_cols, arma::fill::zeros) {
  if (anchors.n_elem > 0 && anchors.n_cols != static_cast<arma::uword>(K)) {
    throw std::invalid_argument("the candidate anchors must have one column per factor (" +
                                std::to_string(K) + "), not " + std::to_string(anchors.n_cols));
  }
}

void TraitMoments::add(const arma::vec& theta, const arma::mat& A) {
  all.add(theta);
  for (arma::uword k = 0; k < anchors.n_cols; ++k) {
    for (arma::uword j = 0; j < anchors.n_rows; ++j) {
      if (anchors(j, k) == 0) continue;
      // A zero loading counts as positive, as in the sign convention.
      const int sign = A(j, k) < 0 ? -1 : 1;
      // Zero means no sign recorded yet. The first draw sets the reference and so never enters the
      // other group.
      if (reference(j, k) == 0) reference(j, k) = sign;
      if (sign != reference(j, k)) {
        // theta is stacked factor by factor: with N = 100, factor k = 2 takes entries 200 to 299.
        // The map creates the group on its first use.
        other[std::make_pair(j, k)].add(theta.subvec(k * N, arma::size(N, 1)));
      }
    }
  }
}

Rcpp::List TraitMoments::save() const {
  const auto matrix = [this](const arma::vec& v) {
    // Before the first draw the moments are empty; zeros keep the saved shape, and n = 0 makes
    // add() start afresh after a restore.
    return v.is_empty() ? arma::mat(N, K, arma::fill::zeros) : arma::reshape(v, N, K);
  };
  Rcpp::List groups;
  for (const auto& g : other) {
    groups.push_back(Rcpp::List::create(
        Rcpp::Named("item") = static_cast<double>(g.first.first + 1),
        Rcpp::Named("factor") = static_cast<double>(g.first.second + 1),
        Rcpp::Named("n") = g.second.n, Rcpp::Named("mean") = state_values(g.second.mean),
        Rcpp::Named("M2") = state_values(g.second.M2)));
  }
  return Rcpp::List::create(Rcpp::Named("n") = all.n, Rcpp::Named("mean") = matrix(all.mean),
                            Rcpp::Named("M2") = matrix(all.M2),
                            Rcpp::Named("reference") = arma::mat(arma::conv_to<arma::mat>::from(reference)),
                            Rcpp::Named("other") = groups);
}

void TraitMoments::restore(const Rcpp::List& state) {
  const arma::uword NK = static_cast<arma::uword>(N) * K;
  all.n = state_number(state, "n");
  all.mean = state_vector(state, "mean", NK);
  all.M2 = state_vector(state, "M2", NK);
  reference = arma::conv_to<arma::imat>::from(
      state_matrix(state, "reference", anchors.n_rows, anchors.n_cols));
  other.clear();
  const Rcpp::List groups = state_list(state, "other");
  for (R_xlen_t g = 0; g < groups.size(); ++g) {
    const Rcpp::List group = groups[g];
    const double item = state_number(group, "item"), factor = state_number(group, "factor");
    // Written as a negated range test so that NaN fails too, before the casts to unsigned indices.
    if (!(item >= 1 && item <= anchors.n_rows && factor >= 1 && factor <= anchors.n_cols)) {
      throw std::invalid_argument("the saved trait moments name item " + std::to_string(item) +
                                  " of factor " + std::to_string(factor) + ", outside the model");
    }
    Moments& m = other[std::make_pair(static_cast<arma::uword>(item) - 1, static_cast<arma::uword>(factor) - 1)];
    m.n = state_number(group, "n");
    m.mean = state_vector(group, "mean", N);
    m.M2 = state_vector(group, "M2", N);
  }
}
