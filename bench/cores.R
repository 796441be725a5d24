# Time of 2 chains run one after another against cores = 2, on the README's
# example and on a fit of psychTools' ability that takes about 30 s
# sequentially. Not part of the test suite; run on an otherwise idle
# machine with two free cores:
#   R_LIBS=$TESMO_LIB Rscript bench/cores.R [repetitions [report]]
# writes the figures to the report (e.g. bench/results/cores.md) or prints them.
library(tesmo)
options(tesmo.check_convergence = FALSE)
args <- commandArgs(TRUE)
reps <- if (length(args)) as.integer(args[1]) else 5L
report <- if (length(args) > 1L) args[2] else ""
out <- function(text) cat(text, "\n", sep = "", file = report, append = TRUE)
if (nzchar(report)) cat("# Parallel chains: sequential against cores = 2\n\n", file = report)

readme <- function(cores) {
  tesmo(skills$responses, type = "cifa_pred", pattern = skills$pattern, covariates = ~ age,
        data = skills$persons, n_iter = 2000, burnin = 1000, chains = 2, cores = cores, seed = 1,
        progress = FALSE)
}
data(ability, package = "psychTools")
answered <- ability[rowSums(!is.na(ability)) > 0, ]
item_type <- sub("\\..*", "", colnames(answered))
by_type <- sapply(unique(item_type), function(t) as.numeric(item_type == t))
ability_fit <- function(cores) {
  tesmo(answered, type = "cifa", pattern = by_type, n_iter = 3000, burnin = 500, chains = 2,
        cores = cores, seed = 1, progress = FALSE)
}

# Fresh R sessions as workers, started for the call: what cores = 2 did
# before it forked them.
on_fresh_sessions <- function(f) {
  old <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old))
  f(NULL)
}
# Sequential and parallel in turn within each repetition; medians.
timed <- function(f, reps) {
  t(replicate(reps, c(sequential = system.time(f(1))[["elapsed"]],
                      cores_2 = system.time(f(2))[["elapsed"]],
                      fresh_sessions = system.time(on_fresh_sessions(f))[["elapsed"]])))
}
out(sprintf("BLAS: %s (threads known: %d); load before: %s\n", extSoftVersion()[["BLAS"]],
            tesmo:::blas_threads_cpp(0L), paste(readLines("/proc/loadavg"), collapse = " ")))
for (case in list(list("README example", readme, reps), list("ability, 2 x 3500 iterations", ability_fit, max(1L, reps %/% 3L)))) {
  times <- timed(case[[2]], case[[3]])
  m <- apply(times, 2, stats::median)
  out(sprintf("%s: sequential %.2f s, cores = 2 %.2f s (speed-up %.2f), fresh multisession workers %.2f s (median of %d)\n",
              case[[1]], m[["sequential"]], m[["cores_2"]], m[["sequential"]] / m[["cores_2"]],
              m[["fresh_sessions"]], nrow(times)))
}
out(sprintf("load after: %s\n", paste(readLines("/proc/loadavg"), collapse = " ")))

# With a threaded BLAS (OpenBLAS pthreads, chosen per process through
# R_LD_LIBRARY_PATH as bench/run.sh does): two chains side by side with the
# BLAS's own threads in each worker, against one thread each (what
# cores = 2 does), on psychTools' spi (4000 persons, 70 items, answers 4 to
# 6 as 1). The first arm stops tesmo from setting the threads.
blas_threads <- tesmo:::blas_threads_cpp(0L)
if (blas_threads > 1L) {
  data(spi, package = "psychTools")
  spi_items <- (as.matrix(spi[, 11:80]) >= 4) + 0
  spi_fit <- function() {
    tesmo(spi_items, K = 2, n_iter = 1500, burnin = 500, chains = 2, cores = 2, seed = 1, progress = FALSE)
  }
  own_threads <- function() {
    keep <- tesmo:::blas_threads_cpp
    utils::assignInNamespace("blas_threads_cpp", function(n) 0L, "tesmo")
    on.exit(utils::assignInNamespace("blas_threads_cpp", keep, "tesmo"))
    spi_fit()
  }
  times <- t(replicate(max(1L, reps %/% 3L), c(own = system.time(own_threads())[["elapsed"]],
                                               one = system.time(spi_fit())[["elapsed"]])))
  m <- apply(times, 2, stats::median)
  out(sprintf("spi, \"eifa\" K = 2, 2 x 2000 iterations with cores = 2 under a BLAS of %d threads: each worker with the BLAS's own threads %.2f s, with one thread each %.2f s (ratio %.2f; median of %d)\n",
              blas_threads, m[["own"]], m[["one"]], m[["own"]] / m[["one"]], nrow(times)))
  out(sprintf("load after: %s\n", paste(readLines("/proc/loadavg"), collapse = " ")))
}
