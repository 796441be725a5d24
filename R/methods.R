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
#' Shows the model, the data dimensions, the run and the final state of the
#' adaptive Metropolis step.
#'
#' @param x A fit from [tesmo()].
#' @param ... Not used.
#' @return `x`, invisibly.
#' @examples
#' fit <- tesmo(skills$responses, K = 2, n_iter = 100, burnin = 50, seed = 1)
#' print(fit)
#' @export
print.tesmo <- function(x, ...) {
  cat(fit_header(x), "\n", sep = "")
  if (samples_correlation(x$type)) {
    scales <- vapply(x$draws, function(ch) attr(ch, "adap_scale_final"), numeric(1))
    cat(sprintf("  final Metropolis proposal scale per chain: %s\n",
                paste(format(signif(scales, 3)), collapse = ", ")))
  }
  cat("Use summary() for posterior summaries, plot() for trace plots.\n")
  invisible(x)
}

# Potential scale reduction factor of one parameter across chains (Gelman
# and Rubin), from the within-chain and between-chain variances.
rhat <- function(chains) {
  n <- nrow(chains)
  W <- mean(apply(chains, 2, stats::var))
  B <- n * stats::var(colMeans(chains))
  if (!is.finite(W) || W <= 0) return(NA_real_)
  sqrt(((n - 1) / n * W + B / n) / W)
}

#' Summarise the posterior of a tesmo fit
#'
#' Posterior mean, standard deviation and quantiles of the chosen parameters
#' over the draws of all chains, their effective sample size (summed over
#' chains, from [coda::effectiveSize()]) and, with several chains, the
#' potential scale reduction factor R-hat (values near 1 indicate that the
#' chains agree).
#'
#' @param object A fit from [tesmo()].
#' @param pars Parameters, as in [as.mcmc.list()][as.mcmc.list.tesmo]; by
#'   default intercepts, free loadings and the covariance and regression
#'   parameters of the model.
#' @param probs Probabilities of the quantiles.
#' @param ... Not used.
#' @return An object of class `"summary.tesmo"`: a list with the data frame
#'   `table` (one row per parameter) and the fit's description.
#' @examples
#' fit <- tesmo(skills$responses, K = 2, n_iter = 100, burnin = 50,
#'              chains = 2, seed = 1)
#' s <- summary(fit)
#' s
#' head(s$table)
#' @export
summary.tesmo <- function(object, pars = NULL, probs = c(0.025, 0.5, 0.975), ...) {
  if (!is.numeric(probs) || length(probs) == 0L || anyNA(probs) || any(probs < 0 | probs > 1)) {
    arg_error("probs", "must be probabilities in [0, 1]")
  }
  mats <- chain_matrices(object, pars)
  pooled <- do.call(rbind, mats)
  q <- apply(pooled, 2, stats::quantile, probs = probs, names = FALSE)
  q <- matrix(q, nrow = length(probs))
  table <- data.frame(mean = colMeans(pooled), sd = apply(pooled, 2, stats::sd),
                      t(q), check.names = FALSE)
  names(table)[2 + seq_along(probs)] <- paste0(signif(100 * probs, 6), "%")
  mcmc <- coda::mcmc.list(lapply(mats, coda::mcmc))
  ess <- coda::effectiveSize(mcmc)
  ess[table$sd == 0] <- NA
  table$ess <- unname(ess)
  if (object$chains > 1L) {
    table$rhat <- vapply(colnames(pooled), function(l) rhat(sapply(mats, function(m) m[, l])), numeric(1))
  }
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
  if (x$chains == 1L) cat("\nR-hat needs several chains (tesmo(..., chains = 2 or more)).\n")
  invisible(x)
}

#' Trace and density plots of a tesmo fit
#'
#' For each chosen parameter, the trace of every chain over the kept
#' iterations and the posterior density of every chain, in base graphics.
#'
#' @param x A fit from [tesmo()].
#' @param pars Parameters, as in [as.mcmc.list()][as.mcmc.list.tesmo]. By
#'   default the first four of the correlations, mixing weights, length
#'   scales, coefficients and loadings, which usually mix slowest.
#' @param which `"trace"`, `"density"` or both.
#' @param col Colours of the chains.
#' @param ... Further graphical parameters for [graphics::plot()].
#' @return `x`, invisibly.
#' @examples
#' fit <- tesmo(skills$responses, K = 2, n_iter = 100, burnin = 50,
#'              chains = 2, seed = 1)
#' plot(fit, pars = c("A[1,1]", "A[2,2]"))
#' @export
plot.tesmo <- function(x, pars = NULL, which = c("trace", "density"),
                       col = grDevices::hcl.colors(max(x$chains, 2), "Dark 3"), ...) {
  if (!is.character(which) || !all(which %in% c("trace", "density")) || length(which) == 0L) {
    arg_error("which", "must be \"trace\", \"density\" or both")
  }
  if (is.null(pars)) {
    pars <- utils::head(select_labels(x, c("Corr", "T", "phi", "B", "A", "c")), 4)
  }
  mats <- chain_matrices(x, pars)
  labels <- colnames(mats[[1]])
  iterations <- kept_iterations(x)
  old <- graphics::par(mfrow = c(length(labels), length(which)), mar = c(4, 4, 2, 1))
  on.exit(graphics::par(old))
  for (l in labels) {
    values <- sapply(mats, function(m) m[, l])
    values <- matrix(values, ncol = x$chains)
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
