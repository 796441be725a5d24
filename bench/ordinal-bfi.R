# Ordered categories on a real questionnaire: psychTools' bfi, the 25
# personality items (6 categories, 2800 persons, some answers missing),
# "cifa" with K = 5 factors by the five scales, fitted with tesmo()'s
# defaults (4 chains, two at a time). Reports seconds, R-hat, bulk ESS and ESS per second
# of the cut-points, loadings and correlations; the same for MCMCpack's
# MCMCordfactanal (the peer's Gibbs sampler with the latent responses, the
# five scales' pattern set by its loading constraints); lavaan's WLSMV
# estimates beside the posterior means; and the time per iteration against
# the binary fit of the same 2800 x 25 (the answers split at 4 and above).
#
#   R_LIBS=$TESMO_LIB Rscript bench/ordinal-bfi.R
#
# Writes bench/results/ordinal-bfi.md. Needs psychTools, MCMCpack and lavaan
# (bash bench/install-keep-blas.sh r-cran-mcmcpack r-cran-lavaan). Set
# TESMO_BENCH_PEER_ITER to change the peer's iterations (default 2000, its
# ESS per second scales with them).
suppressPackageStartupMessages(library(tesmo))
data(bfi, package = "psychTools")
y <- bfi[, 1:25]
# The scales as factors, lavaan's model and the map of tesmo's draws to
# lavaan's scale (shared with validation/lavaan-agreement.R).
source(file.path("validation", "lavaan-scale.R"))
setup <- cfa_setup(names(y))
pattern <- setup$pattern
out <- file.path("bench", "results", "ordinal-bfi.md")
lines <- c("# Ordered categories: bfi, \"cifa\" K = 5", "",
           sprintf("Run %s on %s; load averages before: %s.", format(Sys.time(), "%Y-%m-%d %H:%M UTC", tz = "UTC"),
                   Sys.info()[["nodename"]], paste(readLines("/proc/loadavg"), collapse = " ")), "")

# Summaries of chains given as a list of iterations x variables matrices.
diagnostics <- function(draws_list, seconds) {
  arr <- aperm(simplify2array(lapply(draws_list, unclass)), c(1, 3, 2))  # iterations x chains x variables
  s <- posterior::summarise_draws(posterior::as_draws_array(arr), mean = mean, rhat = posterior::rhat,
                                  ess_bulk = posterior::ess_bulk)
  s <- data.frame(variable = s$variable, mean = as.numeric(s$mean), rhat = as.numeric(s$rhat),
                  ess_bulk = as.numeric(s$ess_bulk))
  s$ess_per_s <- s$ess_bulk / seconds
  s
}
group_line <- function(s, pattern, name) {
  x <- s[grepl(pattern, s$variable), ]
  sprintf("| %s | %d | %.3f | %.0f | %.0f | %.1f |", name, nrow(x), max(x$rhat), min(x$ess_bulk),
          stats::median(x$ess_bulk), stats::median(x$ess_per_s))
}
table_head <- c("| parameters | n | max R-hat | min bulk ESS | median bulk ESS | median ESS/s |", "|---|---|---|---|---|---|")

# tesmo with the defaults, on two cores.
options(tesmo.check_convergence = FALSE)
seconds <- system.time(fit <- tesmo(y, type = "cifa", pattern = pattern, cores = 2, seed = 1,
                                    progress = FALSE))[["elapsed"]]
chain_draws <- function(ch) {
  free <- colnames(ch$a)[c(pattern) != 0]
  cbind(ch$tau, ch$a[, free], ch$corr)
}
s <- diagnostics(lapply(fit$draws, chain_draws), seconds)
lines <- c(lines, sprintf("## tesmo, defaults (%d chains of %d after %d burn-in, two at a time; sampler \"%s\")",
                          fit$chains, fit$n_iter, fit$burnin, fit$control$sampler), "",
           sprintf("%.0f s in all (%.1f ms per iteration and chain).", seconds,
                   1000 * seconds * 2 / (fit$chains * (fit$n_iter + fit$burnin))), "",
           table_head, group_line(s, "^tau", "cut-points"), group_line(s, "^A", "loadings"),
           group_line(s, "^Corr", "correlations"), "")

