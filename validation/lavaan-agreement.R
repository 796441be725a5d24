# Agreement with lavaan's categorical CFA on data simulated from lavaan's own
# estimates. lavaan's WLSMV fit of psychTools' bfi (25 items, the five scales
# as correlated factors) gives the true loadings, factor correlations and
# thresholds; ordered answers are simulated from them (y* = Lambda eta + eps
# with var(y*) = 1, eta ~ N(0, Psi)) and fitted by lavaan again and by tesmo
# ("cifa", K = 5, the scales' pattern, the fitting function's defaults).
# tesmo's posterior means, taken on lavaan's scale draw by draw
# (lavaan-scale.R), are compared with lavaan's estimates and both with the
# truth. Targets: correlations within 0.02 of lavaan's, thresholds within 0.05.
#
#   Rscript validation/lavaan-agreement.R [--reps=5] [--n=2800] [--seed=1] [--cores=2] [--out=DIR]
#   Rscript validation/lavaan-agreement.R --summarise=only [--out=DIR]
#
# Replication r simulates with seed + r - 1 and fits tesmo with that seed,
# one replication after another, each tesmo fit on `cores` cores. Writes
# DIR/lavaan-agreement.md and the compared values DIR/lavaan-agreement.rds
# (DIR defaults to validation/results/); with --summarise=only the report is
# written again from the .rds. Needs lavaan and psychTools.

file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
here <- normalizePath(dirname(sub("^--file=", "", file_arg[1])))
source(file.path(here, "script-options.R"))
source(file.path(here, "lavaan-scale.R"))
opts <- script_options(list(reps = "5", n = "2800", seed = "1", cores = "2", summarise = ""), here)
suppressPackageStartupMessages(library(tesmo))
options(tesmo.check_convergence = FALSE)
rds <- file.path(opts$out, "lavaan-agreement.rds")
targets <- c(corr = 0.02, t = 0.05)
group_names <- c(corr = "correlations", t = "thresholds", lambda = "loadings")

# Ordered answers (codes 1..C) of N persons from a parameter set on lavaan's
# scale: unit-variance latent responses, residual variances 1 - lambda' Psi lambda.
simulate_answers <- function(truth, N) {
  L <- truth$loadings
  residual_sd <- sqrt(1 - rowSums((L %*% truth$corr) * L))
  eta <- matrix(stats::rnorm(N * ncol(L)), N) %*% chol(truth$corr)
  ystar <- eta %*% t(L) + matrix(stats::rnorm(N * nrow(L)), N) * rep(residual_sd, each = N)
  y <- vapply(seq_len(nrow(L)), function(j) findInterval(ystar[, j], truth$thresholds[j, ], left.open = TRUE) + 1L,
              integer(N))
  colnames(y) <- rownames(L)
  as.data.frame(y)
}

# For threshold k of each item, the fewer of the answers at or below it and
# above it: how much the data say about it.
answers_beside <- function(y, C) {
  c(vapply(y, function(v) vapply(seq_len(C - 1), function(k) min(sum(v <= k), sum(v > k)), numeric(1)),
           numeric(C - 1)))
}

one_replication <- function(r, truth, setup, N, seed, cores) {
  set.seed(seed + r - 1)
  y <- simulate_answers(truth, N)
  C <- ncol(truth$thresholds) + 1
  unseen <- vapply(y, function(v) length(unique(v)) < C, logical(1))
  if (any(unseen)) {
    stop("replication ", r, ": a category of ", paste(names(y)[unseen], collapse = ", "), " was not simulated")
  }
  lavaan_seconds <- system.time(lv <- fit_lavaan(y, setup))[["elapsed"]]
  est <- lavaan_parameters(lv)
  est <- turn_factors(est, matching_signs(est$loadings, truth$loadings))
  seconds <- system.time(fit <- tesmo(y, type = "cifa", pattern = setup$pattern, cores = cores,
                                      seed = seed + r - 1, progress = FALSE))[["elapsed"]]
  draws <- tesmo_on_lavaan_scale(fit, truth$loadings)
  chains <- posterior::bind_draws(lapply(draws, posterior::as_draws_array), along = "chain")
  s <- posterior::summarise_draws(chains, mean = mean, sd = stats::sd, mcse = posterior::mcse_mean,
                                  rhat = posterior::rhat, ess = posterior::ess_bulk)
  values <- data.frame(rep = r, variable = s$variable, group = sub("\\[.*", "", s$variable),
                       truth = flatten_set(truth, setup$pattern), lavaan = flatten_set(est, setup$pattern),
                       lavaan_se = flatten_set(lavaan_parameters(lv, "se"), setup$pattern),
                       tesmo = as.numeric(s$mean), tesmo_sd = as.numeric(s$sd), mcse = as.numeric(s$mcse),
                       rhat = as.numeric(s$rhat), ess = as.numeric(s$ess),
                       row.names = NULL)
  values$beside <- NA_real_
  values$beside[values$group == "t"] <- answers_beside(y, C)
  stopifnot(identical(names(flatten_set(truth, setup$pattern)), s$variable))
  cat(sprintf("replication %d: tesmo %.0f s, lavaan %.1f s\n", r, seconds, lavaan_seconds))
  list(values = values, seconds = seconds, lavaan_seconds = lavaan_seconds,
       settings = list(chains = fit$chains, n_iter = fit$n_iter, burnin = fit$burnin, thin = fit$thin,
                       sampler = fit$control$sampler))
}

