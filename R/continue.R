#' Continue the chains of a fit
#'
#' Runs every chain of a fit on from where it stopped and appends the new
#' draws, as if the fit had been made with more iterations: every chain
#' resumes from its last state (parameters, traits, latent responses, the
#' adaptation of its proposals and its random stream), so that a fit of
#' `n_iter = 1000` continued by 1000 iterations has the draws of one fit of
#' `n_iter = 2000` with the same seed, on any [future::plan()]. It works
#' after the data the fit was made from are gone: the fit keeps what it
#' needs.
#'
#' With `until = "converged"` the chains run in blocks of `n_iter`
#' iterations until the convergence check that [tesmo()] makes passes (every
#' parameter that [summary()][summary.tesmo] reports by default has a
#' rank-normalised split R-hat of at most 1.01 and a bulk effective sample
#' size of at least 100 per chain), or until `max_iter` iterations have been
#' added, or `max_time` seconds have passed since the call began (checked
#' after each block, so at least one block runs). The convergence check is
#' made before each block on all kept draws, so a fit that already passes is
#' returned as it is. The draws do not depend on when the run stops: a run stopped after b
#' blocks has the draws of b continuations by hand. With `max_iter` alone the
#' whole run is reproducible; `max_time` makes the number of blocks depend on
#' the machine.
#'
#' The kept draws of the earlier run stay kept (the burn-in is not run again
#' and no draw is dropped), and everything computed over the draws is
#' computed afresh over all of them: the sign convention of each factor (its
#' anchor item, see [tesmo()]) and, for the types that rescale their draws to
#' unit factor spread, the spread averaged over the later half of all kept
#' draws. The earlier draws are rescaled from the earlier spread to the new
#' one, so they agree with those of one longer run up to rounding (a relative
#' difference of about 1e-16); every other draw is the same bit for bit.
#'
#' @param fit A fit from [tesmo()], [update()][update.tesmo] or
#'   `tesmo_continue()`.
#' @param n_iter Iterations to add to every chain (kept every `thin`-th, as
#'   in the fit); with `until = "converged"` the size of each block. Defaults
#'   to the fit's own number of iterations after burn-in.
#' @param until `"iterations"` (default) runs `n_iter` iterations;
#'   `"converged"` runs blocks of `n_iter` until the convergence check passes
#'   or a limit is reached.
#' @param max_iter With `until = "converged"`: the most iterations to add to
#'   every chain (the last block is shortened to it).
#' @param max_time With `until = "converged"`: seconds after which no further
#'   block is started (the first always runs).
#' @param cores,cluster,progress As in [tesmo()]: a plan for this call, and
#'   progress reports.
#' @return The fit with the new draws appended to every chain, `n_iter`
#'   counting all iterations after burn-in, and the chains' state at their
#'   new end. It warns as [tesmo()] does when the chains have not converged.
#' @seealso [update()][update.tesmo] to refit with changed arguments;
#'   `vignette("getting-started", package = "tesmo")` and `vignette("scale-and-speed", package = "tesmo")` show it in use.
#' @examples
#' fit <- tesmo(skills$responses, K = 2, seed = 1)
#' fit <- tesmo_continue(fit, n_iter = 1000)
#' fit$n_iter
#'
#' # Blocks of 1000 iterations until the convergence check passes, at most
#' # 5000 (a fit that passes already is returned as it is)
#' fit <- tesmo_continue(fit, n_iter = 1000, until = "converged", max_iter = 5000)
#' @export
tesmo_continue <- function(fit, n_iter = fit$n_iter, until = c("iterations", "converged"),
                           max_iter = 10 * n_iter, max_time = Inf, cores = NULL, cluster = NULL,
                           progress = interactive()) {
  check_continuable(fit)
  n_iter <- check_count(n_iter, "n_iter", min = 1L)
  if (!is.character(until) || !length(until) || !until[1] %in% c("iterations", "converged")) {
    arg_error("until", "must be \"iterations\" or \"converged\"")
  }
  until <- until[1]
  max_iter <- check_count(max_iter, "max_iter", min = 1L)
  if (!is.numeric(max_time) || length(max_time) != 1L || is.na(max_time) || max_time <= 0) {
    arg_error("max_time", "must be a positive number of seconds (Inf for no limit)")
  }
  if (!is.null(cores)) cores <- check_count(cores, "cores", min = 1L)
  if (!is.null(cluster) && !inherits(cluster, "cluster")) {
    arg_error("cluster", "must be a cluster made by parallel::makeCluster() or makePSOCKcluster()")
  }
  progress <- check_flag(progress, "progress")
  # One plan for all blocks: worker processes start once.
  old_plan <- use_plan(cores, cluster, length(fit$state))
  if (!is.null(old_plan)) on.exit(future::plan(old_plan), add = TRUE)

  fit <- if (until == "iterations") {
    continue_chains(fit, n_iter, progress)
  } else {
    continue_until(fit, n_iter, max_iter, max_time, progress)
  }
  if (!isFALSE(getOption("tesmo.check_convergence"))) check_convergence(fit)
  fit
}

