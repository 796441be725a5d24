// A move of the spatial types through places along the ridge between the
// latent components and the loadings: the share of each factor's spread
// that the components carry.
//
// Factor k's traits have the person-level covariance T T' + Sf about their
// regression (Sf = diag(V_sd) R diag(V_sd), R the correlations), and the
// latent responses see the loadings, coefficients and traits only through
// the products A_k theta_k: scaling factor k's traits by s_k and its
// loadings by 1 / s_k leaves every answer's probability as it was. What
// tells the mixing weights T from the unstructured part is only how the
// traits covary between persons at nearby places, which few persons and
// places inform weakly. The collapsed step moves T with the loadings and
// correlations held fixed, which changes the factors' spread and their
// correlation as well; with many persons the latent responses pin those
// down, so T crawls. This move proposes new mixing weights T* (a random walk
// on their logarithms) and carries the rest along so that the person-level
// correlation matrix of the traits stays as it was: with
//   s_k^2 = (Sf_kk + (T* T*')_kk) / (Sf_kk + (T T')_kk),   S = diag(s),
// the unstructured covariance becomes Sf* = S (Sf + T T') S - T* T*' (its
// diagonal stays Sf_kk, so R* is a correlation matrix where it is positive
// definite), the loadings A* = A S^-1 and the coefficients B* = B S. The map
// is its own inverse from T* back to T, and its Jacobian over (A, B, the
// correlations) is prod_k s_k^(P + K - 1 - m_k), m_k the free loadings of
// factor k. The proposal is judged by the latent responses with the traits
// and the components' values integrated out, and must be followed by a
// trait draw.
#ifndef TESMO_COMPONENT_SHARE_H
#define TESMO_COMPONENT_SHARE_H

#include <tesmo/ifa.h>
#include <tesmo/settings.h>

class ComponentShareMove {
 public:
  // Spatial types through places only; for other models the move does
  // nothing. Its proposal moves ln T_free, starting from the covariance
  // step's starting proposal of those coordinates.
  explicit ComponentShareMove(const Ifa& model);
  bool active() const { return active_; }
  // The move's proposals of iteration `iteration`, each one step of its
  // adaptation; the number accepted.
  int step(Ifa& model, const Priors& priors, const AdaptationSettings& adaptation, long long iteration);
  // Its adaptive proposal, for a chain that continues.
  Rcpp::List save_state() const { return proposal.save(); }
  void restore_state(const Rcpp::List& state) { proposal.restore(state); }
  // Proposals per sweep.
  static const int proposals = 2;

 private:
  bool active_;
  AdaptiveProposal proposal;
};

#endif
