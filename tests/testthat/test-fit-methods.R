# Every method of a fit, on small fits: results are checked against
# independent computations in R on the stored draws.

y <- skills$responses[1:30, ]
pat <- skills$pattern
persons <- skills$persons[1:30, ]
new_persons <- skills$new_persons[1:3, ]
fit <- tesmo(y, type = "cifa_pred", pattern = pat, covariates = ~ age, data = persons,
             n_iter = 40, burnin = 10, thin = 2, chains = 2, seed = 8)

test_that("print describes the model and the run", {
  out <- capture.output(res <- print(fit))
  expect_identical(res, fit)
  expect_match(out[1], "type \"cifa_pred\"")
  expect_match(out[2], "30 persons, 12 items .* 2 factors, 1 covariate")
  expect_match(out[3], "2 chains of 20 kept draws \\(burn-in 10, thin 2\\), seed 8, draws standardized")
})

test_that("summary gives pooled moments, quantiles and the posterior package's diagnostics", {
  s <- summary(fit)
  free_A <- colnames(fit$draws[[1]]$a)[c(pat) != 0]
  expect_identical(rownames(s$table), c(paste0("c[", colnames(y), "]"), free_A, "Corr[factor2,factor1]", "B[age,factor1]", "B[age,factor2]"))
  draws <- cbind(pooled(fit, "c"), pooled(fit, "a")[, free_A], pooled(fit, "corr"), pooled(fit, "betas"))
  expect_equal(s$table$mean, unname(colMeans(draws)))
  expect_equal(s$table$sd, unname(apply(draws, 2, sd)))
  expect_equal(s$table[["97.5%"]], unname(apply(draws, 2, quantile, 0.975)))
  by_chain <- function(label) sapply(fit$draws, function(ch) cbind(ch$c, ch$a, ch$corr, ch$betas)[, label])
  first <- fit$draws[[1]]
  for (label in c(colnames(first$c)[3], colnames(first$corr), colnames(first$betas)[2])) {
    expect_equal(s$table[label, "rhat"], posterior::rhat(by_chain(label)))
    expect_equal(s$table[label, "ess_bulk"], suppressWarnings(posterior::ess_bulk(by_chain(label))))
    expect_equal(s$table[label, "ess_tail"], posterior::ess_tail(by_chain(label)))
  }
  expect_identical(names(s$table), c("mean", "sd", "2.5%", "50%", "97.5%", "rhat", "ess_bulk", "ess_tail"))
  expect_output(print(s), "Corr\\[factor2,factor1\\]")

  one <- summary(fit, pars = c("B", "A[item12,factor1]"), probs = 0.1)
  expect_identical(rownames(one$table), c("B[age,factor1]", "B[age,factor2]", "A[item12,factor1]"))
  expect_identical(names(one$table), c("mean", "sd", "10%", "rhat", "ess_bulk", "ess_tail"))
  expect_error(summary(fit, pars = "Sigma"), "'pars' has an unknown entry \"Sigma\"")
  expect_error(summary(fit, pars = "Z"), "'pars' asks for \"Z\", but the latent responses were not kept")
  expect_error(summary(fit, probs = 2), "'probs' must be probabilities")
})

test_that("R-hat is large and the convergence check warns for chains apart", {
  # Two chains that differ only by a shift of one coefficient.
  apart <- fit
  apart$draws[[2]] <- apart$draws[[1]]
  apart$draws[[2]]$betas[, 1] <- apart$draws[[2]]$betas[, 1] + 10 * sd(fit$draws[[1]]$betas[, 1])
  # Rank-normalised R-hat of two chains without overlap, 20 draws each.
  expect_gt(summary(apart, pars = colnames(fit$draws[[1]]$betas)[1])$table$rhat, 1.5)
  # The shifted coefficient is among the parameters named (a loading of
  # these short chains may drift further).
  expect_warning(res <- tesmo:::check_convergence(apart),
                 paste0("R-hat above 1.01 for .*", gsub("([][])", "\\\\\\1", colnames(fit$draws[[1]]$betas)[1]), " \\("))
  expect_identical(res, apart)
  # Two long runs of independent draws: nothing to warn about.
  calm <- apart
  calm$draws <- lapply(1:2, function(m) {
    set.seed(m)
    lapply(fit$draws[[1]], function(x) {
      matrix(rnorm(1000 * ncol(x)), 1000, ncol(x), dimnames = dimnames(x))
    })
  })
  expect_silent(tesmo:::check_convergence(calm))
  expect_warning(tesmo:::check_convergence(calm, ess_per_chain = 1e4),
                 "bulk effective sample size below 20000 \\(10000 per chain\\) for 28 parameters")
})

