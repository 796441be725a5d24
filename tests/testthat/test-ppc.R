# Replicated responses, the statistics of the predictive checks, pp_check()
# and item_fit().

test_that("posterior_predict draws each response from its draw's probit probability", {
  fit <- small_fit("cifa_pred")
  set.seed(9)
  yrep <- posterior_predict(fit, draws = 10)
  expect_identical(dim(yrep), c(10L, 360L))
  used <- c(1, 6, 10, 15, 20, 21, 26, 30, 35, 40)
  set.seed(9)
  for (i in seq_along(used)) {
    p <- r_probabilities(fit, used[i])
    expect_identical(yrep[i, ], as.integer(runif(360) < c(p)))
  }
  expect_error(posterior_predict(without_traits(fit)), "'object' needs the traits, but they were not kept")
})

test_that("the check statistics agree with plain-R computations", {
  set.seed(4)
  y <- matrix(rbinom(60, 1, 0.5), 15, 4)
  y[c(3, 20, 41)] <- NA
  p <- matrix(runif(60, 0.2, 0.8), 15, 4)
  expect_equal(tesmo:::item_proportions(y, p), colMeans(y, na.rm = TRUE))
  expect_equal(tesmo:::sum_scores(y, p), rowSums(y, na.rm = TRUE))
  expect_equal(tesmo:::pearson_discrepancy(y, p), colSums((y - p)^2 / (p * (1 - p)), na.rm = TRUE))
  lor <- tesmo:::log_odds_ratios(y, p)
  q3 <- tesmo:::q3_correlations(y, p)
  pairs <- list(c(1, 2), c(1, 3), c(1, 4), c(2, 3), c(2, 4), c(3, 4))
  for (k in seq_along(pairs)) {
    a <- y[, pairs[[k]][1]]; b <- y[, pairs[[k]][2]]
    both <- !is.na(a) & !is.na(b)
    tab <- table(factor(a[both], 0:1), factor(b[both], 0:1)) + 0.5
    expect_equal(lor[k], log(tab[1, 1] * tab[2, 2] / (tab[1, 2] * tab[2, 1])))
    expect_equal(q3[k], cor((a - p[, pairs[[k]][1]])[both], (b - p[, pairs[[k]][2]])[both]))
  }
  rest1 <- rowSums(y[, -1], na.rm = TRUE)
  expect_equal(tesmo:::item_rest_correlations(y, p)[1], cor(y[, 1], rest1, use = "complete.obs"))
})

test_that("item_fit's p-values are the shares of replications beyond the observed statistic", {
  fit <- small_fit("cifa")
  set.seed(12)
  table <- item_fit(fit, draws = 10)
  expect_identical(rownames(table), colnames(skills$responses))
  expect_identical(names(table), c("proportion", "ppp_proportion", "discrepancy", "ppp_discrepancy",
                                   "item_rest", "ppp_item_rest"))
  y <- fit$data$y
  expect_equal(table$proportion, unname(colMeans(y, na.rm = TRUE)))
  used <- c(1, 6, 10, 15, 20, 21, 26, 30, 35, 40)
  set.seed(12)
  rep_prop <- obs_x2 <- rep_x2 <- matrix(NA, 10, 12)
  for (i in seq_along(used)) {
    p <- r_probabilities(fit, used[i])
    y_rep <- (runif(360) < p) + 0
    y_rep[is.na(y)] <- NA
    rep_prop[i, ] <- colMeans(y_rep, na.rm = TRUE)
    obs_x2[i, ] <- colSums((y - p)^2 / (p * (1 - p)), na.rm = TRUE)
    rep_x2[i, ] <- colSums((y_rep - p)^2 / (p * (1 - p)), na.rm = TRUE)
  }
  expect_equal(table$ppp_proportion, colMeans(sweep(rep_prop, 2, colMeans(y, na.rm = TRUE), ">=")))
  expect_equal(table$discrepancy, colMeans(obs_x2))
  expect_equal(table$ppp_discrepancy, colMeans(rep_x2 >= obs_x2))
})

test_that("a duplicated item shows as local dependence the model does not reproduce", {
  y <- cbind(skills$responses, copy = skills$responses[, 1])
  pattern <- rbind(skills$pattern, c(1, 0))
  fit <- suppressWarnings(tesmo(y, type = "cifa", pattern = pattern, n_iter = 200, burnin = 200, seed = 4))
  set.seed(1)
  stats <- tesmo:::predictive_statistic(fit, tesmo:::log_odds_ratios, draws = 100)
  pair <- which(tesmo:::pair_labels(colnames(y)) == "item01:copy")
  expect_identical(mean(stats$replicated[, pair] >= stats$observed[, pair]), 0)
  # Pairs of distinct items are reproduced: their p-values are spread out.
  ppp <- colMeans(stats$replicated >= stats$observed)
  expect_gt(mean(ppp > 0.025 & ppp < 0.975), 0.8)
})

test_that("pp_check draws each kind of check with bayesplot", {
  fit <- small_fit("tesmo")
  pdf(NULL)
  on.exit(dev.off())
  for (type in c("items", "sumscore", "odds_ratio", "q3")) {
    set.seed(2)
    p <- pp_check(fit, type = type, draws = 6)
    expect_s3_class(p, "ggplot")
    expect_silent(print(p))
  }
  set.seed(2)
  p <- pp_check(fit, type = "items", draws = 6)
  expect_equal(p$data$y_obs, unname(colMeans(fit$data$y, na.rm = TRUE)))
  expect_error(pp_check(fit, type = "boxes"), "'arg' should be one of")
})
