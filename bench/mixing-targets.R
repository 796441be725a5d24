# Mixing of the fits that a user runs with the fitting function's defaults,
# side by side with the collapsed sampler (the default before the expanded
# one): psychTools' `ability` (16 items of four item types; the 1509 persons
# with at least one answer) under "eifa" with K = 1, 2 and 3 and under
# "cifa" with K = 4 by item type; the README's "tesmo_pred" fit on `skills`
# (its own n_iter = 6000 and burnin = 1000); "tesmo" on 1000 simulated
# persons at 100 places (20 items, K = G = 2, exact components); and a
# nearest-neighbour "tesmo" fit at 2000 places (one simulated person each,
# 15 neighbours), whose default sampler is the componentwise one and which
# is run with it alone.
# Every fit runs with tesmo()'s defaults (chains, n_iter, burnin, thin) on a
# multicore plan of two workers, as a user with two cores would set; only
# the sampler differs. Reports per fit and sampler the seconds, the largest
# rank-normalised split R-hat, the smallest bulk ESS of each parameter group
# and the smallest bulk ESS per second; writes a section of
# bench/results/results.md and the table to bench/results/mixing-targets.csv.
# Not a test.
#
#   Rscript bench/mixing-targets.R [--seed=1] [--spatial=1] [--ability=1] [--only=REGEX]
#                                  [--samplers=collapsed,default] [--seeds=FROM:TO]
#                                  [--section=mixing-targets]
#
# --only keeps the fits whose names match REGEX, --samplers the samplers
# named; --section names the section of the results written (and the CSV
# file), so that a run of a few fits, or under another BLAS (chosen per
# process through R_LD_LIBRARY_PATH, as bench/run.sh does), keeps the full
# run's section. --seeds runs every fit at each seed in turn (in place of
# --seed) and adds, per fit and sampler, how many seeds meet every target:
# one seed's R-hat and ESS are draws of their own, and a fit whose slowest
# parameter has a few hundred effective draws lands either side of R-hat
# 1.01 by chance.
suppressMessages(library(tesmo))
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])),
                 "sections.R"))
seed <- opt("seed", 1L)
seed_range <- opt("seeds", "")
seeds <- if (nzchar(seed_range)) {
  ends <- as.integer(strsplit(seed_range, ":", fixed = TRUE)[[1]])
  if (length(ends) != 2L || anyNA(ends) || ends[1] > ends[2]) stop("--seeds must be FROM:TO, not ", seed_range)
  seq(ends[1], ends[2])
} else {
  seed
}
sampler_names <- strsplit(opt("samplers", "collapsed,default"), ",", fixed = TRUE)[[1]]
spatial <- opt("spatial", 1L)
with_ability <- opt("ability", 1L)
only <- opt("only", "")
section_name <- opt("section", "mixing-targets")
options(tesmo.check_convergence = FALSE)
future::plan(future::multicore, workers = 2)

# Persons at L places in the unit square (every place used), two factors of
# ten items each, one exponential component per factor (T = 0.8 and 0.6,
# phi = 0.2 and 0.4), correlation 0.3 of the unstructured part.
simulate_spatial <- function(N, L, J = 20L, seed = 1L) {
  set.seed(seed)
  xy <- matrix(runif(2 * L), L, dimnames = list(NULL, c("x", "y")))
  place <- c(seq_len(L), sample.int(L, N - L, replace = TRUE))
  D <- as.matrix(dist(xy))
  w <- sapply(c(0.2, 0.4), function(phi) c(t(chol(exp(-D / phi) + diag(1e-8, L))) %*% rnorm(L)))
  theta <- w[place, ] %*% diag(c(0.8, 0.6)) + matrix(rnorm(2 * N), N) %*% chol(matrix(c(1, 0.3, 0.3, 1), 2))
  pattern <- cbind(rep(1:0, each = J / 2), rep(0:1, each = J / 2))
  A <- pattern * runif(2 * J, 0.7, 1.4)
  y <- (theta %*% t(A) + rep(rnorm(J, 0, 0.7), each = N) + matrix(rnorm(N * J), N) > 0) * 1
  list(y = y, type = "tesmo", pattern = pattern, places = place, place_coords = xy)
}

fits <- list()
if (with_ability) {
  data(ability, package = "psychTools")
  y <- ability[rowSums(!is.na(ability)) > 0, ]
  types <- sub("\\..*", "", colnames(y))
  pattern <- outer(types, unique(types), "==") + 0
  colnames(pattern) <- unique(types)
  fits[["ability eifa K=1"]] <- list(args = list(y = y, K = 1))
  fits[["ability eifa K=2"]] <- list(args = list(y = y, K = 2))
  fits[["ability eifa K=3"]] <- list(args = list(y = y, K = 3))
  fits[["ability cifa K=4"]] <- list(args = list(y = y, type = "cifa", pattern = pattern))
}
if (spatial) {
  fits[["skills tesmo_pred (README, n_iter 6000, burnin 1000)"]] <- list(args = list(
    y = skills$responses, type = "tesmo_pred", pattern = skills$pattern, covariates = ~ age,
    data = skills$persons, coords = skills$persons[, c("x", "y")], n_iter = 6000, burnin = 1000))
  fits[["simulated tesmo, 1000 persons at 100 places"]] <- list(args = simulate_spatial(1000L, 100L))
  fits[["simulated tesmo, NNGP at 2000 places"]] <- list(args = c(simulate_spatial(2000L, 2000L), neighbors = 15L),
                                                         samplers = list(default = NULL))
}
samplers <- list(collapsed = "collapsed", default = NULL)
if (nzchar(only)) fits <- fits[grepl(only, names(fits))]
keep_samplers <- function(list) list[names(list) %in% sampler_names]

