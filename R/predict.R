#' Predict the latent traits of new persons, or score the fitted ones
#'
#' Draws the traits of new persons from their posterior predictive
#' distribution, one draw per kept posterior draw (every `thin`-th) of every
#' chain. For `"cifa_pred"` a new person's traits are normal around
#' \eqn{B' x}{B' x} with the factor covariance; for `"tesmo"` and
#' `"tesmo_pred"` they are drawn conditionally on the fitted persons' traits
#' through the latent components, so new persons near fitted ones inherit
#' their traits. Each chain uses its own factor standard deviations (which
#' differ from 1 after `standardize`). Without new persons, `predict(fit)`
#' gives the fitted persons' trait scores (see below).
#'
#' @section Scoring new persons from their answers:
#' When `newdata` holds answers to the fitted items (a matrix with one column
#' per item, a vector of one person's answers, or a data frame with the fit's
#' item columns and, for a covariate formula, the covariates; columns are
#' matched to items by name where they have names, and every fitted item
#' needs one, NA where unanswered), `predict()` draws the new persons'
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
#' @section Trait scores of the fitted persons:
#' Without new persons (`predict(fit)`, any type), the result is each fitted
#' person's posterior mean, standard deviation and central interval of
#' probability `level` (default 0.95, through `...`) of the traits, per
#' factor: from the stored draws of the traits, with the intervals their
#' quantiles, or for a fit made with `keep_theta = FALSE` from the running
#' moments every chain keeps of them, with the normal approximation as
#' interval. [ranef()][ranef.tesmo] gives the same in the layout of brms.
#'
#' @param object A fit from [tesmo()]; with new persons but without answers
#'   in `newdata`, of type `"cifa_pred"`, `"tesmo"` or `"tesmo_pred"`.
#' @param newdata For a fit with a covariate formula: a data frame with the
#'   new persons' covariates. Or the new persons' answers (see Scoring).
#' @param covariates For a fit with a covariate matrix: the new persons'
#'   covariates, a matrix with the same columns.
#' @param coords For a fit with coordinates: the new persons' coordinates.
#' @param distances,cross_distances For a fit with a distance matrix: the
#'   distances among the new persons (N_new x N_new matrix or `dist`) and
#'   from each new person (rows) to each fitted person (columns), an
#'   N_new x N matrix. For a fit with `places` and `place_distances`: the
#'   distances among new places and from each new place (rows) to each
#'   fitted place (columns).
#' @param places For a fit through places (see [tesmo()]): the place of each
#'   new person, a fitted place (its row number or name in the fit's
#'   `place_coords` or `place_distances`) or, for a fit with
#'   `place_distances`, a new place: L + r or the row name of row r of
#'   `cross_distances`. New persons with `coords` are placed by them: at a
#'   fitted place where they equal its coordinates, otherwise at a new place.
#' @param joint For the `"tesmo"` types: draw the new persons' traits jointly
#'   (`TRUE`), or each trait from its own conditional variance, ignoring the
#'   covariances between new persons and factors (`FALSE`, cheaper and robust
#'   when new persons share a location). A fit through places draws the
#'   components at the fitted places jointly either way; `FALSE` draws each
#'   new place from its own conditional given them. Either way each trait has
#'   its exact predictive distribution. With `neighbors` new places depend
#'   only on their nearest fitted places and are drawn independently.
#' @param thin Use every `thin`-th kept draw of each chain.
#' @param ... For scoring: `sweeps`, `warmup`, `level`; for the fitted
#'   persons: `level`.
#' @return A list with `mean` and `sd`, N_new x K matrices of posterior
#'   predictive means and standard deviations, and `draws`, a matrix with one
#'   row per used draw (chains one after another) and columns
#'   `Theta[n,k]` for new person n and factor k. Factors are named as in the
#'   fit (the column names of `pattern`, or `factor1`, ...). For the fitted persons, N x
#'   K matrices `mean`, `sd`, `lower` and `upper`, with `level` and
#'   `interval` (`"quantiles"` of the draws, or `"normal"`).
#' @seealso [spatial_field()] for the spatial field at places without the
#'   persons' own variation; `vignette("getting-started", package = "tesmo")` (scoring) and
#'   `vignette("spatial", package = "tesmo")` (prediction at places) show it in use.
#' @examples
#' fit <- tesmo(skills$responses, type = "cifa_pred", pattern = skills$pattern,
#'              covariates = ~ age, data = skills$persons, seed = 1)
#' p <- predict(fit, newdata = skills$new_persons)
#' p$mean
#'
#' # The fitted persons' trait scores
#' scores <- predict(fit)
#' head(scores$mean)
#'
#' # Scoring: the answers of three persons, with their covariate
#' answers <- cbind(as.data.frame(skills$responses[1:3, ]), age = skills$persons$age[1:3])
#' s <- predict(fit, newdata = answers)
#' s$mean
#' @export
predict.tesmo <- function(object, newdata = NULL, covariates = NULL, coords = NULL,
                          distances = NULL, cross_distances = NULL, joint = TRUE, thin = 1,
                          places = NULL, ...) {
  check_fit(object)
  joint <- check_flag(joint, "joint")
  thin <- check_thin(thin, nrow(object$draws[[1]]$c), "the draws per chain")
  if (!is.null(newdata)) {
    check_distinct_names(if (is.null(dim(newdata))) names(newdata) else colnames(newdata), "newdata",
                         "the items or covariates")
  }
  new_persons <- list(newdata, covariates, coords, distances, cross_distances, places)
  if (all(vapply(new_persons, is.null, logical(1)))) return(fitted_scores(object, ...))
  if (is_response_data(object, newdata)) {
    return(score_persons(object, newdata, covariates, coords, distances, cross_distances, thin,
                         places = places, ...))
  }
  type <- object$type
  if (!is.null(newdata) && !has_covariates(type)) {
    arg_error("newdata", "must hold the new persons' answers to the fitted items (a matrix or data frame with a column per item, or a vector of one person's answers): the model has no covariates")
  }
  if (!(has_covariates(type) || is_spatial(type))) {
    arg_error("object", sprintf("is a \"%s\" fit; prediction needs type \"cifa_pred\", \"tesmo\" or \"tesmo_pred\", whose traits depend on covariates or distances", type))
  }
  d <- object$dims

  X_new <- NULL
  if (has_covariates(type)) {
    X_new <- new_covariates(object, newdata, covariates)
  } else if (!is.null(covariates)) {
    arg_error("covariates", "are not used: this model has no covariates")
  }
  if (!is.null(object$data$places)) {
    return(predict_through_places(object, X_new, coords, places, distances, cross_distances, joint, thin))
  }
  if (!is.null(places)) arg_error("places", "is used only for a fit through places")
  if (is_spatial(type)) {
    dd <- new_distances(object, coords, distances, cross_distances, if (is.null(X_new)) NULL else nrow(X_new))
    N_new <- nrow(dd$new)
  } else {
    refuse_unused_places(coords, distances, cross_distances)
    N_new <- nrow(X_new)
    dd <- list(new = matrix(0, 0, 0), cross = matrix(0, 0, 0))
  }
  if (is.null(X_new)) X_new <- matrix(0, N_new, 0)

  per_chain <- lapply(object$draws, function(ch) {
    S <- nrow(ch$c)
    predict_cpp(theta_draws = t(ch$theta), chol_draws = t(ch$corr_chol), corr_draws = t(ch$corr),
                T_draws = t(ch$mgp_sd), phi_draws = t(ch$mgp_phi), B_draws = t(ch$betas),
                y = c(checked_answers(object)), X = object$data$X, X_new = X_new,
                kernel = if (is.null(object$data$D)) matrix(0, 0, 0) else object$data$D,
                kernel_new = dd$new, kernel_cross = dd$cross,
                N = d$N, J = d$J, K = d$K, G = d$G, N_new = N_new, n_draws = S, burnin = 0L,
                thin = thin, A_pattern = object$pattern, T = object$mixing,
                V_sd = attr(ch, "V_sd"), type = type, joint = joint)$theta
  })
  predictive_summary(do.call(rbind, per_chain), object, N_new, rownames(X_new))
}