test_that("coda conversion keeps chains, labels and iteration numbers", {
  ml <- coda::as.mcmc.list(fit, pars = c("c", "Corr"))
  expect_s3_class(ml, "mcmc.list")
  expect_equal(coda::nchain(ml), 2)
  expect_identical(coda::varnames(ml), c(paste0("c[", colnames(y), "]"), "Corr[factor2,factor1]"))
  expect_equal(coda::mcpar(ml[[1]]), c(11, 49, 2))
  expect_equal(unclass(ml[[2]])[, "Corr[factor2,factor1]"], fit$draws[[2]]$corr[, 1], ignore_attr = TRUE)
  expect_error(as.mcmc(fit), "'chain' must choose one of the 2 chains")
  m2 <- as.mcmc(fit, pars = "Theta", chain = 2)
  expect_s3_class(m2, "mcmc")
  expect_equal(unclass(m2), fit$draws[[2]]$theta, ignore_attr = TRUE)
  expect_error(as.mcmc(fit, chain = 3), "'chain' must be at most 2")
})

test_that("plot draws traces and densities without error", {
  pdf(NULL)
  on.exit(dev.off())
  expect_identical(plot(fit), fit)
  expect_identical(plot(fit, pars = "c[item01]", which = "density"), fit)
  expect_error(plot(fit, which = "histogram"), "'which' must be")
})

test_that("dic equals a plain-R probit deviance over the pooled draws", {
  deviance <- function(c, a, theta) {
    A <- matrix(a, 12, 2) * pat
    p <- pnorm(rep(c, each = 30) + c(matrix(theta, 30, 2) %*% t(A)))
    l <- c(y) * log(p) + (1 - c(y)) * log(1 - p)
    -2 * sum(l, na.rm = TRUE)
  }
  cc <- pooled(fit, "c"); aa <- pooled(fit, "a"); tt <- pooled(fit, "theta")
  dev <- sapply(seq_len(nrow(cc)), function(s) deviance(cc[s, ], aa[s, ], tt[s, ]))
  d_hat <- deviance(colMeans(cc), colMeans(aa), colMeans(tt))
  expect_equal(dic(fit), c(mean_deviance = mean(dev), p_eff = mean(dev) - d_hat, dic = 2 * mean(dev) - d_hat))
})

test_that("predict for a latent regression uses each chain's draws and factor scales", {
  set.seed(1)
  p <- predict(fit, newdata = new_persons, thin = 2)
  set.seed(1)
  direct <- lapply(fit$draws, function(ch) {
    tesmo:::predict_cpp(t(ch$theta), t(ch$corr_chol), t(ch$corr), t(ch$mgp_sd), t(ch$mgp_phi),
                        t(ch$betas), c(y), cbind(age = persons$age), cbind(age = new_persons$age),
                        matrix(0, 0, 0), matrix(0, 0, 0), matrix(0, 0, 0), 30L, 12L, 2L, 0L, 3L,
                        20L, 0L, 2L, unname(pat), matrix(0, 2, 0), attr(ch, "V_sd"), "cifa_pred", TRUE)$theta
  })
  # The same numbers; the R layer names the factors (labelled by number here).
  expect_identical(unname(p$draws), unname(do.call(rbind, direct)))
  expect_equal(dim(p$draws), c(20, 6))
  expect_equal(c(p$mean), unname(colMeans(p$draws)))
  expect_equal(c(p$sd), unname(apply(p$draws, 2, sd)))
  expect_error(predict(fit, newdata = data.frame(height = 1)), "'newdata' lacks the variable\\(s\\) of the fit's covariate formula: 'age'")
  expect_error(predict(fit, newdata = new_persons, coords = new_persons[, 1:2]), "'coords' is not used: this model has no latent components")
  expect_error(predict(fit, newdata = new_persons, cross_distances = matrix(1, 3, 30)),
               "'cross_distances' is not used: this model has no latent components")
  expect_error(predict(fit, covariates = cbind(age = 1)), "'newdata' must be a data frame with the variables")
  eifa <- tesmo(y, n_iter = 3, burnin = 0, seed = 1)
  # Without new persons predict() scores the fitted ones (test-scores.R).
  expect_error(predict(eifa, covariates = cbind(1)), "'object' is a \"eifa\" fit; prediction needs type")
})

test_that("a spatial fit and prediction agree between coordinates and distance matrices", {
  xy <- persons[, c("x", "y")]
  from_coords <- tesmo(y, type = "tesmo", pattern = pat, coords = xy, n_iter = 4, burnin = 1, seed = 2)
  from_dist <- tesmo(y, type = "tesmo", pattern = pat, distances = dist(xy), n_iter = 4, burnin = 1, seed = 2)
  expect_identical(from_dist$draws, from_coords$draws)

  new_xy <- new_persons[, c("x", "y")]
  all_d <- as.matrix(dist(rbind(new_xy, xy)))
  set.seed(4)
  a <- predict(from_coords, coords = new_xy)
  set.seed(4)
  b <- predict(from_dist, distances = all_d[1:3, 1:3], cross_distances = all_d[1:3, -(1:3)])
  expect_equal(a, b, tolerance = 1e-12)
  expect_identical(colnames(a$draws), paste0("Theta[", rep(1:3, 2), ",factor", rep(1:2, each = 3), "]"))
  expect_error(predict(from_coords, cross_distances = all_d[1:3, -(1:3)]),
               "'coords' of the new persons are required")
  expect_error(predict(from_dist, coords = new_xy), "'coords' cannot be used")
  expect_error(predict(from_coords, coords = new_xy, cross_distances = all_d[1:3, -(1:3)]),
               "'cross_distances' must not be given: the model was fitted with coordinates")
  expect_error(predict(from_dist, distances = all_d[1:3, 1:3], cross_distances = all_d[1:3, 1:4]),
               "'cross_distances' must be a 3 x 30 matrix")
  expect_error(predict(from_coords, coords = new_xy[, 1, drop = FALSE]), "'coords' must have the 2 columns")
})

