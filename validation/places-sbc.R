# Simulation-based calibration of the spatial types through places: persons
# who share places (exact components) and the nearest-neighbour process.
# The simulation (sbc-functions.R) writes the persons' covariance out densely
# from the model's definition, the NNGP from its conditional regressions.
#
#   Rscript validation/places-sbc.R [--reps=200] [--cores=2] [--seed=1] [--problems=1,2,3,4,5,6,7,8] [--out=DIR]
#
# Writes DIR/places-sbc.md, DIR/places-sbc.png and DIR/places-sbc.rds (DIR
# defaults to validation/results/).

file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
here <- normalizePath(dirname(sub("^--file=", "", file_arg[1])))
source(file.path(here, "script-options.R"))
opts <- script_options(list(reps = "200", cores = "2", seed = "1", problems = "1,2,3,4,5,6,7,8"), here)
source(file.path(here, "sbc-functions.R"))
source(file.path(here, "sbc-summary.R"))
suppressPackageStartupMessages(library(tesmo))
options(tesmo.check_convergence = FALSE)
L <- 99L
bins <- 10L

# The spatial problems of sbc_problem() with places shared by persons, and with
# NNGP components of 3 neighbours in either order of the places, fitted with
# the default samplers through places (the collapsed one for exact
# components, the augmented one for NNGP components) and, in the last two
# problems, with the componentwise one. These mix the covariance parameters
# faster than the plain one for which the spacing of sbc_problem() was
# chosen; the spacing is kept.
place_problems <- list(
  `tesmo, 30 persons at 10 places` = c(sbc_problem("tesmo"), list(places = 10L)),
  `tesmo_pred, 30 persons at 10 places` = c(sbc_problem("tesmo_pred"), list(places = 10L)),
  `tesmo NNGP m = 3, 30 places` =
    c(sbc_problem("tesmo"), list(places = 30L, neighbors = 3L, neighbor_order = "coordinate")),
  `tesmo_pred NNGP m = 3, 30 persons at 15 places` =
    c(sbc_problem("tesmo_pred"), list(places = 15L, neighbors = 3L, neighbor_order = "coordinate")),
  `tesmo NNGP m = 3 max-min, 30 places` =
    c(sbc_problem("tesmo"), list(places = 30L, neighbors = 3L, neighbor_order = "maxmin")),
  `tesmo_pred NNGP m = 3 max-min, 30 persons at 15 places` =
    c(sbc_problem("tesmo_pred"), list(places = 15L, neighbors = 3L, neighbor_order = "maxmin")),
  `tesmo NNGP m = 3 max-min, 30 places, componentwise` =
    c(sbc_problem("tesmo"), list(places = 30L, neighbors = 3L, neighbor_order = "maxmin", sampler = "componentwise")),
  `tesmo_pred NNGP m = 3 max-min, 30 persons at 15 places, componentwise` =
    c(sbc_problem("tesmo_pred"), list(places = 15L, neighbors = 3L, neighbor_order = "maxmin",
                                      sampler = "componentwise")))

place_problems <- place_problems[as.integer(strsplit(opts$problems, ",")[[1]])]
reps <- as.integer(opts$reps)
seed <- as.integer(opts$seed)
tasks <- do.call(c, lapply(seq_along(place_problems), function(p) {
  lapply(seq_len(reps), function(r) list(label = names(place_problems)[p], problem = place_problems[[p]],
                                         seed = 1000000L * seed + 200000L + 10000L * p + r))
}))
run_task <- function(task, L) {
  tryCatch(c(list(type = task$label), suppressWarnings(sbc_replication(task$seed, task$problem, L = L))),
           error = function(e) list(type = task$label, seed = task$seed, error = conditionMessage(e)))
}

start <- Sys.time()
cores <- as.integer(opts$cores)
flat <- run_tasks(tasks, run_task, cores, here, L = L)
minutes <- as.numeric(difftime(Sys.time(), start, units = "mins"))
results <- split(flat, factor(vapply(flat, `[[`, "", "type"), levels = names(place_problems)))
for (e in Filter(function(r) !is.null(r$error), flat)) message(sprintf("%s, seed %d: %s", e$type, e$seed, e$error))
saveRDS(list(results = results, minutes = minutes), file.path(opts$out, "places-sbc.rds"))

rows <- summarise_sbc(results, L, bins)
tab <- do.call(rbind, lapply(rows, function(r) as.data.frame(r[c("type", "group", "scalars", "replications", "lag1", "p_pooled", "z_bias", "z_spread", "p_single", "verdict")])))
fmt <- function(x, digits = 3) sprintf(paste0("%.", digits, "f"), as.numeric(x))
lines <- c(
  "# Simulation-based calibration through places",
  "",
  sprintf("Written by `validation/places-sbc.R` on %s: %d replications per problem (seed %d), %d kept draws each, ranks in %d bins; %.0f minutes on %d workers. Priors and tests as in `results.md` (`sbc.R`); the fits run through places with the default samplers (collapsed for exact components, augmented for NNGP ones) unless the problem names another, `standardize = FALSE`.",
          format(start, "%Y-%m-%d"), reps, seed, L, bins, minutes, cores),
  "",
  "| problem | group | scalars | replications | lag-1 acf | p pooled | z bias | z spread | p single | verdict |",
  "|---|---|---|---|---|---|---|---|---|---|",
  sprintf("| %s | %s | %d | %d | %s | %s | %s | %s | %s | %s |", tab$type, tab$group, tab$scalars,
          tab$replications, fmt(tab$lag1), fmt(tab$p_pooled), fmt(tab$z_bias, 2), fmt(tab$z_spread, 2),
          fmt(tab$p_single), tab$verdict))
writeLines(lines, file.path(opts$out, "places-sbc.md"))
plot_histograms(rows, file.path(opts$out, "places-sbc.png"))
print(tab, row.names = FALSE, digits = 3)
cat(sprintf("%d fits, %d errors, %.1f minutes\n", length(flat), sum(vapply(flat, function(r) !is.null(r$error), logical(1))), minutes))
