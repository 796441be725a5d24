# Scoring new persons from their answers: predict(fit, newdata = responses)
# and the routine behind it.

empty <- matrix(0, 0, 0)

# Posterior of theta ~ N(0, s^2) after one probit answer with intercept c
# and loading a: the latent response Y = c + a theta + e is normal, and the
# answer truncates it to one side, so the moments are those of a truncated
# bivariate normal.
truncated_moments <- function(answer, c, a, s) {
  if (answer == 0) { c <- -c; a <- -a }
  v <- 1 + a^2 * s^2
  u <- c / sqrt(v)
  lambda <- dnorm(u) / pnorm(u)
  c(mean = a * s^2 / sqrt(v) * lambda, var = s^2 - a^2 * s^4 / v * lambda * (lambda + u))
}

# The scoring sampler's draws are autocorrelated: the Monte Carlo error of a
# mean comes from its effective sample size.
mc_se <- function(x) sd(x) / sqrt(posterior::ess_mean(x))

score <- function(...) {
  args <- list(...)
  defaults <- list(theta_draws = empty, chol_draws = empty, corr_draws = empty, T_draws = empty,
                   phi_draws = empty, B_draws = empty, X = empty, X_new = empty, kernel = empty,
                   kernel_new = empty, kernel_cross = empty, G = 0L, warmup = 20L, sweeps = 1L,
                   latent_draw = "ziggurat")
  args <- c(args, defaults[setdiff(names(defaults), names(args))])
  do.call(tesmo:::score_cpp, args)$theta
}

test_that("one answer gives the closed-form posterior of a single trait", {
  S <- 6000
  c0 <- 0.3; a <- 1.2; s <- 0.8
  set.seed(1)
  draws <- score(y_new = c(1, 0, NA), N_new = 3L, c_draws = matrix(c0, 1, S), A_draws = matrix(a, 1, S),
                 y = c(1, 0), X = matrix(0, 2, 0), X_new = matrix(0, 3, 0), N = 2L, J = 1L, K = 1L,
                 A_pattern = matrix(1, 1, 1), T = matrix(0, 1, 0), V_sd = s, type = "eifa")
  expect_identical(dim(draws), c(6000L, 3L))
  for (n in 1:3) {
    expected <- if (n == 3) c(mean = 0, var = s^2) else truncated_moments(2 - n, c0, a, s)
    x <- draws[, n]
    expect_lt(abs(mean(x) - expected[["mean"]]), 4 * mc_se(x))
    # The variance's error: that of the mean of (x - mean)^2.
    expect_lt(abs(var(x) - expected[["var"]]), 4 * mc_se((x - mean(x))^2))
  }
})

test_that("the coupled types' joint update gives the closed-form posterior of a far-away person", {
  # Two factors, two components (T = diag(t)); the new person is so far from
  # the fitted ones that their traits tell nothing, so its prior is the
  # marginal N(0, diag(t^2 + V_sd^2)) (correlation 0). Its one answer loads on
  # factor 1 only; factor 2 keeps its prior.
  S <- 6000
  t_free <- c(0.6, 0.9); V_sd <- c(0.7, 1.1)
  set.seed(2)
  draws <- score(y_new = 1, N_new = 1L, c_draws = matrix(-0.4, 1, S), A_draws = matrix(c(1.5, 0), 2, S),
                 theta_draws = matrix(rnorm(4 * S), 4, S), corr_draws = matrix(0, 1, S),
                 T_draws = matrix(t_free, 2, S), phi_draws = matrix(1, 2, S), y = c(1, 0),
                 X = matrix(0, 2, 0), X_new = matrix(0, 1, 0), kernel = matrix(c(0, 1, 1, 0), 2),
                 kernel_new = matrix(0, 1, 1), kernel_cross = matrix(1e6, 1, 2), N = 2L, J = 1L,
                 K = 2L, G = 2L, A_pattern = matrix(c(1, 0), 1, 2), T = diag(2), V_sd = V_sd,
                 type = "tesmo")
  s <- sqrt(t_free^2 + V_sd^2)
  expected <- truncated_moments(1, -0.4, 1.5, s[1])
  expect_lt(abs(mean(draws[, 1]) - expected[["mean"]]), 4 * mc_se(draws[, 1]))
  expect_lt(abs(var(draws[, 1]) - expected[["var"]]), 4 * mc_se((draws[, 1] - mean(draws[, 1]))^2))
  expect_lt(abs(mean(draws[, 2])), 4 * mc_se(draws[, 2]))
  expect_lt(abs(var(draws[, 2]) - s[2]^2), 4 * mc_se(draws[, 2]^2))
})

