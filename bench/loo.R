# Time of loo() on psychTools' ability (the persons with at least one
# answer, "cifa" with one factor per item type, the default run of 1000
# draws), per person and per response, with where the time goes. Not part
# of the test suite:
#   R_LIBS=$TESMO_LIB Rscript bench/loo.R [report]
# writes the figures to the report (e.g. bench/results/loo.md) or prints them.
library(tesmo)
options(tesmo.check_convergence = FALSE)
report <- if (length(commandArgs(TRUE))) commandArgs(TRUE)[1] else ""
out <- function(text) cat(text, "\n", sep = "", file = report, append = TRUE)
if (nzchar(report)) cat("# loo() on psychTools' ability, per person and per response\n\n", file = report)
data(ability, package = "psychTools")
answered <- ability[rowSums(!is.na(ability)) > 0, ]
item_type <- sub("\\..*", "", colnames(answered))
by_type <- sapply(unique(item_type), function(t) as.numeric(item_type == t))
fit <- tesmo(answered, type = "cifa", pattern = by_type, seed = 1, progress = FALSE)
out(sprintf("load before: %s\n", paste(readLines("/proc/loadavg"), collapse = " ")))
seconds <- function(expr) system.time(expr)[["elapsed"]]
for (unit in c("person", "response")) {
  ll <- NULL
  t_ll <- seconds(ll <- log_lik(fit, unit = unit))
  chain <- rep(seq_len(fit$chains), each = nrow(ll) / fit$chains)
  r_eff <- NULL
  t_reff <- seconds(r_eff <- loo::relative_eff(exp(ll), chain_id = chain))
  t_psis <- seconds(suppressWarnings(loo::loo(ll, r_eff = r_eff)))
  t_loo <- seconds(l <- suppressWarnings(loo(fit, unit = unit)))
  out(sprintf("unit %s: loo() %.1f s (log_lik %.1f s, relative_eff %.1f s, PSIS %.1f s); %d x %d; elpd_loo %.1f; Pareto k > 0.7: %.0f%%\n",
              unit, t_loo, t_ll, t_reff, t_psis, nrow(ll), ncol(ll), l$estimates["elpd_loo", "Estimate"],
              100 * mean(l$diagnostics$pareto_k > 0.7)))
}
out(sprintf("load after: %s\n", paste(readLines("/proc/loadavg"), collapse = " ")))
