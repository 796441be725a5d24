# The draws of a fit in the formats of the posterior package, of base R and
# of bayesplot. One builder, draws_cube(), lays the chosen parameters out as
# iterations x chains x parameters; every format is made from it.

draws_cube <- function(x, pars = NULL) {
  mats <- chain_matrices(x, pars)
  S <- nrow(mats[[1]])
  labels <- colnames(mats[[1]])
  cube <- array(NA_real_, c(S, length(mats), length(labels)),
                dimnames = list(iteration = NULL, chain = NULL, variable = labels))
  for (m in seq_along(mats)) cube[, m, ] <- mats[[m]]
  cube
}

#' Posterior draws of a tesmo fit in the posterior package's formats
#'
#' Methods for [posterior::as_draws()] and its siblings, so that the posterior
#' package's summaries and diagnostics, and bayesplot's `mcmc_*()` plots, take
#' a fit directly. The chains are kept apart and the variables are named by the
#' fit's labels (`"c[j]"`, `"A[j,k]"`, `"Corr[k,l]"`, ...). `as.array()` gives
#' the plain iterations x chains x parameters array that bayesplot reads, and
#' `as.matrix()` and `as.data.frame()` give the draws of all chains pooled,
#' one row per draw (chains one after another).
#'
#' @param x A fit from [tesmo()].
#' @param pars Parameters, as in [as.mcmc.list()][as.mcmc.tesmo]: groups
#'   such as `"A"` or `"Corr"`, or labels such as `"A[item02,factor1]"`; by default the
#'   intercepts, free loadings and the covariance and regression parameters
#'   that the model has. A group the model type does not have is refused by
#'   name.
#' @param ... Not used.
#' @return A `draws_array`, `draws_df`, `draws_matrix` or `draws_list` (see
#'   the posterior package); for `as.array()` a numeric array with dimensions
#'   iteration, chain and variable; for `as.matrix()` a numeric matrix; for
#'   `as.data.frame()` a data frame.
#' @seealso `vignette("getting-started", package = "tesmo")` shows the formats with posterior's
#'   summaries and bayesplot's plots.
#' @examples
#' fit <- tesmo(skills$responses, K = 2, seed = 1)
#' d <- posterior::as_draws_df(fit, pars = "A")
#' posterior::summarise_draws(d)
#' dim(as.matrix(fit))
#' bayesplot::mcmc_trace(fit, pars = c("A[item01,factor1]", "A[item02,factor2]"))
#' @name as_draws.tesmo
NULL

#' @rdname as_draws.tesmo
#' @importFrom posterior as_draws
#' @method as_draws tesmo
#' @export
as_draws.tesmo <- function(x, pars = NULL, ...) {
  as_draws_array.tesmo(x, pars)
}

#' @rdname as_draws.tesmo
#' @importFrom posterior as_draws_array
#' @method as_draws_array tesmo
#' @export
as_draws_array.tesmo <- function(x, pars = NULL, ...) {
  posterior::as_draws_array(draws_cube(x, pars))
}

#' @rdname as_draws.tesmo
#' @importFrom posterior as_draws_df
#' @method as_draws_df tesmo
#' @export
as_draws_df.tesmo <- function(x, pars = NULL, ...) {
  posterior::as_draws_df(as_draws_array.tesmo(x, pars))
}

#' @rdname as_draws.tesmo
#' @importFrom posterior as_draws_matrix
#' @method as_draws_matrix tesmo
#' @export
as_draws_matrix.tesmo <- function(x, pars = NULL, ...) {
  posterior::as_draws_matrix(as_draws_array.tesmo(x, pars))
}

#' @rdname as_draws.tesmo
#' @importFrom posterior as_draws_list
#' @method as_draws_list tesmo
#' @export
as_draws_list.tesmo <- function(x, pars = NULL, ...) {
  posterior::as_draws_list(as_draws_array.tesmo(x, pars))
}

#' @rdname as_draws.tesmo
#' @export
as.array.tesmo <- function(x, pars = NULL, ...) {
  draws_cube(x, pars)
}

#' @rdname as_draws.tesmo
#' @export
as.matrix.tesmo <- function(x, pars = NULL, ...) {
  do.call(rbind, chain_matrices(x, pars))
}

#' @rdname as_draws.tesmo
#' @param row.names,optional Not used.
#' @export
as.data.frame.tesmo <- function(x, row.names = NULL, optional = FALSE, pars = NULL, ...) {
  as.data.frame(as.matrix.tesmo(x, pars), optional = TRUE)
}

#' @importFrom posterior as_draws as_draws_array as_draws_df
#' @export
posterior::as_draws
#' @export
posterior::as_draws_array
#' @export
posterior::as_draws_df
