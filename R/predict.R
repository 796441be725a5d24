#' Predict the latent traits of new persons
#'
#' Draws the traits of new persons from their posterior predictive
#' distribution, one draw per kept posterior draw (every `thin`-th) of every
#' chain. For `"cifa_pred"` a new person's traits are normal around
#' \eqn{B' x}{B' x} with the factor covariance; for `"tesmo"` and
#' `"tesmo_pred"` they are drawn conditionally on the fitted persons' traits
#' through the latent components, so new persons near fitted ones inherit
#' their traits. Each chain uses its own factor standard deviations (which
#' differ from 1 after `standardize`).
#'
#' @section Scoring new persons from their answers:
#' When `newdata` holds answers to the fitted items (a matrix with one column
#' per item, or a data frame with the fit's item columns and, for a
#' covariate formula, the covariates), `predict()` draws the new persons'
#' traits given their answers, for every model type: along each chain's kept
#' draws of the item parameters, a Gibbs sampler over the new persons' latent
#' responses and traits runs `sweeps` sweeps per draw (after `warmup` sweeps
#' at a chain's first draw), with the prior that prediction uses (above;
#' N(0, R) for `"eifa"` and `"cifa"`). Missing answers (NA) are allowed; a
#' person without any answer gets the prediction from covariates and places
#' alone. The result adds `lower` and `upper`, the central posterior interval
#' of probability `level`. `sweeps`, `warmup` and `level` (defaults 3, 20
#' and 0.95) are passed through `...`.
#'
#' The random numbers come from R's generator in the current session:
#' [set.seed()] before `predict()` makes it repeatable.
#'
#' @param object A fit from [tesmo()]; without answers in `newdata`, of type
#'   `"cifa_pred"`, `"tesmo"` or `"tesmo_pred"`.
#' @param newdata For a fit with a covariate formula: a data frame with the
#'   new persons' covariates. Or the new persons' answers (see Scoring).
#' @param covariates For a fit with a covariate matrix: the new persons'
#'   covariates, a matrix with the same columns.
#' @param coords For a fit with coordinates: the new persons' coordinates.
#' @param distances,cross_distances For a fit with a distance matrix: the
#'   distances among the new persons (N_new x N_new matrix or `dist`) and
#'   from each new person (rows) to each fitted person (columns), an
#'   N_new x N matrix.
#' @param joint For the `"tesmo"` types: draw the new persons' traits jointly
#'   (`TRUE`), or each trait from its own conditional variance, ignoring the
#'   covariances between new persons and factors (`FALSE`, cheaper and robust
#'   when new persons share a location).
#' @param thin Use every `thin`-th kept draw of each chain.
#' @param ... For scoring: `sweeps`, `warmup`, `level`.
#' @return A list with `mean` and `sd`, N_new x K matrices of posterior
#'   predictive means and standard deviations, and `draws`, a matrix with one
#'   row per used draw (chains one after another) and columns
#'   `Theta[n,k]` for new person n and factor k.
#' @examples
#' fit <- tesmo(skills$responses, type = "cifa_pred", pattern = skills$pattern,
#'              covariates = ~ age, data = skills$persons,
#'              n_iter = 100, burnin = 50, seed = 1)
#' p <- predict(fit, newdata = skills$new_persons)
#' p$mean
#'
#' # Scoring: the answers of three persons, with their covariate
#' answers <- cbind(as.data.frame(skills$responses[1:3, ]), age = skills$persons$age[1:3])
#' s <- predict(fit, newdata = answers)
#' s$mean
#' @export
predict.tesmo <- function(object, newdata = NULL, covariates = NULL, coords = NULL,
                          distances = NULL, cross_distances = NULL, joint = TRUE, thin = 1, ...) {
  if (is_response_data(object, newdata)) {
    return(score_persons(object, newdata, covariates, coords, distances, cross_distances, thin, ...))
  }
  type <- object$type
  if (!type %in% c("cifa_pred", "tesmo", "tesmo_pred")) {
    arg_error("object", sprintf("is a \"%s\" fit; prediction needs type \"cifa_pred\", \"tesmo\" or \"tesmo_pred\", whose traits depend on covariates or distances", type))
  }
  d <- object$dims
  joint <- check_flag(joint, "joint")
  thin <- check_count(thin, "thin", min = 1L)

  X_new <- NULL
  if (has_covariates(type)) {
    X_new <- new_covariates(object, newdata, covariates)
  } else if (!is.null(newdata) || !is.null(covariates)) {
    arg_error("newdata", "and 'covariates' are not used: this model has no covariates")
  }
  if (is_spatial(type)) {
    dd <- new_distances(object, coords, distances, cross_distances, if (is.null(X_new)) NULL else nrow(X_new))
    N_new <- nrow(dd$new)
  } else {
    if (!is.null(coords) || !is.null(distances) || !is.null(cross_distances)) {
      arg_error("coords", "and distances are not used: this model has no latent components")
    }
    N_new <- nrow(X_new)
    dd <- list(new = matrix(0, 0, 0), cross = matrix(0, 0, 0))
  }
  if (is.null(X_new)) X_new <- matrix(0, N_new, 0)

  per_chain <- lapply(object$draws, function(ch) {
    S <- nrow(ch$c)
    predict_cpp(theta_draws = t(ch$theta), chol_draws = t(ch$corr_chol), corr_draws = t(ch$corr),
                T_draws = t(ch$mgp_sd), phi_draws = t(ch$mgp_phi), B_draws = t(ch$betas),
                y = c(object$data$y), X = object$data$X, X_new = X_new,
                kernel = if (is.null(object$data$D)) matrix(0, 0, 0) else object$data$D,
                kernel_new = dd$new, kernel_cross = dd$cross,
                N = d$N, J = d$J, K = d$K, G = d$G, N_new = N_new, n_draws = S, burnin = 0L,
                thin = thin, A_pattern = object$pattern, T = object$mixing,
                V_sd = attr(ch, "V_sd"), type = type, joint = joint)$theta
  })
  draws <- do.call(rbind, per_chain)
  shape <- function(v) {
    matrix(v, N_new, d$K, dimnames = list(rownames(X_new), paste0("factor", seq_len(d$K))))
  }
  list(mean = shape(colMeans(draws)), sd = shape(apply(draws, 2, stats::sd)), draws = draws)
}

