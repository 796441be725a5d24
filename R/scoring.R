# Scoring new persons from their answers: predict(fit, newdata = responses).

# Are `newdata` answers to the fitted items? A matrix (one column per item),
# a vector (one person's answers), or a data frame holding any of the fit's
# item columns (and possibly covariates); one that holds only some of them
# is answers with items missing, refused by name in new_responses().
is_response_data <- function(object, newdata) {
  if (is.matrix(newdata) || is_answer_vector(newdata)) return(TRUE)
  items <- colnames(object$data$y)
  is.data.frame(newdata) && !is.null(items) && any(items %in% names(newdata))
}

is_answer_vector <- function(x) !is.null(x) && is.null(dim(x)) && (is.numeric(x) || is.logical(x))

# The new persons' answers as an N_new x J matrix of 0, 1 and NA (with
# ordered categories, the codes of the fit's categories, new_category_codes())
# in the fit's item order: by name where both have item names, by position
# otherwise. A vector is one person's answers.
new_responses <- function(object, newdata) {
  J <- object$dims$J
  items <- colnames(object$data$y)
  if (is_answer_vector(newdata)) newdata <- matrix(newdata, 1L, dimnames = list(NULL, names(newdata)))
  given <- colnames(newdata)
  if (!is.null(items) && !is.null(given) && any(items %in% given)) {
    missing <- setdiff(items, given)
    if (length(missing)) {
      arg_error("newdata", "lacks the answers to the fitted item(s) ", names_of(seq_along(missing), missing),
                "; give them as NA where they were not answered")
    }
    y <- newdata[, items, drop = FALSE]
  } else if (ncol(newdata) == J) {
    y <- newdata
  } else {
    arg_error("newdata", sprintf("must hold the answers to the %d fitted items, one column per item (or one value per item for one person)%s; it has %d",
                                 J, if (is.null(items)) "" else ", named as in the fit", ncol(newdata)))
  }
  if (!is.null(object$categories)) return(new_category_codes(object, y))
  if (is.data.frame(y)) y <- as.matrix(y)
  if (!(is.numeric(y) || is.logical(y)) || nrow(y) == 0L) {
    arg_error("newdata", "must hold 0/1 (or TRUE/FALSE) answers and NA, for at least one person")
  }
  storage.mode(y) <- "double"
  check_binary(y, "newdata")
}

# The traits of new persons given their answers, for predict.tesmo(): per
# chain, the scoring sampler runs along that chain's kept draws (every
# `thin`-th, checked by predict.tesmo()) with the chain's factor standard
# deviations.
score_persons <- function(object, newdata, covariates, coords, distances, cross_distances, thin,
                          sweeps = 3, warmup = 20, level = 0.95, places = NULL) {
  type <- object$type
  d <- object$dims
  sweeps <- check_count(sweeps, "sweeps", min = 1L)
  warmup <- check_count(warmup, "warmup", min = 0L)
  level <- check_scalar(level, "level", 0, 1)
  y_new <- new_responses(object, newdata)
  N_new <- nrow(y_new)

  X_new <- matrix(0, N_new, 0)
  if (has_covariates(type)) {
    X_new <- new_covariates(object, if (is.data.frame(newdata)) newdata, covariates)
    if (nrow(X_new) != N_new) {
      arg_error("covariates", sprintf("must describe the %d persons of 'newdata', not %d", N_new, nrow(X_new)))
    }
  } else if (!is.null(covariates)) {
    arg_error("covariates", "are not used: this model has no covariates")
  }
  dd <- list(new = matrix(0, 0, 0), cross = matrix(0, 0, 0))
  if (!is.null(object$data$places)) {
    np <- new_places(object, coords, places, distances, cross_distances, N_new)
  } else if (is_spatial(type)) {
    dd <- new_distances(object, coords, distances, cross_distances, N_new)
  } else {
    refuse_unused_places(coords, distances, cross_distances)
  }

  per_chain <- lapply(seq_len(object$chains), function(m) {
    ch <- object$draws[[m]]
    used <- seq(1L, nrow(ch$c), by = thin)
    at <- function(x) t(x[used, , drop = FALSE])
    theta <- if (is_spatial(type)) at(group_draws(object, "Theta", m, "object")) else matrix(0, 0, 0)
    score_cpp(y_new = c(y_new), N_new = N_new, c_draws = at(ch$c), A_draws = at(ch$a),
              theta_draws = theta, chol_draws = at(ch$corr_chol), corr_draws = at(ch$corr),
              T_draws = at(ch$mgp_sd), phi_draws = at(ch$mgp_phi), B_draws = at(ch$betas),
              y = c(checked_answers(object)), X = object$data$X, X_new = X_new,
              kernel = if (is.null(object$data$D)) matrix(0, 0, 0) else object$data$D,
              kernel_new = dd$new, kernel_cross = dd$cross, N = d$N, J = d$J, K = d$K, G = d$G,
              A_pattern = object$pattern, T = object$mixing, V_sd = attr(ch, "V_sd"), type = type,
              warmup = warmup, sweeps = sweeps, latent_draw = latent_draw_of(object$control),
              places = if (!is.null(object$data$places)) place_model(object, ch, X_new, np),
              categories = cut_point_categories(object), tau_draws = if (!is.null(ch$tau)) at(ch$tau))$theta
  })
  draws <- new_trait_draws(do.call(rbind, per_chain), object, N_new)
  shape <- function(v) matrix(v, N_new, d$K, dimnames = list(rownames(newdata), factor_names(object)))
  probs <- c((1 - level) / 2, (1 + level) / 2)
  list(mean = shape(colMeans(draws)), sd = shape(apply(draws, 2, stats::sd)),
       lower = shape(apply(draws, 2, stats::quantile, probs[1], names = FALSE)),
       upper = shape(apply(draws, 2, stats::quantile, probs[2], names = FALSE)),
       draws = draws)
}
