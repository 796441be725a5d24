model_descriptions <- c(
  eifa = "exploratory item factor model",
  cifa = "confirmatory item factor model",
  cifa_pred = "confirmatory item factor model with latent regression",
  tesmo = "item factor model with spatially coupled traits",
  tesmo_pred = "item factor model with spatially coupled traits and latent regression")

fit_header <- function(x) {
  d <- x$dims
  missing <- mean(is.na(x$data$y))
  lines <- c(
    sprintf("tesmo fit: %s (type \"%s\")", model_descriptions[[x$type]], x$type),
    sprintf("  %d persons, %d items (%.1f%% responses missing), %d factor%s%s%s", d$N, d$J,
            100 * missing, d$K, if (d$K > 1) "s" else "",
            if (d$G > 0) sprintf(", %d latent component%s", d$G, if (d$G > 1) "s" else "") else "",
            if (d$P > 0) sprintf(", %d covariate%s", d$P, if (d$P > 1) "s" else "") else ""),
    sprintf("  %d chain%s of %d kept draws (burn-in %d, thin %d), seed %s%s", x$chains,
            if (x$chains > 1) "s" else "", nrow(x$draws[[1]]$c), x$burnin, x$thin,
            format(x$seed), if (x$standardize) ", draws standardized" else ""))
  paste(lines, collapse = "\n")
}

#' Print a tesmo fit
#'
#' Shows the model, the data dimensions, the run and, for the types with a
#' Metropolis step, each chain's acceptance rate of that step over the kept
#' iterations and its final proposal scale.
#'
#' @param x A fit from [tesmo()].
#' @param ... Not used.
#' @return `x`, invisibly.
#' @seealso [summary()][summary.tesmo]; `vignette("getting-started", package = "tesmo")` reads a
#'   fit.
#' @examples
#' fit <- tesmo(skills$responses, K = 2, seed = 1)
#' print(fit)
#' @export
print.tesmo <- function(x, ...) {
  cat(fit_header(x), "\n", sep = "")
  if (samples_correlation(x$type)) {
    acceptance <- vapply(x$draws, function(ch) {
      a <- attr(ch, "acceptance")
      if (is.null(a)) NA_real_ else as.numeric(a)
    }, numeric(1))
    if (!all(is.na(acceptance))) {
      cat(sprintf("  Metropolis acceptance rate per chain: %s\n",
                  paste(format(round(acceptance, 3), nsmall = 3), collapse = ", ")))
    }
    scales <- vapply(x$draws, function(ch) attr(ch, "adap_scale_final"), numeric(1))
    cat(sprintf("  final Metropolis proposal scale per chain: %s\n",
                paste(format(signif(scales, 3)), collapse = ", ")))
  }
  cat("Use summary() for posterior summaries, plot() for trace plots.\n")
  invisible(x)
}

# Rank-normalised split R-hat and bulk and tail effective sample sizes (the
# posterior package's) of every parameter of an iterations x chains x
# parameters array. A parameter that does not move has none of them.
convergence_diagnostics <- function(cube) {
  one <- function(v) {
    draws <- matrix(v, nrow = dim(cube)[1])
    # Too few draws, non-finite ones or a constant: no diagnostics.
    if (nrow(draws) < 4L || !all(is.finite(draws)) || stats::sd(c(draws)) == 0) {
      return(c(NA_real_, NA_real_, NA_real_))
    }
    # posterior caps the ESS of short chains at S log10(S) and says so every
    # time; the capped value is what is reported.
    withCallingHandlers(
      c(posterior::rhat(draws), posterior::ess_bulk(draws), posterior::ess_tail(draws)),
      warning = function(w) if (grepl("ESS has been capped", conditionMessage(w))) invokeRestart("muffleWarning"))
  }
  out <- vapply(seq_len(dim(cube)[3]), function(p) one(cube[, , p]), numeric(3))
  data.frame(rhat = out[1, ], ess_bulk = out[2, ], ess_tail = out[3, ],
             row.names = dimnames(cube)[[3]])
}

