# Speed and memory of the spatial types through places, against "cifa_pred" on
# the same persons and items and, where it fits, the dense path. Not part of
# the test suite; run by bench/places.sh, which chooses the BLAS.
#
#   Rscript bench/places.R time CONFIG OUT.rds     time per iteration of one configuration
#   Rscript bench/places.R memory CONFIG OUT.rds   peak memory of one fit, in a fresh process
#   Rscript bench/places.R configs                 the configuration names
#   Rscript bench/places.R report DIR OUT.md       the Markdown table from DIR/*.rds
#   Rscript bench/places.R mixing L N_ITER OUT.md [PATHS]
#                                                  effective draws per second of the NNGP
#                                                  samplers (comma-separated; default
#                                                  all three) at N = L places
#   Rscript bench/places.R ratio CONFIG PATH REPS OUT.md
#                                                  PATH's time per iteration over
#                                                  "cifa_pred"'s, timed in turn
#
# Every model: K = 2 factors, J = 20 items (simple structure), P = 2
# covariates ("_pred" types), G = 2 components (one per factor), persons at
# places uniform in the unit square, every place used.

suppressPackageStartupMessages(library(tesmo))
options(tesmo.check_convergence = FALSE)

configs <- list(
  # Issue 18: exact components, persons sharing places.
  places_1000 = list(N = 1000L, L = 50L, paths = c("collapsed", "plain", "dense", "cifa_pred")),
  places_1600 = list(N = 1600L, L = 80L, paths = c("collapsed", "plain", "dense", "cifa_pred")),
  places_5000 = list(N = 5000L, L = 200L, paths = c("collapsed", "plain", "cifa_pred")),
  places_20000 = list(N = 20000L, L = 500L, paths = c("collapsed", "plain", "cifa_pred")),
  # Issue 19: a place per person, NNGP components with 15 neighbours.
  nngp_1000 = list(N = 1000L, L = 1000L, neighbors = 15L, paths = c("collapsed", "plain", "augmented", "componentwise", "cifa_pred")),
  nngp_10000 = list(N = 10000L, L = 10000L, neighbors = 15L, paths = c("collapsed", "plain", "augmented", "componentwise", "cifa_pred")),
  # The places in the coordinate order instead of the default max-min one.
  nngp_10000_coordinate = list(N = 10000L, L = 10000L, neighbors = 15L, neighbor_order = "coordinate",
                               paths = c("augmented", "cifa_pred")),
  nngp_50000 = list(N = 50000L, L = 50000L, neighbors = 15L, paths = c("collapsed", "augmented", "componentwise", "cifa_pred")))

simulate <- function(cfg, seed = 1) {
  set.seed(seed)
  J <- 20L
  place_xy <- matrix(runif(2 * cfg$L), cfg$L)
  place <- c(seq_len(cfg$L), sample.int(cfg$L, cfg$N - cfg$L, replace = TRUE))
  pattern <- cbind(rep(1:0, each = J / 2), rep(0:1, each = J / 2))
  X <- cbind(x1 = rnorm(cfg$N), x2 = rnorm(cfg$N))
  # A smooth surface per factor stands in for the components.
  surface <- cbind(sin(3 * place_xy[, 1]) + cos(2 * place_xy[, 2]), cos(4 * place_xy[, 1] * place_xy[, 2]))
  theta <- 0.5 * surface[place, ] + X %*% matrix(c(0.3, 0, 0, -0.3), 2) + matrix(rnorm(2 * cfg$N), cfg$N)
  y <- (theta %*% t(pattern) + matrix(rnorm(cfg$N * J), cfg$N) > 0) * 1
  list(y = y, X = X, pattern = pattern, place = place, place_xy = place_xy)
}

