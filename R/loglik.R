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
check_matrix_memory <- function(S, n, what) {
  bytes <- 8 * as.numeric(S) * as.numeric(n)
  limit <- getOption("tesmo.memory_limit", available_memory())
  if (bytes > limit) {
    stop(sprintf(paste("%s would be a %d x %.0f matrix (draws x observed responses) of %s, more than the",
                       "%s of memory available; use fewer draws (the 'draws' argument)"),
                 what, S, n, format_bytes(bytes), format_bytes(limit)), call. = FALSE)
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

#' Pointwise log-likelihood, PSIS-LOO and WAIC of a tesmo fit
#'
#' `log_lik()` gives the log-likelihood of every observed response at every
#' posterior draw: \eqn{\log \Phi(c_j + \theta_i' A_j)}{log Phi(c_j + theta_i' A_j)}
#' for a 1 and \eqn{\log \Phi(-c_j - \theta_i' A_j)}{log Phi(-c_j - theta_i' A_j)}
#' for a 0. It is computed in C++ straight into the result, on the threads
#' that [dic()] uses; a matrix that would not fit into the available memory
#' (or the option `tesmo.memory_limit`, in bytes) is refused before it is
#' made. `loo()` and `waic()` pass it to the loo package ([loo::loo()],
#' [loo::waic()]), `loo()` with the relative efficiencies of the chains
#' ([loo::relative_eff()]).
#'
#' The observations are single responses given the person's traits, so
#' `loo()` estimates how well the model predicts a left-out answer of a known
#' person. \eqn{-2} times a row sum is the deviance of that draw, as in
#' [dic()], which leaves out only responses whose probability underflows to
#' 0 in double precision, where `log_lik()` stays exact.
#'
#' @param object,x A fit from [tesmo()] whose traits were kept.
#' @param draws Number of posterior draws to use, evenly spaced over each
#'   chain; `NULL` uses all.
#' @param cores Passed to the loo package.
#' @param ... For `loo()` and `waic()`: passed on to [loo::loo()] and
#'   [loo::waic()]; otherwise not used.
#' @return `log_lik()`: an S x n matrix, one row per draw (chains one after
#'   another) and one column per observed response, in the column-major
#'   order of the response matrix (person by person within each item).
#'   `loo()`, `waic()`: the loo package's objects.
#' @examples
#' fit <- tesmo(skills$responses, K = 2, n_iter = 100, burnin = 50,
#'              chains = 2, seed = 1)
#' ll <- log_lik(fit)
#' dim(ll)
#' loo(fit)
#' @name log_lik.tesmo
#' @importFrom rstantools log_lik
#' @method log_lik tesmo
#' @export
log_lik.tesmo <- function(object, draws = NULL, ...) {
  d <- object$dims
  group_draws(object, "Theta", arg = "object")  # refused first if the traits were not kept
  used <- used_draws(object, draws)
  check_matrix_memory(length(used), nobs.tesmo(object), "log_lik()")
  pd <- probability_draws(object)
  loglik_cpp(c(object$data$y), pd$c[used, , drop = FALSE], pd$a[used, , drop = FALSE],
             pd$theta[used, , drop = FALSE], d$N, d$J, d$K, object$pattern)
}

#' @rdname log_lik.tesmo
#' @importFrom loo loo
#' @method loo tesmo
#' @export
loo.tesmo <- function(x, draws = NULL, cores = getOption("mc.cores", 1), ...) {
  ll <- log_lik.tesmo(x, draws)
  chain <- chain_ids(x)[used_draws(x, draws)]
  # The relative efficiencies column block by column block, so that exp()
  # of the whole matrix is never held next to it.
  blocks <- split(seq_len(ncol(ll)), ceiling(seq_len(ncol(ll)) / max(1, floor(1e7 / nrow(ll)))))
  r_eff <- unlist(lapply(blocks, function(cols) {
    loo::relative_eff(exp(ll[, cols, drop = FALSE]), chain_id = chain, cores = cores)
  }), use.names = FALSE)
  loo::loo(ll, r_eff = r_eff, cores = cores, ...)
}

#' @rdname log_lik.tesmo
#' @importFrom loo waic
#' @method waic tesmo
#' @export
waic.tesmo <- function(x, draws = NULL, ...) {
  loo::waic(log_lik.tesmo(x, draws), ...)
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
