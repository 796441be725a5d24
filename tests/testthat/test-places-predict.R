# Prediction of new persons' traits through places, against the conditional
# normal of the dense prior written in plain R (ref_predictive() in
# helper-places.R).

# New persons: two at fitted places and three at two new places, or with
# `fitted_only` three at fitted places (no new places).
predict_case <- function(type = "tesmo_pred", neighbors = NULL, seed = 2, fitted_only = FALSE) {
  set.seed(seed)
  K <- 2L; G <- 2L; L <- 4L; N <- 7L; L_new <- 2L
  xy <- matrix(runif(2 * (L + L_new)), L + L_new)
  place <- c(seq_len(L), sample.int(L, N - L, replace = TRUE))
  place_new <- c(2L, 4L, L + 1L, L + 2L, L + 1L)
  if (fitted_only) {
    place_new <- c(2L, 4L, 2L)
    L_new <- 0L
    xy <- xy[seq_len(L), ]
  }
  P <- if (type == "tesmo_pred") 2L else 0L
  X <- cbind(1, rnorm(N))[, seq_len(P), drop = FALSE]
  X_new <- cbind(1, rnorm(length(place_new)))[, seq_len(P), drop = FALSE]
  corr <- matrix(c(1, -0.3, -0.3, 1), 2)
  params <- list(theta = rnorm(N * K), corr_chol = t(chol(corr)), T = matrix(c(0.9, 0.4, 0.6, 1.1), K, G),
                 phi = c(0.4, 0.9), B = matrix(c(0.2, -0.5, 0.3, 0.1)[seq_len(P * K)], P, K),
                 V_sd = c(1.2, 0.7))
  D_all <- as.matrix(dist(xy))
  list(K = K, G = G, N = N, type = type, place = place, place_new = place_new, X = X, X_new = X_new,
       D = D_all[seq_len(L), seq_len(L)], D_all = D_all, params = params, L = L, L_new = L_new,
       xy = xy, neighbors = neighbors)
}

# The routine's three lists, with S copies of the one draw; the new places
# only where there are some, as the R layer gives them.
predict_lists <- function(pc, S) {
  p <- pc$params
  rows <- function(v) matrix(v, S, length(v), byrow = TRUE)
  model <- list(type = pc$type, K = pc$K, G = pc$G, X = pc$X, V_sd = p$V_sd,
                mixing = matrix(1, pc$K, pc$G), places = pc$place)
  if (is.null(pc$neighbors)) {
    model$place_distances <- pc$D
  } else {
    model$place_coords <- pc$xy[seq_len(pc$L), ]
    model$neighbors <- pc$neighbors
    model$neighbor_order <- "maxmin"
  }
  draws <- list(theta = rows(p$theta), corr_chol = rows(p$corr_chol[lower.tri(p$corr_chol, diag = TRUE)]),
                mgp_sd = rows(c(p$T)), mgp_phi = rows(p$phi), betas = rows(c(p$B)))
  new_idx <- pc$L + seq_len(pc$L_new)
  new_persons <- list(X = pc$X_new, places = pc$place_new)
  if (pc$L_new > 0L) {
    new_persons <- c(new_persons, list(cross_distances = pc$D_all[new_idx, seq_len(pc$L), drop = FALSE],
                                       distances = pc$D_all[new_idx, new_idx, drop = FALSE],
                                       coords = pc$xy[new_idx, , drop = FALSE]))
  }
  list(model = model, draws = draws, new_persons = new_persons)
}

test_that("joint predictive draws through places have the dense conditional's mean and covariance", {
  n <- 6000
  cases <- list(list(type = "tesmo_pred"), list(type = "tesmo"),
                list(type = "tesmo_pred", neighbors = 2L), list(type = "tesmo", neighbors = 3L, seed = 5),
                list(type = "tesmo", fitted_only = TRUE), list(type = "tesmo_pred", neighbors = 2L, fitted_only = TRUE))
  for (args in cases) {
    pc <- do.call(predict_case, args)
    label <- paste(args, collapse = " ")
    a <- predict_lists(pc, n)
    ref <- ref_predictive(pc)
    set.seed(3)
    draws <- tesmo:::predict_places_cpp(a$model, a$draws, a$new_persons, TRUE, 1L)
    expect_equal(dim(draws), c(n, length(pc$place_new) * pc$K), label = label)
    expect_normal_draws(draws, ref$mean, ref$cov, label)
  }
  expect_equal(colnames(draws)[1:2], c("Theta[1,1]", "Theta[2,1]"))
})

test_that("draws without joint new places keep each trait's predictive mean and variance", {
  n <- 6000
  pc <- predict_case()
  a <- predict_lists(pc, n)
  ref <- ref_predictive(pc)
  set.seed(4)
  draws <- tesmo:::predict_places_cpp(a$model, a$draws, a$new_persons, FALSE, 2L)
  expect_equal(nrow(draws), n / 2)
  sds <- sqrt(diag(ref$cov))
  expect_lt(max(abs(colMeans(draws) - ref$mean) / (sds / sqrt(n / 2))), 4.5)
  expect_lt(max(abs(apply(draws, 2, var) / sds^2 - 1) / sqrt(2 / (n / 2))), 4.5)
})

test_that("prediction through places refuses malformed places and draws", {
  pc <- predict_case()
  a <- predict_lists(pc, 3)
  bad <- a$new_persons
  bad$places[2] <- 9
  expect_error(tesmo:::predict_places_cpp(a$model, a$draws, bad, TRUE, 1L),
               "place of new person 2 must be a number from 1 to 6")
  m <- a$model
  m$place_distances[1, 2] <- m$place_distances[2, 1] <- 0
  expect_error(tesmo:::predict_places_cpp(m, a$draws, a$new_persons, TRUE, 1L),
               "distinct places must not coincide")
  d <- a$draws
  d$mgp_phi <- d$mgp_phi[, 1, drop = FALSE]
  expect_error(tesmo:::predict_places_cpp(a$model, d, a$new_persons, TRUE, 1L),
               "the draws of the length scales are 1x3, but draw 1 of 2 values is needed")
})

test_that("the new persons' prior for scoring is the dense conditional normal", {
  h <- harness()
  cases <- list(list(type = "tesmo_pred"), list(type = "tesmo", neighbors = 2L),
                list(type = "tesmo_pred", fitted_only = TRUE), list(type = "tesmo", neighbors = 2L, fitted_only = TRUE))
  for (args in cases) {
    pc <- do.call(predict_case, args)
    a <- predict_lists(pc, 2)
    ref <- ref_predictive(pc)
    col <- function(x) t(x[2, , drop = FALSE])
    out <- h$h_place_prior(a$model, a$new_persons, col(a$draws$theta), col(a$draws$corr_chol),
                           col(a$draws$mgp_sd), col(a$draws$mgp_phi), col(a$draws$betas), 0L)
    expect_equal(c(out$mean), c(ref$mean), tolerance = 1e-9, info = args$type)
    expect_equal(out$cov, ref$cov, tolerance = 1e-9, info = args$type)
    expect_equal(out$W_rows, 0)
  }
})