#' Summarise the posterior of a tesmo fit
#'
#' Posterior mean, standard deviation and quantiles of the chosen parameters
#' over the draws of all chains, with the convergence diagnostics of the
#' posterior package: the rank-normalised split R-hat ([posterior::rhat()];
#' values above 1.01 say that the chains have not mixed) and the bulk and
#' tail effective sample sizes ([posterior::ess_bulk()],
#' [posterior::ess_tail()]), summed over chains. With a single chain R-hat
#' compares its two halves.
#'
#' @param object A fit from [tesmo()].
#' @param pars Parameters, as in [as.mcmc.list()][as.mcmc.tesmo]; by
#'   default intercepts, free loadings and the covariance and regression
#'   parameters that the model has. A group the model type does not have is
#'   refused by name.
#' @param probs Probabilities of the quantiles.
#' @param ... Not used.
#' @return An object of class `"summary.tesmo"`: a list with the data frame
#'   `table` (one row per parameter: `mean`, `sd`, the quantiles, `rhat`,
#'   `ess_bulk`, `ess_tail`) and the fit's description.
#' @seealso `vignette("getting-started", package = "tesmo")` on reading the summary and the convergence
#'   check; [as_draws()][as_draws.tesmo] for the posterior package's own
#'   summaries.
#' @examples
#' fit <- tesmo(skills$responses, K = 2, seed = 1)
#' s <- summary(fit)
#' s
#' head(s$table)
#' @export
summary.tesmo <- function(object, pars = NULL, probs = c(0.025, 0.5, 0.975), ...) {
  if (!is.numeric(probs) || length(probs) == 0L || anyNA(probs) || any(probs < 0 | probs > 1)) {
    arg_error("probs", "must be probabilities in [0, 1]")
  }
  cube <- draws_cube(object, pars)
  pooled <- matrix(cube, ncol = dim(cube)[3], dimnames = list(NULL, dimnames(cube)[[3]]))
  q <- apply(pooled, 2, stats::quantile, probs = probs, names = FALSE)
  q <- matrix(q, nrow = length(probs))
  table <- data.frame(mean = colMeans(pooled), sd = apply(pooled, 2, stats::sd),
                      t(q), check.names = FALSE)
  names(table)[2 + seq_along(probs)] <- paste0(signif(100 * probs, 6), "%")
  table <- cbind(table, convergence_diagnostics(cube))
  rownames(table) <- colnames(pooled)
  structure(list(table = table, header = fit_header(object), chains = object$chains),
            class = "summary.tesmo")
}

#' @param x A summary from `summary.tesmo()`.
#' @param digits Significant digits shown.
#' @rdname summary.tesmo
#' @export
print.summary.tesmo <- function(x, digits = 3, ...) {
  cat(x$header, "\n\n", sep = "")
  print(signif(as.matrix(x$table), digits), ...)
  if (x$chains == 1L) cat("\nR-hat of a single chain compares its halves; run several chains to compare chains.\n")
  invisible(x)
}

# The problems of convergence of a fit: for the parameters that summary()
# reports by default, an R-hat above rhat_max or a bulk effective sample size
# below ess_per_chain per chain, each problem a sentence naming the worst
# parameters; none when the chains pass. The check of tesmo() and the
# stopping rule of tesmo_continue(until = "converged").
convergence_problems <- function(fit, rhat_max = 1.01, ess_per_chain = 100) {
  diag <- convergence_diagnostics(draws_cube(fit))
  ess_min <- ess_per_chain * fit$chains
  bad_rhat <- which(diag$rhat > rhat_max)
  bad_ess <- which(diag$ess_bulk < ess_min)
  worst <- function(idx, values, decreasing) {
    idx <- idx[order(values[idx], decreasing = decreasing)]
    shown <- utils::head(idx, 5)
    paste0(paste(sprintf("%s (%s)", rownames(diag)[shown], as.character(signif(values[shown], 3))),
                 collapse = ", "), if (length(idx) > 5) sprintf(" and %d more", length(idx) - 5) else "")
  }
  c(if (length(bad_rhat)) sprintf("R-hat above %s for %d parameter%s, worst %s", rhat_max,
                                  length(bad_rhat), if (length(bad_rhat) > 1) "s" else "",
                                  worst(bad_rhat, diag$rhat, TRUE)),
    if (length(bad_ess)) sprintf("bulk effective sample size below %d (%d per chain) for %d parameter%s, worst %s",
                                 ess_min, ess_per_chain, length(bad_ess),
                                 if (length(bad_ess) > 1) "s" else "", worst(bad_ess, diag$ess_bulk, FALSE)))
}

# Warns when the fit has problems of convergence (convergence_problems(), with
# its thresholds), naming the worst parameters and the call that continues
# the chains; returns the fit invisibly. Called at the end of fitting and
# continuing.
check_convergence <- function(fit, rhat_max = 1.01, ess_per_chain = 100) {
  problems <- convergence_problems(fit, rhat_max, ess_per_chain)
  if (length(problems)) {
    warning("the chains have not converged: ", paste(problems, collapse = "; "),
            sprintf(". Run them on with tesmo_continue(fit, n_iter = %d), or until they pass with tesmo_continue(fit, until = \"converged\"), and check summary() and plot().",
                    fit$n_iter), call. = FALSE)
  }
  invisible(fit)
}

