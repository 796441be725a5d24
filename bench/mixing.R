# Mixing on real data: the correlations of psychTools' `ability` (16 items of
# four item types; the 1509 persons with at least one answer) under the
# 4-factor confirmatory model, and the loadings of the 2-factor exploratory
# model of the same items, fitted by the default ("collapsed") sampler and by
# the plain one with the starting values the package used before ("old"),
# 2 chains of 4000 kept draws after 2000 burn-in in parallel, as a user
# would. Reports per sampler the rank-normalised split R-hat, bulk ESS and
# bulk ESS per second of the correlations, and the distance of their
# posterior means to lavaan's categorical CFA (WLSMV) of the same structure;
# writes a section of bench/results/results.md. Not a test.
#
#   Rscript bench/mixing.R [--iter=4000] [--burnin=2000] [--seed=1]
suppressMessages(library(tesmo))
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])),
                 "sections.R"))
n_iter <- opt("iter", 4000L)
burnin <- opt("burnin", 2000L)
seed <- opt("seed", 1L)
options(tesmo.check_convergence = FALSE)

data(ability, package = "psychTools")
y <- ability[rowSums(!is.na(ability)) > 0, ]
J <- ncol(y)
types <- sub("\\..*", "", colnames(y))
pattern <- outer(types, unique(types), "==") + 0
colnames(pattern) <- unique(types)

# lavaan's categorical CFA with unit factor variances.
lav_model <- paste(sprintf("%s =~ %s", colnames(pattern),
                           vapply(colnames(pattern), function(f) paste(colnames(y)[pattern[, f] == 1], collapse = " + "), "")),
                   collapse = "\n")
lav <- lavaan::cfa(lav_model, data = as.data.frame(y), ordered = colnames(y), std.lv = TRUE)
phi <- lavaan::lavInspect(lav, "std")$psi
lav_corr <- phi[lower.tri(phi)]

# The package's previous defaults: loadings starting at 0.5, intercepts at
# qnorm of each item's proportion of 1s, the plain sampler.
old_inits <- function(pattern) {
  list(A = 0.5 * pattern, c = qnorm(pmin(pmax(colMeans(y, na.rm = TRUE), 0.025), 0.975)))
}
samplers <- list(
  old = function(pattern) list(control = tesmo_control(sampler = "plain"), inits = old_inits(pattern)),
  new = function(pattern) list(control = tesmo_control(), inits = NULL))

run <- function(sampler, type, K) {
  pat <- if (type == "cifa") pattern else NULL
  setting <- samplers[[sampler]](if (is.null(pat)) outer(1:J, 1:K, ">=") + 0 else pat)
  started <- proc.time()[["elapsed"]]
  fit <- tesmo(y, type = type, K = K, pattern = pat, n_iter = n_iter, burnin = burnin,
               chains = 2, cores = 2, seed = seed, progress = FALSE,
               control = setting$control, inits = setting$inits)
  list(fit = fit, seconds = proc.time()[["elapsed"]] - started)
}

diagnostics <- function(fit, element) {
  draws <- posterior::as_draws_array(aperm(simplify2array(lapply(fit$draws, `[[`, element)), c(1, 3, 2)))
  d <- posterior::summarise_draws(draws, "mean", "rhat", "ess_bulk", "ess_tail")
  data.frame(variable = d$variable, mean = as.vector(unclass(d$mean)), rhat = as.vector(unclass(d$rhat)),
             ess_bulk = as.vector(unclass(d$ess_bulk)), ess_tail = as.vector(unclass(d$ess_tail)))
}

load_before <- readLines("/proc/loadavg")
rows <- list()
for (sampler in names(samplers)) {
  cifa <- run(sampler, "cifa", 4L)
  d <- diagnostics(cifa$fit, "corr")
  eifa <- run(sampler, "eifa", 2L)
  free <- c(outer(1:J, 1:2, ">=")) == 1
  e <- diagnostics(eifa$fit, "a")[free, ]
  rows[[sampler]] <- data.frame(
    sampler = sampler, seconds = round(cifa$seconds, 1),
    rhat_max = round(max(d$rhat), 3), ess_bulk_min = round(min(d$ess_bulk)),
    ess_per_second = round(min(d$ess_bulk) / cifa$seconds, 2),
    max_distance_to_lavaan = round(max(abs(d$mean - lav_corr)), 3),
    eifa_seconds = round(eifa$seconds, 1), eifa_loading_rhat_max = round(max(e$rhat), 3))
  cat(sampler, ": correlations\n")
  print(cbind(d, lavaan = lav_corr))
}
table <- do.call(rbind, rows)
print(table)