if (opts$summarise != "only") {
  data(bfi, package = "psychTools")
  setup <- cfa_setup(names(bfi)[1:25])
  lv_bfi <- fit_lavaan(bfi, setup)
  truth <- lavaan_parameters(lv_bfi)
  start <- Sys.time()
  runs <- lapply(seq_len(as.integer(opts$reps)), one_replication, truth = truth, setup = setup,
                 N = as.integer(opts$n), seed = as.integer(opts$seed), cores = as.integer(opts$cores))
  saveRDS(list(runs = runs, opts = opts, bfi_nobs = lavaan::lavInspect(lv_bfi, "nobs"),
               minutes = as.numeric(difftime(Sys.time(), start, units = "mins")),
               when = format(Sys.time(), "%Y-%m-%d %H:%M UTC", tz = "UTC"), node = Sys.info()[["nodename"]],
               versions = c(R = R.version.string, tesmo = as.character(utils::packageVersion("tesmo")),
                            lavaan = as.character(utils::packageVersion("lavaan")))), rds)
}

# ---- The report ----
res <- readRDS(rds)
v <- do.call(rbind, lapply(res$runs, `[[`, "values"))
v$d_tl <- v$tesmo - v$lavaan
v$d_lt <- v$lavaan - v$truth
v$d_tt <- v$tesmo - v$truth
reps <- length(res$runs)
st <- res$runs[[1]]$settings
fmt <- function(x, digits = 3) formatC(x, format = "f", digits = digits)
largest <- function(x, d) x[which.max(abs(x[[d]])), ]
where <- function(row) sprintf("%s, rep %d", row$variable, row$rep)

lines <- c("# Agreement with lavaan's categorical CFA (WLSMV) on data simulated from its estimates", "",
           sprintf("Run %s on %s, %.0f minutes; %s, tesmo %s, lavaan %s.", res$when, res$node, res$minutes,
                   res$versions[["R"]], res$versions[["tesmo"]], res$versions[["lavaan"]]), "",
           "## Settings", "",
           sprintf(paste("- Truth: lavaan's `cfa()` of psychTools' bfi, the 25 items ordered, the five scales as",
                         "factors, `std.lv = TRUE`, `estimator = \"WLSMV\"` (%d persons with every answer,",
                         "listwise): 25 loadings, 10 factor correlations, 125 thresholds."), res$bfi_nobs),
           sprintf(paste("- %d replications (seeds %d to %d), each %s persons simulated from the truth:",
                         "y* = Lambda eta + eps, var(y*) = 1, eta ~ N(0, Psi), answer k when",
                         "t[j,k-1] < y*_j <= t[j,k]; no missing answers."), reps, as.integer(res$opts$seed),
                   as.integer(res$opts$seed) + reps - 1L, res$opts$n),
           "- lavaan: the same call on the simulated answers.",
           sprintf(paste("- tesmo: `tesmo(y, type = \"cifa\", pattern = <scales>, cores = %s)`, otherwise the",
                         "defaults: %d chains of %d iterations after %d burn-in, every %d-th kept,",
                         "sampler \"%s\"; %.0f s per fit (median; lavaan %.1f s)."), res$opts$cores, st$chains,
                   st$n_iter, st$burnin, st$thin, st$sampler,
                   stats::median(vapply(res$runs, `[[`, numeric(1), "seconds")),
                   stats::median(vapply(res$runs, `[[`, numeric(1), "lavaan_seconds"))),
           paste("- tesmo's draws are put on lavaan's scale one by one, s_j = sqrt(1 + a_j' Corr a_j):",
                 "loading a_j / s_j, threshold k (tau[j,k] - c_j) / s_j with tau[j,1] = 0, correlations as",
                 "drawn; the posterior means of these are compared. Each fit's factors are turned to the",
                 "truth's signs (the sign of a factor is not identified)."), "")