test_that("a new person who repeats a fitted person's answers gets that person's trait distribution", {
  fit <- suppressWarnings(tesmo(skills$responses, type = "cifa", pattern = skills$pattern,
                                n_iter = 2000, burnin = 500, chains = 2, seed = 1))
  persons <- c(1, 7)
  set.seed(3)
  scored <- predict(fit, newdata = skills$responses[persons, ])
  expect_identical(rownames(scored$mean), NULL)
  for (n in seq_along(persons)) {
    for (k in 1:2) {
      fitted <- unlist(lapply(fit$draws, function(ch) ch$theta[, persons[n] + 150 * (k - 1)]))
      new <- scored$draws[, n + 2 * (k - 1)]
      # Both are posterior draws of the same quantity under the same item
      # parameter draws; their means differ by Monte Carlo error only.
      se <- sqrt(mc_se(fitted)^2 + mc_se(new)^2)
      expect_lt(abs(mean(new) - mean(fitted)), 4 * se)
      se_var <- sqrt(mc_se((fitted - mean(fitted))^2)^2 + mc_se((new - mean(new))^2)^2)
      expect_lt(abs(var(new) - var(fitted)), 4 * se_var)
    }
  }
})

test_that("every type scores new persons, with covariates and places where it has them", {
  new <- skills$new_persons[1:3, ]
  answers <- skills$responses[c(2, 5, 9), ]
  answers[2, ] <- NA
  rownames(answers) <- c("ann", "bob", "cy")
  for (type in c("eifa", "cifa", "cifa_pred", "tesmo", "tesmo_pred")) {
    fit <- small_fit(type)
    newdata <- cbind(as.data.frame(answers), new)
    coords <- if (type %in% c("tesmo", "tesmo_pred")) new[, c("x", "y")]
    set.seed(5)
    s <- predict(fit, newdata = newdata, coords = coords, thin = 2, level = 0.8)
    expect_identical(dim(s$draws), c(20L, 6L))
    expect_identical(dimnames(s$mean), list(c("ann", "bob", "cy"), c("factor1", "factor2")))
    expect_equal(c(s$mean), unname(colMeans(s$draws)))
    expect_equal(c(s$lower), unname(apply(s$draws, 2, quantile, 0.1)))
    expect_true(all(s$lower < s$mean & s$mean < s$upper))
    # Items by name: the column order of newdata does not matter.
    set.seed(5)
    expect_identical(predict(fit, newdata = newdata[, rev(names(newdata))], coords = coords,
                             thin = 2, level = 0.8), s)
  }
})

test_that("a person without answers is scored from the prediction's prior", {
  fit <- small_fit("cifa_pred")
  new <- skills$new_persons[1:2, ]
  answers <- matrix(NA_real_, 2, 12, dimnames = list(NULL, colnames(skills$responses)))
  set.seed(6)
  scored <- predict(fit, newdata = cbind(as.data.frame(answers), new), sweeps = 20)
  set.seed(7)
  predicted <- predict(fit, newdata = new)
  se <- sqrt(apply(scored$draws, 2, mc_se)^2 + apply(predicted$draws, 2, mc_se)^2)
  expect_true(all(abs(colMeans(scored$draws) - colMeans(predicted$draws)) < 4 * se))
})

