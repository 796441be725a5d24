# Point summaries of a fit through R's usual generics: coef(), fitted(),
# residuals(), nobs(), vcov() and confint().

# Item and person names for matrices of the fit's shape.
item_names <- function(object) {
  colnames(object$data$y) %||% sprintf("item%d", seq_len(object$dims$J))
}
person_names <- function(object) rownames(object$data$y)

# The factors' names, the one source of their labels in the draws (A[item,
# factor], Theta[person,factor], Corr[factor,factor], T[factor,g], B[x,
# factor]), the summaries, coef(), predict() and ranef(): the column names of
# the loading pattern, or factor1, ..., factorK. `x` is a fit or a resolved
# model.
factor_names <- function(x) {
  colnames(x$pattern) %||% paste0("factor", seq_len(ncol(x$pattern)))
}

`%||%` <- function(a, b) if (is.null(a)) b else a

# The pooled draws that enter the response probabilities: intercepts,
# loadings and traits, one row per draw (chains one after another).
probability_draws <- function(object) {
  c(list(c = pooled_draws(object, "c"), a = pooled_draws(object, "A"),
         theta = pooled_draws(object, "Theta")),
    if (!is.null(cut_point_categories(object))) list(tau = pooled_draws(object, "tau")))
}

# The N x J probit response probabilities Phi(c_j + theta_i' A_j) of draw s
# of probability_draws(); the loading pattern masks the loadings.
response_probabilities <- function(object, draws, s) stats::pnorm(linear_predictors(object, draws, s))

# The N x J linear predictors c_j + theta_i' A_j of draw s.
linear_predictors <- function(object, draws, s) {
  d <- object$dims
  A <- matrix(draws$a[s, ], d$J, d$K) * object$pattern
  matrix(draws$theta[s, ], d$N, d$K) %*% t(A) + rep(draws$c[s, ], each = d$N)
}

#' Point estimates of a tesmo fit
#'
#' The usual generics of a model fit, from the posterior draws of all chains:
#' `coef()` gives the posterior means of the item parameters, an item-by-
#' parameter matrix (intercept `c`, then the loadings on each factor, named
#' as the factors are (the column names of `pattern`, or `factor1`, ...);
#' loadings fixed by the pattern are 0) or, with `summary = TRUE`, their rows of
#' [summary()][summary.tesmo]; `fitted()` the posterior mean probabilities of
#' a 1 for every person and item; `residuals()` the observed responses minus
#' those probabilities (`NA` where a response is missing), raw or divided by
#' the binomial standard deviation; `nobs()` the number of observed
#' responses (the observations of [log_lik()][log_lik.tesmo] and
#' [loo()][loo.tesmo] with `unit = "response"`); `vcov()` the posterior
#' covariance of the chosen parameters and `confint()` their central
#' posterior intervals.
#'
#' `fitted()` and `residuals()` need the traits' draws (fits with
#' `keep_theta = TRUE`). With ordered categories, whose answers are the
#' codes 0, ..., C_j - 1 of each item's categories, `fitted()` gives the
#' expected code under the posterior mean category probabilities and the
#' Pearson residuals divide by the code's standard deviation under them.
#'
#' @param object A fit from [tesmo()].
#' @param summary For `coef()`: return the summary table of the intercepts
#'   and free loadings instead of the matrix of means.
#' @param type For `residuals()`: `"response"` (y minus probability) or
#'   `"pearson"` (divided by the binomial standard deviation
#'   \eqn{\sqrt{p (1 - p)}}{sqrt(p (1 - p))}).
#' @param pars,parm Parameters, as in [as.mcmc.list()][as.mcmc.tesmo]; by
#'   default those of [summary()][summary.tesmo].
#' @param level Probability of the central posterior interval.
#' @param ... Passed to [summary()][summary.tesmo] by `coef(summary = TRUE)`;
#'   otherwise not used.
#' @return `coef()`: a J x (K + 1) matrix (with ordered categories, further
#'   columns `tau2`, `tau3`, ... of the free cut-points' posterior means, NA
#'   where an item has fewer categories), or a data frame; `fitted()`,
#'   `residuals()`: N x J matrices; `nobs()`: a whole number; `vcov()`: a
#'   covariance matrix; `confint()`: a matrix with the lower and upper
#'   interval ends as columns.
#' @seealso `vignette("getting-started", package = "tesmo")` shows `coef()` and `confint()`
#'   on a fit.
#' @examples
#' fit <- tesmo(skills$responses, K = 2, seed = 1)
#' coef(fit)
#' coef(fit, summary = TRUE)
#' p <- fitted(fit)
#' r <- residuals(fit, type = "pearson")
#' nobs(fit)
#' confint(fit, parm = "A", level = 0.9)
#' @name coef.tesmo
#' @export
coef.tesmo <- function(object, summary = FALSE, ...) {
  summary <- check_flag(summary, "summary")
  if (summary) return(summary.tesmo(object, pars = present_groups(object, c("c", "A", "tau")), ...)$table)
  d <- object$dims
  means <- cbind(colMeans(pooled_draws(object, "c")),
                 matrix(colMeans(pooled_draws(object, "A")), d$J, d$K) * object$pattern)
  dimnames(means) <- list(item_names(object), c("c", factor_names(object)))
  cbind(means, cut_point_means(object))
}

#' @rdname coef.tesmo
#' @export
fitted.tesmo <- function(object, ...) {
  fitted_moments(object)$mean
}

# The posterior mean probabilities of a 1 (`mean`) and the binomial variance
# p (1 - p) (`var`); with ordered categories the expected codes and their
# variances under the posterior mean category probabilities. N x J matrices.
fitted_moments <- function(object) {
  draws <- probability_draws(object)
  S <- nrow(draws$c)
  ordered <- !is.null(draws$tau)
  total <- 0
  for (s in seq_len(S)) {
    at <- if (ordered) category_probabilities(object, draws, s) else response_probabilities(object, draws, s)
    total <- if (identical(total, 0)) at else if (ordered) Map(`+`, total, at) else total + at
  }
  moments <- if (ordered) code_moments(lapply(total, `/`, S)) else list(mean = total / S, var = total / S * (1 - total / S))
  lapply(moments, function(m) {
    dimnames(m) <- list(person_names(object), item_names(object))
    m
  })
}

#' @rdname coef.tesmo
#' @export
residuals.tesmo <- function(object, type = c("response", "pearson"), ...) {
  type <- match.arg(type)
  m <- fitted_moments(object)
  r <- object$data$y - m$mean
  if (type == "pearson") r <- r / sqrt(m$var)
  dimnames(r) <- dimnames(m$mean)
  r
}

#' @rdname coef.tesmo
#' @importFrom stats nobs
#' @export
nobs.tesmo <- function(object, ...) {
  sum(!is.na(object$data$y))
}

#' @rdname coef.tesmo
#' @export
vcov.tesmo <- function(object, pars = NULL, ...) {
  stats::cov(as.matrix.tesmo(object, pars))
}

#' @rdname coef.tesmo
#' @export
confint.tesmo <- function(object, parm = NULL, level = 0.95, ...) {
  level <- check_scalar(level, "level", 0, 1)
  probs <- c((1 - level) / 2, (1 + level) / 2)
  draws <- as.matrix.tesmo(object, parm)
  out <- t(apply(draws, 2, stats::quantile, probs = probs, names = FALSE))
  out <- matrix(out, ncol = 2, dimnames = list(colnames(draws), paste(format(100 * probs, trim = TRUE), "%")))
  out
}