# The table per group: tesmo against lavaan, and both against the truth.
lines <- c(lines, "## Differences per group (all replications)", "",
           paste("| group | n | target | max abs tesmo - lavaan (where) | median abs | verdict |",
                 "max abs lavaan - truth | max abs tesmo - truth | median abs lavaan - truth |",
                 "median abs tesmo - truth |"),
           "|---|---|---|---|---|---|---|---|---|---|")
verdicts <- character(0)
for (g in names(group_names)) {
  x <- v[v$group == g, ]
  top <- largest(x, "d_tl")
  target <- if (g %in% names(targets)) targets[[g]] else NA
  verdict <- if (is.na(target)) "(information)" else if (abs(top$d_tl) <= target) "pass" else "FAIL"
  verdicts[g] <- verdict
  lines <- c(lines, sprintf("| %s | %d | %s | %s (%s) | %s | %s | %s | %s | %s | %s |", group_names[[g]],
                            nrow(x) / reps, if (is.na(target)) "-" else fmt(target, 2), fmt(abs(top$d_tl)),
                            where(top), fmt(stats::median(abs(x$d_tl))), verdict, fmt(max(abs(x$d_lt))),
                            fmt(max(abs(x$d_tt))), fmt(stats::median(abs(x$d_lt))), fmt(stats::median(abs(x$d_tt)))))
}
lines <- c(lines, "", paste("n: parameters per replication. Abs: absolute value; maxima and medians over all",
                            "parameters of the group and all replications."), "")

# Per replication: the largest difference, the Monte Carlo error of tesmo's
# means and lavaan's standard errors, for scale.
lines <- c(lines, "## Per replication", "",
           paste("| rep | group | max abs tesmo - lavaan | median abs | max MCSE of tesmo's means | median lavaan SE |",
                 "max abs lavaan - truth | max abs tesmo - truth | max R-hat | min bulk ESS |"),
           "|---|---|---|---|---|---|---|---|---|---|")
for (r in seq_len(reps)) for (g in names(group_names)) {
  x <- v[v$rep == r & v$group == g, ]
  lines <- c(lines, sprintf("| %d | %s | %s | %s | %s | %s | %s | %s | %s | %.0f |", r, group_names[[g]],
                            fmt(max(abs(x$d_tl))), fmt(stats::median(abs(x$d_tl))), fmt(max(x$mcse), 4),
                            fmt(stats::median(x$lavaan_se)), fmt(max(abs(x$d_lt))), fmt(max(abs(x$d_tt))),
                            fmt(max(x$rhat)), min(x$ess)))
}
lines <- c(lines, "")

# The thresholds in detail: the largest differences, and the differences by
# how many answers lie beside a threshold (few answers: prior and model
# carry more weight in tesmo; lavaan's thresholds are the margins' normal
# quantiles).
th <- v[v$group == "t", ]
top <- th[order(-abs(th$d_tl)), ][seq_len(min(10, nrow(th))), ]
lines <- c(lines, "## The ten largest threshold differences", "",
           paste("| threshold | rep | truth | lavaan | tesmo | tesmo - lavaan | tesmo's posterior sd | MCSE |",
                 "lavaan SE | answers beside |"), "|---|---|---|---|---|---|---|---|---|---|",
           sprintf("| %s | %d | %s | %s | %s | %s | %s | %s | %s | %.0f |", top$variable, top$rep, fmt(top$truth),
                   fmt(top$lavaan), fmt(top$tesmo), fmt(top$d_tl), fmt(top$tesmo_sd), fmt(top$mcse, 4),
                   fmt(top$lavaan_se), top$beside), "",
           "Answers beside: the fewer of the answers at or below the threshold and above it.", "")