# The largest R-hat and smallest bulk ESS of each parameter group (the
# persons' traits left out), over the pooled chains.
by_group <- function(fit) {
  d <- posterior::summarise_draws(posterior::as_draws_array(fit), "rhat", "ess_bulk")
  group <- sub("\\[.*", "", d$variable)
  keep <- group != "Theta" & is.finite(d$rhat)
  d <- d[keep, ]
  group <- group[keep]
  rhat <- as.numeric(d$rhat)
  list(rhat = max(rhat), worst = d$variable[which.max(rhat)],
       ess = vapply(split(as.numeric(d$ess_bulk), group), min, numeric(1)))
}

load_before <- readLines("/proc/loadavg")
rows <- list()
for (seed in seeds) for (name in names(fits)) {
  fit_samplers <- keep_samplers(if (is.null(fits[[name]]$samplers)) samplers else fits[[name]]$samplers)
  for (sampler in names(fit_samplers)) {
    args <- c(fits[[name]]$args, list(seed = seed, progress = FALSE,
                                      control = tesmo_control(sampler = fit_samplers[[sampler]])))
    started <- proc.time()[["elapsed"]]
    fit <- do.call(tesmo, args)
    seconds <- proc.time()[["elapsed"]] - started
    g <- by_group(fit)
    rows[[length(rows) + 1]] <- data.frame(
      fit = name, seed = seed, sampler = fit$control$sampler, chains = fit$chains, iterations = fit$n_iter,
      burnin = fit$burnin, thin = fit$thin, seconds = round(seconds, 1),
      rhat_max = g$rhat, rhat_worst = g$worst,
      ess_bulk_min = paste(sprintf("%s %.0f", names(g$ess), g$ess), collapse = ", "),
      ess_min = round(min(g$ess)), ess_per_second = round(min(g$ess) / seconds, 1))
    print(rows[[length(rows)]])
  }
}
table <- do.call(rbind, rows)
print(table)
utils::write.csv(table, file.path("bench", "results", paste0(section_name, ".csv")), row.names = FALSE)

# Whether a row meets its targets: R-hat below 1.01, bulk ESS of at least 400
# for every parameter, within 60 s (ability) or 120 s (the spatial fits).
meets_targets <- function(table) {
  table$rhat_max < 1.01 & table$ess_min >= 400 & table$seconds <= ifelse(grepl("^ability", table$fit), 60, 120)
}
seeds_text <- if (length(seeds) > 1) sprintf("seeds %d to %d", seeds[1], seeds[length(seeds)]) else sprintf("seed %d", seeds)
by_seed <- length(seeds) > 1
samplers_text <- if (setequal(sampler_names, names(samplers))) "the default sampler against the collapsed one" else
  paste("the samplers", paste(sampler_names, collapse = ", "), "alone")
section <- c(
  sprintf("## Mixing of the default fits (bench/mixing-targets.R%s)",
          paste0(if (nzchar(only)) sprintf(" --only='%s'", only) else "",
                 if (by_seed) sprintf(" --seeds=%s", seed_range) else "")),
  "",
  sprintf("tesmo()'s defaults (chains, n_iter, burnin, thin) on a multicore plan of 2 workers, %s; %s. BLAS: %s. Run %s on %s (load before: %s; after: %s). Targets: every parameter R-hat < 1.01 and bulk ESS >= 400, within 60 s (ability) or 120 s (the spatial fits).",
          seeds_text, samplers_text, extSoftVersion()[["BLAS"]], format(Sys.time(), "%Y-%m-%d %H:%M"), Sys.info()[["nodename"]],
          load_before, readLines("/proc/loadavg")),
  "",
  sprintf("| fit |%s sampler | chains x iterations (burn-in, thin) | seconds | R-hat max (where) | bulk ESS min per group | min bulk ESS / s |",
          if (by_seed) " seed |" else ""),
  paste0("|---|", if (by_seed) "---|", "---|---|---|---|---|---|"),
  sprintf("| %s |%s %s | %d x %d (%d, %d) | %.1f | %.3f (%s) | %s | %.1f |", table$fit,
          if (by_seed) sprintf(" %d |", table$seed) else "", table$sampler, table$chains,
          table$iterations, table$burnin, table$thin, table$seconds, table$rhat_max, table$rhat_worst,
          table$ess_bulk_min, table$ess_per_second))
if (by_seed) {
  met <- meets_targets(table)
  run <- paste(table$fit, table$sampler, sep = " / ")
  runs <- split(seq_len(nrow(table)), factor(run, levels = unique(run)))
  section <- c(section, "",
    "| fit | sampler | seeds meeting every target | R-hat max: median (range) | min bulk ESS: mean (range) | seconds: median |",
    "|---|---|---|---|---|---|",
    vapply(runs, function(r) sprintf("| %s | %s | %d of %d | %.3f (%.3f to %.3f) | %.0f (%.0f to %.0f) | %.1f |",
      table$fit[r[1]], table$sampler[r[1]], sum(met[r]), length(r), median(table$rhat_max[r]),
      min(table$rhat_max[r]), max(table$rhat_max[r]), mean(table$ess_min[r]), min(table$ess_min[r]),
      max(table$ess_min[r]), median(table$seconds[r])), character(1)))
}
write_results_section(section_name, section)
