test_that("vec2mat and vec2matt reshape column- and row-wise, padding or dropping", {
  h <- harness()
  expect_identical(h$h_vec2mat(1:6, 2, 3), matrix(as.numeric(1:6), 2, 3))
  expect_identical(h$h_vec2matt(1:6, 2, 3), matrix(as.numeric(1:6), 3, 2, byrow = TRUE))
  expect_identical(h$h_vec2mat(1:3, 2, 2), matrix(c(1, 2, 3, 0), 2, 2))
  expect_identical(h$h_vec2mat(1:5, 2, 2), matrix(as.numeric(1:4), 2, 2))
  expect_identical(dim(h$h_vec2mat(1:3, 0, 4)), c(0L, 4L))
})

test_that("vec2trimatl fills the lower triangle column by column", {
  h <- harness()
  expect_identical(h$h_vec2trimatl(1:3, 2, TRUE), matrix(c(1, 2, 0, 3), 2, 2))
  expect_identical(h$h_vec2trimatl(7, 2, FALSE), matrix(c(0, 7, 0, 0), 2, 2))
  M <- h$h_vec2trimatl(1:6, 3, TRUE)
  expect_identical(M[lower.tri(M, diag = TRUE)], as.numeric(1:6))
  expect_identical(M[upper.tri(M)], rep(0, 3))
  M <- h$h_vec2trimatl(1:6, 4, FALSE)
  expect_identical(M[lower.tri(M)], as.numeric(1:6))
  expect_identical(M[!lower.tri(M)], rep(0, 10))
})

test_that("vec2trimatl rejects impossible shapes with the library's messages", {
  h <- harness()
  expect_error(h$h_vec2trimatl(1, 1, FALSE), "trimatl(): requested diagonal is out of bounds", fixed = TRUE)
  expect_error(h$h_vec2trimatl(numeric(0), 0, FALSE), "trimatl(): requested diagonal is out of bounds", fixed = TRUE)
  expect_error(h$h_vec2trimatl(1:6, 3, FALSE), "Mat::elem(): size mismatch", fixed = TRUE)
})

test_that("trimatl2vec reads only the lower triangle and inverts vec2trimatl", {
  h <- harness()
  M <- matrix(c(1, 2, 9, 3), 2, 2)
  expect_identical(h$h_trimatl2vec(M, TRUE), c(1, 2, 3))
  expect_identical(h$h_trimatl2vec(M, FALSE), 2)
  expect_identical(h$h_trimatl2vec(matrix(5), FALSE), numeric(0))
  expect_identical(h$h_trimatl2vec(matrix(5), TRUE), 5)
  for (K in 2:5) {
    x <- rnorm(K * (K - 1) / 2)
    expect_identical(h$h_trimatl2vec(h$h_vec2trimatl(x, K, FALSE), FALSE), x)
    x <- rnorm(K * (K + 1) / 2)
    expect_identical(h$h_trimatl2vec(h$h_vec2trimatl(x, K, TRUE), TRUE), x)
  }
  expect_error(h$h_trimatl2vec(matrix(1, 3, 1), TRUE),
               "Mat::submat(): indices out of bounds or incorrectly used", fixed = TRUE)
})

block_diag <- function(blocks) {
  s <- nrow(blocks[[1]])
  out <- matrix(0, s * length(blocks), s * length(blocks))
  for (j in seq_along(blocks)) out[(j - 1) * s + 1:s, (j - 1) * s + 1:s] <- blocks[[j]]
  out
}

test_that("TST equals the Kronecker product form for block-diagonal S", {
  h <- harness()
  A <- matrix(c(2, 1, 1, 3), 2, 2)
  expect_equal(h$h_TST(A, matrix(c(1, 2), 2, 1)), rbind(cbind(A, 2 * A), cbind(2 * A, 4 * A)))

  s <- 3
  blocks <- lapply(1:2, function(g) crossprod(matrix(rnorm(s * s), s)))
  S <- block_diag(blocks)
  Tm <- matrix(c(1.5, 0, -0.7, 0.4, 2, 0), 3, 2)
  kron_form <- (Tm %x% diag(s)) %*% S %*% t(Tm %x% diag(s))
  expect_equal(h$h_TST(S, Tm), kron_form, tolerance = 1e-12)

  # Off-diagonal blocks of S are never read.
  S_noise <- S
  S_noise[1:s, s + 1:s] <- 99
  expect_identical(h$h_TST(S_noise, Tm), h$h_TST(S, Tm))
  # With T the identity the result is the block-diagonal part of S.
  expect_identical(h$h_TST(S_noise, diag(2)), S)
})

test_that("TST skips zero coefficients, so a non-finite block stays out", {
  h <- harness()
  S <- block_diag(list(diag(2), matrix(Inf, 2, 2)))
  out <- h$h_TST(S, matrix(c(1, 2, 0, 0), 2, 2))
  expect_true(all(is.finite(out)))
  expect_equal(out, matrix(c(1, 2), 2, 1) %*% t(c(1, 2)) %x% diag(2))
})

test_that("TST reports malformed inputs", {
  h <- harness()
  expect_error(h$h_TST(diag(4), matrix(0, 2, 0)), "mixing matrix T has no columns")
  expect_error(h$h_TST(matrix(0, 4, 3), diag(2)), "Mat::submat(): indices or size out of bounds", fixed = TRUE)
  expect_identical(dim(h$h_TST(diag(4), matrix(0, 0, 2))), c(0L, 0L))
})
