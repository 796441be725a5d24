# Ordered categories: the answers' coding in R, the cut-points' move against
# plain-R computations of its target and of the distributions it leaves
# invariant, and fits of every type recovering known cut-points. Binary data
# keep their own path (tools/same-draws.R proves their draws unchanged).

# Answers of N persons to J items from the graded probit model: item j with
# intercept c_j, loadings A[j, ] and cut-points 0 = tau_j1 < tau_j2 < ...
# (the list `tau`, recycled over the items), coded 1..C_j.
ordinal_answers <- function(N, pattern, tau, seed, c = NULL, X = NULL, B = NULL) {
  withr::with_seed(seed, {
    J <- nrow(pattern)
    K <- ncol(pattern)
    A <- pattern * 1.2
    theta <- matrix(stats::rnorm(N * K), N, K) %*% chol(matrix(0.3, K, K) + diag(0.7, K))
    if (!is.null(X)) theta <- theta + X %*% B
    if (is.null(c)) c <- seq(-0.4, 0.6, length.out = J)
    tau <- rep_len(tau, J)
    y <- vapply(seq_len(J), function(j) {
      z <- c[j] + theta %*% A[j, ] + stats::rnorm(N)
      findInterval(z, c(-Inf, tau[[j]], Inf), left.open = TRUE)
    }, numeric(N))
  })
  dimnames(y) <- list(NULL, sprintf("q%d", seq_len(ncol(y))))
  list(y = y, tau = tau)
}

two_factor_pattern <- function(J) cbind(rep(1:0, c(J / 2, J / 2)), rep(0:1, c(J / 2, J / 2)))

test_that("answers are coded per item over the categories chosen, with their labels", {
  f <- function(x, lev) factor(lev[x], levels = lev, ordered = TRUE)
  lev <- c("never", "rarely", "often", "always")
  y <- data.frame(a = f(c(1, 2, 4, 4, 1), lev), b = c(3, 1, 3, 5, 5), c = c(0, 1, 1, NA, 0))
  expect_message(r <- tesmo:::response_codes(y),
                 "'a' \\(often\\); 'b' \\(2, 4\\)")
  expect_equal(unname(r$y[, "a"]), c(0, 1, 2, 2, 0))
  expect_equal(unname(r$y[, "b"]), c(1, 0, 1, 2, 2))
  expect_equal(unname(r$y[, "c"]), c(0, 1, 1, NA, 0))
  expect_equal(r$categories, list(a = lev[c(1, 2, 4)], b = c("1", "3", "5"), c = c("0", "1")))
  # A refit codes the fit's labelled answers alike.
  fit_like <- list(data = list(y = r$y), categories = r$categories)
  expect_equal(tesmo:::response_codes(tesmo:::labelled_responses(fit_like)), r)
})

test_that("0/1 answers stay binary, and two-category items need no cut-points", {
  r <- tesmo:::response_codes(skills$responses)
  expect_null(r$categories)
  expect_identical(r$y, skills$responses)
  two <- tesmo:::response_codes(skills$responses + 1)
  expect_equal(unname(two$y), unname(skills$responses))
  expect_false(tesmo:::has_cut_points(two$categories))
  model <- tesmo:::resolve_model(skills$responses + 1, K = 2)
  expect_false("categories" %in% names(tesmo:::native_args(model)))
})

test_that("codes that are not categories are refused by name", {
  y <- matrix(c(1, 2, 3, 2, 1, 3), 3, dimnames = list(c("p1", "p2", "p3"), c("i1", "i2")))
  cases <- list(
    list(replace(y, 5, 2.5), "found 2.5 in row 'p2', column 'i2'"),
    list(replace(y, 6, 99), "codes from 1 to 99 in column 'i2'.*is 99 a missing-value code"),
    list(data.frame(i1 = factor(c("a", "b", "a")), i2 = 1:3), "not: i1.*make an unordered factor ordered"),
    list(data.frame(i1 = c("a", "b", "a"), i2 = 1:3), "not: i1"))
  for (case in cases) expect_error(tesmo:::response_codes(case[[1]]), case[[2]])
})

test_that("the log probability of a category agrees with plain R in both tails", {
  lower <- c(-Inf, -Inf, -1, 0.5, 5, 38, -40, -3, 2, -Inf, 1e-3)
  upper <- c(0, -40, 1, 0.7, 6, 39, -39, Inf, Inf, Inf, 2e-3)
  # log(Phi(u) - Phi(l)) from R's log distribution function, the upper tail
  # through the symmetric lower one.
  flip <- lower > 0
  l <- ifelse(flip, -upper, lower)
  u <- ifelse(flip, -lower, upper)
  log_u <- stats::pnorm(u, log.p = TRUE)
  expected <- log_u + log1p(-exp(stats::pnorm(l, log.p = TRUE) - log_u))
  expect_equal(harness()$h_log_category_probability(lower, upper), expected, tolerance = 1e-12)
})