predictive_summary <- function(draws, object, N_new, names) {
  draws <- new_trait_draws(draws, object, N_new)
  shape <- function(v) matrix(v, N_new, object$dims$K, dimnames = list(names, factor_names(object)))
  list(mean = shape(colMeans(draws)), sd = shape(apply(draws, 2, stats::sd)), draws = draws)
}

# The new persons' trait draws (one column per person and factor,
# column-major) labelled Theta[n,factor] for new person n, as the fit labels
# its persons' traits.
new_trait_draws <- function(draws, object, N_new) {
  factors <- factor_names(object)
  colnames(draws) <- sprintf("Theta[%d,%s]", rep(seq_len(N_new), length(factors)),
                             rep(factors, each = N_new))
  draws
}

# Prediction for a fit through places: the new persons' places, then per
# chain the draws through the places' systems.
predict_through_places <- function(object, X_new, coords, places, distances, cross_distances,
                                   joint, thin) {
  if (!isTRUE(object$keep_theta)) {
    arg_error("object", "was fitted with keep_theta = FALSE; prediction of the spatial types needs the traits' draws")
  }
  np <- new_places(object, coords, places, distances, cross_distances, if (is.null(X_new)) NULL else nrow(X_new))
  N_new <- length(np$place)
  if (is.null(X_new)) X_new <- matrix(0, N_new, 0)
  new_persons <- new_place_persons(X_new, np)
  per_chain <- lapply(object$draws, function(ch) {
    predict_places_cpp(place_model(object, ch), ch, new_persons, joint, thin)
  })
  predictive_summary(do.call(rbind, per_chain), object, N_new, rownames(X_new))
}

