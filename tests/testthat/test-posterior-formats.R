# The draws of a fit in the formats of posterior, coda, base R and bayesplot,
# the usual generics, and the refusal of parameter groups a model lacks.

test_that("the posterior formats keep the chains apart and name variables by the labels", {
  fit <- small_fit("cifa_pred")
  label <- lapply(fit$draws[[1]], colnames)
  arr <- as_draws_array(fit, pars = c("c", "Corr"))
  expect_s3_class(arr, "draws_array")
  expect_identical(posterior::variables(arr), c(label$c, label$corr))
  expect_equal(posterior::nchains(arr), 2)
  expect_equal(unclass(arr)[, 2, label$corr], fit$draws[[2]]$corr[, 1], ignore_attr = TRUE)
  expect_equal(unclass(arr)[, 1, label$c[5]], fit$draws[[1]]$c[, 5], ignore_attr = TRUE)
  expect_identical(as_draws(fit, pars = "B"), as_draws_array(fit, pars = "B"))

  df <- as_draws_df(fit, pars = "B")
  expect_identical(df$.chain, rep(1:2, each = 20))
  expect_equal(df[[label$betas[2]]], pooled(fit, "betas")[, 2])
  expect_s3_class(posterior::as_draws_matrix(fit), "draws_matrix")
  expect_s3_class(posterior::as_draws_list(fit, pars = "c"), "draws_list")
  # posterior's own diagnostics on the converted draws agree with summary().
  s <- posterior::summarise_draws(arr, "rhat", "ess_bulk")
  expect_equal(as.numeric(s$rhat), summary(fit, pars = c("c", "Corr"))$table$rhat)

  m <- as.matrix(fit, pars = c(label$a[1], "B"))
  expect_identical(dim(m), c(40L, 3L))
  expect_identical(colnames(m), c(label$a[1], label$betas))
  expect_equal(m[, 1], pooled(fit, "a")[, 1])
  expect_identical(as.data.frame(fit, pars = "B"), as.data.frame(as.matrix(fit, pars = "B"), optional = TRUE))
  expect_identical(dim(as.array(fit, pars = "c")), c(20L, 2L, 12L))
})

test_that("coda's generics and bayesplot work without attaching either package", {
  fit <- small_fit("cifa")
  expect_s3_class(tesmo::as.mcmc.list(fit, pars = "Corr"), "mcmc.list")
  pdf(NULL)
  on.exit(dev.off())
  pars <- c(colnames(fit$draws[[1]]$a)[1], colnames(fit$draws[[1]]$corr))
  p <- bayesplot::mcmc_trace(fit, pars = pars)
  expect_s3_class(p, "ggplot")
  expect_identical(levels(p$data$parameter), pars)
  expect_equal(p$data$value[p$data$parameter == pars[2]], c(pooled(fit, "corr")))
})

test_that("a parameter group the model type does not have is refused by name everywhere", {
  lacks <- list(eifa = c(Corr = "factor correlations", Chol = "factor correlation Cholesky factors",
                         T = "mixing weights", phi = "length scales", B = "regression coefficients"),
                cifa = c(T = "mixing weights", phi = "length scales", B = "regression coefficients"),
                cifa_pred = c(T = "mixing weights", phi = "length scales"),
                tesmo = c(B = "regression coefficients"))
  users <- list(summary = function(f, p) summary(f, pars = p),
                plot = function(f, p) plot(f, pars = p),
                as_draws = function(f, p) as_draws(f, pars = p),
                as_draws_df = function(f, p) as_draws_df(f, pars = p),
                as.matrix = function(f, p) as.matrix(f, pars = p),
                as.mcmc.list = function(f, p) as.mcmc.list(f, pars = p),
                confint = function(f, p) confint(f, parm = p))
  pdf(NULL)
  on.exit(dev.off())
  for (type in names(lacks)) {
    fit <- small_fit(type)
    for (group in names(lacks[[type]])) {
      message <- sprintf("asks for \"%s\", but this \"%s\" fit has no %s", group, type, lacks[[type]][[group]])
      for (use in users) expect_error(use(fit, group), message, fixed = TRUE)
    }
    # The defaults take only the groups the model has.
    expect_silent(summary(fit))
    expect_silent(plot(fit))
  }
})

