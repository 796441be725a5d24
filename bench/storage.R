# Memory, R-layer overhead and progress cost of a long fit: tesmo() on
# simulated responses of 1000 persons to 50 items, K = 1, thin 1, default
# options, measured in fresh R processes. Writes a section of
# bench/results/results.md. Not a test.
#
#   Rscript bench/storage.R [--iter=20000] [--reps=3]
#
# - peak memory: the resident set's high-water mark of a process that loads
#   tesmo and runs one fit of `iter` iterations, above the process's resident
#   size just before the fit, next to the size of the fit object;
# - time per iteration of tesmo() and of the native routine alone (the same
#   arguments through the routine, no front end, chains or sign alignment),
#   each as the difference of two run lengths (iter and iter / 2), so that
#   set-up and conversion of the result cancel; medians over repetitions;
# - progress: tesmo(progress = TRUE) against progress = FALSE, per iteration.
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])),
                 "sections.R"))
n_iter <- opt("iter", 20000L)
reps <- opt("reps", 3L)
rscript <- file.path(R.home("bin"), "Rscript")

# One measurement in a fresh process; returns its numbers.
child <- function(what, iter) {
  code <- sprintf('
    suppressMessages(library(tesmo)); options(tesmo.check_convergence = FALSE)
    set.seed(1)
    N <- 1000; J <- 50
    theta <- rnorm(N); a <- runif(J, 0.5, 1.5); b <- rnorm(J)
    y <- (outer(theta, a) + rep(b, each = N) + matrix(rnorm(N * J), N) > 0) + 0
    status <- function(key) as.numeric(sub("[^0-9]*([0-9]+).*", "\\\\1", grep(key, readLines("/proc/self/status"), value = TRUE))) / 1024
    gc(); rss_before <- status("VmRSS")
    what <- "%s"; iter <- %d
    progress <- what == "progress"
    t0 <- proc.time()[["elapsed"]]
    if (what == "native") {
      model <- tesmo:::resolve_model(y, n_iter = iter, burnin = 100)
      fit <- tesmo:::fit_cpp(tesmo:::native_args(model), tesmo:::native_options(model))
    } else {
      if (progress) progressr::handlers(progressr::handler_void())
      fit <- tesmo(y, n_iter = iter, burnin = 100, seed = 1, progress = progress)
    }
    seconds <- proc.time()[["elapsed"]] - t0
    cat(seconds, status("VmHWM") - rss_before, as.numeric(object.size(fit)) / 2^20, "\\n")', what, iter)
  out <- system2(rscript, c("--vanilla", "-e", shQuote(code)), stdout = TRUE, stderr = FALSE)
  setNames(as.numeric(strsplit(trimws(out[length(out)]), " ")[[1]]), c("seconds", "peak_mb", "fit_mb"))
}

load_before <- readLines("/proc/loadavg")
memory <- child("tesmo", n_iter)
per_iteration <- function(what) {
  vapply(seq_len(reps), function(r) {
    (child(what, n_iter)[["seconds"]] - child(what, n_iter %/% 2L)[["seconds"]]) / (n_iter - n_iter %/% 2L) * 1000
  }, numeric(1))
}
native <- per_iteration("native")
front <- per_iteration("tesmo")
progress <- per_iteration("progress")
ms <- c(native = stats::median(native), tesmo = stats::median(front), progress = stats::median(progress))
ratio <- stats::median(front / native)
progress_cost <- stats::median(progress / front) - 1

section <- c(
  "## Memory, front end and progress of a long fit (bench/storage.R)",
  "",
  sprintf("tesmo() on simulated responses of 1000 persons to 50 items, K = 1, %d iterations after 100 burn-in, thin 1, default options (traits kept, latent responses not). Run %s (load before: %s; after: %s); %d repetitions, medians.",
          n_iter, format(Sys.time(), "%Y-%m-%d %H:%M"), load_before, readLines("/proc/loadavg"), reps),
  "",
  "| measure | value | target |",
  "|---|---|---|",
  sprintf("| fit object | %.0f MB | |", memory[["fit_mb"]]),
  sprintf("| peak resident memory of the fit above the process before it | %.0f MB | at most the fit + 150 MB = %.0f MB |",
          memory[["peak_mb"]], memory[["fit_mb"]] + 150),
  sprintf("| time per iteration, native routine alone | %.3f ms | |", ms[["native"]]),
  sprintf("| time per iteration, tesmo() | %.3f ms | |", ms[["tesmo"]]),
  sprintf("| tesmo() / native routine | %.3f | at most 1.15 |", ratio),
  sprintf("| time per iteration with progress = TRUE | %.3f ms | |", ms[["progress"]]),
  sprintf("| cost of progress | %+.1f%% | at most 1%% |", 100 * progress_cost))
print(section)

write_results_section("storage", section)