test_that("scoring refuses answers, covariates and places that do not fit", {
  cifa <- small_fit("cifa")
  pred <- small_fit("cifa_pred")
  spatial <- small_fit("tesmo")
  answers <- skills$responses[1:2, ]
  repeated <- cbind(answers, item01 = 1)
  two_ages <- data.frame(age = 1, age = 2, check.names = FALSE)
  cases <- list(
    list(quote(predict(cifa, newdata = unname(answers[, 1:5]))), "'newdata' must hold the answers to the 12 fitted items"),
    list(quote(predict(cifa, newdata = answers[, 1:5])), "'newdata' lacks the answers to the fitted item\\(s\\) 'item06', 'item07'"),
    list(quote(predict(cifa, newdata = as.data.frame(answers)[, -5])), "'newdata' lacks the answers to the fitted item\\(s\\) 'item05';"),
    list(quote(predict(cifa, newdata = unname(answers[1, 1:5]))), "'newdata' must hold the answers to the 12 fitted items, .* it has 5"),
    list(quote(predict(cifa, newdata = answers * 2)), "'newdata' must contain only 0, 1 or NA; found 2 in row [0-9]+, column "),
    list(quote(predict(cifa, newdata = answers, coords = c(0, 0))), "'coords' is not used: this model has no latent components"),
    list(quote(predict(cifa, newdata = "a")), "'newdata' must hold the new persons' answers to the fitted items"),
    list(quote(predict(pred, newdata = answers)), "'newdata' must be a data frame with the variables of the covariate formula"),
    list(quote(predict(pred, newdata = cbind(as.data.frame(answers), skills$new_persons[1:3, ]))),
         "arguments imply differing number of rows"),
    list(quote(predict(spatial, newdata = answers)), "'coords' of the new persons are required"),
    list(quote(predict(without_traits(spatial), newdata = answers, coords = skills$new_persons[1:2, 1:2])),
         "'object' needs the traits, but they were not kept"),
    list(quote(predict(cifa, newdata = answers, sweeps = 0)), "'sweeps' must be a single whole number of at least 1"),
    list(quote(predict(cifa, newdata = repeated)), "'newdata' must name its columns, the items or covariates, by distinct names; repeated: 'item01'"),
    list(quote(predict(pred, newdata = two_ages)), "'newdata' must name its columns, the items or covariates, by distinct names; repeated: 'age'"),
    # Thinning of the 20 draws per chain that keeps one leaves no sd.
    list(quote(predict(cifa, newdata = answers, thin = 1e6)),
         "'thin' must be smaller than the draws per chain to keep at least 2 draws: thin = 1000000 with the draws per chain = 20 keeps 1"),
    list(quote(predict(pred, newdata = skills$new_persons, thin = 20)), "'thin' must be smaller than the draws per chain .* thin = 20 .* keeps 1"),
    list(quote(predict(spatial, coords = skills$new_persons[1:2, 1:2], thin = 1e6)), "'thin' must be smaller than the draws per chain"),
    list(quote(predict(spatial, coords = skills$new_persons[1:2, 1:2], joint = "a")), "'joint' must be TRUE or FALSE"),
    list(quote(predict(cifa, newdata = answers, joint = NA)), "'joint' must be TRUE or FALSE"),
    list(quote(predict(structure(list(1), class = "tesmo"))), "'object' must be a fit made by tesmo\\(\\)"))
  for (case in cases) expect_error(eval(case[[1]]), case[[2]])
  # Independent persons need no trait draws.
  expect_silent(predict(without_traits(cifa), newdata = answers))
})

test_that("one person's answers given as a vector are scored as a one-row matrix, matched by item name", {
  cifa <- small_fit("cifa")
  answers <- skills$responses[3, ]
  as_row <- function(x) matrix(x, 1, dimnames = list(NULL, names(x)))
  scored <- function(newdata) {
    set.seed(5)
    predict(cifa, newdata = newdata)$draws
  }
  reference <- scored(as_row(answers))
  expect_identical(scored(answers), reference)
  expect_identical(scored(rev(answers)), reference)
  expect_identical(scored(unname(answers)), reference)
})