# A small case of the move: 30 persons, a binary item and items of 3 and 4
# categories, fixed linear predictors.
move_case <- withr::with_seed(5, {
  N <- 30
  eta <- matrix(stats::rnorm(N * 3, sd = 0.8), N, 3)
  b <- list(c(-Inf, 0, Inf), c(-Inf, 0, 0.9, Inf), c(-Inf, 0, 0.6, 1.5, Inf))
  y <- vapply(1:3, function(j) findInterval(eta[, j] + stats::rnorm(N), b[[j]], left.open = TRUE) - 1, numeric(N))
  y[c(3, 40, 75)] <- NA
  list(eta = eta, y = y, categories = c(2L, 3L, 4L), median = 0.8, sdlog = 0.7)
})

# The move's log target in plain R: the answers' ordinal probit likelihood
# and the normal prior of the log gaps.
plain_cut_point_target <- function(case, j, free) {
  b <- c(-Inf, 0, free, Inf)
  k <- case$y[, j] + 1
  ok <- !is.na(k)
  p <- stats::pnorm(b[k[ok] + 1] - case$eta[ok, j]) - stats::pnorm(b[k[ok]] - case$eta[ok, j])
  sum(log(p)) + sum(stats::dnorm(log(diff(c(0, free))), log(case$median), case$sdlog, log = TRUE))
}

test_that("the cut-point move's target is the ordinal likelihood and the gaps' prior", {
  h <- harness()
  for (tau in list(c(0.9, 0.6, 1.5), c(0.3, 0.2, 2.5))) {
    for (j in 2:3) {
      free <- if (j == 2) tau[1] else tau[2:3]
      expect_equal(h$h_cut_point_target(move_case$eta, c(move_case$y), move_case$categories, tau,
                                        move_case$median, move_case$sdlog, j),
                   plain_cut_point_target(move_case, j, free), tolerance = 1e-12)
    }
  }
})

test_that("the cut-point move leaves the cut-points' distribution given the linear predictors invariant", {
  # Item 2 has one free cut-point: its distribution given the linear
  # predictors on a fine grid of log gaps, against the chain's moments
  # within four Monte Carlo standard errors.
  set.seed(3)
  draws <- harness()$h_cut_point_chain(move_case$eta, c(move_case$y), move_case$categories,
                                       c(0.9, 0.6, 1.5), move_case$median, move_case$sdlog, 20000)
  tau2 <- draws[-(1:500), 1]
  d <- seq(-6, 3, length.out = 4000)
  # The move's target is a density over the log gap d (its prior is normal in d).
  w <- exp(vapply(exp(d), function(t) plain_cut_point_target(move_case, 2, t), numeric(1)))
  w <- w / sum(w)
  for (m in 1:2) {
    expected <- sum(w * exp(m * d))
    expect_lt(abs(mean(tau2^m) - expected), 4 * posterior::mcse_mean(tau2^m))
  }
})

test_that("with all answers missing the cut-points' gaps follow their prior", {
  case <- move_case
  case$y[, 3] <- NA
  set.seed(4)
  draws <- harness()$h_cut_point_chain(case$eta, c(case$y), case$categories, c(0.9, 0.6, 1.5),
                                       case$median, case$sdlog, 20000)[-(1:500), 2:3]
  log_gaps <- log(cbind(draws[, 1], draws[, 2] - draws[, 1]))
  for (k in 1:2) {
    x <- log_gaps[, k]
    expect_lt(abs(mean(x) - log(case$median)), 4 * posterior::mcse_mean(x))
    expect_lt(abs(stats::sd(x) - case$sdlog), 4 * posterior::mcse_sd(x))
  }
})

# Ordinal answers of 500 persons for the fits of every type: items of 4, 3
# and 5 categories and one binary item; a covariate and coordinates for the
# types that read them.
fit_case <- local({
  N <- 500
  X <- withr::with_seed(8, cbind(age = stats::rnorm(N)))
  answers <- ordinal_answers(N, two_factor_pattern(6), list(c(0, 0.8, 1.7), c(0, 1), c(0, 0.5, 1.1, 1.8), 0),
                             seed = 9, X = X, B = matrix(c(0.5, -0.3), 1))
  # 20 places, so that the spatial types' place systems stay small.
  places <- withr::with_seed(10, matrix(stats::runif(40), 20))[rep_len(1:20, N), ]
  persons <- data.frame(age = X[, 1], x = places[, 1], y = places[, 2])
  c(answers, list(persons = persons, pattern = two_factor_pattern(6)))
})

