# Summaries of simulation-based calibration ranks: uniformity tests, the
# Markdown table and the PNG of rank histograms.

group_order <- c("intercepts", "loadings", "cut-points", "correlations", "coefficients", "mixing",
                 "length scales", "traits", "linear predictor", "log-likelihood")

# Bin of each rank 0..L among `bins` equal bins ((L + 1) must be a multiple
# of `bins`, so that every bin holds the same number of rank values).
rank_bins <- function(ranks, L, bins) floor(ranks * bins / (L + 1)) + 1

# Tests of uniformity for one group. `ranks` is a replications x scalars
# matrix.
#
# The scalars of a group are dependent within a replication (the traits of
# one data set share its loadings), so a chi-square test of the pooled
# histogram would be too liberal. The tests below are valid anyway:
# - pooled: per replication, the fraction of the group's scalars in each
#   bin; the replications are independent, and under uniformity the mean
#   fraction is 1 / bins in every bin. Hotelling's T^2 test of that mean
#   (the last bin dropped, since the fractions sum to 1). It is sensitive to
#   any miscalibration shared by the group.
# - bias and spread: per replication, the mean of (rank + 0.5) / (L + 1)
#   over the group's scalars (1/2 under uniformity) and the fraction of its
#   ranks in the two outer bins (2 / bins); each mean over the replications
#   against its expectation, with the standard error from the replications'
#   spread (z test). A shifted posterior moves the first, a posterior too
#   narrow or too wide (a U- or hump-shaped histogram) the second; these are
#   the usual signatures of a wrong conditional.
# - single: the chi-square test of each scalar's own histogram
#   (replications independent), the smallest p-value times the number of
#   scalars (Bonferroni). It catches a fault confined to a few scalars.
uniformity_tests <- function(ranks, L, bins) {
  n <- nrow(ranks)
  b <- matrix(rank_bins(ranks, L, bins), n)
  frac <- t(apply(b, 1, function(x) tabulate(x, bins) / length(x)))
  d <- frac[, -bins, drop = FALSE] - 1 / bins
  p <- bins - 1
  dbar <- colMeans(d)
  S <- stats::cov(d)
  # Too few replications, or a bin that no replication reaches, leave the
  # test undefined (NA); the other tests still apply.
  T2 <- tryCatch(n * drop(t(dbar) %*% solve(S, dbar)), error = function(e) NA)
  p_pooled <- if (n > p) stats::pf((n - p) / (p * (n - 1)) * T2, p, n - p, lower.tail = FALSE) else NA
  z_test <- function(x, expected) (mean(x) - expected) / (stats::sd(x) / sqrt(length(x)))
  z_bias <- z_test(rowMeans((ranks + 0.5) / (L + 1)), 0.5)
  z_spread <- z_test(rowMeans(b == 1 | b == bins), 2 / bins)
  two_sided <- function(z) 2 * stats::pnorm(-abs(z))
  expected <- n / bins
  p_each <- apply(b, 2, function(x) {
    stat <- sum((tabulate(x, bins) - expected)^2 / expected)
    stats::pchisq(stat, bins - 1, lower.tail = FALSE)
  })
  list(frac = colMeans(frac), se = apply(frac, 2, stats::sd) / sqrt(n),
       p_pooled = p_pooled, z_bias = z_bias, p_bias = two_sided(z_bias),
       z_spread = z_spread, p_spread = two_sided(z_spread),
       p_single = min(1, length(p_each) * min(p_each)))
}

verdict <- function(p) {
  p <- min(p, na.rm = TRUE)
  if (p >= 0.01) "pass" else if (p >= 0.001) "check" else "FAIL"
}

