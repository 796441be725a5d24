# Ordered categories. Answers given as whole-number codes (1 to 5, say) or
# as ordered factors are taken item by item over the categories that its
# respondents chose: item j's answers become the codes 0, ..., C_j - 1 in the
# order of its categories, and the labels of those categories are kept for
# the output. Answers that are 0/1 throughout are the binary model's and are
# left exactly as they were.
#
# A category nobody chose (a "2" on a 1-5 item) has no answer to place its
# cut-points: the likelihood would shrink its interval to nothing, and its
# two cut-points would be told apart by their prior alone. It is merged away
# (the item is fitted with the categories that were chosen) and reported.

# An item whose codes span more categories than this is taken for a mistake:
# a count, or a missing-value code such as 99 among the answers.
max_categories <- 20L

# The answers y (a matrix or data frame, persons in rows, items in columns)
# as codes: a list of `y`, the N x J matrix of codes 0..C_j - 1 and NA with
# the names of y, and `categories`, the labels of each item's C_j categories
# (a list named by item), or NULL when every answer is 0, 1 or NA.
response_codes <- function(y) {
  if (is.data.frame(y)) {
    labels <- lapply(y, function(v) if (is.ordered(v)) levels(v))
    bad <- !vapply(y, function(v) is.ordered(v) || is.numeric(v) || is.logical(v), logical(1))
    if (any(bad)) {
      arg_error("y", "must have numeric, logical or ordered factor columns only; not: ",
                paste(names(y)[bad], collapse = ", "),
                " (make an unordered factor ordered, with its levels in the order of the categories)")
    }
    y <- as.matrix(data.frame(lapply(y, function(v) if (is.ordered(v)) as.integer(v) else v),
                              check.names = FALSE, row.names = attr(y, "row.names")))
  } else {
    labels <- NULL
  }
  if (!is.matrix(y) || !(is.numeric(y) || is.logical(y))) {
    arg_error("y", "must be a matrix or data frame of answers: 0/1, whole-number codes of ordered categories or ordered factors (persons in rows, items in columns)")
  }
  storage.mode(y) <- "double"
  y[is.nan(y)] <- NA
  if (nrow(y) < 2L || ncol(y) < 1L) {
    arg_error("y", sprintf("must have at least 2 persons (rows) and 1 item (column), not %d x %d",
                           nrow(y), ncol(y)))
  }
  check_distinct_names(colnames(y), "y", "the items")
  dimnames(y) <- list(clean_names(rownames(y)), clean_names(colnames(y)))
  if (all(vapply(labels, is.null, logical(1))) && all(is.na(y) | y == 0 | y == 1)) {
    return(list(y = y, categories = NULL))
  }
  check_codes(y, "y")
  categories <- vector("list", ncol(y))
  unused <- character(0)
  for (j in seq_len(ncol(y))) {
    item <- item_categories(y[, j], labels[[colnames(y)[j]]])
    y[, j] <- item$codes
    categories[[j]] <- item$labels
    if (length(item$unused)) {
      unused <- c(unused, sprintf("%s (%s)", name_of(j, colnames(y)), paste(item$unused, collapse = ", ")))
    }
  }
  names(categories) <- colnames(y)
  if (length(unused)) {
    message(sprintf("Categories that nobody chose are merged away (each item is fitted with the categories chosen): %s",
                    paste(unused, collapse = "; ")))
  }
  list(y = y, categories = categories)
}

# Codes must be whole numbers spanning at most max_categories per item; the
# first other one is named with its row and column.
check_codes <- function(y, arg) {
  odd <- which(!is.na(y) & (!is.finite(y) | y != round(y)))
  if (length(odd)) {
    at <- arrayInd(odd[1], dim(y))
    arg_error(arg, sprintf("must hold whole-number codes of ordered categories (or ordered factors) and NA; found %s in row %s, column %s",
                           format(y[odd[1]]), name_of(at[1], rownames(y)), name_of(at[2], colnames(y))))
  }
  for (j in seq_len(ncol(y))) {
    v <- y[!is.na(y[, j]), j]
    if (length(v) && max(v) - min(v) + 1 > max_categories) {
      far <- if (abs(max(v) - stats::median(v)) >= abs(min(v) - stats::median(v))) max(v) else min(v)
      arg_error(arg, sprintf("has codes from %s to %s in column %s, more than %d categories: is %s a missing-value code? Set such codes to NA",
                             format(min(v)), format(max(v)), name_of(j, colnames(y)), max_categories,
                             format(far)))
    }
  }
}