new_covariates <- function(object, newdata, covariates) {
  design <- object$data$covariates
  if (!is.null(design)) {
    if (!is.data.frame(newdata)) {
      arg_error("newdata", "must be a data frame with the variables of the covariate formula")
    }
    tt <- stats::delete.response(design$terms)
    mf <- stats::model.frame(tt, newdata, na.action = stats::na.pass, xlev = design$xlevels)
    X <- stats::model.matrix(tt, mf, contrasts.arg = design$contrasts)
    X <- X[, colnames(X) != "(Intercept)", drop = FALSE]
  } else {
    if (is.null(covariates)) arg_error("covariates", "of the new persons are required (a matrix like the fitted one)")
    if (is.data.frame(covariates)) covariates <- as.matrix(covariates)
    if (is.numeric(covariates) && is.null(dim(covariates))) covariates <- rbind(covariates)
    if (!is.matrix(covariates) || !is.numeric(covariates)) arg_error("covariates", "must be a numeric matrix")
    X <- covariates
  }
  if (ncol(X) != ncol(object$data$X)) {
    arg_error("covariates", sprintf("must have the %d columns of the fitted covariates, not %d",
                                    ncol(object$data$X), ncol(X)))
  }
  if (nrow(X) == 0L) arg_error("newdata", "must describe at least one new person")
  if (anyNA(X) || any(!is.finite(X))) arg_error("covariates", "of the new persons must not contain NA, NaN or infinite values")
  storage.mode(X) <- "double"
  X
}

new_distances <- function(object, coords, distances, cross_distances, N_new) {
  N <- object$dims$N
  if (!is.null(object$data$coords)) {
    if (is.null(coords)) arg_error("coords", "of the new persons are required: the model was fitted with coordinates")
    if (!is.null(distances) || !is.null(cross_distances)) {
      arg_error("distances", "must not be given: the model was fitted with coordinates, give 'coords'")
    }
    if (is.data.frame(coords)) coords <- as.matrix(coords)
    if (is.numeric(coords) && is.null(dim(coords))) coords <- rbind(coords)
    coords <- check_coords(coords, if (is.null(N_new)) nrow(coords) else N_new, "coords")
    old <- object$data$coords
    if (ncol(coords) != ncol(old)) {
      arg_error("coords", sprintf("must have the %d columns of the fitted coordinates, not %d", ncol(old), ncol(coords)))
    }
    if (nrow(coords) == 0L) arg_error("coords", "must describe at least one new person")
    cross <- t(apply(coords, 1, function(p) sqrt(colSums((t(old) - p)^2))))
    return(list(new = as.matrix(stats::dist(coords)), cross = cross))
  }
  if (!is.null(coords)) arg_error("coords", "cannot be used: the model was fitted with a distance matrix; give 'distances' and 'cross_distances'")
  if (is.null(distances) || is.null(cross_distances)) {
    arg_error("distances", "and 'cross_distances' of the new persons are both required")
  }
  if (inherits(distances, "dist")) distances <- as.matrix(distances)
  if (!is.matrix(distances)) arg_error("distances", "must be a matrix or 'dist' object")
  n <- if (is.null(N_new)) nrow(distances) else N_new
  if (n == 0L) arg_error("distances", "must describe at least one new person")
  new <- check_distance_matrix(distances, n, "distances")
  if (!is.matrix(cross_distances) || !is.numeric(cross_distances) ||
      nrow(cross_distances) != n || ncol(cross_distances) != N) {
    arg_error("cross_distances", sprintf("must be a %d x %d matrix (new persons x fitted persons)", n, N))
  }
  list(new = new, cross = unname(check_distance_values(cross_distances, "cross_distances")))
}