# One row per model type and group.
summarise_sbc <- function(results, L, bins) {
  rows <- list()
  for (type in names(results)) {
    ok <- Filter(function(r) is.null(r$error), results[[type]])
    if (!length(ok)) next
    groups <- intersect(group_order, names(ok[[1]]$ranks))
    for (g in groups) {
      ranks <- do.call(rbind, lapply(ok, function(r) r$ranks[[g]]))
      tst <- uniformity_tests(ranks, L, bins)
      lag1 <- mean(vapply(ok, function(r) r$lag1[[g]], numeric(1)))
      rows[[length(rows) + 1]] <- data.frame(
        type = type, group = g, scalars = ncol(ranks), replications = nrow(ranks),
        rel_min = min(tst$frac) * bins, rel_max = max(tst$frac) * bins, lag1 = lag1,
        p_pooled = tst$p_pooled, z_bias = tst$z_bias, z_spread = tst$z_spread,
        p_single = tst$p_single,
        verdict = verdict(c(tst$p_pooled, tst$p_bias, tst$p_spread, tst$p_single)),
        stringsAsFactors = FALSE)
      attr(rows[[length(rows)]], "hist") <- tst
    }
  }
  rows
}

fmt_p <- function(p) ifelse(p < 1e-4, formatC(p, format = "e", digits = 1), formatC(p, format = "f", digits = 4))

# The Markdown report.
write_report <- function(rows, results, settings, file) {
  tab <- do.call(rbind, rows)
  failed <- vapply(results, function(rs) sum(!vapply(rs, function(r) is.null(r$error), logical(1))),
                   integer(1))
  lines <- c(
    "# Simulation-based calibration of the tesmo sampler", "",
    sprintf("Written by `validation/sbc.R` (`bash validation/run.sh`) from a run on %s (%s), R %s, tesmo %s (commit %s); replications per type %s (seed %d), %d kept draws each, ranks in %d bins; run time %.0f minutes on %d workers.",
            settings$date, settings$machine, settings$r_version, settings$tesmo_version,
            settings$commit, settings$reps, settings$seed, settings$L, settings$bins,
            settings$minutes, settings$cores),
    "",
    "Each replication draws every parameter from its prior, 0/1 responses from the probit model (5% of them then set missing at random), fits the data with `tesmo()` under the same priors and records the rank of each true value among the kept posterior draws. Under a correct sampler each rank is uniform.",
    "",
    "## What was compared",
    "",
    "- `standardize = FALSE` for every fit: the final rescaling is a post-processing of the draws by their own spread, not part of the model, and the ranks are taken on the sampler's own scale. With the factor standard deviations fixed at 1 and every prior proper, loadings, traits, coefficients and mixing weights have proper posteriors of their own and are compared directly.",
    "- The sign of a factor is not fixed by the likelihood; the loading prior (mean 1, sd 0.5) settles it, so the mirror-image mode carries negligible posterior mass and the direct comparison of loadings and traits is sound.",
    "- Identified functions compared as well, which depend on neither sign nor scale conventions: the linear predictor c_j + theta_i . A_j of every person and item, and the log-likelihood of the observed responses at the parameters (one scalar per replication; Modrak et al., 2023).",
    "- \"correlations\" are the strictly lower entries of the factor correlation matrix (not for \"eifa\", which keeps it at the identity); \"mixing\" the free entries of T; \"coefficients\" all of B.",
    "",
    "## Problems and priors",
    "",
    settings$problems, "",
    settings$priors, "",
    "## Tests",
    "",
    "- *p pooled*: per replication the fraction of the group's scalars in each rank bin; Hotelling's T^2 test that the mean fraction is 1/bins in every bin (valid although the scalars of one replication are dependent).",
    "- *z bias*: per replication the group's mean of (rank + 0.5) / (L + 1); z statistic of its mean over the replications against 1/2 (standard error from the replications). Positive: the true values lie above the posterior draws too often.",
    "- *z spread*: per replication the fraction of the group's ranks in the two outer bins; z statistic against 2/bins. Positive: a U-shaped histogram (posterior draws too narrow, or draws still autocorrelated); negative: a hump (posterior too wide).",
    "- *p single*: chi-square test of each scalar's own rank histogram over the replications; smallest p-value times the number of scalars (Bonferroni).",
    "- *rel. freq.*: smallest and largest pooled bin frequency relative to uniform (1 = uniform).",
    "- *lag-1 acf*: mean lag-1 autocorrelation of the kept (thinned) draws; near 0 means nearly independent draws, as the ranks need.",
    "- verdict from the smallest of the four p-values (the z statistics two-sided): pass if it is at least 0.01, check if it lies in [0.001, 0.01), FAIL below 0.001. With about 35 groups and 4 tests each, one or two \"check\" verdicts are expected by chance; a fault shows as FAIL.",
    "",
    "## Results", "",
    "| type | group | scalars | replications | rel. freq. min-max | lag-1 acf | p pooled | z bias | z spread | p single | verdict |",
    "|---|---|---:|---:|---|---:|---:|---:|---:|---:|---|",
    sprintf("| %s | %s | %d | %d | %.2f-%.2f | %.3f | %s | %.2f | %.2f | %s | %s |", tab$type, tab$group,
            tab$scalars, tab$replications, tab$rel_min, tab$rel_max, tab$lag1,
            fmt_p(tab$p_pooled), tab$z_bias, tab$z_spread, fmt_p(tab$p_single), tab$verdict),
    "",
    "## By type", "")
  for (type in names(results)) {
    sub <- tab[tab$type == type, ]
    lines <- c(lines, sprintf("- %s: %s%s", type,
      if (all(sub$verdict == "pass")) "every group passes" else
        paste(sprintf("%s %s", sub$group, sub$verdict), collapse = ", "),
      if (failed[[type]] > 0) sprintf(" (%d fits ended with an error and are left out)", failed[[type]]) else ""))
  }
  lines <- c(lines, "", "Rank histograms: `validation/results/results.png`.")
  writeLines(lines, file)
  invisible(tab)
}

