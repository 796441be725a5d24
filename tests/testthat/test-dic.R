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
    list(field = "c_draws", value = f$c_draws[0, ], message = "no posterior draws"),
    # Draw rows of the wrong length would be padded with zeros or cut and
    # give the DIC of other parameter values.
    list(field = "theta_draws", value = f$theta_draws[, -6],
         message = "dic_cpp(): theta_draws has 5 columns, but N * K = 6 (one column per parameter)"),
    list(field = "theta_draws", value = cbind(f$theta_draws, 0),
         message = "theta_draws has 7 columns, but N * K = 6"),
    list(field = "A_draws", value = f$A_draws[, -8], message = "A_draws has 7 columns, but J * K = 8"),
    list(field = "A_draws", value = cbind(f$A_draws, 1), message = "A_draws has 9 columns, but J * K = 8"),
    list(field = "y", value = replace(f$y, 5, 0.5), message = "response y[5] (person 2, item 2) is 0.5")
  )
  for (case in cases) {
    g <- f
    g[[case$field]] <- case$value
    expect_error(do.call(dic, g), case$message, fixed = TRUE)
  }
})

test_that("the DIC is the same to the last bit on one thread and on two", {
  f <- draws_fixture(N = 30, J = 8, K = 2, S = 41)
  on_threads <- function(n) withr::with_options(list(tesmo.threads = n), do.call(dic, f))
  one <- on_threads(1)
  expect_identical(on_threads(2), one)
  expect_identical(on_threads(3), one)
  expect_equal(one$dic, do.call(r_dic, f)$dic, tolerance = 1e-10)
})

test_that("the thread count follows the option, then the environment, and R CMD check's limit", {
  h <- harness()
  cases <- list(
    list(option = 3, env = c(OMP_NUM_THREADS = "1"), expected = 3),
    list(option = NULL, env = c(OMP_NUM_THREADS = "1"), expected = 1),
    list(option = NULL, env = c(OMP_NUM_THREADS = "4", OMP_THREAD_LIMIT = "3"), expected = 3),
    list(option = 0, env = c(OMP_NUM_THREADS = "4"), expected = 1),
    list(option = 6, env = c(`_R_CHECK_LIMIT_CORES_` = "TRUE"), expected = 2),
    list(option = 50, env = c(`_R_CHECK_LIMIT_CORES_` = "false"), expected = 8)
  )
  for (case in cases) {
    unset <- c(OMP_NUM_THREADS = NA, OMP_THREAD_LIMIT = NA, `_R_CHECK_LIMIT_CORES_` = NA)
    unset[names(case$env)] <- case$env
    n <- withr::with_envvar(unset, withr::with_options(list(tesmo.threads = case$option),
                                                       h$h_allowed_threads()))
    expect_identical(n, as.integer(case$expected), info = paste(names(case$env), case$env))
  }
})