# The fitting routine's arguments and options for one path, n_iter kept
# iterations after `burnin`.
native_call <- function(sim, cfg, path, n_iter, burnin) {
  spatial <- path != "cifa_pred"
  control <- switch(path, collapsed = tesmo_control(sampler = "collapsed", dense = FALSE),
                    plain = tesmo_control(sampler = "plain", dense = FALSE),
                    augmented = tesmo_control(sampler = "augmented", dense = FALSE),
                    componentwise = tesmo_control(sampler = "componentwise", dense = FALSE),
                    dense = tesmo_control(dense = TRUE), cifa_pred = tesmo_control())
  model <- tesmo:::resolve_model(
    sim$y, type = if (spatial) "tesmo_pred" else "cifa_pred", pattern = sim$pattern,
    covariates = sim$X, places = if (spatial) sim$place,
    place_coords = if (spatial) sim$place_xy, neighbors = if (spatial) cfg$neighbors,
    neighbor_order = if (spatial && !is.null(cfg$neighbor_order)) cfg$neighbor_order else tesmo:::neighbor_orders,
    control = control, n_iter = n_iter, burnin = burnin, standardize = FALSE,
    priors = tesmo_priors(phi_median = 0.3))
  list(args = tesmo:::native_args(model), options = tesmo:::native_options(model))
}

run_fit <- function(call) tesmo:::fit_cpp(call$args, call$options)

# The dense path and the NNGP with many places take seconds per iteration:
# they are timed once, from short runs after a burn-in long enough for the
# adaptation's first wide proposals to have passed (those are often outside
# the components' numerical range, rejected before any factorisation, and
# would make an iteration look cheaper than it is).
is_slow <- function(cfg, path) path == "dense" || (path != "cifa_pred" && cfg$L >= 10000L)

# Time per iteration: the difference of two run lengths after the same
# burn-in, so that set-up and the early adaptation cancel; median over reps.
time_config <- function(name, reps = 3L) {
  cfg <- configs[[name]]
  sim <- simulate(cfg)
  out <- lapply(cfg$paths, function(path) {
    slow <- is_slow(cfg, path)
    n <- if (slow) c(5L, 15L) else c(20L, 100L)
    burnin <- if (slow) 20L else 50L
    r <- if (slow) 1L else reps
    per <- vapply(seq_len(r), function(i) {
      set.seed(i)
      short <- system.time(run_fit(native_call(sim, cfg, path, n[1], burnin)))[["elapsed"]]
      long <- system.time(run_fit(native_call(sim, cfg, path, n[2], burnin)))[["elapsed"]]
      (long - short) / diff(n)
    }, numeric(1))
    data.frame(config = name, N = cfg$N, L = cfg$L, neighbors = if (is.null(cfg$neighbors)) NA else cfg$neighbors,
               path = path, seconds_per_iteration = stats::median(per), reps = r)
  })
  out <- do.call(rbind, out)
  attr(out, "load") <- readLines("/proc/loadavg")
  out
}

# Peak resident memory of one fit (20 burn-in, 20 kept draws with the traits;
# 2 and 3 for the slow ones) above the process's resident memory just before
# it, after a warm-up fit.
memory_config <- function(name, path) {
  cfg <- configs[[name]]
  sim <- simulate(cfg)
  status <- function() {
    s <- readLines("/proc/self/status")
    vapply(c("VmRSS", "VmHWM"), function(k) 1024 * as.numeric(gsub("[^0-9]", "", grep(paste0("^", k, ":"), s, value = TRUE))), 0)
  }
  small <- sim
  keep <- sim$place <= min(cfg$L, 30L)
  small$y <- sim$y[keep, ]; small$X <- sim$X[keep, ]; small$place <- sim$place[keep]
  small$place_xy <- sim$place_xy[seq_len(min(cfg$L, 30L)), ]
  invisible(run_fit(native_call(small, list(N = sum(keep), L = nrow(small$place_xy), neighbors = if (!is.null(cfg$neighbors)) 3L), path, 2L, 2L)))
  call <- if (is_slow(cfg, path)) native_call(sim, cfg, path, 3L, 2L) else native_call(sim, cfg, path, 20L, 20L)
  invisible(gc(FALSE)); invisible(gc(FALSE))
  base <- status()[["VmRSS"]]
  reset <- tryCatch({ writeLines("5", "/proc/self/clear_refs"); TRUE }, error = function(e) FALSE)
  invisible(run_fit(call))
  data.frame(config = name, path = path, above_bytes = status()[["VmHWM"]] - base, reset = reset)
}

