# Seconds per fit and per iteration of one chain on psychTools' `ability`
# (the 1509 persons with at least one answer, 16 items of four item types)
# with the default sampler: "eifa" with K = 3 at tesmo()'s default length
# (4500 iterations after 500 of burn-in), and per iteration "eifa" with
# K = 1 and 2 and "cifa" with K = 4 (the pattern by item type, the prefix of
# the column names before the dot). Each figure is the median of --reps
# runs. Not a test.
#
#   Rscript bench/iteration-time.R [--reps=3] [--seed=1]
suppressMessages(library(tesmo))
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])),
                 "sections.R"))
reps <- opt("reps", 3L)
seed <- opt("seed", 1L)
options(tesmo.check_convergence = FALSE)

data(ability, package = "psychTools")
y <- ability[rowSums(!is.na(ability)) > 0, ]
types <- sub("\\..*", "", colnames(y))
pattern <- outer(types, unique(types), "==") + 0

seconds <- function(...) {
  times <- vapply(seq_len(reps), function(r) {
    system.time(tesmo(y, ..., chains = 1, seed = seed, progress = FALSE))[["elapsed"]]
  }, numeric(1))
  stats::median(times)
}
full <- seconds(K = 3)
cat(sprintf("eifa K = 3, one chain of 5000 iterations: %.2f s (%.2f ms per iteration)\n", full, full / 5))
short <- list("eifa K = 1" = list(K = 1), "eifa K = 2" = list(K = 2), "eifa K = 3" = list(K = 3),
              "cifa K = 4" = list(type = "cifa", pattern = pattern))
for (nm in names(short)) {
  s <- do.call(seconds, c(short[[nm]], n_iter = 1000, burnin = 500))
  cat(sprintf("%s: %.2f ms per iteration\n", nm, s / 1.5))
}
