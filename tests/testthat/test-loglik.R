# Pointwise log-likelihood, and PSIS-LOO and WAIC through the loo package.

test_that("minus twice the row sums of log_lik() are the DIC's per-draw deviances", {
  h <- harness()
  for (type in c("eifa", "cifa_pred", "tesmo")) {
    fit <- small_fit(type)
    d <- fit$dims
    ll <- log_lik(fit)
    expect_identical(dim(ll), c(40L, nobs(fit)))
    cc <- pooled(fit, "c"); aa <- pooled(fit, "a"); tt <- pooled(fit, "theta")
    y <- c(fit$data$y)
    deviances <- vapply(seq_len(nrow(cc)), function(s) {
      h$h_deviance(y, cc[s, ], aa[s, ], tt[s, ], fit$pattern, d$N, d$J, d$K)
    }, numeric(1))
    expect_equal(-2 * rowSums(ll), deviances, tolerance = 1e-10)
    expect_equal(mean(-2 * rowSums(ll)), suppressWarnings(dic(fit))[["mean_deviance"]], tolerance = 1e-10)
  }
})

test_that("each entry is the probit log-probability of its observed response", {
  fit <- small_fit("cifa")
  y <- fit$data$y
  ll <- log_lik(fit)
  s <- 17
  p <- r_probabilities(fit, s)
  expected <- log(ifelse(y == 1, p, 1 - p))
  expect_equal(ll[s, ], expected[!is.na(y)], tolerance = 1e-9)
  # Chosen draws, evenly spaced within each chain.
  some <- log_lik(fit, draws = 10)
  expect_identical(some, ll[c(1, 6, 10, 15, 20, 21, 26, 30, 35, 40), ])
})

test_that("the log normal distribution function stays exact where Phi underflows", {
  h <- harness()
  x <- c(3, 0, -5, -20, -36.9, -37.1, -40, -100, -1e4)
  expect_equal(vapply(x, h$h_log_normal_cdf, numeric(1)), pnorm(x, log.p = TRUE), tolerance = 1e-12)
})

test_that("loo and waic run through the loo package with the chains' relative efficiency", {
  fit <- small_fit("cifa")
  l <- suppressWarnings(loo(fit))  # Pareto k of 40 draws
  expect_s3_class(l, "psis_loo")
  expect_identical(dim(l$pointwise)[1], nobs(fit))
  ll <- log_lik(fit)
  r_eff <- loo::relative_eff(exp(ll), chain_id = rep(1:2, each = 20))
  expect_equal(l$estimates, suppressWarnings(loo::loo(ll, r_eff = r_eff))$estimates)
  w <- suppressWarnings(waic(fit))
  expect_s3_class(w, "waic")
  expect_equal(w$estimates["elpd_waic", "Estimate"],
               sum(log(colMeans(exp(ll)))) - sum(apply(ll, 2, var)))
})

test_that("a log-likelihood matrix too large for memory is refused before it is made", {
  fit <- small_fit("cifa")
  withr::local_options(tesmo.memory_limit = 1e4)
  expect_error(log_lik(fit), "log_lik\\(\\) would be a 40 x 353 matrix .* of 110.3 KB, more than the 9.8 KB of memory available")
  expect_error(loo(fit), "use fewer draws")
  expect_identical(dim(log_lik(fit, draws = 2)), c(2L, 353L))
  expect_error(log_lik(without_traits(fit)), "'object' needs the traits, but they were not kept")
})
