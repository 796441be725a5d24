# The place form of the spatial prior, through the harness, against the dense
# prior of the column-major trait vector written in plain R:
#   Sigma = kron(T, M) blockdiag_g(exp(-D / phi_g)) kron(T, M)' + kron(Sf, I_N)
# with M the N x L person-to-place incidence. Densities must agree to
# rounding; draws are whitened by the exact conditional mean and covariance
# and must then look like independent standard normal values.

# A small case: N persons at L places (every place used), K factors, G
# components, J items; `zero_T` fixes one mixing weight at zero.
place_case <- function(N = 7, L = 3, K = 2, G = 2, J = 4, zero_T = FALSE, seed = 1) {
  set.seed(seed)
  place <- c(seq_len(L), sample.int(L, N - L, replace = TRUE))[sample.int(N)]
  D <- as.matrix(dist(matrix(runif(2 * L), L)))
  R <- cov2cor(crossprod(matrix(rnorm(K * (K + 2)), K + 2, K)))
  V_sd <- runif(K, 0.7, 1.3)
  Sf <- R * outer(V_sd, V_sd)
  T <- matrix(runif(K * G, 0.4, 1.2), K, G)
  if (zero_T) T[K, 1] <- 0
  list(place = place, distances = D, phi = runif(G, 0.3, 1), Sf_chol = t(chol(Sf)), T = T,
       A = matrix(rnorm(J * K), J, K), Z = matrix(rnorm(N * J, 0.2), N, J), c = rnorm(J),
       Mu = matrix(rnorm(N * K, sd = 0.5), N, K), Theta = matrix(rnorm(N * K), N, K),
       X = cbind(1, rnorm(N)), Sf = Sf)
}

place_cases <- list(
  "shared places, G = K" = list(),
  "shared places, G < K, a zero weight" = list(K = 3, G = 2, zero_T = TRUE, seed = 2),
  "a place per person, G > K" = list(N = 5, L = 5, K = 2, G = 3, seed = 3),
  "one place" = list(N = 4, L = 1, K = 2, G = 1, seed = 4)
)
make_case <- function(spec) do.call(place_case, spec)

incidence <- function(a) outer(a$place, seq_len(nrow(a$distances)), "==") + 0

component_cov <- function(a) {
  blocks <- lapply(a$phi, function(p) exp(-a$distances / p))
  L <- nrow(a$distances)
  S <- matrix(0, L * length(blocks), L * length(blocks))
  for (g in seq_along(blocks)) S[(g - 1) * L + seq_len(L), (g - 1) * L + seq_len(L)] <- blocks[[g]]
  S
}

# The dense prior covariance of vec(Theta), and the loading map of the
# latent responses, vec(Z - 1 c') = kron(A, I_N) vec(Theta) + e.
dense_prior <- function(a) {
  U <- kronecker(a$T, incidence(a))
  U %*% component_cov(a) %*% t(U) + kronecker(a$Sf, diag(length(a$place)))
}

log_dmvnorm <- function(x, mean, Sigma) {
  R <- chol(Sigma)
  u <- backsolve(R, x - mean, transpose = TRUE)
  -length(x) / 2 * log(2 * pi) - sum(log(diag(R))) - sum(u^2) / 2
}

# Joint normal of x = (vec Theta, w) and r = vec(Z - 1 c'), conditioned on r.
dense_trait_posterior <- function(a) {
  N <- length(a$place)
  U <- kronecker(a$T, incidence(a))
  S <- component_cov(a)
  Sigma <- dense_prior(a)
  Axx <- kronecker(a$A, diag(N))
  Vx <- rbind(cbind(Sigma, U %*% S), cbind(S %*% t(U), S))
  Cxr <- Vx[, seq_len(nrow(Sigma))] %*% t(Axx)
  Vr <- Axx %*% Sigma %*% t(Axx) + diag(nrow(Axx))
  r <- c(sweep(a$Z, 2, a$c))
  mx <- c(c(a$Mu), rep(0, nrow(S)))
  list(mean = mx + Cxr %*% solve(Vr, r - Axx %*% c(a$Mu)),
       cov = Vx - Cxr %*% solve(Vr, t(Cxr)),
       log_lik = log_dmvnorm(r, c(Axx %*% c(a$Mu)), Vr))
}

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
  for (nm in names(place_cases)[1:3]) {
    a <- make_case(place_cases[[nm]])
    dense <- dense_trait_posterior(a)
    set.seed(17)
    draws <- h$h_draw_traits(a, n)
    # Whitened by the exact moments the draws are independent N(0, 1) values:
    # column means with sd 1 / sqrt(n), covariances with sd 1 / sqrt(n) off
    # and sqrt(2 / n) on the diagonal.
    Y <- t(backsolve(chol(dense$cov), t(sweep(draws, 2, c(dense$mean))), transpose = TRUE))
    d <- ncol(Y)
    expect_lt(max(abs(colMeans(Y))) * sqrt(n), 4.5, label = paste(nm, "means"))
    C <- crossprod(scale(Y, scale = FALSE)) / (n - 1) - diag(d)
    z <- C / ifelse(diag(d) == 1, sqrt(2 / n), sqrt(1 / n))
    expect_lt(max(abs(z[lower.tri(z, diag = TRUE)])), 5, label = paste(nm, "covariances"))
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
