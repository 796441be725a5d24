#' Deviance information criterion
#'
#' Computes the DIC of a fitted model from the kept draws of the item
#' intercepts, loadings and traits of all chains (pooled): the mean deviance
#' \eqn{\bar D}{D_bar} over the draws, the deviance \eqn{\hat D}{D_hat} at the
#' posterior means, the effective number of parameters
#' \eqn{p_D = \bar D - \hat D}{p_D = D_bar - D_hat} and
#' \eqn{DIC = \bar D + p_D}{DIC = D_bar + p_D}. The deviance is minus twice
#' the probit log-likelihood of the observed responses (with ordered
#' categories, of each answer's category probability, the cut-points at their
#' posterior means in \eqn{\hat D}{D_hat}); missing responses do not enter. Smaller values indicate a better trade-off between fit and
#' complexity. Pooling assumes that the chains agree (see R-hat in
#' [summary.tesmo()]); a negative \eqn{p_D}{p_D}, which then often follows,
#' is warned about. The DIC needs the traits' draws (`keep_theta = TRUE`).
#' [loo()][loo.tesmo] and [waic()][loo.tesmo] give the approximate
#' leave-one-out cross-validation and WAIC of the same pointwise
#' log-likelihood.
#'
#' @section Threads:
#' The deviances of the draws are computed on several threads. tesmo uses at
#' most `getOption("tesmo.threads")` threads when that option is set
#' (e.g. `options(tesmo.threads = 1)`), otherwise the smaller of the
#' environment limits `OMP_THREAD_LIMIT` and `OMP_NUM_THREADS` when set,
#' otherwise the machine's cores; never more than 8, and at most 2 while
#' `R CMD check` limits the cores (`_R_CHECK_LIMIT_CORES_`). The result does
#' not depend on the number of threads: each draw's deviance is computed on
#' one thread and they are summed in draw order.
#'
#' @param object A fit from [tesmo()].
#' @param ... Not used.
#' @return A named numeric vector: `mean_deviance`, `p_eff` and `dic`.
#' @seealso [loo()][log_lik.tesmo] for leave-one-out comparison, which
#'   `vignette("getting-started", package = "tesmo")` shows in use;
#'   `vignette("scale-and-speed", package = "tesmo")` on the draws the DIC needs.
#' @examples
#' fit <- tesmo(skills$responses, K = 2, seed = 1)
#' dic(fit)
#' @export
dic <- function(object, ...) UseMethod("dic")

#' @rdname dic
#' @export
dic.tesmo <- function(object, ...) {
  check_fit(object)
  d <- object$dims
  draws <- probability_draws(object)
  out <- if (is.null(draws$tau)) {
    unlist(dic_cpp(c(object$data$y), draws$c, draws$a, draws$theta, d$N, d$J, d$K, object$pattern))
  } else {
    ordinal_dic(object, draws)
  }
  if (out[["p_eff"]] < 0) {
    warning(sprintf(paste("the effective number of parameters is negative (p_eff = %.1f): the posterior",
                          "means fit worse than the average draw, as when chains sit in different sign",
                          "modes or have not converged; check R-hat in summary() before using the DIC"),
                    out[["p_eff"]]), call. = FALSE)
  }
  out
}
