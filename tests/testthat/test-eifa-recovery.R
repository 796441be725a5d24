# Parameter recovery: "eifa" fits on responses simulated from the probit
# factor model with known intercepts and loadings.
#
# Tolerance. For an identified parameter the posterior mean lies about one
# posterior standard deviation from the true value (the posterior is close to
# normal at these sample sizes), and the chain's estimate of the posterior mean
# adds its Monte Carlo error, estimated by batch means (sqrt(S) batches of
# sqrt(S) draws, which absorbs the autocorrelation of the chain). Each check
# therefore allows z * sqrt(sd_post^2 + mcse^2), with z the two-sided normal
# quantile that keeps the chance of any false alarm across all checks of one
# fit at 1% (Bonferroni). The posterior standard deviations are also required
# to be small, so that a chain that wanders widely cannot pass on a wide
# tolerance.

simulate_probit <- function(N, c, A, seed) {
  set.seed(seed)
  theta <- matrix(rnorm(N * ncol(A)), N, ncol(A))
  eta <- rep(c, each = N) + c(theta %*% t(A))
  list(y = as.numeric(eta + rnorm(length(eta)) > 0), theta = theta)
}

eifa_fit <- function(y, N, J, K, pattern, n_iter, burnin, seed) {
  args <- fit_args("eifa", N = N, J = J, K = K, n_iter = n_iter, burnin = burnin)
  # Weak priors, so that the data decide.
  args[c("y", "A_pattern", "A_init", "c_sd", "a_sd")] <-
    list(y, pattern, matrix(0.5, J, K) * pattern, rep(5, J), matrix(5, J, K))
  set.seed(seed)
  fit(args)
}

batch_mcse <- function(x) {
  b <- floor(sqrt(length(x)))
  means <- colMeans(matrix(x[seq_len(b * b)], b))
  sd(means) / sqrt(b)
}

# Draws (one row per draw, one column per parameter) against true values.
expect_recovered <- function(draws, truth, max_sd, label) {
  post_mean <- colMeans(draws)
  post_sd <- apply(draws, 2, sd)
  mcse <- apply(draws, 2, batch_mcse)
  z <- qnorm(1 - 0.01 / (2 * length(truth)))
  expect_true(all(post_sd < max_sd), label = paste(label, "posterior spread is small"))
  off <- abs(post_mean - truth) / sqrt(post_sd^2 + mcse^2)
  expect_true(all(off < z), label = sprintf("%s within %.2f sd (worst %.2f)", label, z, max(off)))
}

test_that("a one-factor fit recovers intercepts and loadings", {
  N <- 1000; J <- 6
  c_true <- seq(-0.8, 0.8, length.out = J)
  a_true <- seq(0.5, 1.5, length.out = J)
  sim <- simulate_probit(N, c_true, matrix(a_true), seed = 7)
  out <- eifa_fit(sim$y, N, J, 1L, matrix(1, J, 1), n_iter = 1500L, burnin = 500L, seed = 8)
  expect_recovered(out$c, c_true, max_sd = 0.15, label = "intercepts")
  # One factor: the loadings are identified up to a common sign.
  expect_recovered(abs(out$a), a_true, max_sd = 0.2, label = "loadings")
  # The traits follow, with the sign of the loadings.
  trait_mean <- colMeans(out$theta * sign(out$a[, 1]))
  expect_gt(cor(trait_mean, sim$theta[, 1]), 0.8)
})

test_that("a two-factor fit with a lower-triangular pattern recovers intercepts and A A'", {
  N <- 2000; J <- 8
  c_true <- seq(-0.8, 0.8, length.out = J)
  A_true <- cbind(seq(0.6, 1.2, length.out = J), c(0, 0.9, -0.6, 0.7, 0.5, -0.8, 0.6, 0.4))
  pattern <- matrix(1, J, 2)
  pattern[1, 2] <- 0
  sim <- simulate_probit(N, c_true, A_true, seed = 2024)
  out <- eifa_fit(sim$y, N, J, 2L, pattern, n_iter = 1500L, burnin = 500L, seed = 3)
  expect_true(all(out$a[, J + 1] == 0))  # the fixed loading stays exactly zero
  expect_recovered(out$c, c_true, max_sd = 0.15, label = "intercepts")
  # The pattern fixes the rotation; the column signs stay free, and A A' is
  # invariant to them.
  keep <- lower.tri(diag(J), diag = TRUE)
  AAt <- t(apply(out$a, 1, function(a) tcrossprod(matrix(a, J, 2))[keep]))
  expect_recovered(AAt, tcrossprod(A_true)[keep], max_sd = 0.6, label = "A A'")
})