# Where the model holds, the posterior means and lavaan's estimates should
# agree: responses simulated from lavaan's estimates (loadings and thresholds
# of unit-variance latent responses, the data's pattern of missing answers),
# fitted by both.
lambda <- lavaan::lavInspect(lav, "std")$lambda
tau <- lavaan::lavInspect(lav, "std")$tau[, 1]
set.seed(seed)
traits <- matrix(rnorm(nrow(y) * ncol(pattern)), nrow(y)) %*% chol(phi)
latent <- traits %*% t(lambda) + matrix(rnorm(nrow(y) * J), nrow(y)) %*% diag(sqrt(1 - rowSums(lambda^2)))
simulated <- (latent > rep(tau, each = nrow(y))) + 0
simulated[is.na(y)] <- NA
simulated <- simulated[rowSums(!is.na(simulated)) > 0, ]
dimnames(simulated) <- list(NULL, colnames(y))
sim_lav <- lavaan::cfa(lav_model, data = as.data.frame(simulated), ordered = colnames(y), std.lv = TRUE)
sim_lav_corr <- lavaan::lavInspect(sim_lav, "std")$psi[lower.tri(phi)]
sim_fit <- tesmo(simulated, type = "cifa", pattern = pattern, n_iter = n_iter, burnin = burnin,
                 chains = 2, cores = 2, seed = seed, progress = FALSE)
sim_mean <- diagnostics(sim_fit, "corr")$mean
simulation <- c(ours_lavaan = max(abs(sim_mean - sim_lav_corr)), ours_truth = max(abs(sim_mean - lav_corr)),
                lavaan_truth = max(abs(sim_lav_corr - lav_corr)))
print(simulation)

gain <- table$ess_per_second[table$sampler == "new"] / table$ess_per_second[table$sampler == "old"]
section <- c(
  "## Mixing on real data (bench/mixing.R)",
  "",
  sprintf("psychTools' `ability`, %d persons with at least one answer, %d items; 2 chains of %d kept draws after %d burn-in, in parallel; seed %d. Run %s on %s (load before: %s; after: %s).",
          nrow(y), J, n_iter, burnin, seed, format(Sys.time(), "%Y-%m-%d %H:%M"),
          Sys.info()[["nodename"]], load_before, readLines("/proc/loadavg")),
  "",
  "- *old*: the plain sampler (Metropolis step of the correlations given the traits) from the previous default starting values (loadings 0.5);",
  "- *new*: the default, collapsed sampler (correlations with the traits integrated out, then a non-centred move given the standardised traits) from the default starting values.",
  "",
  "Confirmatory model, K = 4 by item type (6 correlations; R-hat is the largest, ESS the smallest over them; lavaan: categorical CFA, WLSMV, unit factor variances), and the largest R-hat of the free loadings of the exploratory model, K = 2:",
  "",
  "| sampler | seconds | R-hat max | bulk ESS min | bulk ESS / s | max abs(mean - lavaan) | eifa seconds | eifa loading R-hat max |",
  "|---|---|---|---|---|---|---|---|",
  do.call(sprintf, c(list("| %s | %s | %s | %s | %s | %s | %s | %s |"), lapply(table, as.character))),
  "",
  sprintf("Bulk ESS per second of the correlations: new / old = %.1f.", gain),
  "",
  sprintf("The same model on responses simulated from lavaan's estimates (with the data's missing answers), fitted by the new sampler and by lavaan: largest distance of the correlations' posterior means to lavaan's estimates %.3f, to the truth %.3f; of lavaan's estimates to the truth %.3f. Where the probit model holds, the two agree; on the real items (multiple choice, where guessing is not in the model) the full-information posterior and lavaan's pairwise estimator differ most for the correlations of the hardest item type (rotate).",
          simulation[["ours_lavaan"]], simulation[["ours_truth"]], simulation[["lavaan_truth"]]))

write_results_section("mixing", section)
