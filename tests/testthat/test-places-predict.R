# Prediction of new persons' traits through places, against the conditional
# normal of the dense prior written in plain R (ref_predictive() in
# helper-places.R).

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

test_that("prediction through places refuses malformed places and draws, naming them", {
  pc <- predict_case()
  a <- predict_lists(pc, 3)
  # One change of the routine's lists per case: list, element, new value
  # (NULL removes it), and the message.
  cases <- list(
    list("new_persons", "places", c(1, 9, 5, 6, 5), "place of new person 2 must be a number from 1 to 6"),
    list("model", "place_distances", local({
      D <- a$model$place_distances
      D[1, 2] <- D[2, 1] <- 0
      D
    }), "distinct places must not coincide"),
    list("draws", "mgp_phi", a$draws$mgp_phi[, 1, drop = FALSE],
         "the draws of the length scales \\('mgp_phi'\\) are 1x3, but draw 1 of 2 values is needed"),
    list("draws", "mgp_phi", -a$draws$mgp_phi, "the draws of the length scales \\('mgp_phi'\\) must be positive"),
    list("draws", "theta", a$draws$theta * NA, "the draws of the traits \\('theta'\\) hold a non-finite value in draw 1"),
    list("draws", "mgp_sd", NULL, "'mgp_sd' is missing from the draws"),
    list("model", "places", NULL, "'places' is missing from the model"),
    list("model", "K", "2", "element 'K' of the model must be a single whole number"),
    list("model", "V_sd", 1, "the model's 'V_sd' must hold K = 2 positive factor standard deviations"),
    list("model", "mixing", matrix(1, 3, 2), "the model's 'mixing' must be K x G"),
    list("model", "X", a$model$X[-1, ], "the model's 'X' must have a row per fitted person \\(7\\), not 6"),
    list("new_persons", "X", NULL, "'X' is missing from the new persons"),
    list("new_persons", "distances", NULL, "'distances' is missing from the new persons"),
    list("new_persons", "cross_distances", a$new_persons$cross_distances * 0,
         "the new persons' 'cross_distances' must hold finite distances"),
    list("new_persons", "distances", a$new_persons$distances[, 1, drop = FALSE],
         "the new persons' 'distances' must be 2 x 2, not 2 x 1"))
  for (case in cases) {
    b <- a
    b[[case[[1]]]][case[[2]]] <- list(case[[3]])
    if (is.null(case[[3]])) b[[case[[1]]]][[case[[2]]]] <- NULL
    expect_error(tesmo:::predict_places_cpp(b$model, b$draws, b$new_persons, TRUE, 1L), case[[4]],
                 label = paste(case[[1]], case[[2]]))
  }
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