# One item's codes 0..C - 1 over the categories chosen, their labels and the
# labels of the categories nobody chose. `labels` are an ordered factor's
# levels (codes 1, 2, ...), or NULL for codes that are their own labels. An
# item answered alike by everyone keeps the next category too, so that it
# has two, as a binary item answered alike has.
item_categories <- function(v, labels) {
  if (is.null(labels)) {
    observed <- v[!is.na(v)]
    from <- if (length(observed)) min(observed) else 0
    to <- if (length(observed)) max(observed, from + 1) else 1
    labels <- format(seq(from, to), trim = TRUE)
    v <- v - from + 1
  }
  chosen <- sort(unique(v[!is.na(v)]))
  kept <- chosen
  if (length(chosen) == 1L) {
    if (length(labels) == 1L) labels <- c(labels, paste("above", labels))
    kept <- if (chosen < length(labels)) chosen + 0:1 else chosen - 1:0
  }
  list(codes = match(v, kept) - 1, labels = labels[kept],
       unused = if (length(chosen) >= 2L) labels[setdiff(seq_along(labels), chosen)] else character(0))
}

# The number of categories of each item (2 for binary data).
category_counts <- function(categories, J) {
  if (is.null(categories)) rep(2L, J) else lengths(categories)
}

# Whether some item has free cut-points (more than two categories): only
# then does the sampler see ordered categories; two-category items are the
# binary model's whatever their labels.
has_cut_points <- function(categories) any(lengths(categories) > 2L)

# The free cut-points of every item in item order, tau[j, 2..C_j - 1] (the
# first is fixed at 0): the layout of the draws `tau` and of the fitting
# routines' `tau_init`. Labels tau[item,k].
cut_point_labels <- function(categories) {
  unlist(lapply(seq_along(categories), function(j) {
    C <- length(categories[[j]])
    if (C > 2L) sprintf("tau[%s,%d]", names(categories)[j], seq(2L, C - 1L))
  }))
}

# Starting cut-points that reproduce each item's proportions of answers at
# or above each category under the starting intercept and loadings: with
# latent spread s_j = sqrt(1 + |A_j|^2), P(answer >= k) = Phi((c_j - tau_jk) / s_j).
# The intercept already matches P(answer >= 1), so that tau_j1 = 0. Gaps are
# kept at 0.1 at least where clamped proportions would tie.
initial_cut_points <- function(y, categories, init) {
  s <- sqrt(1 + rowSums(init$A^2))
  unlist(lapply(seq_along(categories), function(j) {
    C <- length(categories[[j]])
    if (C <= 2L) return(NULL)
    above <- vapply(seq_len(C - 1L), function(k) mean(y[, j] >= k, na.rm = TRUE), numeric(1))
    tau <- init$c[j] - s[j] * stats::qnorm(pmin(pmax(above, 0.025), 0.975))
    tau <- tau - tau[1]
    cumsum(c(0, pmax(diff(tau), 0.1)))[-1]
  }))
}

# The fitting routines' arguments of ordered categories: each item's number
# of categories, the starting free cut-points and their prior; nothing for
# binary data, whose arguments stay as they were.
ordinal_args <- function(model) {
  if (!has_cut_points(model$categories)) return(list())
  list(categories = category_counts(model$categories, model$dims$J), tau_init = model$inits$tau,
       tau_median = model$priors$tau_median, tau_sdlog = model$priors$tau_sdlog)
}

# A fit's answers as they were given, for a refit: ordered factors with the
# fit's category labels (so that the refit codes them alike), or the 0/1
# matrix of a binary fit.
labelled_responses <- function(fit) {
  if (is.null(fit$categories)) return(fit$data$y)
  y <- as.data.frame(lapply(seq_along(fit$categories), function(j) {
    factor(fit$categories[[j]][fit$data$y[, j] + 1], levels = fit$categories[[j]], ordered = TRUE)
  }), row.names = rownames(fit$data$y))
  names(y) <- colnames(fit$data$y)
  y
}

# The number of categories of each item of a fit with cut-points, as the
# native routines take it; NULL for a fit without (binary items only).
cut_point_categories <- function(object) {
  if (has_cut_points(object$categories)) category_counts(object$categories, object$dims$J)
}

# The DIC of a fit with ordered categories from the pointwise log-likelihood
# of the category probabilities (the routine of log_lik()): the mean
# deviance over the pooled draws `draws` (probability_draws()) and the
# deviance at their posterior means.
ordinal_dic <- function(object, draws) {
  d <- object$dims
  loglik <- function(x) {
    loglik_cpp(c(object$data$y), x$c, x$a, x$theta, d$N, d$J, d$K, object$pattern, by_person = TRUE,
               categories = cut_point_categories(object), tau_draws = x$tau)
  }
  D_bar <- -2 * mean(rowSums(loglik(draws)))
  D_hat <- -2 * sum(loglik(lapply(draws, function(x) matrix(colMeans(x), 1L))))
  c(mean_deviance = D_bar, p_eff = D_bar - D_hat, dic = 2 * D_bar - D_hat)
}

# Each item's category boundaries -Inf, 0, tau_2, ..., +Inf at draw s of
# the pooled cut-points `tau` (probability_draws()).
draw_boundaries <- function(categories, tau, s) {
  free <- 0L
  lapply(lengths(categories), function(C) {
    cuts <- if (C > 2L) tau[s, free + seq_len(C - 2L)]
    free <<- free + max(C - 2L, 0L)
    c(-Inf, 0, cuts, Inf)
  })
}

