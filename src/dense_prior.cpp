#include <tesmo/dense_prior.h>
#include <tesmo/linalg.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

arma::cube component_blocks(const arma::mat& distance, const arma::vec& phi, int G) {
  arma::cube blocks(distance.n_rows, distance.n_cols, G);
  for (int g = 0; g < G; ++g) blocks.slice(g) = arma::exp(-distance / phi(g));
  return blocks;
}

namespace {

// One factor block (p, q), p >= q, of the prior covariance: the components g
// that enter it with their coefficients T(p, g) T(q, g). A term with a zero
// coefficient is skipped rather than added as zero, so that a non-finite
// component cannot leak in through it.
struct FactorBlock {
  arma::uword p, q;
  std::vector<arma::uword> component;
  std::vector<double> weight;
};

// Fills the strict upper triangle of the component E = exp(-distance / scale)
// from its lower triangle where the distance matrix is symmetric, and
// computes it where it is not. Square tiles keep the row-wise reads of the
// lower triangle in cache.
void complete_component(const arma::mat& distance, double scale, double* E) {
  const arma::uword n = distance.n_rows, tile = 64;
  for (arma::uword jb = 0; jb < n; jb += tile) {
    const arma::uword j_end = std::min(jb + tile, n);
    for (arma::uword ib = 0; ib <= jb; ib += tile) {
      for (arma::uword j = jb; j < j_end; ++j) {
        const double* d = distance.colptr(j);
        double* e = E + j * n;
        for (arma::uword i = ib; i < std::min(ib + tile, j); ++i) {
          e[i] = d[i] == distance.at(j, i) ? E[j + i * n] : std::exp(-d[i] / scale);
        }
      }
    }
  }
}

}  // namespace

arma::mat spatial_covariance_lower(const arma::mat& distance, const arma::vec& phi, int G,
                                          const arma::mat& T, const arma::mat& Sf) {
  const arma::uword n = distance.n_rows, K = T.n_rows;
  if (T.n_cols != static_cast<arma::uword>(G)) {
    throw std::invalid_argument("TST(): the mixing matrix has " + std::to_string(T.n_cols) +
                                " columns but there are " + std::to_string(G) +
                                " component blocks");
  }
  if (!distance.is_square() || Sf.n_rows != K || Sf.n_cols != K) {
    // The linear algebra library's wording, kept for the routines' stated errors
    // (see the note in tesmo/checks.h).
    throw std::logic_error("addition: incompatible matrix dimensions: " + std::to_string(K * n) +
                           "x" + std::to_string(K * n) + " and " + std::to_string(Sf.n_rows * n) +
                           "x" + std::to_string(Sf.n_cols * n));
  }
  std::vector<FactorBlock> blocks;
  std::vector<bool> used(G, false), full(G, false);
  for (arma::uword q = 0; q < K; ++q) {
    for (arma::uword p = q; p < K; ++p) {
      FactorBlock block{p, q, {}, {}};
      for (int g = 0; g < G; ++g) {
        if (T(p, g) != 0 && T(q, g) != 0) {
          block.component.push_back(g);
          block.weight.push_back(T(q, g) * T(p, g));
          used[g] = true;
          full[g] = full[g] || p > q;
        }
      }
      blocks.push_back(std::move(block));
    }
  }

  // The components exp(-distance / phi_g) that enter some block: on and below
  // the diagonal, which is all that a diagonal factor block needs, and above
  // it too when a block below the diagonal takes the whole component.
  arma::cube E(n, n, G, arma::fill::none);
  for (int g = 0; g < G; ++g) {
    if (!used[g]) continue;
    for (arma::uword k = 0; k < n; ++k) {
      const double* d = distance.colptr(k);
      double* e = E.slice_colptr(g, k);
      for (arma::uword i = k; i < n; ++i) e[i] = std::exp(-d[i] / phi(g));
    }
    if (full[g]) complete_component(distance, phi(g), E.slice_memptr(g));
  }

  // Column k of block (p, q), from row k down in a diagonal block and whole
  // otherwise: the weighted components, then Sf(p, q) on the diagonal.
  arma::mat Sigma(n * K, n * K, arma::fill::none);
  for (const FactorBlock& block : blocks) {
    for (arma::uword k = 0; k < n; ++k) {
      const arma::uword first = block.p == block.q ? k : 0;
      double* out = Sigma.colptr(block.q * n + k) + block.p * n;
      std::fill(out + first, out + n, 0.0);
      for (std::size_t t = 0; t < block.component.size(); ++t) {
        const double w = block.weight[t];
        const double* e = E.slice_colptr(block.component[t], k);
        for (arma::uword i = first; i < n; ++i) out[i] += w * e[i];
      }
      out[k] += Sf(block.p, block.q);
    }
  }
  return Sigma;
}

arma::mat spatial_cross_covariance(const arma::cube& blocks, const arma::mat& T) {
  const arma::uword r = blocks.n_rows, s = blocks.n_cols, K = T.n_rows;
  if (T.n_cols != blocks.n_slices) {
    // The linear algebra library's wording, kept for the routines' stated errors
    // (see the note in tesmo/checks.h).
    throw std::logic_error("matrix multiplication: incompatible matrix dimensions: " +
                           std::to_string(K * r) + "x" + std::to_string(T.n_cols * r) + " and " +
                           std::to_string(blocks.n_slices * r) + "x" +
                           std::to_string(blocks.n_slices * s));
  }
  arma::mat S21(K * r, K * s, arma::fill::zeros);
  for (arma::uword p = 0; p < K; ++p) {
    for (arma::uword q = 0; q < K; ++q) {
      for (arma::uword g = 0; g < T.n_cols; ++g) {
        if (T(p, g) != 0 && T(q, g) != 0) {
          S21.submat(p * r, q * s, arma::size(r, s)) += (T(p, g) * T(q, g)) * blocks.slice(g);
        }
      }
    }
  }
  return S21;
}

void dense_prior_from_factor(arma::mat&& factor, arma::mat& chol_inv, arma::mat& precision) {
  chol_inv = std::move(factor);
  inv_trimatl_inplace(chol_inv);
  precision = chol_inv;
  crossprod_trimatl_inplace(precision);
}
