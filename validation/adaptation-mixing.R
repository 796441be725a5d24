# How well the adaptive Metropolis step mixes under different decays of its
# adaptation: for simulated "cifa" and "tesmo" data sets of the calibration
# problems, one chain per decay with tesmo_control()'s other defaults, thin 1;
# reported are the acceptance rate of the step (the fraction of iterations in
# which its parameters moved), the mean effective sample size of those
# parameters (correlations; for "tesmo" also the logarithms of the mixing
# weights and length scales) and the final proposal scale. Writes
# validation/results/adaptation-mixing.md (or into --out).
#
#   Rscript validation/adaptation-mixing.R [--iter=20000] [--reps=3] [--out=DIR]

file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
here <- normalizePath(dirname(sub("^--file=", "", file_arg[1])))
source(file.path(here, "script-options.R"))
opts <- script_options(list(iter = "20000", reps = "3"), here)
source(file.path(here, "sbc-functions.R"))
suppressPackageStartupMessages(library(tesmo))

decays <- c(0.6, 0.7, 0.8, 1)
start <- Sys.time()
rows <- list()
for (type in c("cifa", "tesmo")) {
  problem <- sbc_problem(type)
  for (rep in seq_len(as.integer(opts$reps))) {
    set.seed(100 + rep)
    sim <- simulate_replication(problem, sbc_priors)
    for (decay in decays) {
      fit <- tesmo(sim$y, type = type, pattern = problem$pattern, covariates = sim$X,
                   coords = sim$coords, mixing = if (problem$G > 0) problem$mixing,
                   priors = do.call(tesmo_priors, sbc_priors), n_iter = as.integer(opts$iter),
                   burnin = 1000, thin = 1, standardize = FALSE, seed = rep,
                   control = tesmo_control(adap_decay = decay))
      chain <- fit$draws[[1]]
      x <- if (type == "cifa") chain$corr else cbind(chain$corr, log(chain$mgp_sd), log(chain$mgp_phi))
      rows[[length(rows) + 1]] <- data.frame(
        type = type, replication = rep, decay = decay,
        acceptance = mean(apply(x, 2, function(v) mean(diff(v) != 0))),
        ess = mean(coda::effectiveSize(coda::mcmc(x))),
        scale = attr(chain, "adap_scale_final"))
    }
  }
}
tab <- do.call(rbind, rows)
means <- aggregate(cbind(acceptance, ess, scale) ~ type + decay, data = tab, FUN = mean)
minutes <- as.numeric(difftime(Sys.time(), start, units = "mins"))

lines <- c(
  "# Mixing of the adaptive Metropolis step by decay of its adaptation", "",
  sprintf("Written by `Rscript validation/adaptation-mixing.R`; %d simulated data sets per type (the calibration problems), one chain of %d iterations after 1000 of burn-in per decay, every draw kept; adap_step %g, adap_target %g; %.1f minutes.",
          as.integer(opts$reps), as.integer(opts$iter), tesmo_control()$adap_step,
          tesmo_control()$adap_target, minutes), "",
  "Means over the data sets: *acceptance*, the fraction of iterations in which the step's parameters moved (the target is 0.234); *ESS*, the mean effective sample size of those parameters; *scale*, the final proposal scale.", "",
  "| type | decay | acceptance | ESS | scale |", "|---|---:|---:|---:|---:|",
  sprintf("| %s | %g | %.3f | %.0f | %.3g |", means$type, means$decay, means$acceptance, means$ess, means$scale))
writeLines(lines, file.path(opts$out, "adaptation-mixing.md"))
print(means, digits = 3, row.names = FALSE)
