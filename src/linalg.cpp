/*
 * Dense linear algebra on Armadillo matrices, built around lower triangles. The in-place routines
 * narrow dimensions to int, skip empty input and pass raw memory to lapack_kernels, so the
 * caller's matrix is also the workspace. Factoring A = LL', inverting L and then taking the cross
 * product of that inverse gives the inverse of A. Where a full matrix is the result, the upper
 * triangle is cleared or mirrored afterwards. Failures surface as exceptions. The small symmetric
 * eigenproblem is solved here directly, by rotations.
 */
#include <tesmo/lapack_kernels.h>
#include <tesmo/linalg.h>

#include <algorithm>
#include <climits>
#include <stdexcept>

namespace {

std::string dims(arma::uword r, arma::uword c) { return std::to_string(r) + "x" + std::to_string(c); }

// The comparison is made in the wide unsigned type before narrowing: 2147483648 throws instead of
// turning into a negative dimension.
int blas_int(arma::uword n) {
  if (n > static_cast<arma::uword>(INT_MAX)) {
    throw std::overflow_error(
        "integer overflow: matrix dimensions are too large for integer type used by BLAS and LAPACK");
  }
  return static_cast<int>(n);
}

void zero_upper(arma::mat& A) {
  for (arma::uword j = 1; j < A.n_cols; ++j) {
    // The min stops at the last row of a wide matrix: in a 2 x 4 one, column 3 clears 2 entries,
    // not 3.
    std::fill(A.colptr(j), A.colptr(j) + std::min<arma::uword>(j, A.n_rows), 0.0);
  }
}

// Mirrors the lower triangle onto the upper one tile by tile: the lower
// triangle is read along rows, and over a square tile those reads stay in
// cache, where a plain double loop misses it on every element of a large
// matrix.
void fill_upper_from_lower(arma::mat& A) {
  const arma::uword n = A.n_rows, tile = 64;
  for (arma::uword jb = 0; jb < n; jb += tile) {
    const arma::uword j_end = std::min(jb + tile, n);
    for (arma::uword ib = 0; ib <= jb; ib += tile) {
      for (arma::uword j = jb; j < j_end; ++j) {
        double* column = A.colptr(j);
        // Stopping at j keeps writes strictly above the diagonal and reads strictly below it, so
        // neither disturbs the other. In the tile at 64, column 70 fills rows 64 to 69.
        const arma::uword i_end = std::min(ib + tile, j);
        for (arma::uword i = ib; i < i_end; ++i) column[i] = A.at(j, i);
      }
    }
  }
}

void check_square(const arma::mat& L, arma::uword n_rhs_rows, const char* operation) {
  if (!L.is_square() || L.n_rows != n_rhs_rows) {
    throw std::logic_error(std::string(operation) + ": incompatible matrix dimensions: " +
                           dims(L.n_rows, L.n_cols) + " and " + dims(n_rhs_rows, 1));
  }
}

// A NaN anywhere in the lower triangle reaches the diagonal of the factor.
void check_factor(const arma::mat& L) {
  for (arma::uword j = 0; j < L.n_rows; ++j) {
    if (std::isnan(L.at(j, j))) throw std::runtime_error("chol(): decomposition failed");
  }
}

}  // namespace

// Leaves the upper triangle uncleared, so the result suits only readers of the lower one;
// chol_lower_inplace also zeroes the rest.
void factor_lower_inplace(arma::mat& A) {
  if (!A.is_square()) throw std::logic_error("chol(): given matrix must be square sized");
  const int n = blas_int(A.n_rows);
  if (n == 0) return;
  if (lapack_kernels::potrf_lower(n, A.memptr()) != 0) {
    throw std::runtime_error("chol(): decomposition failed");
  }
  check_factor(A);
}

void chol_lower_inplace(arma::mat& A) {
  factor_lower_inplace(A);
  zero_upper(A);
}

arma::mat chol_lower(const arma::mat& A) {
  arma::mat L = arma::chol(A, "lower");
  check_factor(L);
  return L;
}

// Overwrites x with the solution of Lx = b, or of L'x = b when transpose is set. The first
// followed by the second solves LL'x = b.
void solve_trimatl_inplace(const arma::mat& L, arma::vec& x, bool transpose) {
  check_square(L, x.n_elem, "solve()");
  const int n = blas_int(L.n_rows);
  if (n > 0) lapack_kernels::trsv_lower(n, L.memptr(), x.memptr(), transpose);
}