ordinal_fit <- function(type, n_iter = 400, burnin = 200, ...) {
  a <- list(y = fit_case$y, type = type, n_iter = n_iter, burnin = burnin, chains = 1, seed = 3,
            progress = FALSE, ...)
  if (type == "eifa") a$K <- 2L else a$pattern <- fit_case$pattern
  if (type %in% c("cifa_pred", "tesmo_pred")) {
    a$covariates <- ~ age
    a$data <- fit_case$persons
  }
  if (type %in% c("tesmo", "tesmo_pred")) a$coords <- fit_case$persons[, c("x", "y")]
  withr::with_options(list(tesmo.check_convergence = FALSE), do.call(tesmo, a))
}

test_that("fits of every type recover known cut-points, labelled tau[item,k]", {
  truth <- unlist(lapply(fit_case$tau, `[`, -1))
  for (type in c("eifa", "cifa", "cifa_pred", "tesmo", "tesmo_pred")) {
    fit <- ordinal_fit(type)
    tau <- fit$draws[[1]]$tau
    expect_identical(colnames(tau), c("tau[q1,2]", "tau[q1,3]", "tau[q2,2]", "tau[q3,2]", "tau[q3,3]",
                                      "tau[q3,4]", "tau[q5,2]", "tau[q5,3]", "tau[q6,2]"))
    expect_true(all(tau[, c(2, 5, 6, 8)] > tau[, c(1, 4, 5, 7)]))
    # The posterior sd bounds the error of a calibrated posterior mean;
    # the chains' Monte Carlo error adds to it.
    error <- abs(colMeans(tau) - truth)
    spread <- sqrt(apply(tau, 2, stats::var) + apply(tau, 2, posterior::mcse_mean)^2)
    expect_true(all(error < 4 * spread), info = type)
    expect_equal(fit$categories$q3, as.character(1:5))
    expect_true("tau" %in% tesmo:::present_groups(fit, tesmo:::default_groups))
  }
})

test_that("an ordinal fit continued has the draws of one longer fit", {
  long <- ordinal_fit("cifa", n_iter = 30, burnin = 10)
  short <- ordinal_fit("cifa", n_iter = 20, burnin = 10)
  continued <- withr::with_options(list(tesmo.check_convergence = FALSE),
                                   tesmo_continue(short, n_iter = 10, progress = FALSE))
  expect_identical(continued$draws[[1]]$tau, long$draws[[1]]$tau)
  expect_identical(continued$draws[[1]]$a, long$draws[[1]]$a)
})

# Each observed answer's log category probability at every pooled draw, in
# plain R: an S x N*J matrix (NA where missing).
plain_ordinal_loglik <- function(fit) {
  d <- fit$dims
  pd <- tesmo:::probability_draws(fit)
  t(vapply(seq_len(nrow(pd$c)), function(s) {
    A <- matrix(pd$a[s, ], d$J, d$K) * fit$pattern
    eta <- matrix(pd$theta[s, ], d$N, d$K) %*% t(A) + rep(pd$c[s, ], each = d$N)
    free <- split(pd$tau[s, ], sub("^tau\\[(.*),[0-9]+\\]$", "\\1", colnames(pd$tau)))
    c(vapply(seq_len(d$J), function(j) {
      b <- c(-Inf, 0, free[[colnames(fit$data$y)[j]]], Inf)
      k <- fit$data$y[, j] + 1
      log(stats::pnorm(b[k + 1] - eta[, j]) - stats::pnorm(b[k] - eta[, j]))
    }, numeric(d$N)))
  }, numeric(d$N * d$J)))
}

