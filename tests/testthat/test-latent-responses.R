# The latent responses: their one home (drawn by tesmo's exact draw or by
# RcppTN's, over the intervals of binary answers or of ordered categories,
# all items or one), and the choice of the draw in the R layer's fits and
# scoring.

draws_of <- c("ziggurat", "RcppTN")

# ---- the home, through the harness -------------------------------------------

test_that("latent responses follow their truncated normals, missing answers the whole line", {
  # Three items of many persons: answers 1 at mean -1, answers 0 at mean 0.5
  # and missing answers at mean 0.3; and a fourth item of mixed answers at
  # means spread over [-3, 3].
  N <- 20000
  set.seed(1)
  y <- c(rep(1, N), rep(0, N), rep(NA, N), rbinom(N, 1, 0.5))
  y[3 * N + sample(N, N / 10)] <- NA
  mu <- c(rep(-1, N), rep(0.5, N), rep(0.3, N), runif(N, -3, 3))
  lower <- ifelse(is.na(y), -Inf, ifelse(y == 1, 0, -Inf))
  upper <- ifelse(is.na(y), Inf, ifelse(y == 1, Inf, 0))
  for (how in draws_of) {
    set.seed(2)
    z <- harness()$h_latent_responses(y, N, 4L, how, mu, rep(NA_real_, 4 * N))
    expect_true(all(z[which(y == 1)] > 0) && all(z[which(y == 0)] < 0))
    pit <- ptruncnorm(z, mu, lower, upper)
    for (j in 1:4) {
      p <- uniformity(pit[(j - 1) * N + seq_len(N)])
      expect_gt(min(p), 1e-4, label = paste(how, "item", j))
    }
  }
})

test_that("one item's latent responses are redrawn alone, as in a model of that item", {
  N <- 50; J <- 3
  set.seed(3)
  y <- rbinom(N * J, 1, 0.4)
  y[c(4, 60, 130)] <- NA
  mu <- rnorm(N * J)
  z0 <- rnorm(N * J)
  for (how in draws_of) {
    for (j in 1:J) {
      cols <- (j - 1) * N + seq_len(N)
      set.seed(4)
      z <- harness()$h_latent_responses(y, N, J, how, mu, z0, item = j)
      set.seed(4)
      alone <- harness()$h_latent_responses(y[cols], N, 1L, how, mu[cols], z0[cols])
      expect_identical(z[-cols], z0[-cols])
      expect_identical(z[cols], alone)
    }
  }
})

test_that("ordered categories draw between the boundaries their items are given", {
  # Item 1 of four categories with boundaries -Inf, 0, 0.7, 1.5, Inf; item 2
  # binary; every category of item 1 answered by many persons at means
  # spread over [-2, 3]; a missing answer is untruncated.
  N <- 40400
  set.seed(5)
  answer <- c(rep(0:3, each = N / 4), rbinom(N, 1, 0.5))
  answer[c(7, N + 9)] <- NA
  mu <- c(runif(N, -2, 3), rnorm(N))
  b1 <- c(-Inf, 0, 0.7, 1.5, Inf)
  b2 <- c(-Inf, 0, Inf)
  bounds <- rbind(cbind(b1[answer[1:N] + 1], b1[answer[1:N] + 2]),
                  cbind(b2[answer[N + 1:N] + 1], b2[answer[N + 1:N] + 2]))
  bounds[is.na(answer), 1] <- -Inf
  bounds[is.na(answer), 2] <- Inf
  for (how in draws_of) {
    set.seed(6)
    z <- harness()$h_latent_responses(answer, N, 2L, how, mu, numeric(2 * N),
                                      categories = c(4L, 2L), items_boundaries = list(b1, NULL))
    expect_true(all(z >= bounds[, 1] & z <= bounds[, 2]))
    pit <- ptruncnorm(z, mu, bounds[, 1], bounds[, 2])
    for (k in 0:3) {
      expect_gt(min(uniformity(pit[which(answer[1:N] == k)])), 1e-4, label = paste(how, "category", k))
    }
  }
  expect_error(harness()$h_latent_responses(answer, N, 2L, "exact", mu, numeric(2 * N)),
               "latent_draw must be \"ziggurat\" or \"RcppTN\", not \"exact\"")
})