report <- function(dir, file) {
  times <- do.call(rbind, lapply(list.files(dir, "^time-.*\\.rds$", full.names = TRUE), readRDS))
  mem <- do.call(rbind, lapply(list.files(dir, "^memory-.*\\.rds$", full.names = TRUE), readRDS))
  loads <- unique(unlist(lapply(list.files(dir, "^time-.*\\.rds$", full.names = TRUE), function(f) attr(readRDS(f), "load"))))
  cifa <- times[times$path == "cifa_pred", c("config", "seconds_per_iteration")]
  names(cifa)[2] <- "cifa"
  tab <- merge(times, cifa, by = "config")
  tab$ratio <- tab$seconds_per_iteration / tab$cifa
  tab <- merge(tab, mem, by = c("config", "path"), all.x = TRUE)
  tab <- tab[order(match(tab$config, names(configs)), match(tab$path, c("collapsed", "plain", "augmented", "componentwise", "dense", "cifa_pred"))), ]
  fmt_time <- function(s) ifelse(s >= 1, sprintf("%.2f s", s), sprintf("%.1f ms", 1000 * s))
  fmt_mem <- function(b) ifelse(is.na(b), "", sprintf("%.0f MiB", b / 2^20))
  lines <- c(
    "| N | places | neighbours | path | per iteration | vs cifa_pred | peak memory above R |",
    "|---|---|---|---|---|---|---|",
    sprintf("| %d | %d | %s | %s | %s | %s | %s |", tab$N, tab$L, ifelse(is.na(tab$neighbors), "exact", tab$neighbors),
            tab$path, fmt_time(tab$seconds_per_iteration), sprintf("%.2f", tab$ratio), fmt_mem(tab$above_bytes)),
    "", sprintf("Load averages (1, 5, 15 min) at the end of each configuration's timing: %s.", paste(loads, collapse = "; ")))
  dense <- tab[tab$path == "dense" & tab$config == "places_1600", "seconds_per_iteration"]
  structured <- tab[tab$path %in% c("collapsed", "plain") & tab$config == "places_1600", ]
  if (length(dense)) {
    lines <- c(lines, "", sprintf("N = 1600 in 80 places: the dense path takes %s per iteration, %.0f times the collapsed and %.0f times the plain sampler through places.",
                                  fmt_time(dense), dense / structured$seconds_per_iteration[structured$path == "collapsed"],
                                  dense / structured$seconds_per_iteration[structured$path == "plain"]))
  }
  writeLines(lines, file)
}

# Mixing of the samplers through places on the NNGP model, as effective
# draws per second: N = L places, 2 chains of n_iter kept draws after as many
# burn-in iterations, one after the other in this process, samplers
# alternating. Per group of parameters the smallest and the median bulk ESS
# (posterior's rank-normalised split version over both chains), the largest
# R-hat, and the smallest ESS per second of sampling.
mixing <- function(L, n_iter, file, paths = c("collapsed", "augmented", "componentwise")) {
  cfg <- list(N = L, L = L, neighbors = 15L)
  sim <- simulate(cfg)
  fits <- setNames(vector("list", length(paths)), paths)
  seconds <- setNames(numeric(length(paths)), paths)
  for (chain in 1:2) {
    for (path in paths) {
      set.seed(chain)
      call <- native_call(sim, cfg, path, n_iter, n_iter)
      call$options$keep_theta <- FALSE
      seconds[[path]] <- seconds[[path]] + system.time(fit <- run_fit(call))[["elapsed"]]
      fits[[path]][[chain]] <- fit
    }
  }
  groups <- c(intercepts = "c", loadings = "a", correlation = "corr", weights = "mgp_sd",
              `length scales` = "mgp_phi", coefficients = "betas")
  rows <- list()
  for (path in paths) {
    for (g in names(groups)) {
      draws <- lapply(fits[[path]], function(f) f[[groups[[g]]]])
      keep <- apply(draws[[1]], 2, function(x) stats::sd(x) > 0)  # loadings fixed at 0
      arr <- simplify2array(lapply(draws, function(d) d[, keep, drop = FALSE]))
      arr <- aperm(arr, c(1, 3, 2))
      ess <- apply(arr, 3, posterior::ess_bulk)
      rhat <- apply(arr, 3, posterior::rhat)
      rows[[length(rows) + 1]] <- data.frame(
        sampler = path, group = g, min_ess = min(ess), median_ess = stats::median(ess),
        max_rhat = max(rhat), seconds = seconds[[path]], min_ess_per_s = min(ess) / seconds[[path]])
    }
  }
  tab <- do.call(rbind, rows)
  lines <- c(
    "# Mixing of the samplers through places with NNGP components", "",
    sprintf("Written by `Rscript bench/places.R mixing %d %d FILE %s` on %s UTC (tesmo %s); BLAS `%s`. \"tesmo_pred\" on the benchmark's simulated data (K = 2, G = 2, J = 20, P = 2). Bulk ESS and R-hat: posterior's rank-normalised split versions over both chains; loadings fixed at 0 left out.",
            L, n_iter, paste(paths, collapse = ","), format(Sys.time(), "%Y-%m-%d %H:%M", tz = "UTC"), utils::packageVersion("tesmo"), sessionInfo()$BLAS),
    "",
    sprintf("N = L = %d places, m = 15, 2 chains of %d kept draws after %d burn-in each; seconds: both chains with their burn-in.", L, n_iter, n_iter),
    "", "| sampler | group | min bulk ESS | median bulk ESS | max R-hat | seconds | min ESS / s |",
    "|---|---|---|---|---|---|---|",
    sprintf("| %s | %s | %.0f | %.0f | %.3f | %.0f | %.2f |", tab$sampler, tab$group, tab$min_ess,
            tab$median_ess, tab$max_rhat, tab$seconds, tab$min_ess_per_s))
  writeLines(lines, file)
  invisible(tab)
}

