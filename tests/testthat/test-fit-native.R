# The R layer must hand the native sampler exactly the documented arguments
# and the documented random stream: a fit through tesmo() equals a direct
# call of the registered fitting routine whose 37 arguments are written out
# here by hand from the documentation (defaults included), run on the first
# L'Ecuyer-CMRG stream of the same seed.

y <- skills$responses[1:25, ]
pat <- skills$pattern
persons <- skills$persons[1:25, ]
N <- nrow(y); J <- ncol(y)

first_stream <- function(seed) {
  RNGkind("L'Ecuyer-CMRG", "Inversion", "Rejection")
  set.seed(seed)
  parallel::nextRNGStream(.Random.seed)
}

direct_fit <- function(seed, ...) {
  old_kind <- RNGkind()
  on.exit(RNGkind(old_kind[1], old_kind[2], old_kind[3]))
  assign(".Random.seed", first_stream(seed), envir = globalenv())
  tesmo:::tesmo_cpp(...)
}

starting_intercepts <- qnorm(pmin(pmax(colMeans(y, na.rm = TRUE), 0.025), 0.975))

test_that("an exploratory fit with defaults equals the direct routine call", {
  K <- 2
  lower <- outer(1:J, 1:K, ">=") + 0
  fit <- tesmo(y, K = K, n_iter = 12, burnin = 5, thin = 2, seed = 11, keep_z = TRUE)
  direct <- direct_fit(
    11, c(y), matrix(0, N, 0), matrix(0, 0, 0), N, J, K, 0L, 12L, 2L, 5L, FALSE,
    lower, matrix(0, K, 0), rep(1, K), diag(0.01, 1), 2.38^2, 0.5, 0.7, 0.234,
    starting_intercepts, rep(0, J), rep(5, J), 0.5 * lower, matrix(0, J, K), matrix(2, J, K),
    diag(K), 1, matrix(0, 0, K), matrix(0, 0, K), matrix(1 / 5, 0, K),
    numeric(0), numeric(0), numeric(0), numeric(0), numeric(0), numeric(0), "eifa")
  expect_identical(unclass(fit$draws[[1]]), unclass(direct))
  expect_identical(fit$pattern, lower)
})

test_that("a latent regression fit with given priors and control equals the direct call", {
  X <- cbind(age = persons$age)
  fit <- tesmo(y, type = "cifa_pred", pattern = pat, covariates = X,
               priors = tesmo_priors(c_sd = 3, a_mean = 0.2, a_sd = 1.5, eta = 2, B_sd = 0.5),
               control = tesmo_control(adap_step = 0.3, adap_decay = 0.8, adap_target = 0.4,
                                       adap_scale_init = 0.7, adap_Sigma_init = matrix(0.2)),
               inits = list(c = rep(0.1, J), corr = matrix(c(1, 0.2, 0.2, 1), 2)),
               n_iter = 10, burnin = 3, seed = 5)
  direct <- direct_fit(
    5, c(y), X, matrix(0, 0, 0), N, J, 2L, 0L, 10L, 1L, 3L, TRUE,
    unname(pat), matrix(0, 2, 0), rep(1, 2), matrix(0.2), 0.7, 0.3, 0.8, 0.4,
    rep(0.1, J), rep(0, J), rep(3, J), 0.5 * unname(pat), matrix(0.2, J, 2), matrix(1.5, J, 2),
    matrix(c(1, 0.2, 0.2, 1), 2), 2, matrix(0, 1, 2), matrix(0, 1, 2), matrix(2, 1, 2),
    numeric(0), numeric(0), numeric(0), numeric(0), numeric(0), numeric(0), "cifa_pred")
  direct$z <- NULL
  expect_identical(unclass(fit$draws[[1]]), unclass(direct))
  expect_null(fit$draws[[1]]$z)
})

test_that("a spatial fit from coordinates and a formula equals the direct call", {
  xy <- as.matrix(persons[, c("x", "y")])
  D <- unname(as.matrix(dist(xy)))
  fit <- tesmo(y, type = "tesmo_pred", pattern = pat, covariates = ~ age, data = persons,
               coords = persons[, c("x", "y")], G = 1, n_iter = 6, burnin = 2, seed = 3)
  d <- 1 + 2 + 1  # two free mixing weights, one length scale, one correlation
  direct <- direct_fit(
    3, c(y), cbind(age = persons$age), D, N, J, 2L, 1L, 6L, 1L, 2L, TRUE,
    unname(pat), matrix(1, 2, 1), rep(1, 2), diag(0.01, d), 2.38^2 / d, 0.5, 0.7, 0.234,
    starting_intercepts, rep(0, J), rep(5, J), 0.5 * unname(pat), matrix(0, J, 2), matrix(2, J, 2),
    diag(2), 1, matrix(0, 1, 2), matrix(0, 1, 2), matrix(1 / 5, 1, 2),
    c(1, 1), c(1, 1), c(1, 1), median(D[lower.tri(D)]), median(D[lower.tri(D)]), 1, "tesmo_pred")
  direct$z <- NULL
  expect_equal(unclass(fit$draws[[1]]), unclass(direct), tolerance = 0)
  expect_equal(fit$priors$phi_median, median(D[lower.tri(D)]))
})