bins <- cut(th$beside, c(0, 50, 100, 200, 500, Inf), right = FALSE)
lines <- c(lines, "## Thresholds by the answers beside them", "",
           paste("| answers beside | n | median abs tesmo - lavaan | max abs | mean tesmo - lavaan |",
                 "median abs lavaan - truth | median abs tesmo - truth |"), "|---|---|---|---|---|---|---|")
for (b in levels(bins)) {
  x <- th[!is.na(bins) & bins == b, ]
  if (nrow(x) == 0) next
  lines <- c(lines, sprintf("| %s | %d | %s | %s | %s | %s | %s |", b, nrow(x), fmt(stats::median(abs(x$d_tl))),
                            fmt(max(abs(x$d_tl))), fmt(mean(x$d_tl)), fmt(stats::median(abs(x$d_lt))),
                            fmt(stats::median(abs(x$d_tt)))))
}
lines <- c(lines, "")

# Root mean squared error against the truth, per estimator and group.
rmse <- function(d) sqrt(mean(d^2))
lines <- c(lines, "## Root mean squared error against the truth", "", "| group | lavaan | tesmo |", "|---|---|---|",
           vapply(names(group_names), function(g) {
             x <- v[v$group == g, ]
             sprintf("| %s | %s | %s |", group_names[[g]], fmt(rmse(x$d_lt)), fmt(rmse(x$d_tt)))
           }, character(1)), "")

# A short reading from the numbers.
z_tl <- v$d_tl / v$mcse
worst <- v[which.max(v$rhat), ]
sparse <- th[th$beside < 100, ]
median_in <- function(d, g) stats::median(abs(d[v$group == g]))
lines <- c(lines, "## Reading", "",
           sprintf(paste("Correlations: %s (largest |tesmo - lavaan| %s against the target %s); thresholds: %s",
                         "(largest %s against %s)."), verdicts[["corr"]], fmt(max(abs(v$d_tl[v$group == "corr"]))),
                   fmt(targets[["corr"]], 2), verdicts[["t"]], fmt(max(abs(v$d_tl[v$group == "t"]))),
                   fmt(targets[["t"]], 2)), "",
           sprintf(paste("Monte Carlo error of tesmo's means: the largest MCSE is %s (correlations), %s",
                         "(thresholds); the median |tesmo - lavaan| is %.1f MCSEs, %s. Beside the estimators'",
                         "sampling error the differences are small: the median |tesmo - lavaan|",
                         "is %s (correlations) and %s (thresholds), the median |lavaan - truth| %s and %s, the",
                         "median |tesmo - truth| %s and %s."),
                   fmt(max(v$mcse[v$group == "corr"]), 4), fmt(max(v$mcse[v$group == "t"]), 4),
                   stats::median(abs(z_tl)),
                   if (stats::median(abs(z_tl)) > 2) "so the differences are mostly the estimators' own"
                   else "so Monte Carlo error accounts for much of them",
                   fmt(median_in(v$d_tl, "corr")), fmt(median_in(v$d_tl, "t")),
                   fmt(median_in(v$d_lt, "corr")), fmt(median_in(v$d_lt, "t")), fmt(median_in(v$d_tt, "corr")),
                   fmt(median_in(v$d_tt, "t"))), "",
           sprintf(paste("lavaan's thresholds are the normal quantiles of each item's margin; tesmo's are",
                         "posterior means from all answers under the model and the prior. They differ most where",
                         "few answers lie beside a threshold: below 100 answers (%d thresholds) the median",
                         "|tesmo - lavaan| is %s against %s elsewhere, and tesmo's mean is the nearer to the",
                         "truth in %d of them."), nrow(sparse), fmt(stats::median(abs(sparse$d_tl))),
                   fmt(stats::median(abs(th$d_tl[th$beside >= 100]))), sum(abs(sparse$d_tt) < abs(sparse$d_lt))), "",
           sprintf(paste("The least converged mean: %s in replication %d, R-hat %.3f, bulk ESS %.0f (MCSE %s);",
                         "%d of %d means have R-hat above 1.01 and %d a bulk ESS below 400."),
                   worst$variable, worst$rep, worst$rhat, worst$ess, fmt(worst$mcse, 4), sum(v$rhat > 1.01),
                   nrow(v), sum(v$ess < 400)), "")
writeLines(lines, file.path(opts$out, "lavaan-agreement.md"))
cat(lines, sep = "\n")
