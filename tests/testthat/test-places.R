# The place form of the spatial prior, through the harness, against the dense
# prior of the column-major trait vector written in plain R (helper-places.R),
# with exact and with NNGP components. Densities must agree to rounding;
# draws are whitened by the exact conditional mean and covariance and must
# then look like independent standard normal values.

place_cases <- list(
  "shared places, G = K" = list(),
  "shared places, G < K, a zero weight" = list(K = 3, G = 2, zero_T = TRUE, seed = 2),
  "a place per person, G > K" = list(N = 5, L = 5, K = 2, G = 3, seed = 3),
  "one place" = list(N = 4, L = 1, K = 2, G = 1, seed = 4),
  "NNGP, 2 neighbours of 6 places" = list(N = 9, L = 6, neighbors = 2, seed = 5),
  "NNGP, as many neighbours as earlier places" = list(N = 6, L = 4, K = 3, G = 2, neighbors = 5, seed = 6)
)
make_case <- function(args) do.call(place_case, args)

test_that("the place index counts persons, sums and spreads rows, and refuses empty places", {
  h <- harness()
  place <- c(2, 1, 2, 3, 2)
  X <- matrix(1:10, 5, 2)
  W <- matrix(c(10, 20, 30, 1, 2, 3), 3, 2)
  out <- h$h_place_index(place, 3L, X, W)
  expect_equal(c(out$count), c(1, 3, 1))
  expect_equal(out$sum_by_place, rowsum(X, place, reorder = TRUE), ignore_attr = TRUE)
  expect_equal(out$at_persons, W[place, ])
  expect_error(h$h_place_index(c(1, 3, 3), 3L, matrix(0, 3, 1), matrix(0, 3, 1)),
               "place 2 \\(of 3\\) has no person")
  expect_error(h$h_place_index(c(1, 4), 3L, matrix(0, 2, 1), matrix(0, 3, 1)),
               "person 2 is at place 4, but there are 3 places")
})

test_that("the marginal likelihood and the place values' mean given the latent responses match the dense normal", {
  h <- harness()
  for (nm in names(place_cases)) {
    a <- make_case(place_cases[[nm]])
    dense <- dense_trait_posterior(a)
    out <- h$h_place_posterior(a)
    expect_equal(out$log_lik, dense$log_lik, tolerance = 1e-10, info = nm)
    LG <- length(out$mean)
    expect_equal(c(out$mean), c(tail(dense$mean, LG)), tolerance = 1e-8, info = nm)
    # Without covariates (zero prior mean) the same holds.
    a$Mu[] <- 0
    expect_equal(h$h_place_posterior(a)$log_lik, dense_trait_posterior(a)$log_lik,
                 tolerance = 1e-10, info = nm)
  }
})

test_that("draws of traits and place values have the dense posterior's mean and covariance", {
  h <- harness()
  n <- 10000
  for (nm in names(place_cases)[c(1:3, 5)]) {
    a <- make_case(place_cases[[nm]])
    dense <- dense_trait_posterior(a)
    set.seed(17)
    expect_normal_draws(h$h_draw_traits(a, n), dense$mean, dense$cov, nm)
  }
})

test_that("the trait prior density by the Woodbury identity matches the dense normal density", {
  h <- harness()
  for (nm in names(place_cases)) {
    a <- make_case(place_cases[[nm]])
    expect_equal(h$h_trait_log_prior(a), log_dmvnorm(c(a$Theta), c(a$Mu), dense_prior(a)),
                 tolerance = 1e-10, info = nm)
  }
})

test_that("the coefficient regression through the place system matches the dense one", {
  h <- harness()
  for (nm in names(place_cases)) {
    a <- make_case(place_cases[[nm]])
    K <- ncol(a$Theta)
    Dm <- kronecker(diag(K), a$X)
    Si <- solve(dense_prior(a))
    out <- h$h_coefficient_system(a)
    expect_equal(out$precision, t(Dm) %*% Si %*% Dm, tolerance = 1e-9, info = nm)
    expect_equal(c(out$linear), c(t(Dm) %*% Si %*% c(a$Theta)), tolerance = 1e-9, info = nm)
  }
})