# The probabilities of each item's categories at draw s of the pooled draws
# (probability_draws()): one N x C_j matrix per item.
category_probabilities <- function(object, draws, s) {
  eta <- linear_predictors(object, draws, s)
  b <- draw_boundaries(object$categories, draws$tau, s)
  lapply(seq_along(b), function(j) {
    cdf <- vapply(b[[j]], function(x) stats::pnorm(x - eta[, j]), numeric(nrow(eta)))
    cdf <- matrix(cdf, nrow(eta))
    cdf[, -1, drop = FALSE] - cdf[, -ncol(cdf), drop = FALSE]
  })
}

# The expected codes (0, ..., C_j - 1) and their variances under category
# probabilities (a list of N x C_j matrices): two N x J matrices.
code_moments <- function(probabilities) {
  moment <- function(power) {
    vapply(probabilities, function(P) c(P %*% (seq_len(ncol(P)) - 1)^power), numeric(nrow(probabilities[[1]])))
  }
  mean <- matrix(moment(1), ncol = length(probabilities))
  list(mean = mean, var = matrix(moment(2), ncol = length(probabilities)) - mean^2)
}

# Replicated codes of ordered categories at draw s: each latent response
# drawn around its linear predictor with R's normal generator, and coded by
# the draw's boundaries.
replicate_categories <- function(object, pd, s) {
  z <- linear_predictors(object, pd, s) + stats::rnorm(object$dims$N * object$dims$J)
  b <- draw_boundaries(object$categories, pd$tau, s)
  vapply(seq_along(b), function(j) findInterval(z[, j], b[[j]], left.open = TRUE) - 1, numeric(nrow(z)))
}

# The proportion of each category of each item among its observed answers
# (codes y), item by item.
category_proportions <- function(y, categories) {
  unlist(lapply(seq_along(categories), function(j) {
    tabulate(y[!is.na(y[, j]), j] + 1L, length(categories[[j]])) / sum(!is.na(y[, j]))
  }))
}

# New persons' answers y (a matrix or data frame in the fit's item order) as
# the codes 0..C_j - 1 of the fit's categories: each answer is read by its
# label (an ordered factor's level, or a number's own value) among the
# categories of its item. An answer in a category the fit does not have (one
# nobody chose in the fitted data, say) is refused by name.
new_category_codes <- function(object, y) {
  labels_of <- function(v) {
    if (is.factor(v)) as.character(v) else format(if (is.logical(v)) as.integer(v) else v, trim = TRUE, scientific = FALSE)
  }
  columns <- if (is.data.frame(y)) as.list(y) else lapply(seq_len(ncol(y)), function(j) y[, j])
  codes <- matrix(NA_real_, NROW(y), length(columns), dimnames = list(rownames(y), colnames(object$data$y)))
  for (j in seq_along(columns)) {
    v <- columns[[j]]
    if (!(is.numeric(v) || is.logical(v) || is.factor(v))) {
      arg_error("newdata", sprintf("must hold the answers' codes or ordered factors; column %s is not", name_of(j, colnames(y))))
    }
    given <- !is.na(v)
    code <- match(labels_of(v), object$categories[[j]]) - 1
    bad <- which(given & is.na(code))
    if (length(bad)) {
      arg_error("newdata", sprintf("has the answer %s in row %s, column %s, which is not a category of the fitted item %s (%s)",
                                   labels_of(v)[bad[1]], name_of(bad[1], rownames(y)), name_of(j, colnames(y)),
                                   name_of(j, colnames(object$data$y)), paste(object$categories[[j]], collapse = ", ")))
    }
    codes[, j] <- ifelse(given, code, NA_real_)
  }
  if (nrow(codes) == 0L) arg_error("newdata", "must hold the answers of at least one person")
  codes
}

# The posterior means of the free cut-points as columns tau2, tau3, ... of
# coef() (NA where an item has fewer categories); nothing for a fit without.
cut_point_means <- function(object) {
  if (is.null(cut_point_categories(object))) return(NULL)
  C <- lengths(object$categories)
  means <- colMeans(pooled_draws(object, "tau"))
  out <- matrix(NA_real_, length(C), max(C) - 2L, dimnames = list(NULL, paste0("tau", seq(2L, max(C) - 1L))))
  out[cbind(rep(seq_along(C), pmax(C - 2L, 0L)), sequence(pmax(C - 2L, 0L)))] <- means
  out
}

# The fitted answers as the prediction routine checks them (0, 1 or NA): it
# reads none of them, so a fit with ordered categories passes whether each
# answer lies above its item's lowest category.
checked_answers <- function(object) {
  if (is.null(object$categories)) object$data$y else (object$data$y >= 1) + 0
}