# A fit through places as the native predictor of new persons takes it, with
# the chain's factor standard deviations (and the new persons for scoring).
place_model <- function(object, chain, X_new = NULL, np = NULL) {
  d <- object$dims
  c(list(type = object$type, K = d$K, G = d$G, X = object$data$X, V_sd = attr(chain, "V_sd"),
         mixing = object$mixing), place_args(object$data$places),
    if (!is.null(np)) list(new_persons = new_place_persons(X_new, np)))
}

new_place_persons <- function(X_new, np) c(list(X = X_new, places = np$place), np$new)

# The places of new persons in a fit through places: each new person's place
# (1..L a fitted place, L + 1, ... a new one) and what the new places need:
# their coordinates, or their distances to the fitted places and among
# themselves (exact components); nothing when every new person is at a
# fitted place.
new_places <- function(object, coords, places, distances, cross_distances, N_new) {
  sp <- object$data$places
  L <- max(sp$place)
  exact <- is.null(sp$neighbors)
  if (!is.null(places)) {
    if (!is.null(coords)) arg_error("places", "and 'coords' must not both be given")
    new_rows <- if (is.null(cross_distances)) 0L else NROW(cross_distances)
    labels <- c(if (is.null(sp$labels)) rep(NA, L) else sp$labels,
                if (new_rows) rownames(cross_distances) %||% rep(NA, new_rows))
    if (!is.numeric(places) && !is.character(places) && !is.factor(places)) {
      arg_error("places", "must be numbers or names of places, one per new person")
    }
    named <- is.character(places) || is.factor(places)
    if (named && all(is.na(labels))) {
      arg_error("places", sprintf("are names of places, but the fit's places have none (no row names in the table of places)%s: give their numbers (1 to %d)",
                                  if (new_rows) " nor have the rows of 'cross_distances'" else "", L))
    }
    place <- if (named) match(as.character(places), labels) else places
    if (anyNA(place) || !is_whole(place) || any(place < 1) || any(place > L + new_rows)) {
      arg_error("places", sprintf("must name or number fitted places (1 to %d)%s", L,
                                  if (new_rows) sprintf(" or new places (%d to %d, the rows of 'cross_distances')", L + 1, L + new_rows) else ""))
    }
    if (!is.null(N_new) && length(place) != N_new) {
      arg_error("places", sprintf("must give the place of each of the %d new persons, not %d", N_new, length(place)))
    }
    if (!new_rows) return(list(place = as.integer(place), new = list()))
    if (!is.null(sp$coords) || !exact) arg_error("cross_distances", "cannot place new persons in a fit with coordinates; give their 'coords'")
    new <- new_place_distances(distances, new_rows)
    cross <- check_place_cross(cross_distances, new_rows, L)
    return(list(place = as.integer(place), new = list(cross_distances = cross, distances = new)))
  }
  if (!is.null(sp$coords)) {
    coords <- new_coords(coords, distances, cross_distances, N_new, sp$coords,
                         " (or give the fitted 'places' of the new persons)")
    # Fitted places keep their numbers: they come first and are distinct.
    place <- places_of_coords(rbind(sp$coords, coords))$place[L + seq_len(nrow(coords))]
    xy_new <- coords[match(seq_len(max(place, L) - L) + L, place), , drop = FALSE]
    if (nrow(xy_new) == 0L) return(list(place = place, new = list()))
    if (!exact) return(list(place = place, new = list(coords = xy_new)))
    cross <- t(apply(xy_new, 1, function(p) sqrt(colSums((t(sp$coords) - p)^2))))
    return(list(place = place, new = list(cross_distances = matrix(cross, nrow(xy_new)),
                                          distances = as.matrix(stats::dist(xy_new)))))
  }
  if (sp$given != "distances") {
    arg_error("places", "of the new persons are required: the model was fitted with 'places' and 'place_distances'")
  }
  # Person distances, as for the dense path, grouped by places like the fit's.
  dd <- new_distances(object, coords, distances, cross_distances, N_new)
  first <- match(seq_len(L), sp$place)
  all <- rbind(cbind(sp$distances, t(dd$cross[, first, drop = FALSE])),
               cbind(dd$cross[, first, drop = FALSE], dd$new))
  grouped <- places_of_distances(all)$place
  if (is.null(grouped) || any(dd$cross != dd$cross[, first[sp$place], drop = FALSE])) {
    arg_error("cross_distances", "do not group the new persons by places consistently with the fitted ones (persons at distance 0 must be at equal distances from everyone)")
  }
  place <- grouped[L + seq_len(nrow(dd$new))]
  rep_new <- L + match(seq_len(max(place, L) - L) + L, place)
  list(place = place, new = if (length(rep_new)) {
    list(cross_distances = all[rep_new, seq_len(L), drop = FALSE], distances = all[rep_new, rep_new, drop = FALSE])
  } else list())
}