test_that("log_lik() and dic() of ordered categories agree with plain R", {
  fit <- ordinal_fit("cifa", n_iter = 20, burnin = 10)
  expected <- plain_ordinal_loglik(fit)
  observed <- !is.na(c(fit$data$y))
  expect_equal(unname(log_lik(fit, unit = "response")), expected[, observed], tolerance = 1e-10)
  person <- (seq_along(observed) - 1L) %% fit$dims$N + 1L
  by_person <- t(rowsum(t(expected[, observed]), person[observed]))
  expect_equal(unname(log_lik(fit)), unname(by_person), tolerance = 1e-10)
  # DIC: the deviance at the posterior means from the same plain-R formula.
  at_means <- fit
  at_means$draws[[1]] <- lapply(fit$draws[[1]], function(x) {
    if (ncol(x)) matrix(colMeans(x), 1, dimnames = list(NULL, colnames(x))) else x
  })
  D_bar <- -2 * mean(rowSums(expected, na.rm = TRUE))
  D_hat <- -2 * sum(plain_ordinal_loglik(at_means), na.rm = TRUE)
  expect_equal(dic(fit), c(mean_deviance = D_bar, p_eff = D_bar - D_hat, dic = 2 * D_bar - D_hat),
               tolerance = 1e-10)
})

test_that("replicated answers follow the category probabilities; coef() has the cut-points", {
  fit <- ordinal_fit("cifa", n_iter = 20, burnin = 10)
  d <- fit$dims
  pd <- tesmo:::probability_draws(fit)
  C <- lengths(fit$categories)
  set.seed(6)
  yrep <- posterior_predict(fit)
  # Every item's share of each category over draws and persons, against the
  # mean of its plain-R probabilities, within four binomial standard errors.
  for (j in seq_len(d$J)) {
    free <- colnames(pd$tau)[startsWith(colnames(pd$tau), sprintf("tau[%s,", colnames(fit$data$y)[j]))]
    p <- vapply(seq_len(nrow(pd$c)), function(s) {
      eta <- c(matrix(pd$theta[s, ], d$N) %*% (pd$a[s, d$J * (seq_len(d$K) - 1) + j] * fit$pattern[j, ])) + pd$c[s, j]
      b <- c(-Inf, 0, pd$tau[s, free], Inf)
      vapply(seq_len(C[j]), function(k) mean(stats::pnorm(b[k + 1] - eta) - stats::pnorm(b[k] - eta)), numeric(1))
    }, numeric(C[j]))
    codes <- yrep[, (j - 1) * d$N + seq_len(d$N)]
    expect_true(all(codes %in% (seq_len(C[j]) - 1L)))
    share <- tabulate(c(codes) + 1L, C[j]) / length(codes)
    expect_true(all(abs(share - rowMeans(p)) < 4 * sqrt(0.25 / length(codes))), info = j)
  }
  means <- coef(fit)
  expect_equal(means["q3", c("tau2", "tau3", "tau4")], colMeans(pd$tau[, c("tau[q3,2]", "tau[q3,3]", "tau[q3,4]")]),
               ignore_attr = TRUE)
  expect_true(all(is.na(means["q4", c("tau2", "tau3", "tau4")])))
  expect_s3_class(pp_check(fit, type = "items", draws = 5), "ggplot")
})

test_that("fitted(), residuals() and item_fit() of ordered categories read expected codes from plain-R category probabilities", {
  fit <- ordinal_fit("cifa", n_iter = 20, burnin = 10)
  d <- fit$dims
  pd <- tesmo:::probability_draws(fit)
  # The posterior mean probability of each category, then the expected code
  # and its variance, in plain R.
  mean_probs <- lapply(seq_len(d$J), function(j) {
    Reduce(`+`, lapply(seq_len(nrow(pd$c)), function(s) {
      A <- matrix(pd$a[s, ], d$J, d$K) * fit$pattern
      eta <- c(matrix(pd$theta[s, ], d$N, d$K) %*% A[j, ]) + pd$c[s, j]
      free <- split(pd$tau[s, ], sub("^tau\\[(.*),[0-9]+\\]$", "\\1", colnames(pd$tau)))
      b <- c(-Inf, 0, free[[colnames(fit$data$y)[j]]], Inf)
      outer(eta, b, function(e, x) pnorm(x - e)) %*% rbind(-diag(length(b) - 1), 0) +
        outer(eta, b, function(e, x) pnorm(x - e)) %*% rbind(0, diag(length(b) - 1))
    })) / nrow(pd$c)
  })
  E <- sapply(mean_probs, function(P) c(P %*% (seq_len(ncol(P)) - 1)))
  V <- sapply(mean_probs, function(P) c(P %*% (seq_len(ncol(P)) - 1)^2)) - E^2
  expect_equal(unname(fitted(fit)), E, tolerance = 1e-10)
  expect_equal(unname(residuals(fit, type = "pearson")), (unname(fit$data$y) - E) / sqrt(V), tolerance = 1e-10)
  fit_table <- item_fit(fit, draws = 10)
  expect_named(fit_table, c("mean", "ppp_mean", "discrepancy", "ppp_discrepancy", "item_rest", "ppp_item_rest"))
  expect_equal(fit_table$mean, unname(colMeans(fit$data$y, na.rm = TRUE)))
  expect_true(all(fit_table$ppp_mean >= 0 & fit_table$ppp_mean <= 1))
  expect_true(all(fit_table$discrepancy > 0))
  # Yen's Q3 of the codes' residuals; odds ratios stay for 0/1 answers.
  q3 <- tesmo:::q3_correlations(fit$data$y, list(mean = E, var = V))
  r <- cor(fit$data$y - E, use = "pairwise.complete.obs")
  expect_equal(q3, r[lower.tri(r)])
  expect_s3_class(pp_check(fit, type = "q3", draws = 5), "ggplot")
  expect_error(pp_check(fit, type = "odds_ratio"), "offers \"items\", \"sumscore\" and \"q3\"")
})

