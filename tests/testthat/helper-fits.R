# Small fits of every model type for the methods' tests, made once per test
# run on first use: 30 persons of the example data, 2 chains of 20 kept
# draws.
fits_cache <- new.env()

small_fit <- function(type) {
  if (is.null(fits_cache[[type]])) {
    rows <- 1:30
    args <- list(y = skills$responses[rows, ], type = type, n_iter = 40, burnin = 20, thin = 2,
                 chains = 2, seed = 3)
    if (type == "eifa") args$K <- 2 else args$pattern <- skills$pattern
    if (type %in% c("cifa_pred", "tesmo_pred")) {
      args$covariates <- ~ age
      args$data <- skills$persons[rows, ]
    }
    if (type %in% c("tesmo", "tesmo_pred")) args$coords <- skills$persons[rows, c("x", "y")]
    fits_cache[[type]] <- suppressWarnings(do.call(tesmo, args))
  }
  fits_cache[[type]]
}

# A fit as one made with keep_theta = FALSE: no trait draws (stored without
# columns, or absent).
without_traits <- function(fit, absent = TRUE) {
  fit$draws <- lapply(fit$draws, function(ch) {
    ch$theta <- if (absent) NULL else ch$theta[, 0]
    ch
  })
  fit
}

# Pooled draws of one element of the chains' draws lists, straight from the fit.
pooled <- function(fit, element) do.call(rbind, lapply(fit$draws, `[[`, element))

# Plain-R probit probabilities of every person and item at pooled draw s.
r_probabilities <- function(fit, s) {
  d <- fit$dims
  A <- matrix(pooled(fit, "a")[s, ], d$J, d$K) * fit$pattern
  pnorm(matrix(pooled(fit, "theta")[s, ], d$N, d$K) %*% t(A) + rep(pooled(fit, "c")[s, ], each = d$N))
}