# The distances among the new places of 'cross_distances': a single new
# place is at distance 0 from itself, so they are needed from two on.
new_place_distances <- function(distances, n_new) {
  if (is.null(distances)) {
    if (n_new == 1L) return(matrix(0, 1, 1))
    arg_error("distances", sprintf("among the %d new places (the rows of 'cross_distances') are missing: give them as a %d x %d matrix or 'dist'",
                                   n_new, n_new, n_new))
  }
  check_distance_matrix(distances, n_new, "distances")
}

check_place_cross <- function(cross, n_new, L) {
  if (!is.matrix(cross) || !is.numeric(cross) || nrow(cross) != n_new || ncol(cross) != L) {
    arg_error("cross_distances", sprintf("must be a %d x %d matrix (new places x fitted places)", n_new, L))
  }
  cross <- unname(check_distance_values(cross, "cross_distances"))
  if (any(cross == 0)) arg_error("cross_distances", "put a new place at distance 0 from a fitted one: name the fitted place in 'places' instead")
  cross
}

new_covariates <- function(object, newdata, covariates) {
  design <- object$data$covariates
  if (!is.null(design)) {
    if (!is.data.frame(newdata)) {
      arg_error("newdata", "must be a data frame with the variables of the covariate formula")
    }
    tt <- stats::delete.response(design$terms)
    check_formula_variables(tt, newdata, "newdata", "the fit's covariate formula")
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

# A model without latent components takes no coordinates or distances of new
# persons: the first one given is refused by name.
refuse_unused_places <- function(coords, distances, cross_distances) {
  given <- c(coords = !is.null(coords), distances = !is.null(distances),
             cross_distances = !is.null(cross_distances))
  if (any(given)) {
    arg_error(names(which(given))[1], "is not used: this model has no latent components, so no coordinates or distances")
  }
}

# The new persons' coordinates for a fit with coordinates `fitted` (one row
# per fitted person or place), checked; distances must not come with them.
new_coords <- function(coords, distances, cross_distances, N_new, fitted, alternative = "") {
  if (is.null(coords)) arg_error("coords", "of the new persons are required: the model was fitted with coordinates", alternative)
  if (!is.null(distances) || !is.null(cross_distances)) {
    arg_error(if (is.null(distances)) "cross_distances" else "distances",
              "must not be given: the model was fitted with coordinates, give 'coords'")
  }
  if (is.data.frame(coords)) coords <- as.matrix(coords)
  if (is.numeric(coords) && is.null(dim(coords))) coords <- rbind(coords)
  if (!is.null(N_new) && is.matrix(coords) && nrow(coords) != N_new) {
    arg_error("coords", sprintf("must have one row per new person of 'newdata' or 'covariates' (%d), not %d",
                                N_new, nrow(coords)))
  }
  coords <- check_coords(coords, if (is.null(N_new)) nrow(coords) else N_new, "coords")
  if (ncol(coords) != ncol(fitted)) {
    arg_error("coords", sprintf("must have the %d columns of the fitted coordinates, not %d", ncol(fitted), ncol(coords)))
  }
  if (nrow(coords) == 0L) arg_error("coords", "must describe at least one new person")
  coords
}

new_distances <- function(object, coords, distances, cross_distances, N_new) {
  N <- object$dims$N
  if (!is.null(object$data$coords)) {
    old <- object$data$coords
    coords <- new_coords(coords, distances, cross_distances, N_new, old)
    cross <- t(apply(coords, 1, function(p) sqrt(colSums((t(old) - p)^2))))
    return(list(new = as.matrix(stats::dist(coords)), cross = cross))
  }
  if (!is.null(coords)) arg_error("coords", "cannot be used: the model was fitted with a distance matrix; give 'distances' and 'cross_distances'")
  # A single new person is at distance 0 from itself.
  if (is.null(distances) && is.matrix(cross_distances) && nrow(cross_distances) == 1L) distances <- matrix(0, 1, 1)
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