# Blocks of n_iter iterations while the fit does not pass `passes` (the
# convergence check), until max_iter iterations are added (the last block
# shortened) or max_time seconds have passed after a block.
continue_until <- function(fit, n_iter, max_iter, max_time, progress,
                           passes = function(fit) !length(convergence_problems(fit))) {
  started <- Sys.time()
  added <- 0L
  while (!passes(fit)) {
    block <- min(n_iter, max_iter - added)
    fit <- continue_chains(fit, block, progress)
    added <- added + block
    if (added >= max_iter || as.numeric(difftime(Sys.time(), started, units = "secs")) >= max_time) break
  }
  fit
}

# A fit that can be continued: made by this version, with every chain's
# state kept.
check_continuable <- function(fit) {
  if (!inherits(fit, "tesmo")) arg_error("fit", "must be a fit made by tesmo()")
  if (is.null(fit$state) || length(fit$state) != length(fit$draws)) {
    arg_error("fit", "has no saved chain states to continue from (made by an earlier version of tesmo?); refit it with update()")
  }
}

# The resolved model of a fit (as resolve_model() made it), from what the
# fit keeps.
fit_model <- function(fit) {
  list(y = fit$data$y, categories = fit$categories, type = fit$type, dims = fit$dims, pattern = fit$pattern, X = fit$data$X,
       covariate_design = fit$data$covariates, D = fit$data$D, coords = fit$data$coords,
       places = fit$data$places, mixing = fit$mixing, priors = fit$priors, control = fit$control,
       inits = fit$inits, n_iter = fit$n_iter, burnin = fit$burnin, thin = fit$thin,
       standardize = fit$standardize)
}

# n_iter more iterations of every chain on the plan in force, appended.
continue_chains <- function(fit, n_iter, progress) {
  model <- fit_model(fit)
  model$n_iter <- n_iter
  runs <- run_chains(native_args(model),
                     native_options(model, fit$keep_z, fit$keep_theta, keep_state = TRUE),
                     lapply(fit$state, `[[`, "rng"), NULL, NULL, progress, resume = fit$state)
  states <- lapply(runs, `[[`, "state")
  draws <- lapply(seq_along(runs), function(m) {
    append_draws(fit$draws[[m]], runs[[m]]$draws, fit$state[[m]]$scale, states[[m]]$scale, model)
  })
  # The sign convention over all draws: the earlier draws are already
  # flipped by the earlier anchors, the new ones not at all. A draw's flip
  # depends only on the sign of its anchor's loading and flips of whole
  # draws compose, so aligning a flipped draw by the (possibly new) anchor
  # gives what aligning it as drawn would give; the anchors themselves are
  # chosen by mean absolute loadings, which no flip changes.
  aligned <- align_signs(draws, model)
  fit$draws <- aligned$draws
  fit$anchors <- aligned$anchors
  fit$state <- states
  fit$n_iter <- fit$n_iter + n_iter
  fit
}

# A chain's earlier draws followed by its new ones, with the new ones'
# attributes (factor spreads, final proposal, acceptance over all kept
# iterations). The earlier draws were rescaled by the factor spreads
# `old_scale` of their own run; they are brought to `new_scale`, that of all
# draws, with which the new draws were rescaled.
append_draws <- function(old, new, old_scale, new_scale, model) {
  if (!is.null(new_scale)) old <- rescale_draws(old, new_scale / old_scale, model)
  out <- lapply(stats::setNames(nm = names(new)), function(el) {
    both <- rbind(old[[el]], new[[el]])
    # A block without parameters stays without dimnames, as the sampler makes it.
    if (ncol(both) == 0L) dimnames(both) <- NULL
    both
  })
  attributes(out) <- attributes(new)
  out
}

# Draws rescaled as by the final rescaling to unit factor spread, factor k's
# traits, coefficients and mixing weights divided by ratio[k] and its
# loadings multiplied by it (sign flips commute with this).
rescale_draws <- function(chain, ratio, model) {
  d <- model$dims
  by_factor <- function(x, size, f) {
    if (is.null(x) || size == 0L || ncol(x) == 0L) return(x)
    for (k in seq_len(d$K)) {
      columns <- size * (k - 1L) + seq_len(size)
      x[, columns] <- f(x[, columns], ratio[k])
    }
    x
  }
  divide <- function(x, r) x / r
  chain$theta <- by_factor(chain$theta, d$N, divide)
  chain$a <- by_factor(chain$a, d$J, function(x, r) x * r)
  chain$betas <- by_factor(chain$betas, d$P, divide)
  if (ncol(chain$mgp_sd) > 0L) {
    factor <- (which(model$mixing != 0) - 1L) %% d$K + 1L
    chain$mgp_sd <- sweep(chain$mgp_sd, 2L, ratio[factor], "/")
  }
  chain
}
