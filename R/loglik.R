# Pointwise log-likelihood and the approximate leave-one-out
# cross-validation and WAIC of the loo package.

# Bytes of memory the system can still give, where it tells (Linux); Inf
# elsewhere.
available_memory <- function() {
  info <- tryCatch(readLines("/proc/meminfo", warn = FALSE), error = function(e) character(0))
  line <- grep("^MemAvailable:", info, value = TRUE)
  if (length(line) != 1L) return(Inf)
  as.numeric(sub("^MemAvailable:\\s*([0-9]+) kB.*$", "\\1", line)) * 1024
}

# Refuses a draws x observations matrix that would not fit in memory, before
# anything of its size is allocated. The limit is the option
# "tesmo.memory_limit" (bytes) when set, otherwise the available memory.
check_matrix_memory <- function(S, n, what, unit = "response") {
  bytes <- 8 * as.numeric(S) * as.numeric(n)
  limit <- getOption("tesmo.memory_limit", available_memory())
  if (bytes > limit) {
    stop(sprintf(paste("%s would be a %d x %.0f matrix (draws x %s) of %s, more than the",
                       "%s of memory available; use fewer draws (the 'draws' argument)"),
                 what, S, n, if (unit == "person") "persons" else "observed responses",
                 format_bytes(bytes), format_bytes(limit)), call. = FALSE)
  }
}

format_bytes <- function(bytes) {
  units <- c("bytes", "KB", "MB", "GB", "TB")
  e <- max(0, min(length(units) - 1, floor(log(bytes, 1024))))
  sprintf("%.1f %s", bytes / 1024^e, units[e + 1])
}

# The pooled draws chosen by `draws`: NULL for all, otherwise the number of
# draws to keep, evenly spaced over every chain.
used_draws <- function(object, draws) {
  ids <- chain_ids(object)
  if (is.null(draws)) return(seq_along(ids))
  draws <- check_count(draws, "draws", min = 1L)
  per_chain <- split(seq_along(ids), ids)
  keep <- max(1L, draws %/% object$chains)
  unlist(lapply(per_chain, function(i) i[unique(round(seq(1, length(i), length.out = min(keep, length(i)))))]),
         use.names = FALSE)
}

