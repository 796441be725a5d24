test_that("K = 2: the factor and its derivative in closed form", {
  h <- harness()
  a <- 0.8
  out <- h$h_vec2chol_corr2(a, 2)
  expect_identical(names(out), c("L_chol", "L_grad"))
  expect_equal(out$L_chol, matrix(c(1, tanh(a), 0, sqrt(1 - tanh(a)^2)), 2, 2), tolerance = 1e-15)
  expect_identical(out$L_grad, matrix(c(0, 1, 0, 0), 2, 2))
  expect_identical(h$h_vec2chol_corr(a, 2), out$L_chol)
})

test_that("K = 3: rows built from the partial correlations", {
  h <- harness()
  x <- c(0.3, -1.1, 0.7)
  z <- tanh(x)  # (2,1), (3,1), (3,2) in 1-based positions
  expected <- matrix(0, 3, 3)
  expected[, 1] <- c(1, z[1], z[2])
  expected[2, 2] <- sqrt(1 - z[1]^2)
  expected[3, 2] <- z[3] * sqrt(1 - z[2]^2)
  expected[3, 3] <- sqrt(1 - z[2]^2 - expected[3, 2]^2)
  expect_equal(h$h_vec2chol_corr(x, 3), expected, tolerance = 1e-14)
  G <- h$h_vec2chol_corr2(x, 3)$L_grad
  expect_equal(G, matrix(c(0, 1, 1, 0, 0, sqrt(1 - z[2]^2), 0, 0, 0), 3, 3), tolerance = 1e-15)
})

test_that("x = 0 gives the identity and unit derivatives", {
  h <- harness()
  for (K in 2:5) {
    out <- h$h_vec2chol_corr2(rep(0, K * (K - 1) / 2), K)
    expect_identical(out$L_chol, diag(K))
    expect_identical(out$L_grad, 1 * lower.tri(diag(K)))
  }
})

test_that("any finite x gives a valid correlation factor that maps back to x", {
  h <- harness()
  set.seed(3)
  for (K in 2:6) {
    x <- rnorm(K * (K - 1) / 2, sd = 1.5)
    L <- h$h_vec2chol_corr(x, K)
    expect_identical(L[upper.tri(L)], rep(0, K * (K - 1) / 2))
    expect_equal(rowSums(L^2), rep(1, K), tolerance = 1e-14)
    expect_equal(diag(L %*% t(L)), rep(1, K), tolerance = 1e-14)
    expect_true(all(diag(L) > 0))
    expect_equal(h$h_chol_corr2vec(L), x, tolerance = 1e-10)
  }
})

test_that("the derivative matrix is the derivative of each entry in its own partial correlation", {
  h <- harness()
  x <- c(0.4, -0.2, 0.9, 0.1, -0.6, 0.3)
  K <- 4
  base <- h$h_vec2chol_corr2(x, K)
  pos <- which(lower.tri(diag(K)))
  eps <- 1e-7
  for (m in seq_along(x)) {
    x_h <- x
    x_h[m] <- x[m] + eps
    dz <- tanh(x_h[m]) - tanh(x[m])
    dL <- (h$h_vec2chol_corr(x_h, K) - base$L_chol)[pos[m]] / dz
    expect_equal(dL, base$L_grad[pos[m]], tolerance = 1e-6)
  }
})

test_that("saturated partial correlations and malformed factors give non-finite values, not errors", {
  h <- harness()
  L <- h$h_vec2chol_corr(20, 2)
  expect_identical(L[2, 2], 0)
  expect_identical(h$h_chol_corr2vec(L), Inf)
  bad <- matrix(c(1, 0.5, 1.5, 0, 0.8, 0.3, 0, 0, 0.1), 3, 3)
  expect_true(all(is.nan(h$h_chol_corr2vec(bad)[c(2, 3)])))
  # Only the strict lower triangle of the factor is read.
  noisy <- h$h_vec2chol_corr(c(0.1, 0.2, 0.3), 3)
  expected <- h$h_chol_corr2vec(noisy)
  diag(noisy) <- 7
  noisy[upper.tri(noisy)] <- -3
  expect_identical(h$h_chol_corr2vec(noisy), expected)
})

test_that("fewer than two factors have no correlation coordinates", {
  h <- harness()
  msg <- "trimatl(): requested diagonal is out of bounds"
  expect_error(h$h_vec2chol_corr(numeric(0), 1), msg, fixed = TRUE)
  expect_error(h$h_vec2chol_corr2(numeric(0), 1), msg, fixed = TRUE)
  expect_identical(h$h_chol_corr2vec(matrix(1)), numeric(0))
  expect_error(h$h_chol_corr2vec(matrix(0, 0, 0)), "Mat::col(): index out of bounds", fixed = TRUE)
  expect_error(h$h_vec2chol_corr(c(1, 2), 3), "Mat::elem(): size mismatch", fixed = TRUE)
})

test_that("the small symmetric eigendecomposition agrees with R's", {
  # Random, rank-deficient, diagonal, repeated-eigenvalue and 1 x 1
  # matrices: the eigenvalues ascending, each vector an orthonormal
  # eigenvector (up to sign, or to rotation within a repeated eigenvalue).
  h <- harness()
  set.seed(3)
  X <- matrix(rnorm(12), 4, 3)
  Q <- qr.Q(qr(matrix(rnorm(9), 3)))
  cases <- list(crossprod(X), crossprod(X[, 1:2] %*% matrix(rnorm(6), 2, 3)), diag(c(3, -1, 2)),
                Q %*% diag(c(2, 2, 5)) %*% t(Q), crossprod(matrix(rnorm(40), 8, 5)), matrix(4))
  for (G in cases) {
    out <- h$h_small_eigen_sym(G)
    expect_equal(drop(out$values), rev(eigen(G, symmetric = TRUE)$values), tolerance = 1e-12)
    expect_equal(crossprod(out$vectors), diag(nrow(G)), tolerance = 1e-12)
    expect_equal(G %*% out$vectors, out$vectors %*% diag(drop(out$values), nrow(G)), tolerance = 1e-12)
  }
})
