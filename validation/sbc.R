# Simulation-based calibration of every model type; see validation/README.md.
#
#   Rscript validation/sbc.R [--reps=200] [--spatialreps=400] [--cores=2] [--types=eifa,cifa,...] [--seed=1]
#                            [--ordinal=1] [--factors=3] [--out=DIR]
#
# --spatialreps sets the replications of "tesmo" and "tesmo_pred" (default:
# those of --reps): their groups have fewer scalars per replication, and
# their tests need more replications to tell a small bend from chance.
# --ordinal=1 gives the items ordered categories (sbc_problem()).
# --factors=3 fits "eifa" with three factors to seven items (sbc_problem()).
#   Rscript validation/sbc.R --summarise=only [--out=DIR]
#
# Writes DIR/results.md, DIR/results.png and the raw ranks DIR/results.rds
# (DIR defaults to validation/results/). With --summarise=only, the table
# and the histograms are written again from DIR/results.rds without fitting.

all_types <- c("eifa", "cifa", "cifa_pred", "tesmo", "tesmo_pred")
file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
here <- normalizePath(dirname(sub("^--file=", "", file_arg[1])))
source(file.path(here, "script-options.R"))
opts <- script_options(list(reps = "200", spatialreps = "", ordinal = "0", cores = "2", types = paste(all_types, collapse = ","),
                            seed = "1", factors = "2", summarise = ""), here)
out <- opts$out
reps <- as.integer(opts$reps)
spatial_reps <- if (nzchar(opts$spatialreps)) as.integer(opts$spatialreps) else reps
reps_of <- function(type) if (type %in% c("tesmo", "tesmo_pred")) spatial_reps else reps
ordinal <- opts$ordinal == "1"
eifa_factors <- as.integer(opts$factors)
cores <- as.integer(opts$cores)
types <- strsplit(opts$types, ",")[[1]]
if (!all(types %in% all_types)) stop("unknown model type in --types=", opts$types)
seed <- as.integer(opts$seed)
L <- 99L
bins <- 10L

source(file.path(here, "sbc-functions.R"))
source(file.path(here, "sbc-summary.R"))
suppressPackageStartupMessages(library(tesmo))
options(tesmo.check_convergence = FALSE)

if (opts$summarise == "only") {
  saved <- readRDS(file.path(out, "results.rds"))
  results <- saved$results
  settings <- saved$settings
  L <- settings$L
  bins <- settings$bins
} else {
  # One task per type and replication; its seed fixes the simulated data set
  # and the chain, so a replication gives the same ranks on any worker and in
  # any selection of types.
  tasks <- do.call(c, lapply(types, function(type) {
    lapply(seq_len(reps_of(type)), function(r) {
      list(type = type, seed = 1000000L * seed + 100000L * match(type, all_types) + r, ordinal = ordinal,
           eifa_factors = eifa_factors)
    })
  }))
  run_task <- function(task, L) {
    tryCatch(c(list(type = task$type), sbc_replication(task$seed, sbc_problem(task$type, task$ordinal, task$eifa_factors), L = L)),
             error = function(e) list(type = task$type, seed = task$seed, error = conditionMessage(e)))
  }

  start <- Sys.time()
  flat <- run_tasks(tasks, run_task, cores, here, L = L)
  minutes <- as.numeric(difftime(Sys.time(), start, units = "mins"))

  results <- split(flat, factor(vapply(flat, `[[`, "", "type"), levels = types))
  errors <- Filter(function(r) !is.null(r$error), flat)
  for (e in errors) message(sprintf("%s, seed %d: %s", e$type, e$seed, e$error))

  describe_problem <- function(type) {
    p <- sbc_problem(type, ordinal, eifa_factors)
    sprintf("- %s: N = %d persons, J = %d items%s, K = %d factors%s%s; loading pattern %s; burn-in %d, then every %d-th of %d iterations kept.",
            type, p$N, p$J,
            if (!is.null(p$categories)) sprintf(" with %s ordered categories", paste(p$categories, collapse = ", ")) else "",
            p$K,
            if (p$P > 0) sprintf(", P = %d standard normal covariates", p$P) else "",
            if (p$G > 0) sprintf(", G = %d latent components over persons uniform in the unit square (Euclidean distances), mixing pattern %s",
                                 p$G, paste(deparse(p$mixing), collapse = "")) else "",
            if (type == "eifa") "lower triangular" else "simple structure plus one cross-loading",
            p$burnin, p$thin, L * p$thin)
  }
  git <- function(...) tryCatch(system2("git", c("-C", here, ...), stdout = TRUE, stderr = FALSE),
                                error = function(e) "unknown", warning = function(w) "unknown")
  cpu <- grep("model name", readLines("/proc/cpuinfo", warn = FALSE), value = TRUE)
  settings <- list(
    date = format(start, "%Y-%m-%d"),
    machine = sprintf("%s, %d cores", if (length(cpu)) trimws(sub(".*:", "", cpu[1])) else "unknown CPU",
                      parallel::detectCores()),
    r_version = paste(R.version$major, R.version$minor, sep = "."),
    tesmo_version = as.character(utils::packageVersion("tesmo")),
    commit = git("rev-parse", "--short", "HEAD")[1],
    reps = paste(vapply(types, function(t) sprintf("%s %d", t, reps_of(t)), ""), collapse = ", "), L = L, bins = bins, minutes = minutes, cores = cores, seed = seed,
    problems = paste(vapply(types, describe_problem, ""), collapse = "\n"),
    priors = paste0("Priors (simulation and fit, `tesmo_priors()` arguments): ",
                    paste(sprintf("%s = %s", names(sbc_priors), unlist(sbc_priors)), collapse = ", "),
                    ". That is: c_j ~ N(0, 1); free loadings ~ N(1, 0.5^2); factor correlation ~ LKJ(2) (\"eifa\": identity); B entries ~ N(0, 0.5^2); ln T_free ~ N(ln 0.8, 0.4^2); ln phi ~ N(ln 0.3, 0.4^2); with ordered categories, the gaps between consecutive cut-points (the first at 0) log-normal, ln gap ~ N(ln 0.8, 0.4^2); traits normal with mean X B and covariance R (non-spatial) or (T kron I) blockdiag(exp(-D / phi_g)) (T kron I)' + R kron I (spatial)."))

  saveRDS(list(results = results, settings = settings), file.path(out, "results.rds"))
}
rows <- summarise_sbc(results, L, bins)
tab <- write_report(rows, results, settings, file.path(out, "results.md"))
plot_histograms(rows, file.path(out, "results.png"))
print(tab[, c("type", "group", "lag1", "p_pooled", "z_bias", "z_spread", "p_single", "verdict")], row.names = FALSE, digits = 3)
n_fits <- sum(lengths(results))
n_errors <- sum(vapply(results, function(rs) sum(!vapply(rs, function(r) is.null(r$error), logical(1))), 0))
cat(sprintf("%d fits, %d errors, %.1f minutes\n", n_fits, n_errors, settings$minutes))