#' Pointwise log-likelihood, PSIS-LOO, WAIC and model comparison
#'
#' `log_lik()` gives the log-likelihood of every unit of observation at every
#' posterior draw; `loo()` and `waic()` pass it to the loo package
#' ([loo::loo()], [loo::waic()]), `loo()` with the relative efficiencies of
#' the chains ([loo::relative_eff()]). Given several fits, `loo()` and
#' `waic()` also compare them, as `loo_compare()` does ([loo::loo_compare()]).
#'
#' @section The unit left out:
#' The observation of an item response model can be a person (all their
#' answers) or a single response, and leave-one-out cross-validation answers
#' a different question for each. `unit` chooses it, the same in
#' `log_lik()`, `loo()`, `waic()` and `loo_compare()`:
#' \describe{
#'   \item{`"person"` (default)}{the log-likelihood of all of a person's
#'     observed answers, one column per person: how well the model predicts
#'     a left-out person's answers. It is the usual unit for item response
#'     data, whose persons are the independent replicates.}
#'   \item{`"response"`}{the log-likelihood of each observed answer, one
#'     column per response in the column-major order of the response matrix
#'     (person by person within each item): how well the model predicts a
#'     left-out answer of a person whose other answers it knows.}
#' }
#' Both are computed given each draw's traits of the person:
#' \eqn{\log \Phi(c_j + \theta_i' A_j)}{log Phi(c_j + theta_i' A_j)} for a 1
#' and \eqn{\log \Phi(-c_j - \theta_i' A_j)}{log Phi(-c_j - theta_i' A_j)} for
#' a 0, summed over the person's answers for `"person"`. A person's traits
#' are learnt mostly from their own answers, so leaving all of them out moves
#' the posterior far, and the Pareto smoothed importance sampling of `loo()`
#' is then often unreliable: check its Pareto k diagnostics (values above
#' 0.7 say that the estimate of that person cannot be trusted). Leaving out
#' a single response moves it much less.
#'
#' The matrix is computed in C++ straight into the result, on the threads
#' that [dic()] uses; a matrix that would not fit into the available memory
#' (or the option `tesmo.memory_limit`, in bytes) is refused before it is
#' made. \eqn{-2} times a row sum is the deviance of that draw, for either
#' unit, as in [dic()], which leaves out only responses whose probability
#' underflows to 0 in double precision, where `log_lik()` stays exact.
#'
#' @section Comparing models:
#' `loo(fit1, fit2)`, `waic(fit1, fit2)` and `loo_compare(fit1, fit2)`
#' compute the criterion of every fit with the same `unit` and compare them
#' with [loo::loo_compare()]: the models are ordered by their expected log
#' predictive density, the best first, with the differences to the best and
#' their standard errors. The fits must be of the same responses (the same
#' persons and items after `drop_constant`). The models are named by the
#' arguments as written.
#'
#' @param object,x A fit from [tesmo()] whose traits were kept.
#' @param draws Number of posterior draws to use, evenly spaced over each
#'   chain; `NULL` uses all.
#' @param unit The unit of observation left out: `"person"` (default) or
#'   `"response"` (see The unit left out).
#' @param cores Passed to the loo package.
#' @param criterion For `loo_compare()`: `"loo"` (default) or `"waic"`.
#' @param ... For `loo()`, `waic()` and `loo_compare()`: further fits to
#'   compare, and named arguments passed on to [loo::loo()] or [loo::waic()];
#'   for `log_lik()` not used.
#' @return `log_lik()`: an S x n matrix, one row per draw (chains one after
#'   another) and one column per person (named by the persons) or per
#'   observed response. `loo()`, `waic()` of one fit: the loo package's
#'   objects. Of several fits: a list of class `"tesmo_loos"` with `loos`,
#'   the criterion of each fit, and `diffs`, their comparison by
#'   [loo::loo_compare()]. `loo_compare()`: that comparison.
#' @seealso `vignette("getting-started", package = "tesmo")` compares models with it.
#' @examples
#' fit <- tesmo(skills$responses, K = 2, seed = 1)
#' ll <- log_lik(fit)
#' dim(ll)
#' loo(fit, unit = "response")
#'
#' fit1 <- tesmo(skills$responses, K = 1, seed = 1)
#' loo_compare(fit, fit1)
#' @name log_lik.tesmo
#' @importFrom rstantools log_lik
#' @method log_lik tesmo
#' @export
log_lik.tesmo <- function(object, draws = NULL, unit = c("person", "response"), ...) {
  check_fit(object)
  d <- object$dims
  unit <- check_unit(unit)
  group_draws(object, "Theta", arg = "object")  # refused first if the traits were not kept
  used <- used_draws(object, draws)
  check_matrix_memory(length(used), if (unit == "person") d$N else nobs.tesmo(object), "log_lik()", unit)
  pd <- probability_draws(object)
  ll <- loglik_cpp(c(object$data$y), pd$c[used, , drop = FALSE], pd$a[used, , drop = FALSE],
                   pd$theta[used, , drop = FALSE], d$N, d$J, d$K, object$pattern,
                   by_person = unit == "person", categories = cut_point_categories(object),
                   tau_draws = if (!is.null(pd$tau)) pd$tau[used, , drop = FALSE])
  if (unit == "person") colnames(ll) <- rownames(object$data$y)
  ll
}

check_unit <- function(unit) {
  if (identical(unit, c("person", "response"))) return("person")
  if (!is.character(unit) || length(unit) != 1L || !unit %in% c("person", "response")) {
    arg_error("unit", "must be \"person\" or \"response\"")
  }
  unit
}

#' @rdname log_lik.tesmo
#' @importFrom loo loo
#' @method loo tesmo
#' @export
loo.tesmo <- function(x, ..., unit = c("person", "response"), draws = NULL,
                      cores = getOption("mc.cores", 1)) {
  fits <- fits_to_compare(x, list(...), c(substitute(x), as.list(substitute(list(...)))[-1]))
  cores <- check_count(cores, "cores", min = 1L)
  one <- function(fit) {
    ll <- log_lik.tesmo(fit, draws, unit)
    do.call(loo::loo, c(list(ll, r_eff = relative_efficiency(ll, chain_ids(fit)[used_draws(fit, draws)], cores),
                             cores = cores), fits$options))
  }
  criteria(fits, one)
}

# The relative efficiencies of exp(ll), column block by column block so that
# the exponentials of the whole matrix are never held next to it. Each
# column is shifted by its maximum first: the effective sample size does not
# change with the scale, and a person's likelihood of many answers would
# underflow.
relative_efficiency <- function(ll, chain, cores) {
  blocks <- split(seq_len(ncol(ll)), ceiling(seq_len(ncol(ll)) / max(1, floor(1e7 / nrow(ll)))))
  unlist(lapply(blocks, function(cols) {
    block <- ll[, cols, drop = FALSE]
    loo::relative_eff(exp(sweep(block, 2, apply(block, 2, max))), chain_id = chain, cores = cores)
  }), use.names = FALSE)
}