test_that("plot pages many parameters instead of failing on the margins", {
  fit <- small_fit("cifa")
  file <- tempfile(fileext = ".pdf")
  pdf(file, width = 5, height = 5)
  plot(fit, pars = "A", ask = FALSE)
  dev.off()
  pages <- length(grep("/Type /Page\\b", readLines(file, warn = FALSE)))
  expect_identical(pages, as.integer(ceiling(13 / 4)))
  pdf(NULL)
  on.exit(dev.off())
  expect_error(plot(fit, per_page = 0), "'per_page' must be a single whole number of at least 1")
})

test_that("coef, fitted, residuals, nobs, vcov and confint agree with the draws and with summary", {
  fit <- small_fit("cifa")
  y <- fit$data$y
  cf <- coef(fit)
  expect_identical(dimnames(cf), list(colnames(y), c("c", "factor1", "factor2")))
  expect_equal(cf[, "c"], colMeans(pooled(fit, "c")), ignore_attr = TRUE)
  expect_equal(c(cf[, -1]), colMeans(pooled(fit, "a")) * c(fit$pattern), ignore_attr = TRUE)
  table <- coef(fit, summary = TRUE)
  expect_equal(table, summary(fit, pars = c("c", "A"))$table)
  expect_equal(table$mean[13:25], cf[, -1][fit$pattern != 0])

  # Posterior mean probabilities from a plain loop over the draws.
  p <- Reduce(`+`, lapply(1:40, function(s) r_probabilities(fit, s))) / 40
  expect_equal(fitted(fit), p, ignore_attr = TRUE)
  expect_identical(dimnames(fitted(fit)), dimnames(y))
  expect_equal(residuals(fit), y - p, ignore_attr = TRUE)
  expect_equal(residuals(fit, type = "pearson"), (y - p) / sqrt(p * (1 - p)), ignore_attr = TRUE)
  expect_identical(is.na(residuals(fit)), is.na(y), ignore_attr = TRUE)
  expect_identical(nobs(fit), sum(!is.na(y)))

  expect_equal(vcov(fit, pars = c("Corr", colnames(fit$draws[[1]]$c)[1])), cov(cbind(pooled(fit, "corr"), pooled(fit, "c")[, 1])),
               ignore_attr = TRUE)
  expect_identical(rownames(vcov(fit)), rownames(summary(fit)$table))
  ci <- confint(fit, parm = "Corr", level = 0.8)
  expect_identical(dimnames(ci), list(colnames(fit$draws[[1]]$corr), c("10 %", "90 %")))
  expect_equal(c(ci), unname(quantile(pooled(fit, "corr"), c(0.1, 0.9))))
  expect_equal(confint(fit)[, 1], summary(fit)$table[["2.5%"]], ignore_attr = TRUE)
  expect_error(confint(fit, level = 1), "'level' must be a single number in \\(0, 1\\)")
})

test_that("methods that need the traits say that they were not kept", {
  fit <- without_traits(small_fit("cifa"))
  for (use in list(fitted, residuals, dic, log_lik, posterior_predict, item_fit)) {
    expect_error(use(fit), "needs the traits, but they were not kept (fit with keep_theta = TRUE)", fixed = TRUE)
    expect_error(use(without_traits(small_fit("cifa"), absent = FALSE)), "needs the traits, but they were not kept")
  }
  expect_error(summary(fit, pars = "Theta"), "'pars' needs the traits, but they were not kept")
  expect_silent(summary(fit))
})

test_that("dic warns on a negative effective number of parameters", {
  fit <- small_fit("eifa")
  flipped <- fit
  # The second chain in the mirrored sign mode: same likelihood per draw,
  # posterior means of loadings and traits near zero.
  flipped$draws[[2]]$a <- -flipped$draws[[2]]$a
  flipped$draws[[2]]$theta <- -flipped$draws[[2]]$theta
  expect_warning(d <- dic(flipped), "effective number of parameters is negative \\(p_eff = -")
  expect_lt(d[["p_eff"]], 0)
  expect_equal(d[["mean_deviance"]], suppressWarnings(dic(fit))[["mean_deviance"]])
})

test_that("print shows each chain's acceptance rate of the Metropolis step when the fit has it", {
  fit <- small_fit("cifa")
  for (m in 1:2) attr(fit$draws[[m]], "acceptance") <- c(0.2514, 0.31)[m]
  expect_output(print(fit), "Metropolis acceptance rate per chain: 0.251, 0.310")
  attr(fit$draws[[1]], "acceptance") <- NULL
  attr(fit$draws[[2]], "acceptance") <- NULL
  expect_false(any(grepl("acceptance", capture.output(print(fit)))))
  expect_false(any(grepl("acceptance", capture.output(print(small_fit("eifa"))))))
})
