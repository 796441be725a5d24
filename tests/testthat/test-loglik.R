# Pointwise log-likelihood per person or per response, PSIS-LOO and WAIC
# through the loo package, and the comparison of fits.

test_that("minus twice the row sums of log_lik() are the DIC's per-draw deviances, for either unit", {
  h <- harness()
  for (type in c("eifa", "cifa_pred", "tesmo")) {
    fit <- small_fit(type)
    d <- fit$dims
    cc <- pooled(fit, "c"); aa <- pooled(fit, "a"); tt <- pooled(fit, "theta")
    y <- c(fit$data$y)
    deviances <- vapply(seq_len(nrow(cc)), function(s) {
      h$h_deviance(y, cc[s, ], aa[s, ], tt[s, ], fit$pattern, d$N, d$J, d$K)
    }, numeric(1))
    for (unit in c("person", "response")) {
      ll <- log_lik(fit, unit = unit)
      expect_identical(dim(ll), c(40L, if (unit == "person") d$N else nobs(fit)))
      expect_equal(-2 * rowSums(ll), deviances, tolerance = 1e-10, info = paste(type, unit))
    }
    expect_equal(mean(deviances), suppressWarnings(dic(fit))[["mean_deviance"]], tolerance = 1e-10)
  }
})

test_that("each entry is the probit log-probability of its response, or of the person's answers", {
  fit <- small_fit("cifa")
  y <- fit$data$y
  y[2, 3] <- NA  # a missing answer leaves the person's sum
  fit$data$y <- y
  s <- 17
  p <- r_probabilities(fit, s)
  expected <- log(ifelse(y == 1, p, 1 - p))
  expect_equal(log_lik(fit, unit = "response")[s, ], expected[!is.na(y)], tolerance = 1e-9)
  by_person <- log_lik(fit)
  expect_equal(by_person[s, ], rowSums(expected, na.rm = TRUE), tolerance = 1e-9)
  expect_identical(colnames(by_person), rownames(y))
  # Chosen draws, evenly spaced within each chain.
  expect_identical(log_lik(fit, draws = 10), by_person[c(1, 6, 10, 15, 20, 21, 26, 30, 35, 40), ])
  expect_error(log_lik(fit, unit = "item"), "'unit' must be \"person\" or \"response\"")
})

test_that("the log normal distribution function stays exact where Phi underflows", {
  h <- harness()
  x <- c(3, 0, -5, -20, -36.9, -37.1, -40, -100, -1e4)
  expect_equal(vapply(x, h$h_log_normal_cdf, numeric(1)), pnorm(x, log.p = TRUE), tolerance = 1e-12)
})

test_that("loo and waic are the loo package's of the plain-R log-likelihood, with the chains' relative efficiency", {
  fit <- small_fit("cifa")
  y <- fit$data$y
  # The log-likelihood of every observed answer at every draw, in plain R.
  responses <- t(vapply(seq_len(40), function(s) {
    p <- r_probabilities(fit, s)
    log(ifelse(y == 1, p, 1 - p))[!is.na(y)]
  }, numeric(sum(!is.na(y)))))
  persons <- t(rowsum(t(responses), row(y)[!is.na(y)]))
  chain <- rep(1:2, each = 20)
  for (unit in c("person", "response")) {
    ll <- if (unit == "person") persons else responses
    l <- suppressWarnings(loo(fit, unit = unit))  # Pareto k of 40 draws
    expect_s3_class(l, "psis_loo")
    expect_identical(dim(l$pointwise)[1], ncol(ll))
    r_eff <- loo::relative_eff(exp(ll), chain_id = chain)
    expect_equal(l$estimates, suppressWarnings(loo::loo(ll, r_eff = r_eff))$estimates, tolerance = 1e-8,
                 info = unit)
    w <- suppressWarnings(waic(fit, unit = unit))
    expect_s3_class(w, "waic")
    expect_equal(w$estimates["elpd_waic", "Estimate"],
                 sum(log(colMeans(exp(ll)))) - sum(apply(ll, 2, var)), info = unit)
  }
})

test_that("several fits are compared as in the loo package, named as given", {
  fit_cifa <- small_fit("cifa")
  fit_eifa <- small_fit("eifa")
  quiet <- function(x) suppressWarnings(x)
  both <- quiet(loo(fit_cifa, fit_eifa))
  expect_s3_class(both, "tesmo_loos")
  expect_identical(names(both$loos), c("fit_cifa", "fit_eifa"))
  expect_equal(both$loos$fit_eifa$estimates, quiet(loo(fit_eifa))$estimates)
  expected <- loo::loo_compare(list(fit_cifa = quiet(loo(fit_cifa)), fit_eifa = quiet(loo(fit_eifa))))
  expect_equal(both$diffs, expected)
  expect_equal(quiet(loo_compare(fit_cifa, fit_eifa)), expected)
  expect_output(print(both), "Output of model 'fit_eifa'.*Model comparisons")
  by_response <- quiet(loo_compare(fit_cifa, fit_eifa, unit = "response", criterion = "waic"))
  expect_equal(by_response, loo::loo_compare(list(
    fit_cifa = quiet(waic(fit_cifa, unit = "response")), fit_eifa = quiet(waic(fit_eifa, unit = "response")))))
  expect_identical(names(quiet(waic(fit_cifa, other = fit_eifa))$loos), c("fit_cifa", "other"))

  # Refusals name the argument.
  expect_error(loo(fit_cifa, 3), "'...' must hold further tesmo fits .* argument 1 after 'x' is a numeric")
  fewer <- fit_eifa
  fewer$data$y <- fewer$data$y[-1, ]
  expect_error(loo_compare(fit_cifa, fewer), "'fewer' was fitted to other responses than 'fit_cifa' \\(29 x 12 against 30 x 12")
  expect_error(loo_compare(fit_cifa), "'...' must hold at least one more tesmo fit")
  # A fit without the traits' draws is named as it was given.
  expect_error(loo(without_traits(fit_cifa)), "'x' needs the traits, but they were not kept")
  bare <- without_traits(fit_eifa)
  expect_error(loo(fit_cifa, bare), "'bare' needs the traits, but they were not kept")
  expect_error(loo_compare(fit_cifa, fit_eifa, criterion = "kfold"), "'criterion' must be")
  expect_error(loo(fit_cifa, cores = 0), "'cores' must be a single whole number of at least 1")
  expect_error(loo(fit_cifa, draws = 1e10), "'draws' must be at most 2147483647")
})

test_that("a log-likelihood matrix too large for memory is refused before it is made", {
  fit <- small_fit("cifa")
  withr::local_options(tesmo.memory_limit = 1e4)
  expect_error(log_lik(fit, unit = "response"),
               "log_lik\\(\\) would be a 40 x 353 matrix \\(draws x observed responses\\) of 110.3 KB, more than the 9.8 KB of memory available")
  expect_error(loo(fit, unit = "response"), "use fewer draws")
  expect_identical(dim(log_lik(fit, draws = 2, unit = "response")), c(2L, 353L))
  withr::local_options(tesmo.memory_limit = 5e3)
  expect_error(log_lik(fit), "40 x 30 matrix \\(draws x persons\\)")
  expect_error(log_lik(without_traits(fit)), "'object' needs the traits, but they were not kept")
})