void solve_trimatl_inplace(const arma::mat& L, arma::mat& B, bool transpose) {
  check_square(L, B.n_rows, "solve()");
  const int n = blas_int(L.n_rows), nrhs = blas_int(B.n_cols);
  if (n > 0 && nrhs > 0) lapack_kernels::trsm_lower(n, nrhs, L.memptr(), B.memptr(), transpose);
}

void mult_trimatl_inplace(const arma::mat& L, arma::vec& x) {
  check_square(L, x.n_elem, "matrix multiplication");
  const int n = blas_int(L.n_rows);
  if (n > 0) lapack_kernels::trmv_lower(n, L.memptr(), x.memptr());
}

// Squareness is the caller's duty: only n_rows is read.
void inv_trimatl_inplace(arma::mat& L) {
  const int n = blas_int(L.n_rows);
  if (n == 0) return;
  if (lapack_kernels::trtri_lower(n, L.memptr()) != 0) {
    throw std::runtime_error("inv(): matrix is singular");
  }
  zero_upper(L);
}

// Replaces lower-triangular W by the full symmetric W'W. For rows (2, 0) and (3, 4) the result is
// (13, 12) and (12, 16).
void crossprod_trimatl_inplace(arma::mat& W) {
  const int n = blas_int(W.n_rows);
  if (n == 0) return;
  lapack_kernels::lauum_lower(n, W.memptr());
  fill_upper_from_lower(W);
}

void sub_crossprod_inplace(arma::mat& C, const arma::mat& W) {
  if (!C.is_square() || C.n_rows != W.n_cols) {
    throw std::logic_error("subtraction: incompatible matrix dimensions: " + dims(C.n_rows, C.n_cols) +
                           " and " + dims(W.n_cols, W.n_cols));
  }
  const int n = blas_int(C.n_rows), k = blas_int(W.n_rows);
  if (n > 0 && k > 0) lapack_kernels::syrk_sub_lower(n, k, W.memptr(), C.memptr());
  // Runs even when W has no rows, so C's upper triangle is always replaced by its lower one.
  fill_upper_from_lower(C);
}

// Cyclic Jacobi: eigenvalues come out ascending, with matching eigenvectors in the columns.
void small_eigen_sym(const arma::mat& G, arma::vec& values, arma::mat& vectors) {
  const arma::uword n = G.n_rows;
  if (!G.is_square()) {
    throw std::logic_error("eig_sym(): given matrix must be square sized");
  }
  arma::mat D = 0.5 * (G + G.t());
  arma::mat V(n, n, arma::fill::eye);
  // Each rotation zeroes one off-diagonal pair; the off-diagonal mass falls
  // quadratically once small, so a handful of sweeps reach rounding.
  for (int sweep = 0; sweep < 100; ++sweep) {
    double off = 0.0;
    for (arma::uword q = 1; q < n; ++q) {
      for (arma::uword p = 0; p < q; ++p) off += D(p, q) * D(p, q);
    }
    // The negated test also stops on NaN and on a zero matrix. Both sides are sums of squares, so
    // 1e-32 means about 1e-16 in relative size.
    if (!(off > 1e-32 * arma::accu(D % D))) break;
    for (arma::uword q = 1; q < n; ++q) {
      for (arma::uword p = 0; p < q; ++p) {
        const double apq = D(p, q);
        if (apq == 0.0) continue;
        // The rotation by the smaller angle that zeroes D(p, q).
        const double theta = (D(q, q) - D(p, p)) / (2.0 * apq);
        // For D with rows (2, 1) and (1, 2), theta = 0 gives t = 1, and the diagonal becomes 1 and
        // 3.
        const double t = (theta >= 0.0 ? 1.0 : -1.0) / (std::abs(theta) + std::sqrt(theta * theta + 1.0));
        const double c = 1.0 / std::sqrt(t * t + 1.0), s = t * c;
        for (arma::uword k = 0; k < n; ++k) {
          const double dkp = D(k, p), dkq = D(k, q);
          D(k, p) = c * dkp - s * dkq;
          D(k, q) = s * dkp + c * dkq;
        }
        // Rows are rotated only after all columns, because this half of J'DJ reads the updated
        // entries. V gathers the same rotations.
        for (arma::uword k = 0; k < n; ++k) {
          const double dpk = D(p, k), dqk = D(q, k);
          D(p, k) = c * dpk - s * dqk;
          D(q, k) = s * dpk + c * dqk;
          const double vkp = V(k, p), vkq = V(k, q);
          V(k, p) = c * vkp - s * vkq;
          V(k, q) = s * vkp + c * vkq;
        }
      }
    }
  }
  const arma::vec diagonal = D.diag();
  const arma::uvec order = arma::stable_sort_index(diagonal);
  values = diagonal(order);
  vectors = V.cols(order);
}
