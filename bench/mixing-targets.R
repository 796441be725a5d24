# Mixing of the fits that a user runs with the fitting function's defaults,
# side by side with the collapsed sampler (the default before the expanded
# one): psychTools' `ability` (16 items of four item types; the 1509 persons
# with at least one answer) under "eifa" with K = 1, 2 and 3 and under
# "cifa" with K = 4 by item type, and the README's "tesmo_pred" fit on
# `skills`. Every fit runs with tesmo()'s defaults (chains, n_iter, burnin)
# on a multicore plan of two workers, as a user with two cores would set;
# only the sampler differs. Reports per fit and sampler the seconds, the
# largest rank-normalised split R-hat, the smallest bulk ESS of each
# parameter group and the smallest bulk ESS per second; writes a section of
# bench/results/results.md and the table to bench/results/mixing-targets.csv.
# Not a test.
#
#   Rscript bench/mixing-targets.R [--seed=1] [--spatial=1]
suppressMessages(library(tesmo))
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])),
                 "sections.R"))
seed <- opt("seed", 1L)
spatial <- opt("spatial", 1L)
options(tesmo.check_convergence = FALSE)
future::plan(future::multicore, workers = 2)

data(ability, package = "psychTools")
y <- ability[rowSums(!is.na(ability)) > 0, ]
types <- sub("\\..*", "", colnames(y))
pattern <- outer(types, unique(types), "==") + 0
colnames(pattern) <- unique(types)

fits <- list(
  "ability eifa K=1" = list(y = y, K = 1),
  "ability eifa K=2" = list(y = y, K = 2),
  "ability eifa K=3" = list(y = y, K = 3),
  "ability cifa K=4" = list(y = y, type = "cifa", pattern = pattern))
if (spatial) {
  fits[["skills tesmo_pred (README)"]] <- list(
    y = skills$responses, type = "tesmo_pred", pattern = skills$pattern, covariates = ~ age,
    data = skills$persons, coords = skills$persons[, c("x", "y")])
}
samplers <- list(collapsed = "collapsed", default = NULL)

# The largest R-hat and smallest bulk ESS of each parameter group (the
# persons' traits left out), over the pooled chains.
by_group <- function(fit) {
  d <- posterior::summarise_draws(posterior::as_draws_array(fit), "rhat", "ess_bulk")
  group <- sub("\\[.*", "", d$variable)
  keep <- group != "theta" & is.finite(d$rhat)
  d <- d[keep, ]
  group <- group[keep]
  list(rhat = max(d$rhat), worst = d$variable[which.max(d$rhat)],
       ess = vapply(split(d$ess_bulk, group), min, numeric(1)))
}

load_before <- readLines("/proc/loadavg")
rows <- list()
for (name in names(fits)) {
  for (sampler in names(samplers)) {
    args <- c(fits[[name]], list(seed = seed, progress = FALSE,
                                 control = tesmo_control(sampler = samplers[[sampler]])))
    started <- proc.time()[["elapsed"]]
    fit <- do.call(tesmo, args)
    seconds <- proc.time()[["elapsed"]] - started
    g <- by_group(fit)
    rows[[length(rows) + 1]] <- data.frame(
      fit = name, sampler = if (is.null(samplers[[sampler]])) fit$model$control$sampler else sampler,
      chains = fit$chains, draws = fit$n_iter, burnin = fit$burnin, seconds = round(seconds, 1),
      rhat_max = round(g$rhat, 3), rhat_worst = g$worst,
      ess_bulk_min = paste(sprintf("%s %.0f", names(g$ess), g$ess), collapse = ", "),
      ess_per_second = round(min(g$ess) / seconds, 1))
    print(rows[[length(rows)]])
  }
}
table <- do.call(rbind, rows)
print(table)
utils::write.csv(table, file.path("bench", "results", "mixing-targets.csv"), row.names = FALSE)

section <- c(
  "## Mixing of the default fits (bench/mixing-targets.R)",
  "",
  sprintf("tesmo()'s defaults (chains, n_iter, burnin) on a multicore plan of 2 workers, seed %d; the default sampler against the collapsed one. Run %s on %s (load before: %s; after: %s).",
          seed, format(Sys.time(), "%Y-%m-%d %H:%M"), Sys.info()[["nodename"]], load_before,
          readLines("/proc/loadavg")),
  "",
  "| fit | sampler | chains x draws (burn-in) | seconds | R-hat max (where) | bulk ESS min per group | min bulk ESS / s |",
  "|---|---|---|---|---|---|---|",
  sprintf("| %s | %s | %d x %d (%d) | %.1f | %.3f (%s) | %s | %.1f |", table$fit, table$sampler, table$chains,
          table$draws, table$burnin, table$seconds, table$rhat_max, table$rhat_worst, table$ess_bulk_min,
          table$ess_per_second))
write_results_section("mixing-targets", section)