# The NNGP target is a ratio of times per iteration, and on a shared machine
# the speed of the whole machine drifts by 10 to 20% over minutes: the two
# paths are timed in turn, repetition by repetition, the slow one from 10 and
# 40 iterations after 30 of burn-in, and the ratio taken per repetition.
ratio <- function(name, path, reps, file) {
  cfg <- configs[[name]]
  sim <- simulate(cfg)
  per_iteration <- function(p, n, burnin) {
    t <- vapply(n, function(k) {
      set.seed(1)
      system.time(run_fit(native_call(sim, cfg, p, k, burnin)))[["elapsed"]]
    }, 0)
    diff(t) / diff(n)
  }
  tab <- do.call(rbind, lapply(seq_len(reps), function(r) {
    base <- per_iteration("cifa_pred", c(20L, 100L), 50L)
    slow <- per_iteration(path, c(10L, 40L), 30L)
    data.frame(rep = r, cifa_pred = base, path = slow, ratio = slow / base)
  }))
  lines <- c(
    sprintf("# \"%s\" against \"cifa_pred\", timed in turn", path), "",
    sprintf("Written by `Rscript bench/places.R ratio %s %s %d FILE` on %s UTC (tesmo %s); BLAS `%s`, OpenBLAS threads %s. Configuration %s of `bench/places.R` (N = %d, L = %d, m = %s).",
            name, path, reps, format(Sys.time(), "%Y-%m-%d %H:%M", tz = "UTC"), utils::packageVersion("tesmo"),
            sessionInfo()$BLAS, Sys.getenv("OPENBLAS_NUM_THREADS", "default"), name, cfg$N, cfg$L,
            if (is.null(cfg$neighbors)) "exact" else cfg$neighbors),
    "", sprintf("| repetition | cifa_pred | %s | ratio |", path), "|---|---|---|---|",
    sprintf("| %d | %.1f ms | %.1f ms | %.2f |", tab$rep, 1000 * tab$cifa_pred, 1000 * tab$path, tab$ratio),
    "", sprintf("Median ratio %.2f (range %.2f to %.2f).", stats::median(tab$ratio), min(tab$ratio), max(tab$ratio)))
  writeLines(lines, file)
  invisible(tab)
}

args <- commandArgs(TRUE)
switch(args[1],
  configs = cat(names(configs), sep = "\n"),
  paths = cat(configs[[args[2]]]$paths, sep = "\n"),
  time = saveRDS(time_config(args[2]), args[3]),
  memory = saveRDS(memory_config(args[2], args[3]), args[4]),
  report = report(args[2], args[3]),
  ratio = ratio(args[2], args[3], as.integer(args[4]), args[5]),
  mixing = do.call(mixing, c(list(as.integer(args[2]), as.integer(args[3]), args[4]),
                             if (length(args) > 4) list(strsplit(args[5], ",")[[1]]))),
  stop("usage: places.R configs | paths CONFIG | time CONFIG OUT | memory CONFIG PATH OUT | report DIR OUT | ratio CONFIG PATH REPS OUT | mixing L N_ITER OUT [PATHS]"))