#' @rdname log_lik.tesmo
#' @importFrom loo waic
#' @method waic tesmo
#' @export
waic.tesmo <- function(x, ..., unit = c("person", "response"), draws = NULL) {
  fits <- fits_to_compare(x, list(...), c(substitute(x), as.list(substitute(list(...)))[-1]))
  criteria(fits, function(fit) do.call(loo::waic, c(list(log_lik.tesmo(fit, draws, unit)), fits$options)))
}

#' @rdname log_lik.tesmo
#' @importFrom loo loo_compare
#' @method loo_compare tesmo
#' @export
loo_compare.tesmo <- function(x, ..., criterion = c("loo", "waic"), unit = c("person", "response"),
                              draws = NULL, cores = getOption("mc.cores", 1)) {
  if (identical(criterion, c("loo", "waic"))) criterion <- "loo"
  if (!is.character(criterion) || length(criterion) != 1L || !criterion %in% c("loo", "waic")) {
    arg_error("criterion", "must be \"loo\" or \"waic\"")
  }
  fits <- fits_to_compare(x, list(...), c(substitute(x), as.list(substitute(list(...)))[-1]))
  if (length(fits$fits) < 2L) arg_error("...", "must hold at least one more tesmo fit to compare with 'x'")
  one <- if (criterion == "loo") {
    function(fit) loo.tesmo(fit, unit = unit, draws = draws, cores = cores)
  } else {
    function(fit) waic.tesmo(fit, unit = unit, draws = draws)
  }
  fits$options <- list()
  criteria(fits, one)$diffs
}

# The fits given to loo(), waic() or loo_compare(): `x` and the tesmo fits
# among `dots`, named by the expressions they were given as (or by their
# names in the call); the other named arguments are options for the loo
# package. The fits must be of the same responses.
fits_to_compare <- function(x, dots, exprs) {
  is_fit <- vapply(dots, inherits, logical(1), what = "tesmo")
  given <- names(dots) %||% rep("", length(dots))
  stray <- which(!is_fit & given == "")
  if (length(stray)) {
    arg_error("...", sprintf("must hold further tesmo fits to compare or named options for the loo package; argument %d after 'x' is a %s",
                             stray[1], class(dots[[stray[1]]])[1]))
  }
  fits <- c(list(x), dots[is_fit])
  labels <- vapply(exprs, function(e) paste(deparse(e, width.cutoff = 500L), collapse = " "), character(1))
  labels <- ifelse(c("", given) != "", c("", given), labels)[c(TRUE, is_fit)]
  names(fits) <- make.unique(labels)
  # Each fit is named as the argument it was given as: 'x' first.
  for (m in seq_along(fits)) {
    arg <- if (m == 1L) "x" else names(fits)[m]
    check_fit(fits[[m]], arg)
    group_draws(fits[[m]], "Theta", arg = arg)
  }
  for (m in seq_along(fits)[-1]) {
    if (!identical(fits[[m]]$data$y, x$data$y)) {
      arg_error(names(fits)[m], sprintf("was fitted to other responses than '%s' (%d x %d against %d x %d, or other values or names): models are compared on the same data",
                                        names(fits)[1], nrow(fits[[m]]$data$y), ncol(fits[[m]]$data$y),
                                        nrow(x$data$y), ncol(x$data$y)))
    }
  }
  list(fits = fits, options = dots[!is_fit])
}

# The criterion `one` of every fit; of one fit the loo package's object,
# of several the list of them with their comparison.
criteria <- function(fits, one) {
  loos <- lapply(fits$fits, one)
  if (length(loos) == 1L) return(loos[[1]])
  structure(list(loos = loos, diffs = loo::loo_compare(loos)), class = "tesmo_loos")
}

#' @export
print.tesmo_loos <- function(x, ...) {
  for (m in names(x$loos)) {
    cat("Output of model '", m, "':\n", sep = "")
    print(x$loos[[m]], ...)
    cat("\n")
  }
  cat("Model comparisons:\n")
  print(x$diffs, ...)
  invisible(x)
}

#' @importFrom rstantools log_lik
#' @export
rstantools::log_lik
#' @importFrom loo loo
#' @export
loo::loo
#' @importFrom loo waic
#' @export
loo::waic
#' @importFrom loo loo_compare
#' @export
loo::loo_compare
