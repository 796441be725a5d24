# Recovery of the covariance parameters from simulated responses, and the
# adaptation's pull of the acceptance rate towards its target, in whole fits
# through the fitting routine.

# Responses of N persons to J items under the probit model.
simulate_responses <- function(theta, A, intercepts) {
  linear <- theta %*% t(A) + matrix(intercepts, nrow(theta), length(intercepts), byrow = TRUE)
  c(linear + matrix(rnorm(length(linear)), nrow(theta)) > 0) + 0
}

# Items 1 .. J/2 load on factor 1, the rest on factor 2.
two_clusters <- function(J) cbind(rep(1:0, each = J / 2), rep(0:1, each = J / 2))

recovery_fit <- function(type, y, N, J, kernel, adap_scale_init, n_iter, burnin,
                         phi_median = 1, phi_sdlog = 1) {
  K <- 2L
  pattern <- two_clusters(J)
  T_init <- if (type == "tesmo") matrix(1, K, 1) else matrix(0, K, 1)
  m <- sum(T_init != 0)
  n_par <- 1 + if (type == "tesmo") m + 1 else 0
  tesmo:::tesmo_cpp(
    y, matrix(0, N, 0), kernel, N, J, K, 1L, n_iter, 1L, burnin, FALSE, pattern, T_init,
    rep(1, K), diag(0.1, n_par), adap_scale_init, 0.7, 0.6, 0.234,
    rep(0, J), rep(0, J), rep(3, J), pattern * 0.5, matrix(0, J, K), matrix(2, J, K),
    diag(K), 1, matrix(0, 0, K), matrix(0, 0, K), matrix(1, 0, K),
    rep(0.5, m), rep(1, m), rep(1, m), 1, phi_median, phi_sdlog, type)
}

# Standard error of a chain's mean from 20 batch means.
batch_mean_se <- function(x, batches = 20) {
  means <- vapply(split(x, cut(seq_along(x), batches)), mean, 0)
  sd(means) / sqrt(batches)
}

acceptance_rate <- function(draws) mean(diff(draws) != 0)

# The acceptance rate over the kept draws. Starting from a proposal scale ten
# times too large, a sampler that did not adapt would accept under a tenth of
# the proposals here. The rate of n kept draws scatters around the mean acceptance
# probability with a standard deviation of at most sqrt(0.234 * 0.766 / n)
# (0.013 for n = 1000); by the Robbins-Monro recursion the mean acceptance
# probability over the kept window differs from the target by the change of
# the log scale over the window divided by the sum of the step sizes
# (about 9 for the "cifa" fit, 20 for the "tesmo" fit), a few hundredths while
# the proposal covariance is still settling. Hence a band of 0.06.
expect_rate_near_target <- function(draws) {
  expect_lt(abs(acceptance_rate(draws) - 0.234), 0.06)
}

test_that("a \"cifa\" fit recovers the factor correlation and adapts to the target rate", {
  set.seed(31)
  N <- 300L; J <- 10L; rho <- 0.5
  theta <- matrix(rnorm(N * 2), N) %*% chol(matrix(c(1, rho, rho, 1), 2))
  A <- two_clusters(J) * runif(J, 0.8, 1.6)
  y <- simulate_responses(theta, A, rnorm(J, sd = 0.5))
  out <- recovery_fit("cifa", y, N, J, matrix(0, N, N), adap_scale_init = 10,
                      n_iter = 1000L, burnin = 1000L)
  r <- out$corr[, 1]
  # The posterior mean misses the truth by the posterior spread (the data are
  # one simulated set) plus the Monte Carlo error of the mean: allow three
  # times their combined standard deviation. A fit that ignored the traits
  # would return the LKJ(1) prior, with spread 0.58, centred at 0.
  expect_lt(sd(r), 0.1)
  expect_lt(abs(mean(r) - rho), 3 * sqrt(var(r) + batch_mean_se(r)^2))
  expect_rate_near_target(r)
})

test_that("a \"tesmo\" fit recovers the length scale of a component on a grid", {
  # Persons on an 8 x 8 grid, distances from their coordinates; one component
  # with length scale 2 loads on both factors.
  set.seed(32)
  side <- 8L; N <- side^2; J <- 20L; phi <- 2
  kernel <- as.matrix(dist(expand.grid(seq_len(side), seq_len(side))))
  Sigma <- kronecker(tcrossprod(c(1.2, 1)), exp(-kernel / phi)) + diag(2 * N)
  theta <- matrix(drop(crossprod(chol(Sigma), rnorm(2 * N))), N)
  A <- two_clusters(J) * runif(J, 1, 2)
  y <- simulate_responses(theta, A, rnorm(J, sd = 0.5))
  out <- recovery_fit("tesmo", y, N, J, kernel, adap_scale_init = 10, n_iter = 3000L,
                      burnin = 1000L)
  draws <- out$mgp_phi[, 1]
  interval <- quantile(draws, c(0.025, 0.975))
  expect_gt(phi, interval[[1]])
  expect_lt(phi, interval[[2]])
  # The data inform the length scale: the interval of ln phi is much narrower
  # than the prior's central 95% interval, 2 * 1.96 * phi_sdlog wide.
  expect_lt(diff(log(interval)), 0.75 * 2 * 1.96)
  expect_rate_near_target(draws)
})