# The same N x J as binary answers: the time per iteration of both, in one
# chain of 300 iterations each, alternated three times.
per_iteration <- function(answers) {
  system.time(tesmo(answers, type = "cifa", pattern = pattern, n_iter = 300, burnin = 0, chains = 1,
                    seed = 2, progress = FALSE))[["elapsed"]] / 300
}
binary <- (as.matrix(y) >= 4) + 0
times <- replicate(3, c(ordinal = per_iteration(y), binary = per_iteration(binary)))
ratio <- stats::median(times["ordinal", ] / times["binary", ])
lines <- c(lines, "## Cost per iteration against the binary fit of the same size", "",
           sprintf("ordinal %.1f ms, binary %.1f ms (medians of 3); ratio %.2f (median of the paired ratios).",
                   1000 * stats::median(times["ordinal", ]), 1000 * stats::median(times["binary", ]), ratio), "")

# MCMCordfactanal: loadings outside a scale fixed at 0 by its constraints;
# its factors are independent, so it has no correlations to report.
peer_iter <- as.integer(Sys.getenv("TESMO_BENCH_PEER_ITER", "2000"))
lambda_constraints <- list()
for (j in seq_len(nrow(pattern))) for (k in which(pattern[j, ] == 0)) {
  lambda_constraints <- c(lambda_constraints, stats::setNames(list(list(k + 1L, 0)), names(y)[j]))
}
peer_data <- as.data.frame(lapply(y, function(v) ordered(v)))
peer <- lapply(1:2, function(m) {
  t <- system.time(d <- MCMCpack::MCMCordfactanal(~ ., data = peer_data, factors = 5,
                                                   lambda.constraints = lambda_constraints,
                                                   burnin = peer_iter / 2, mcmc = peer_iter, seed = m,
                                                   store.lambda = TRUE, store.scores = FALSE))[["elapsed"]]
  list(draws = d, seconds = t)
})
peer_seconds <- sum(vapply(peer, `[[`, numeric(1), "seconds"))
ps <- diagnostics(lapply(peer, function(p) unclass(p$draws)[, , drop = FALSE]), peer_seconds)
lines <- c(lines, sprintf("## MCMCordfactanal (2 chains of %d after %d burn-in)", peer_iter, peer_iter / 2), "",
           sprintf("%.0f s in all.", peer_seconds), "", table_head,
           group_line(ps, "^gamma", "cut-points"), group_line(ps, "^Lambda.*\\.[2-6]$", "loadings"), "",
           sprintf("Median bulk ESS per second of the cut-points, tesmo over MCMCordfactanal: %.1f.",
                   stats::median(s$ess_per_s[grepl("^tau", s$variable)]) /
                     stats::median(ps$ess_per_s[grepl("^gamma", ps$variable)])), "")

# lavaan's categorical CFA (WLSMV) beside the posterior means, both on
# lavaan's scale (unit-variance latent responses; lavaan-scale.R). lavaan
# takes the answers pairwise (every answer in the polychoric correlations),
# as tesmo takes every answer.
if (requireNamespace("lavaan", quietly = TRUE)) {
  lv <- fit_lavaan(y, setup, missing = "pairwise")
  lav <- flatten_set(lavaan_parameters(lv), pattern)
  post <- colMeans(do.call(rbind, tesmo_on_lavaan_scale(fit, lavaan_parameters(lv)$loadings)))
  difference_line <- function(group, name) {
    d <- abs(post - lav)[startsWith(names(lav), paste0(group, "["))]
    sprintf("| %s | %.3f | %.3f |", name, max(d), stats::median(d))
  }
  corr <- startsWith(names(lav), "corr[")
  lines <- c(lines, sprintf("## lavaan WLSMV (%d persons, answers taken pairwise) beside the posterior means",
                            lavaan::lavInspect(lv, "nobs")), "",
             "| | max abs difference | median abs difference |", "|---|---|---|",
             difference_line("corr", "correlations"), difference_line("t", "thresholds"),
             difference_line("lambda", "standardised loadings"), "",
             "Correlations (tesmo / lavaan):", "",
             paste(sprintf("%s %.3f / %.3f", sub("^corr", "", names(lav)[corr]), post[corr], lav[corr]),
                   collapse = ", "), "")
}
writeLines(lines, out)
cat(lines, sep = "\n")
