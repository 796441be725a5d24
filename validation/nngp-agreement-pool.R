# Pools independent runs of nngp-agreement.R (their --draws files) against
# one exact fit, with the runs' Monte Carlo error measured by the spread of
# their means rather than by each run's own MCSE estimate, which falls short
# for slowly mixing, partly exchangeable mixing weights.
#
#   Rscript validation/nngp-agreement-pool.R EXACT.rds RUN1.rds RUN2.rds ... [--fit="m = 15 maxmin"]
#
# EXACT.rds holds the exact fit (element "exact"); each RUN file the NNGP fit
# named by --fit. Prints a Markdown table.

args <- commandArgs(TRUE)
fit_arg <- grep("^--fit=", args, value = TRUE)
fit <- if (length(fit_arg)) sub("^--fit=", "", fit_arg) else "m = 15 maxmin"
files <- args[!args %in% fit_arg]
exact <- readRDS(files[1])$exact$draws
runs <- lapply(files[-1], function(f) readRDS(f)[[fit]]$draws)
if (length(runs) < 2) stop("pooling needs at least two runs")
mean_of <- function(d) colMeans(posterior::as_draws_matrix(d))
mcse_of <- function(d) posterior::summarise_draws(d, "mcse_mean")$mcse_mean
means <- sapply(runs, mean_of)
mcse <- stats::setNames(rowMeans(sapply(runs, mcse_of)), rownames(means))
between <- apply(means, 1, stats::sd)
inflation <- between / mcse
exact_mean <- mean_of(exact)
# The exact fit is one run: its MCSE is inflated as the NNGP runs' are.
z <- (rowMeans(means) - exact_mean) /
  sqrt(between^2 / ncol(means) + (stats::setNames(mcse_of(exact), names(exact_mean)) * pmax(inflation, 1))^2)
f <- function(x, d = 3) sprintf(paste0("%.", d, "f"), x)
cat(sprintf("| parameter | %s | pooled | exact | sd between | mean MCSE | inflation | z |\n",
            paste(basename(files[-1]), collapse = " | ")))
cat(sprintf("|%s\n", strrep("---|", ncol(means) + 7)))
for (p in rownames(means)) {
  cat(sprintf("| %s | %s | %s | %s | %s | %s | %s | %s |\n", p, paste(f(means[p, ]), collapse = " | "),
              f(mean(means[p, ])), f(exact_mean[[p]]), f(between[[p]]), f(mcse[[p]]), f(inflation[[p]], 2),
              f(z[[p]], 2)))
}
