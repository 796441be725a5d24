LOG_2PI <- 1.8378770664093453

# Plain-R normal log density of each column of X, covariance C.
r_dmvnorm <- function(X, Mu, C) {
  R <- X - Mu
  sum(-0.5 * nrow(X) * log(2 * pi) - 0.5 * c(determinant(C)$modulus) -
        0.5 * colSums(R * solve(C, R)))
}

test_that("the LKJ density of a Cholesky factor", {
  h <- harness()
  expect_identical(h$h_dlkj_corr_chol(matrix(1), 2.5, TRUE), 0)
  expect_identical(h$h_dlkj_corr_chol(matrix(1), 2.5, FALSE), 1)
  expect_identical(h$h_dlkj_corr_chol(matrix(0, 0, 0), 2.5, TRUE), 0)
  for (eta in c(0.5, 1, 3)) expect_identical(h$h_dlkj_corr_chol(diag(4), eta, TRUE), 0)
  L <- h$h_vec2chol_corr(c(0.5, -0.3, 0.8), 3)
  expect_equal(h$h_dlkj_corr_chol(L, 1, TRUE), log(L[2, 2]), tolerance = 1e-15)
  # (eta - 1) log det R plus the Jacobian of R -> L, sum over rows i of (K - i) log L_ii.
  set.seed(5)
  for (K in 2:5) {
    L <- h$h_vec2chol_corr(rnorm(K * (K - 1) / 2), K)
    for (eta in c(0.7, 2)) {
      expected <- (eta - 1) * c(determinant(L %*% t(L))$modulus) + sum((K - 1:K) * log(diag(L)))
      expect_equal(h$h_dlkj_corr_chol(L, eta, TRUE), expected, tolerance = 1e-12)
      expect_equal(h$h_dlkj_corr_chol(L, eta, FALSE), exp(expected), tolerance = 1e-12)
    }
  }
  expect_error(h$h_dlkj_corr_chol(matrix(1, 3, 2), 1, TRUE), "Mat::operator(): index out of bounds", fixed = TRUE)
})

test_that("the normal density through the inverse Cholesky factor", {
  h <- harness()
  expect_equal(h$h_dmvnorm_cholinv(matrix(0.3), matrix(0.3), matrix(1), TRUE), -0.5 * LOG_2PI, tolerance = 1e-15)
  set.seed(9)
  d <- 4
  C <- crossprod(matrix(rnorm(d * d), d)) + diag(d)
  U <- solve(t(chol(C)))
  X <- matrix(rnorm(d * 3), d, 3)
  Mu <- matrix(rnorm(d * 3), d, 3)
  total <- h$h_dmvnorm_cholinv(X, Mu, U, TRUE)
  expect_equal(total, r_dmvnorm(X, Mu, C), tolerance = 1e-12)
  singles <- vapply(1:3, function(i) h$h_dmvnorm_cholinv(X[, i, drop = FALSE], Mu[, i, drop = FALSE], U, TRUE), 1)
  expect_equal(total, sum(singles), tolerance = 1e-12)
  expect_equal(h$h_dmvnorm_cholinv(X, Mu, U, FALSE), exp(total), tolerance = 1e-12)
})

test_that("the normal density reports size mismatches", {
  h <- harness()
  expect_error(h$h_dmvnorm_cholinv(matrix(0, 3, 1), matrix(0, 2, 1), diag(3), TRUE),
               "subtraction: incompatible matrix dimensions: 3x1 and 2x1", fixed = TRUE)
  expect_error(h$h_dmvnorm_cholinv(matrix(0, 3, 1), matrix(0, 3, 1), diag(2), TRUE),
               "matrix multiplication: incompatible matrix dimensions: 2x2 and 3x1", fixed = TRUE)
})

# The strict lower entries of the factor as a function of the free vector.
strict_lower <- function(h, x, K) {
  L <- h$h_vec2chol_corr(x, K)
  L[lower.tri(L)]
}

test_that("the LKJ density on free coordinates carries the Jacobian of the transform", {
  h <- harness()
  for (K in 2:4) expect_identical(h$h_dlkj_corr_free2(rep(0, K * (K - 1) / 2), K, 1.7, TRUE), 0)
  a <- 1.3
  expect_equal(h$h_dlkj_corr_free2(a, 2, 2.5, TRUE), -2 * 2.5 * log(cosh(a)), tolerance = 1e-12)
  # The map x -> strict lower entries of L is one to one; its log Jacobian is
  # computed numerically here, independently of the package's closed form.
  set.seed(11)
  for (K in 3:4) {
    x <- rnorm(K * (K - 1) / 2, sd = 0.7)
    eps <- 1e-6
    jac <- vapply(seq_along(x), function(m) {
      up <- x
      down <- x
      up[m] <- x[m] + eps
      down[m] <- x[m] - eps
      (strict_lower(h, up, K) - strict_lower(h, down, K)) / (2 * eps)
    }, numeric(length(x)))
    log_jac <- c(determinant(jac)$modulus)
    L <- h$h_vec2chol_corr(x, K)
    for (eta in c(0.8, 2)) {
      expected <- h$h_dlkj_corr_chol(L, eta, TRUE) + log_jac
      expect_equal(h$h_dlkj_corr_free2(x, K, eta, TRUE), expected, tolerance = 1e-7)
    }
  }
  expect_equal(h$h_dlkj_corr_free2(c(0.2, 0.1, -0.4), 3, 2, FALSE),
               exp(h$h_dlkj_corr_free2(c(0.2, 0.1, -0.4), 3, 2, TRUE)), tolerance = 1e-14)
  expect_error(h$h_dlkj_corr_free2(numeric(0), 1, 1, TRUE), "trimatl(): requested diagonal is out of bounds", fixed = TRUE)
})
