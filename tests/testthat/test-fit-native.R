# The R layer must hand the native sampler exactly the documented arguments
# and the documented random stream: a fit through tesmo() with the plain
# sampler and RcppTN's latent draw (the registered routine's) equals a direct
# call of the registered fitting routine whose 37
# arguments are written out here by hand from the documentation (defaults
# included), run on the first L'Ecuyer-CMRG stream of the same seed. Labels
# aside: the fit names items by the columns of y.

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

# Default starting values: loadings 1 / sqrt(free loadings of the item),
# intercepts matching each item's proportion of 1s under them.
starting_loadings <- function(pattern) pattern / sqrt(rowSums(pattern))
starting_intercepts <- function(pattern) {
  qnorm(pmin(pmax(colMeans(y, na.rm = TRUE), 0.025), 0.975)) *
    sqrt(1 + rowSums(starting_loadings(pattern)^2))
}

# A chain's draws without labels and without the acceptance rate that only
# the R layer's routine adds.
bare <- function(draws) {
  draws <- unclass(draws)
  attr(draws, "acceptance") <- NULL
  draws[] <- lapply(draws, unname)
  draws
}
plain <- tesmo_control(sampler = "plain", latent_draw = "RcppTN")

test_that("an exploratory fit with defaults equals the direct routine call", {
  K <- 2
  lower <- outer(1:J, 1:K, ">=") + 0
  fit <- tesmo(y, K = K, n_iter = 12, burnin = 5, thin = 2, chains = 1, seed = 11, keep_z = TRUE,
               control = plain)
  direct <- direct_fit(
    11, c(y), matrix(0, N, 0), matrix(0, 0, 0), N, J, K, 0L, 12L, 2L, 5L, FALSE,
    lower, matrix(0, K, 0), rep(1, K), diag(0.01, 1), 2.38^2, 0.5, 0.7, 0.234,
    starting_intercepts(lower), rep(0, J), rep(5, J), starting_loadings(lower), matrix(0, J, K),
    matrix(2, J, K), diag(K), 1, matrix(0, 0, K), matrix(0, 0, K), matrix(1 / 5, 0, K),
    numeric(0), numeric(0), numeric(0), numeric(0), numeric(0), numeric(0), "eifa")
  # The fit stores each draw with the anchor item of each factor (largest
  # mean absolute loading) loading positively; the same convention, in plain R.
  aligned <- direct
  for (k in 1:K) {
    A_k <- direct$a[, J * (k - 1) + which(lower[, k] != 0), drop = FALSE]
    anchor <- which(lower[, k] != 0)[which.max(colMeans(abs(A_k)))]
    s <- ifelse(direct$a[, J * (k - 1) + anchor] < 0, -1, 1)
    aligned$a[, J * (k - 1) + 1:J] <- direct$a[, J * (k - 1) + 1:J] * s
    aligned$theta[, N * (k - 1) + 1:N] <- direct$theta[, N * (k - 1) + 1:N] * s
  }
  expect_identical(bare(fit$draws[[1]]), bare(aligned))
  expect_identical(colnames(fit$draws[[1]]$c), paste0("c[", colnames(y), "]"))
  expect_identical(fit$pattern, lower)
})

test_that("a latent regression fit with given priors and control equals the direct call", {
  X <- cbind(age = persons$age)
  fit <- tesmo(y, type = "cifa_pred", pattern = pat, covariates = X,
               priors = tesmo_priors(c_sd = 3, a_mean = 0.2, a_sd = 1.5, eta = 2, B_sd = 0.5),
               control = tesmo_control(adap_step = 0.3, adap_decay = 0.8, adap_target = 0.4,
                                       adap_scale_init = 0.7, adap_Sigma_init = matrix(0.2),
                                       sampler = "plain", latent_draw = "RcppTN"),
               inits = list(c = rep(0.1, J), corr = matrix(c(1, 0.2, 0.2, 1), 2)),
               n_iter = 10, burnin = 3, seed = 5)
  direct <- direct_fit(
    5, c(y), X, matrix(0, 0, 0), N, J, 2L, 0L, 10L, 1L, 3L, TRUE,
    unname(pat), matrix(0, 2, 0), rep(1, 2), matrix(0.2), 0.7, 0.3, 0.8, 0.4,
    rep(0.1, J), rep(0, J), rep(3, J), starting_loadings(unname(pat)), matrix(0.2, J, 2),
    matrix(1.5, J, 2),
    matrix(c(1, 0.2, 0.2, 1), 2), 2, matrix(0, 1, 2), matrix(0, 1, 2), matrix(2, 1, 2),
    numeric(0), numeric(0), numeric(0), numeric(0), numeric(0), numeric(0), "cifa_pred")
  direct$z <- NULL
  expect_identical(bare(fit$draws[[1]]), bare(direct))
  expect_null(fit$draws[[1]]$z)
})

test_that("a spatial fit from coordinates and a formula equals the direct call", {
  xy <- as.matrix(persons[, c("x", "y")])
  D <- unname(as.matrix(dist(xy)))
  fit <- tesmo(y, type = "tesmo_pred", pattern = pat, covariates = ~ age, data = persons,
               coords = persons[, c("x", "y")], G = 1, n_iter = 6, burnin = 2, seed = 3,
               control = tesmo_control(sampler = "plain", dense = TRUE, latent_draw = "RcppTN"))
  d <- 1 + 2 + 1  # two free mixing weights, one length scale, one correlation
  direct <- direct_fit(
    3, c(y), cbind(age = persons$age), D, N, J, 2L, 1L, 6L, 1L, 2L, TRUE,
    unname(pat), matrix(1, 2, 1), rep(1, 2), diag(0.01, d), 2.38^2 / d, 0.5, 0.7, 0.234,
    starting_intercepts(pat), rep(0, J), rep(5, J), starting_loadings(unname(pat)),
    matrix(0, J, 2), matrix(2, J, 2), diag(2), 1, matrix(0, 1, 2), matrix(0, 1, 2),
    matrix(1 / 5, 1, 2),
    c(1, 1), c(1, 1), c(1, 1), median(D[lower.tri(D)]), median(D[lower.tri(D)]), 1, "tesmo_pred")
  direct$z <- NULL
  expect_equal(bare(fit$draws[[1]]), bare(direct), tolerance = 0)
  expect_equal(fit$priors$phi_median, median(D[lower.tri(D)]))
})