test_that("the settings constructors print their values", {
  expect_output(print(tesmo_priors(a_sd = 1)), "a_sd +1")
  expect_output(print(tesmo_priors()), "phi_median +median distance between persons")
  expect_output(print(tesmo_control(adap_target = 0.3)), "adap_target 0.3")
})

test_that("the latent responses are dropped unless kept", {
  kept <- tesmo(y, n_iter = 3, burnin = 0, chains = 1, seed = 1, keep_z = TRUE)
  expect_equal(dim(kept$draws[[1]]$z), c(3, 30 * 12))
  expect_equal(dim(as.mcmc(kept, pars = "Z")), c(3, 360))
  expect_null(tesmo(y, n_iter = 3, burnin = 0, seed = 1)$draws[[1]]$z)
})

test_that("the pattern's column names, or factor1, ..., label the factors in every output", {
  f <- c("verbal", "math")
  named <- pat
  colnames(named) <- f
  coords <- persons[, c("x", "y")]
  fit <- suppressWarnings(tesmo(y, type = "tesmo_pred", pattern = named, covariates = ~ age,
                                data = persons, coords = coords, n_iter = 6, burnin = 2, seed = 2,
                                progress = FALSE))
  d <- fit$draws[[1]]
  by_factor <- function(group, rows, factors = f) {
    paste0(group, "[", rep(rows, length(factors)), ",", rep(factors, each = length(rows)), "]")
  }
  expect_identical(colnames(d$a), by_factor("A", colnames(y)))
  expect_identical(colnames(d$theta), by_factor("Theta", 1:30))
  expect_identical(colnames(d$betas), by_factor("B", "age"))
  expect_identical(colnames(d$corr), "Corr[math,verbal]")
  expect_identical(colnames(d$corr_chol), c("Chol[verbal,verbal]", "Chol[math,verbal]", "Chol[math,math]"))
  free <- which(fit$mixing != 0, arr.ind = TRUE)
  expect_identical(colnames(d$mgp_sd), sprintf("T[%s,%d]", f[free[, 1]], free[, 2]))
  expect_true(all(c("A[item01,verbal]", "Corr[math,verbal]", colnames(d$mgp_sd)) %in% rownames(summary(fit)$table)))
  expect_true("B[age,math]" %in% posterior::variables(posterior::as_draws_df(fit)))
  expect_identical(colnames(coef(fit)), c("c", f))

  # New persons predicted and scored, and the fitted persons' scores.
  set.seed(1)
  predicted <- predict(fit, newdata = new_persons, coords = new_persons[, c("x", "y")])
  set.seed(1)
  scored <- predict(fit, newdata = cbind(as.data.frame(y[1:3, ]), new_persons), coords = new_persons[, c("x", "y")])
  fitted <- predict(fit)
  for (p in list(predicted, scored)) {
    expect_identical(colnames(p$mean), f)
    expect_identical(colnames(p$draws), by_factor("Theta", 1:3))
  }
  expect_identical(colnames(fitted$mean), f)
  expect_identical(dimnames(ranef(fit)$person)[[3]], f)

  # Without names (and for the exploratory default): factor1, factor2.
  eifa <- suppressWarnings(tesmo(y, K = 2, n_iter = 4, burnin = 2, seed = 2, progress = FALSE))
  numbered <- c("factor1", "factor2")
  expect_identical(colnames(eifa$draws[[1]]$a)[c(1, 13)], c("A[item01,factor1]", "A[item01,factor2]"))
  expect_identical(colnames(coef(eifa)), c("c", numbered))
  expect_identical(dimnames(ranef(eifa)$person)[[3]], numbered)
  expect_identical(colnames(predict(eifa, newdata = y[1:2, ])$draws), by_factor("Theta", 1:2, numbered))

  for (bad in list(c("a", "a"), c("a", NA), c("a", ""))) {
    colnames(named) <- bad
    expect_error(tesmo(y, type = "cifa", pattern = named, n_iter = 4, burnin = 2),
                 "'pattern' must name its columns, the factors, by distinct names")
  }
})