test_that("new persons' traits are predicted from their covariates in an ordinal fit", {
  fit <- ordinal_fit("cifa_pred", n_iter = 20, burnin = 10)
  pred <- predict(fit, newdata = data.frame(age = c(-1, 1)))
  expect_equal(dim(pred$mean), c(2L, 2L))
  expect_true(all(is.finite(pred$mean)))
})

test_that("ordered categories run the expanded sampler, which reproduces the priors with every answer missing", {
  model <- tesmo:::resolve_model(fit_case$y, type = "cifa", pattern = fit_case$pattern)
  expect_identical(model$control$sampler, "expanded")
  # The posterior is then the prior: the items' joint moves (judged by the
  # ordinal likelihood at the current cut-points), the working scales that
  # scale the cut-points along and the cut-points' own move must leave the
  # intercepts, loadings, correlation and log gaps at their priors.
  N <- 6L; J <- 3L; K <- 2L
  c_sd <- 1.5; a_sd <- 0.8; eta <- 2; tau_median <- 0.7; tau_sdlog <- 0.5
  pattern <- cbind(c(1, 1, 0), c(0, 1, 1))
  sim <- list(
    y = matrix(NA_real_, N, J), type = "cifa", dims = list(N = N, J = J, K = K, G = 0L, P = 0L),
    pattern = pattern, X = matrix(0, N, 0), mixing = matrix(0, K, 0),
    categories = list(a = c("1", "2", "3", "4"), b = c("1", "2"), c = c("1", "2", "3")),
    priors = list(c_sd = rep(c_sd, J), a_mean = matrix(0, J, K), a_sd = matrix(a_sd, J, K), eta = eta,
                  B_sd = matrix(1, 0, K), T_median = numeric(0), T_sdlog = numeric(0),
                  phi_median = numeric(0), phi_sdlog = numeric(0), tau_median = tau_median, tau_sdlog = tau_sdlog),
    control = list(adap_Sigma_init = diag(0.1, 1), adap_scale_init = 1, adap_step = 0.5,
                   adap_decay = 0.7, adap_target = 0.234, sampler = "expanded"),
    inits = list(c = rep(0, J), A = pattern * 0.5, corr = diag(K), B = matrix(0, 0, K),
                 T_free = numeric(0), phi = numeric(0), tau = c(0.7, 1.4, 0.7)),
    n_iter = 40000L, thin = 4L, burnin = 1000L, standardize = FALSE)
  set.seed(3)
  d <- tesmo:::fit_cpp(tesmo:::native_args(sim), tesmo:::native_options(sim))
  tau <- d$tau
  draws <- list(c = d$c, A = d$a[, which(c(pattern) != 0)], r = d$corr,
                log_gap = log(cbind(tau[, 1], tau[, 2] - tau[, 1], tau[, 3])))
  prior <- list(c = c(0, c_sd), A = c(0, a_sd), r = c(0, sqrt(1 / (2 * eta + 1))),
                log_gap = c(log(tau_median), tau_sdlog))
  for (group in names(draws)) {
    x <- as.matrix(draws[[group]])
    for (j in seq_len(ncol(x))) {
      ess <- posterior::ess_bulk(x[, j])
      label <- paste(group, j)
      expect_lt(abs(mean(x[, j]) - prior[[group]][1]) / (prior[[group]][2] / sqrt(ess)), 4, label = paste(label, "mean"))
      expect_lt(abs(sd(x[, j]) / prior[[group]][2] - 1) / sqrt(1 / (2 * ess)), 4, label = paste(label, "sd"))
    }
  }
})
