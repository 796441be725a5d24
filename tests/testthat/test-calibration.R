# Simulation-based calibration in miniature (the full study is
# validation/run.sh): draw the parameters of a "cifa" model from their
# priors, responses from the probit model, fit with tesmo() under the same
# priors, and rank each true value among the kept draws. A sampler that draws
# from its posterior gives uniform ranks, whatever the data.
#
# Statistics. Per replication and parameter group: u, the mean of
# (rank + 0.5) / (L + 1) over the group's scalars (0.5 in expectation), and
# o, the fraction of the group's ranks in the outer fifths of 0..L (0.4 in
# expectation). A biased sampler shifts u; a posterior too narrow or too wide
# moves o up or down. The replications are independent, so the standard
# error of the mean of u (or o) over them is estimated from their spread,
# which remains valid although the scalars of one replication are dependent.
# The check fails when a mean is more than 4 standard errors from its
# expectation (a chance of about 6e-5 per statistic under a correct sampler).

calibration_priors <- list(c_sd = 2, a_mean = 1, a_sd = 0.5, eta = 2)

# Ranks of one replication. `fit_c_sd` fits the intercepts under another
# prior than the one they are drawn from, to show that the check sees a
# miscalibration.
calibration_replication <- function(seed, N = 20L, J = 6L, L = 19L, thin = 20L,
                                    fit_c_sd = calibration_priors$c_sd) {
  set.seed(seed)
  K <- 2L
  pattern <- cbind(rep(1:0, each = J / 2), rep(0:1, each = J / 2))
  pr <- calibration_priors
  c_true <- rnorm(J, 0, pr$c_sd)
  A_true <- matrix(rnorm(J * K, pr$a_mean, pr$a_sd), J, K) * pattern
  # LKJ(eta) for K = 2: (r + 1) / 2 ~ Beta(eta, eta).
  r <- 2 * rbeta(1, pr$eta, pr$eta) - 1
  theta <- matrix(rnorm(N * K), N, K) %*% chol(matrix(c(1, r, r, 1), 2))
  y <- (theta %*% t(A_true) + rep(c_true, each = N) + matrix(rnorm(N * J), N) > 0) * 1
  pr$c_sd <- fit_c_sd
  # Data drawn from the prior may have an item that everybody answers alike;
  # it stays in, as the calibration needs, and its warning is expected.
  fit <- withCallingHandlers(
    tesmo(y, type = "cifa", pattern = pattern, priors = do.call(tesmo_priors, pr),
          n_iter = L * thin, burnin = 200, thin = thin, standardize = FALSE, seed = seed),
    warning = function(w) if (grepl("answered alike", conditionMessage(w))) invokeRestart("muffleWarning"))
  d <- fit$draws[[1]]
  rank_of <- function(draws, truth) colSums(sweep(draws, 2, truth, `<`))
  list(intercepts = rank_of(d$c, c_true),
       loadings = rank_of(d$a[, pattern != 0], A_true[pattern != 0]),
       correlation = rank_of(d$corr, r),
       traits = rank_of(d$theta, c(theta)))
}

# The largest |z| of the two statistics of each group.
calibration_z <- function(reps, L = 19L) {
  groups <- names(reps[[1]])
  vapply(groups, function(g) {
    ranks <- lapply(reps, `[[`, g)
    u <- vapply(ranks, function(x) mean((x + 0.5) / (L + 1)), 0)
    o <- vapply(ranks, function(x) mean(x < (L + 1) / 5 | x >= 4 * (L + 1) / 5), 0)
    max(abs(mean(u) - 0.5) / (sd(u) / sqrt(length(u))),
        abs(mean(o) - 0.4) / (sd(o) / sqrt(length(o))))
  }, 0)
}

test_that("ranks of the true values among the draws of a cifa fit are uniform", {
  reps <- lapply(seq_len(200), calibration_replication)
  z <- calibration_z(reps)
  expect_named(z, c("intercepts", "loadings", "correlation", "traits"))
  expect_true(all(z < 4), label = paste("calibration z:", paste(sprintf("%s %.2f", names(z), z), collapse = ", ")))
})

test_that("the check sees a sampler that targets the wrong posterior", {
  # Intercepts drawn with sd 2, fitted under sd 0.5: what a sampler that read
  # the prior variance 4 as a precision would do. The posteriors are pulled
  # towards 0, past the truth, and the ranks pile up at the ends.
  reps <- lapply(seq_len(30), calibration_replication, fit_c_sd = 0.5)
  expect_gt(calibration_z(reps)[["intercepts"]], 4)
})