# ---- the choice in the R layer ------------------------------------------------

# Probit answers of N persons to J items on one factor, 5% missing.
one_factor_data <- function(N, J, seed) {
  set.seed(seed)
  theta <- rnorm(N)
  a <- runif(J, 0.5, 1.5)
  c0 <- rnorm(J, 0, 0.7)
  y <- matrix(rbinom(N * J, 1, pnorm(outer(theta, a) + rep(c0, each = N))), N, J)
  y[sample(N * J, N * J / 20)] <- NA
  y
}

fit_with <- function(y, latent_draw = NULL, ...) {
  control <- if (is.null(latent_draw)) tesmo_control() else tesmo_control(latent_draw = latent_draw)
  tesmo(y, K = 1, control = control, chains = 1, progress = FALSE, ...)
}

test_that("the latent draw is chosen by name, tesmo's own by default", {
  expect_identical(tesmo_control()$latent_draw, "ziggurat")
  expect_identical(tesmo_control(latent_draw = "RcppTN")$latent_draw, "RcppTN")
  expect_error(tesmo_control(latent_draw = "inverse"), "'latent_draw' must be \"ziggurat\" or \"RcppTN\"")
  expect_error(tesmo_control(latent_draw = c("RcppTN", "ziggurat")), "'latent_draw' must be")
  expect_output(print(tesmo_control(latent_draw = "RcppTN")), "latent responses drawn by RcppTN")
})

test_that("a seed repeats a fit under either draw, and the draws differ", {
  y <- one_factor_data(40, 6, 7)
  fits <- lapply(list(NULL, "ziggurat", "RcppTN"), function(how) fit_with(y, how, n_iter = 30, burnin = 10, seed = 3))
  expect_identical(fits[[1]]$draws, fits[[2]]$draws)
  expect_false(identical(fits[[2]]$draws[[1]]$c, fits[[3]]$draws[[1]]$c))
  for (how in draws_of) {
    set.seed(21)
    first <- fit_with(y, how, n_iter = 30, burnin = 10)
    set.seed(21)
    again <- fit_with(y, how, n_iter = 30, burnin = 10)
    expect_identical(first$draws, again$draws)
  }
})

test_that("fits under the two draws agree in distribution", {
  # The posterior means of the intercepts and of the loadings' magnitudes
  # under the two draws differ by no more than their Monte Carlo errors
  # allow: z scores from the effective sample sizes, bounded at 4.5 over 16
  # scalars (a false alarm about once in 10,000 runs).
  y <- one_factor_data(300, 8, 8)
  fits <- lapply(draws_of, function(how) fit_with(y, how, n_iter = 2000, burnin = 300, seed = 5))
  summaries <- lapply(fits, function(fit) {
    x <- cbind(fit$draws[[1]]$c, abs(fit$draws[[1]]$a))
    list(mean = colMeans(x), se = apply(x, 2, function(v) sd(v) / sqrt(posterior::ess_mean(v))))
  })
  z <- (summaries[[1]]$mean - summaries[[2]]$mean) / sqrt(summaries[[1]]$se^2 + summaries[[2]]$se^2)
  expect_lt(max(abs(z)), 4.5)
})

test_that("scoring draws the latent responses as its fit did", {
  y <- one_factor_data(200, 8, 9)
  fit <- fit_with(y, n_iter = 400, burnin = 100, seed = 6)
  answers <- rbind(c(1, 1, 0, 1, NA, 0, 1, 1), c(0, 0, 0, 1, 0, NA, NA, 0))
  score <- function(fit) {
    set.seed(12)
    predict(fit, newdata = answers, sweeps = 10)$draws
  }
  as_rcpptn <- fit
  as_rcpptn$control$latent_draw <- "RcppTN"
  # A fit made before there was a choice drew with RcppTN, and scores so.
  unmarked <- fit
  unmarked$control$latent_draw <- NULL
  own <- score(fit)
  other <- score(as_rcpptn)
  expect_identical(score(unmarked), other)
  expect_false(identical(own, other))
  se <- function(x) apply(x, 2, function(v) sd(v) / sqrt(posterior::ess_mean(v)))
  z <- (colMeans(own) - colMeans(other)) / sqrt(se(own)^2 + se(other)^2)
  expect_lt(max(abs(z)), 4)
})
