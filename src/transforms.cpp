/*
 * Converts between parameter vectors and structured matrices, and mixes covariance blocks. Vectors
 * hold a lower triangle column by column, in both directions, so the two layouts must change
 * together. The correlation functions take a free vector through tanh to partial correlations and
 * on to a Cholesky factor with rows of unit length; chol_corr2vec() undoes this.
 */
#include <tesmo/transforms.h>

#include <stdexcept>

arma::mat vec2mat(arma::vec x, int n_rows, int n_cols) {
  arma::mat out(x);
  out.reshape(n_rows, n_cols);
  return out;
}

// The vector fills n_rows x n_cols by columns before the transpose, so sizes 2 and 3 return a 3 x
// 2 matrix.
arma::mat vec2matt(arma::vec x, int n_rows, int n_cols) {
  return vec2mat(x, n_rows, n_cols).t();
}

arma::mat vec2trimatl(arma::vec x, int K, bool diag) {
  // Mark the target positions; trimatl() with offset -1 rejects K < 2 itself.
  const arma::mat ones(K, K, arma::fill::ones);
  const arma::mat marker = diag ? arma::mat(arma::trimatl(ones)) : arma::mat(arma::trimatl(ones, -1));
  arma::mat out(K, K, arma::fill::zeros);
  // find() lists positions by columns: for K = 3 without the diagonal, x goes to (1,0), (2,0),
  // (2,1). Its length must equal the number of marked positions.
  out.elem(arma::find(marker)) = x;
  return out;
}

arma::vec trimatl2vec(arma::mat M, bool diag) {
  const arma::uword K = M.n_rows;
  if (diag) {
    arma::vec out(K * (K + 1) / 2, arma::fill::zeros);
    for (arma::uword j = 0; j < K; ++j) {
      // The offset sums the lengths of the earlier columns: K = 4, j = 2 gives 8 - 1 = 7 = 4 + 3.
      // At j = 0 the unsigned j - 1 wraps, but its product with 0 is still 0.
      out.subvec(j * K - j * (j - 1) / 2, arma::size(K - j, 1)) = M.submat(j, j, K - 1, j);
    }
    return out;
  }
  arma::vec out(K * (K - 1) / 2, arma::fill::zeros);
  for (arma::uword j = 0; j + 1 < K; ++j) {
    out.subvec(j * K - j * (j + 1) / 2, arma::size(K - j - 1, 1)) = M.submat(j + 1, j, K - 1, j);
  }
  return out;
}

// Block (p, q) is the sum over j of T(p, j) T(q, j) times component block j. A single row T = (1,
// 2) with 1 x 1 blocks 3 and 5 gives 3 + 4 * 5 = 23.
arma::mat TST_blocks(const arma::cube& blocks, const arma::mat& T) {
  const arma::uword m = T.n_rows, k = T.n_cols, s = blocks.n_rows;
  if (k != blocks.n_slices) {
    throw std::invalid_argument("TST(): the mixing matrix has " + std::to_string(k) +
                                " columns but there are " + std::to_string(blocks.n_slices) +
                                " component blocks");
  }
  arma::mat R(m * s, m * s, arma::fill::zeros);
  // Terms with a zero coefficient are skipped, not added as zero, so that a
  // non-finite component block cannot leak into the result through them.
  for (arma::uword p = 0; p < m; ++p) {
    for (arma::uword q = p + 1; q < m; ++q) {
      for (arma::uword j = 0; j < k; ++j) {
        if (T(p, j) != 0 && T(q, j) != 0) {
          R.submat(p * s, q * s, arma::size(s, s)) += (T(p, j) * T(q, j)) * blocks.slice(j);
        }
      }
    }
  }
  for (arma::uword p = 0; p < m; ++p) {
    for (arma::uword j = 0; j < k; ++j) {
      if (T(p, j) != 0) {
        R.submat(p * s, p * s, arma::size(s, s)) += (T(p, j) * T(p, j)) * blocks.slice(j);
      }
    }
  }
  // Block (p, q) carries the same coefficients as block (q, p).
  for (arma::uword p = 1; p < m; ++p) {
    for (arma::uword q = 0; q < p; ++q) {
      R.submat(p * s, q * s, arma::size(s, s)) = R.submat(q * s, p * s, arma::size(s, s));
    }
  }
  return R;
}

// Reads just the k diagonal blocks of S and ignores the rest, so S should be block diagonal with a
// size that is a multiple of k.
arma::mat TST(arma::mat S, arma::mat T) {
  const arma::uword k = T.n_cols;
  if (k == 0) {
    throw std::invalid_argument("TST(): the mixing matrix T has no columns");
  }
  const arma::uword s = S.n_rows / k;
  arma::cube blocks(s, s, k);
  for (arma::uword j = 0; j < k; ++j) {
    blocks.slice(j) = S.submat(j * s, j * s, arma::size(s, s));
  }
  return TST_blocks(blocks, T);
}

// G holds the derivative of each L(i, j) below the diagonal in its own partial correlation,
// earlier entries of the row held fixed; the tanh factor is not included. Partials 0.6 and 0.5 in
// row 2 give L = 0.6, then 0.5 * 0.8 = 0.4, with G = 1 and 0.8.
void vec2chol_corr_grad(const arma::vec& x, int K, arma::mat& L, arma::mat& G) {
  const arma::mat Z = vec2trimatl(arma::tanh(x), K, false);
  L.zeros(K, K);
  G.zeros(K, K);
  L.col(0) = Z.col(0);
  L(0, 0) = 1.0;
  G.col(0).fill(1.0);
  G(0, 0) = 0.0;
  // Row i scales each partial correlation by the length the earlier entries
  // of the row leave over, so that every row has unit length.
  for (int i = 2; i < K; ++i) {
    for (int j = 1; j < i; ++j) {
      double s = 0.0;
      for (int k = 0; k < j; ++k) s += L(i, k) * L(i, k);
      const double remaining = std::sqrt(1.0 - s);
      L(i, j) = Z(i, j) * remaining;
      G(i, j) = remaining;
    }
  }
  for (int i = 1; i < K; ++i) {
    double s = 0.0;
    for (int k = 0; k < i; ++k) s += L(i, k) * L(i, k);
    L(i, i) = std::sqrt(1.0 - s);
  }
}

arma::mat vec2chol_corr(arma::vec x, int K) {
  arma::mat L, G;
  vec2chol_corr_grad(x, K, L, G);
  return L;
}

Rcpp::List vec2chol_corr2(arma::vec x, int K) {
  arma::mat L, G;
  vec2chol_corr_grad(x, K, L, G);
  return Rcpp::List::create(Rcpp::Named("L_chol") = L, Rcpp::Named("L_grad") = G);
}

arma::vec chol_corr2vec(arma::mat L) {
  const int K = L.n_rows;
  arma::mat Z(K, K, arma::fill::zeros);
  Z.col(0) = L.col(0);
  Z(0, 0) = 0.0;
  for (int i = 2; i < K; ++i) {
    for (int j = 1; j < i; ++j) {
      double s = 0.0;
      for (int k = 0; k < j; ++k) s += L(i, k) * L(i, k);
      // Divides out the length that vec2chol_corr_grad() multiplied in: 0.4 after 0.6 returns 0.4
      // / 0.8 = 0.5.
      Z(i, j) = L(i, j) / std::sqrt(1.0 - s);
    }
  }
  return arma::atanh(trimatl2vec(Z, false));
}