test_that("one answer in an ordered category gives the posterior of a single trait over its interval", {
  # theta ~ N(0, s^2); the latent response c + a theta + e falls in the
  # answer's interval (b_k, b_k+1] of the boundaries -Inf, 0, tau_2, tau_3,
  # +Inf. The posterior's moments by numerical integration in plain R.
  S <- 6000
  c0 <- 0.3; a <- 1.2; s <- 0.8
  b <- c(-Inf, 0, 0.7, 1.5, Inf)
  moments <- function(k) {
    f <- function(t) dnorm(t, 0, s) * (pnorm(b[k + 2] - c0 - a * t) - pnorm(b[k + 1] - c0 - a * t))
    m0 <- integrate(f, -Inf, Inf)$value
    m1 <- integrate(function(t) t * f(t), -Inf, Inf)$value / m0
    c(mean = m1, var = integrate(function(t) (t - m1)^2 * f(t), -Inf, Inf)$value / m0)
  }
  set.seed(2)
  draws <- score(y_new = c(0, 1, 2, 3, NA), N_new = 5L, c_draws = matrix(c0, 1, S), A_draws = matrix(a, 1, S),
                 y = c(0, 1), X = matrix(0, 2, 0), X_new = matrix(0, 5, 0), N = 2L, J = 1L, K = 1L,
                 A_pattern = matrix(1, 1, 1), T = matrix(0, 1, 0), V_sd = s, type = "eifa",
                 categories = 4L, tau_draws = matrix(c(0.7, 1.5), 2, S))
  for (n in 1:5) {
    expected <- if (n == 5) c(mean = 0, var = s^2) else moments(n - 1)
    x <- draws[, n]
    expect_lt(abs(mean(x) - expected[["mean"]]), 4 * mc_se(x), label = paste("category", n - 1, "mean"))
    expect_lt(abs(var(x) - expected[["var"]]), 4 * mc_se((x - mean(x))^2), label = paste("category", n - 1, "var"))
  }
  # Codes outside an item's categories are refused by the routine.
  expect_error(score(y_new = 4, N_new = 1L, c_draws = matrix(c0, 1, 2), A_draws = matrix(a, 1, 2),
                     y = c(0, 1), X = matrix(0, 2, 0), X_new = matrix(0, 1, 0), N = 2L, J = 1L, K = 1L,
                     A_pattern = matrix(1, 1, 1), T = matrix(0, 1, 0), V_sd = s, type = "eifa",
                     categories = 4L, tau_draws = matrix(c(0.7, 1.5), 2, 2)),
               "item 1 has 4 categories, coded 0 to 3")
})

test_that("new persons' ordered answers are scored by their categories' labels, and unknown categories refused", {
  set.seed(5)
  N <- 120
  theta <- rnorm(N)
  codes <- sapply(1:4, function(j) findInterval(0.2 * j + theta + rnorm(N), c(-0.5, 0.4, 1.2)) + 1)
  colnames(codes) <- paste0("q", 1:4)
  fit <- withr::with_options(list(tesmo.check_convergence = FALSE),
                             tesmo(codes, n_iter = 60, burnin = 20, chains = 1, seed = 1, progress = FALSE))
  new <- codes[1:3, ]
  new[2, 1] <- NA
  as_factors <- as.data.frame(lapply(as.data.frame(new), function(v) factor(v, levels = 1:4, ordered = TRUE)))
  set.seed(3)
  by_code <- predict(fit, newdata = new)
  set.seed(3)
  by_level <- predict(fit, newdata = as_factors)
  expect_identical(by_code$draws, by_level$draws)
  # Higher categories throughout give higher scores.
  top <- matrix(4, 1, 4, dimnames = list(NULL, colnames(codes)))
  bottom <- matrix(1, 1, 4, dimnames = list(NULL, colnames(codes)))
  expect_gt(predict(fit, newdata = top)$mean[1, 1], predict(fit, newdata = bottom)$mean[1, 1] + 1)
  bad <- new
  bad[3, 2] <- 7
  expect_error(predict(fit, newdata = bad),
               "'newdata' has the answer 7 in row 3, column 'q2', which is not a category of the fitted item 'q2' \\(1, 2, 3, 4\\)")
})