#' Trace and density plots of a tesmo fit, and maps of its spatial field
#'
#' For each chosen parameter, the trace of every chain over the kept
#' iterations and the posterior density of every chain, in base graphics.
#' Many parameters are shown on several pages of `per_page` parameters each;
#' on an interactive device each new page waits for a key or click.
#'
#' With `type = "map"`, for a fit of type `"tesmo"` or `"tesmo_pred"` with
#' two coordinates: a map of each factor's spatial part (the mixing weights
#' times the latent components, without the persons' own variation; see
#' [spatial_field()]), its posterior mean beside its posterior standard
#' deviation, at the fitted places or at the places of `coords` (a grid,
#' say, drawn as an image when it fills a rectangle). This works for fits on
#' every path: dense, through places and with `neighbors`.
#'
#' @param x A fit from [tesmo()].
#' @param type `"draws"` (default) for trace and density plots, or `"map"`.
#' @param pars Parameters, as in [as.mcmc.list()][as.mcmc.tesmo]. By
#'   default the first four of the correlations, mixing weights, length
#'   scales, coefficients and loadings that the model has, which usually mix
#'   slowest. A group the model type does not have is refused by name.
#' @param which `"trace"`, `"density"` or both.
#' @param col Colours of the chains.
#' @param per_page Number of parameters per page.
#' @param ask Wait before each new page ([grDevices::devAskNewPage()]); by
#'   default on an interactive device when there are several pages.
#' @param coords With `type = "map"`: the places to map, a matrix or data
#'   frame of their two coordinates (for instance from [expand.grid()]);
#'   by default the fitted places.
#' @param ... Further graphical parameters for [graphics::plot()] (or
#'   [graphics::image()] for a map on a grid).
#' @return `x`, invisibly; with `type = "map"` the field drawn (as from
#'   [spatial_field()]), invisibly.
#' @seealso `vignette("getting-started", package = "tesmo")` and `vignette("spatial", package = "tesmo")`
#'   show the plots in use. [as_draws()][as_draws.tesmo]: bayesplot's `mcmc_*()` functions
#'   take a fit directly.
#' @examples
#' fit <- tesmo(skills$responses, K = 2, seed = 1)
#' plot(fit, pars = c("A[item01,factor1]", "A[item02,factor2]"))
#'
#' # The spatial field of a spatial fit on a grid
#' sfit <- tesmo(skills$responses, type = "tesmo", pattern = skills$pattern,
#'               places = skills$persons$district, place_coords = skills$districts,
#'               seed = 1)
#' grid <- expand.grid(x = seq(0, 1, length.out = 25), y = seq(0, 1, length.out = 25))
#' plot(sfit, type = "map", coords = grid)
#' @export
plot.tesmo <- function(x, pars = NULL, which = c("trace", "density"),
                       col = grDevices::hcl.colors(max(x$chains, 2), "Dark 3"), per_page = 4,
                       ask = NULL, type = c("draws", "map"), coords = NULL, ...) {
  if (!is.character(type) || length(type) < 1L || !type[1] %in% c("draws", "map")) {
    arg_error("type", "must be \"draws\" or \"map\"")
  }
  if (type[1] == "map") return(plot_map(x, coords = coords, ...))
  if (!is.null(coords)) arg_error("coords", "is used only with type = \"map\"")
  if (!is.character(which) || !all(which %in% c("trace", "density")) || length(which) == 0L) {
    arg_error("which", "must be \"trace\", \"density\" or both")
  }
  per_page <- check_count(per_page, "per_page", min = 1L)
  if (is.null(pars)) {
    pars <- utils::head(select_labels(x, present_groups(x, c("Corr", "T", "phi", "B", "A", "c"))), 4)
  }
  mats <- chain_matrices(x, pars)
  labels <- colnames(mats[[1]])
  # mfrow starts a new page once per_page rows are filled.
  if (is.null(ask)) ask <- length(labels) > per_page && grDevices::dev.interactive()
  ask <- check_flag(ask, "ask")
  iterations <- kept_iterations(x)
  old <- graphics::par(mfrow = c(min(length(labels), per_page), length(which)), mar = c(4, 4, 2, 1))
  on.exit(graphics::par(old))
  if (ask) {
    old_ask <- grDevices::devAskNewPage(TRUE)
    on.exit(grDevices::devAskNewPage(old_ask), add = TRUE)
  }
  for (l in labels) {
    values <- matrix(vapply(mats, function(m) m[, l], numeric(nrow(mats[[1]]))), ncol = x$chains)
    if ("trace" %in% which) {
      graphics::matplot(iterations, values, type = "l", lty = 1, col = col, xlab = "iteration",
                        ylab = l, main = paste("Trace of", l), ...)
    }
    if ("density" %in% which) {
      dens <- lapply(seq_len(ncol(values)), function(m) stats::density(values[, m]))
      graphics::plot(NULL, xlim = range(sapply(dens, function(d) range(d$x))),
                     ylim = c(0, max(sapply(dens, function(d) max(d$y)))), xlab = l,
                     ylab = "density", main = paste("Density of", l), ...)
      for (m in seq_along(dens)) graphics::lines(dens[[m]], col = col[m])
    }
  }
  invisible(x)
}
