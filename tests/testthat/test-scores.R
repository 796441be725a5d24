# Trait scores of the fitted persons: predict(fit) without new persons and
# ranef(fit) give each person's posterior mean, sd and interval per factor,
# from the stored draws of the traits or, without them, from the running
# moments each chain keeps in the sign convention and scale of the draws.

y <- skills$responses[1:25, ]
rownames(y) <- sprintf("p%02d", 1:25)

# The same run with and without the traits' draws.
both_ways <- function(...) {
  args <- list(y, n_iter = 60, burnin = 0, chains = 2, progress = FALSE, ...)
  list(full = do.call(tesmo, args), lean = do.call(tesmo, c(args, keep_theta = FALSE)))
}

# Plain-R scores from the pooled stored draws of the traits.
draw_scores <- function(fit, level = 0.95) {
  theta <- do.call(rbind, lapply(fit$draws, `[[`, "theta"))
  q <- apply(theta, 2, quantile, probs = c((1 - level) / 2, (1 + level) / 2), names = FALSE)
  shape <- function(v) matrix(v, fit$dims$N, fit$dims$K)
  list(mean = shape(colMeans(theta)), sd = shape(apply(theta, 2, sd)), lower = shape(q[1, ]),
       upper = shape(q[2, ]))
}

test_that("scores without the traits' draws equal those of the draws of the same run", {
  cases <- list(
    # Exploratory: in chain 2 the anchor of factor 2 changes sign in 21 of
    # the 60 draws, which the sign convention flips back (with the collapsed
    # sampler and RcppTN's latent draw, the stream this case was chosen on).
    list(K = 2, seed = 6, priors = tesmo_priors(a_sd = 3),
         control = tesmo_control(sampler = "collapsed", latent_draw = "RcppTN"), flipped = 21),
    # Rescaled to unit factor spread, one scale per chain and factor.
    list(type = "cifa_pred", pattern = skills$pattern, covariates = ~ age,
         data = skills$persons[1:25, ], seed = 2),
    list(type = "tesmo", pattern = skills$pattern, coords = skills$persons[1:25, c("x", "y")],
         seed = 4))
  for (case in cases) {
    fits <- do.call(both_ways, case[setdiff(names(case), "flipped")])
    if (!is.null(case$flipped)) {
      other <- fits$lean$state[[2]]$moments$other
      anchor <- Filter(function(g) g$item == fits$lean$anchors[2] && g$factor == 2, other)
      expect_identical(anchor[[1]]$n, case$flipped)
    }
    expected <- draw_scores(fits$full)
    from_draws <- predict(fits$full)
    from_moments <- predict(fits$lean, level = 0.9)
    expect_equal(unname(from_draws$mean), expected$mean, tolerance = 1e-12)
    expect_equal(unname(from_draws$sd), expected$sd, tolerance = 1e-12)
    expect_identical(unname(from_draws$lower), expected$lower)
    expect_identical(unname(from_draws$upper), expected$upper)
    expect_identical(from_draws$interval, "quantiles")
    expect_equal(from_moments$mean, from_draws$mean, tolerance = 1e-12)
    expect_equal(from_moments$sd, from_draws$sd, tolerance = 1e-12)
    expect_identical(from_moments$interval, "normal")
    expect_equal(from_moments$upper, from_moments$mean + qnorm(0.95) * from_moments$sd)
    expect_identical(dimnames(from_moments$mean), list(rownames(y), c("factor1", "factor2")))
  }
})

test_that("a continued fit without the traits' draws carries their moments on", {
  args <- list(y, type = "cifa_pred", pattern = skills$pattern, covariates = ~ age,
               data = skills$persons[1:25, ], burnin = 5, chains = 2, seed = 8, progress = FALSE)
  lean <- tesmo_continue(do.call(tesmo, c(args, n_iter = 20, keep_theta = FALSE)), n_iter = 25,
                         progress = FALSE)
  long <- do.call(tesmo, c(args, n_iter = 45))
  expected <- draw_scores(long)
  scores <- predict(lean)
  expect_equal(unname(scores$mean), expected$mean, tolerance = 1e-12)
  expect_equal(unname(scores$sd), expected$sd, tolerance = 1e-12)
})

test_that("ranef() lays the scores out as brms does", {
  fit <- both_ways(type = "cifa", pattern = skills$pattern, seed = 1)$full
  re <- ranef(fit, level = 0.9)
  expect_named(re, "person")
  expect_identical(dimnames(re$person),
                   list(rownames(y), c("Estimate", "Est.Error", "Q5", "Q95"), c("factor1", "factor2")))
  s <- predict(fit, level = 0.9)
  expect_identical(re$person[, "Estimate", "factor2"], s$mean[, 2])
  expect_identical(re$person[, "Q95", "factor1"], s$upper[, 1])
  expect_error(ranef(fit, level = 2), "'level' must be")
  old <- without_traits(fit)
  old$state <- NULL
  expect_error(predict(old), "has neither the traits' draws nor their running moments")
})