# Rank histograms: one row of panels per type, one column per group. Bars are
# the pooled bin frequencies relative to uniform, with +-2 standard errors
# estimated from the replications (valid under within-replication
# dependence); the dashed line is uniformity.
plot_histograms <- function(rows, file) {
  types <- unique(vapply(rows, function(r) r$type, ""))
  grDevices::png(file, width = 2000, height = 260 * length(types) + 60, res = 110)
  on.exit(grDevices::dev.off())
  graphics::par(mfrow = c(length(types), length(group_order)), mar = c(2, 2, 2.2, 0.5),
                oma = c(0, 3, 2.5, 0), mgp = c(1, 0.3, 0), tcl = -0.2, cex.main = 0.85)
  for (type in types) {
    for (g in group_order) {
      hit <- Filter(function(r) r$type == type && r$group == g, rows)
      if (!length(hit)) {
        graphics::plot.new()
        next
      }
      r <- hit[[1]]
      h <- attr(r, "hist")
      bins <- length(h$frac)
      rel <- h$frac * bins
      err <- 2 * h$se * bins
      col <- switch(r$verdict, pass = "grey70", check = "orange", FAIL = "firebrick")
      mid <- graphics::barplot(rel, col = col, border = NA, ylim = c(0, max(1.6, rel + err)),
                               space = 0.1, axes = FALSE)
      graphics::axis(2, at = c(0, 0.5, 1, 1.5), cex.axis = 0.7)
      graphics::segments(mid, rel - err, mid, rel + err)
      graphics::abline(h = 1, lty = 2)
      graphics::title(sprintf("%s\nmin p = %s", g, fmt_p(min(r$p_pooled, h$p_bias, h$p_spread, r$p_single, na.rm = TRUE))))
    }
    graphics::mtext(type, side = 2, line = 1, outer = TRUE, cex = 0.9,
                    at = 1 - (match(type, types) - 0.5) / length(types))
  }
  graphics::mtext("SBC rank histograms: relative bin frequency (1 = uniform), bars +-2 se; min p of the group's four tests",
                  side = 3, outer = TRUE, line = 0.8)
}
