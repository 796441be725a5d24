// Nearest-neighbour Gaussian process components (a Vecchia approximation of
// the exponential covariance), for spatial fits with many distinct places.
//
// The places are put in a fixed order, and place l conditions on its m
// nearest places (Euclidean distance) earlier in that order:
//   w_l = b_l' w_N(l) + eta_l,  eta_l ~ N(0, F_l),
// with b_l = C_NN^-1 C_N,l and F_l = 1 - C_l,N b_l the regression of the
// exact covariance C = exp(-d / phi) on the neighbours. The product of these
// conditionals is a normal with the sparse precision (I - B)' F^-1 (I - B)
// and log det S = sum_l log F_l; it costs O(L m^3) to build. A new place
// conditions on its m nearest fitted places in the same way.
#ifndef TESMO_NNGP_H
#define TESMO_NNGP_H

#include <RcppArmadillo.h>
#include <tesmo/places.h>

#include <memory>
#include <string>

// Neighbour sets: the neighbours of place (or new place) l are
// index[offset[l] .. offset[l + 1]), nearest first.
struct NeighborSets {
  arma::uvec offset;
  arma::uvec index;
  arma::uword size(arma::uword l) const { return offset[l + 1] - offset[l]; }
  const arma::uword* of(arma::uword l) const { return index.memptr() + offset[l]; }
};

// The order of the places by their coordinates (L x d, one row per place):
// order[k] is the place at position k. Throws when two places share their
// coordinates.
arma::uvec coordinate_order(const arma::mat& coords);

// The max-min order of the places (Guinness 2018): first the place nearest
// the centroid, then again and again the place farthest from all places
// before it (ties to the lower place number). Early places spread over the
// region and later ones fill it in, so a place's earlier neighbours surround
// it at every scale; at the same m this approximates the exponential
// covariance far more closely than a coordinate order, whose earlier
// neighbours all lie to one side. Throws when two places share their
// coordinates.
arma::uvec maxmin_order(const arma::mat& coords);

// The order named "maxmin" or "coordinate".
arma::uvec place_ordering(const arma::mat& coords, const std::string& name);

// The m nearest earlier places of every place under `order` (order[k] is the
// place at position k; all earlier places where there are fewer than m).
NeighborSets nearest_earlier_neighbors(const arma::mat& coords, const arma::uvec& order, int m);

// The min(m, L) nearest fitted places (rows of coords) of every new place
// (rows of new_coords), nearest first, one column per new place.
arma::umat nearest_fitted_neighbors(const arma::mat& coords, const arma::mat& new_coords, int m);

// G components with the NNGP prior of m neighbours among the places at the
// given coordinates in the named order; their place systems are sparse and
// factorised by CHOLMOD, with the symbolic analysis done once per system.
std::unique_ptr<ComponentPrior> nngp_components(const arma::mat& coords, int m, int G,
                                                const std::string& ordering);

#endif
