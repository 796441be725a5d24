# Plain-R probit deviance: minus twice the Bernoulli log-likelihood over the
# finite terms.
r_deviance <- function(y, c, a, theta, pattern, N, J, K) {
  A <- matrix(a, J, K) * pattern
  eta <- rep(c, each = N) + c(matrix(theta, N, K) %*% t(A))
  p <- pnorm(eta)
  l <- y * log(p) + (1 - y) * log(1 - p)
  -2 * sum(l[is.finite(l)])
}

r_dic <- function(y, c_draws, A_draws, theta_draws, N, J, K, pattern) {
  dev <- vapply(seq_len(nrow(c_draws)), function(s) {
    r_deviance(y, c_draws[s, ], A_draws[s, ], theta_draws[s, ], pattern, N, J, K)
  }, numeric(1))
  D_hat <- r_deviance(y, colMeans(c_draws), colMeans(A_draws), colMeans(theta_draws), pattern, N, J, K)
  list(mean_deviance = mean(dev), p_eff = mean(dev) - D_hat, dic = 2 * mean(dev) - D_hat)
}

dic <- function(y, c_draws, A_draws, theta_draws, N, J, K, pattern) {
  .Call("_tesmo_dic_cpp", y, c_draws, A_draws, theta_draws, as.integer(N), as.integer(J),
        as.integer(K), pattern, PACKAGE = "tesmo")
}

draws_fixture <- function(N = 9, J = 6, K = 2, S = 25) {
  set.seed(42)
  y <- rbinom(N * J, 1, 0.6)
  y[seq(3, N * J, by = 7)] <- NA
  list(y = y, c_draws = matrix(rnorm(S * J), S, J), A_draws = matrix(rnorm(S * J * K), S, J * K),
       theta_draws = matrix(rnorm(S * N * K), S, N * K), N = N, J = J, K = K,
       pattern = matrix(rbinom(J * K, 1, 0.8), J, K))
}

test_that("the DIC agrees with a plain-R probit deviance", {
  f <- draws_fixture()
  out <- do.call(dic, f)
  expect_identical(names(out), c("mean_deviance", "p_eff", "dic"))
  expect_identical(names(attributes(out)), "names")
  expect_equal(out, do.call(r_dic, f), tolerance = 1e-10)
})

test_that("one draw gives no effective parameters", {
  f <- draws_fixture(S = 1)
  out <- do.call(dic, f)
  expect_identical(out$p_eff, 0)
  expect_identical(out$dic, out$mean_deviance)
})

test_that("missing responses are left out of the sum", {
  f <- draws_fixture(S = 3)
  f$y[] <- NA
  expect_identical(unlist(do.call(dic, f)), c(mean_deviance = 0, p_eff = 0, dic = 0))
})

test_that("an underflowing probability is dropped instead of making the deviance infinite", {
  # Person 1 answers item 1 with 1 although Phi(-40) underflows to 0.
  y <- c(1, 0, 1, 1)
  c_draws <- matrix(c(-40, 0.5), 1, 2)
  out <- dic(y, c_draws, matrix(0, 1, 2), matrix(0, 1, 2), 2, 2, 1, matrix(1, 2, 1))
  expected <- -2 * (log(pnorm(-40, lower.tail = FALSE)) + 2 * log(pnorm(0.5)))
  expect_true(is.finite(out$mean_deviance))
  expect_equal(out$mean_deviance, expected, tolerance = 1e-12)
})

test_that("the loading pattern masks the loading draws", {
  f <- draws_fixture(S = 4)
  f$pattern[] <- 1
  expect_equal(do.call(dic, f), do.call(r_dic, f), tolerance = 1e-10)
  # All-zero pattern: only the intercepts remain; with them at 0 every p is 1/2.
  f$pattern[] <- 0
  f$c_draws[] <- 0
  n_obs <- sum(!is.na(f$y))
  expect_equal(do.call(dic, f)$mean_deviance, 2 * n_obs * log(2), tolerance = 1e-12)
})

test_that("a negative effective number of parameters is kept", {
  # Two draws with theta * A = 1 whose means multiply to 0.
  y <- rep(1, 4)
  out <- dic(y, matrix(0, 2, 2), matrix(c(1, -1), 2, 2), matrix(c(1, -1), 2, 2), 2, 2, 1,
             matrix(1, 2, 1))
  expect_equal(out$p_eff, -2 * 4 * log(pnorm(1)) - 2 * 4 * log(2), tolerance = 1e-12)
  expect_lt(out$p_eff, 0)
})

test_that("extra loading or trait draws only enter the posterior means", {
  f <- draws_fixture(S = 5)
  extra <- f
  extra$A_draws <- rbind(f$A_draws, matrix(3, 1, ncol(f$A_draws)))
  out <- do.call(dic, extra)
  dev <- vapply(1:5, function(s) r_deviance(f$y, f$c_draws[s, ], f$A_draws[s, ], f$theta_draws[s, ],
                                            f$pattern, f$N, f$J, f$K), numeric(1))
  expect_equal(out$mean_deviance, mean(dev), tolerance = 1e-12)
  D_hat <- r_deviance(f$y, colMeans(f$c_draws), colMeans(extra$A_draws), colMeans(f$theta_draws),
                      f$pattern, f$N, f$J, f$K)
  expect_equal(out$p_eff, mean(dev) - D_hat, tolerance = 1e-10)
})

test_that("inconsistent draws fail with the library's messages", {
  f <- draws_fixture(N = 3, J = 4, K = 2, S = 3)
  cases <- list(
    list(field = "A_draws", value = f$A_draws[1:2, ], message = "Mat::col(): index out of bounds"),
    list(field = "pattern", value = matrix(1, 3, 2),
         message = "element-wise multiplication: incompatible matrix dimensions: 4x2 and 3x2"),
    list(field = "c_draws", value = cbind(f$c_draws, 0),
         message = "addition: incompatible matrix dimensions: 15x1 and 12x1"),
    list(field = "y", value = f$y[-1],
         message = "element-wise multiplication: incompatible matrix dimensions: 11x1 and 12x1"),
    list(field = "c_draws", value = f$c_draws[0, ], message = "no posterior draws")
  )
  for (case in cases) {
    g <- f
    g[[case$field]] <- case$value
    expect_error(do.call(dic, g), case$message, fixed = TRUE)
  }
})
