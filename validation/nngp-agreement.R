# The nearest-neighbour Gaussian process approaches the exact model: on one
# data set with a place per person, fits with NNGP components (by default
# m = 5 and m = 15 neighbours in the max-min order, and m = 15 in the
# coordinate order) against the exact components, compared in the posterior
# means of the correlations, mixing weights and length scales (difference
# over the combined Monte Carlo standard errors) and in the DIC.
#
#   Rscript validation/nngp-agreement.R [--places=800] [--iter=3000] [--chains=2]
#                                       [--seed=11] [--sampler=default]
#                                       [--fits=5:maxmin,15:maxmin,15:coordinate]
#                                       [--draws=FILE] [--exact=FILE] [--out=DIR]
#
# --sampler: "default" (each model's default: collapsed for the exact
# components, componentwise for the NNGP ones), or one sampler for all fits.
# --seed: the fits' seed (the data stay the same), for runs of independent chains.
# --fits: the NNGP fits, each m:order.
# --draws=FILE: also save the labelled draws of the compared parameters and
# the DIC of every fit (an .rds file), for a closer look between chains.
# --exact=FILE: take the exact fit from such a file of an earlier run with
# the same --places, --iter, --chains, --seed and --sampler instead of
# fitting it again (it takes most of the time).
# Writes DIR/nngp-agreement.md (DIR defaults to validation/results/).

file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
here <- normalizePath(dirname(sub("^--file=", "", file_arg[1])))
source(file.path(here, "script-options.R"))
opts <- script_options(list(places = "800", iter = "3000", chains = "2", seed = "11", sampler = "default",
                            fits = "5:maxmin,15:maxmin,15:coordinate", draws = "", exact = ""), here)
suppressPackageStartupMessages(library(tesmo))
options(tesmo.check_convergence = FALSE)
version <- as.character(utils::packageVersion("tesmo"))

set.seed(30)
N <- as.integer(opts$places); J <- 10; K <- 2
xy <- matrix(runif(2 * N), N)
pattern <- cbind(rep(1:0, c(5, 5)), rep(0:1, c(5, 5)))
pattern[10, 1] <- 1
# Two components of length scales 0.1 and 0.3 mixed into both factors.
C1 <- exp(-as.matrix(dist(xy)) / 0.1)
C2 <- exp(-as.matrix(dist(xy)) / 0.3)
w <- cbind(t(chol(C1)) %*% rnorm(N), t(chol(C2)) %*% rnorm(N))
theta <- w %*% matrix(c(0.9, 0.4, 0.3, 0.8), 2) + matrix(rnorm(N * K), N) %*% chol(matrix(c(1, 0.3, 0.3, 1), 2))
y <- (theta %*% t(pattern) + matrix(rnorm(N * J), N) > 0) * 1
priors <- tesmo_priors(c_sd = 1, a_mean = 1, a_sd = 0.5, eta = 2, T_median = 0.8, T_sdlog = 0.5,
                       phi_median = 0.2, phi_sdlog = 0.7)
n_iter <- as.integer(opts$iter)
chains <- as.integer(opts$chains)
control <- tesmo_control(sampler = if (opts$sampler != "default") opts$sampler)
nngp_fits <- lapply(strsplit(strsplit(opts$fits, ",")[[1]], ":"), function(f) list(m = as.integer(f[1]), order = f[2]))
names(nngp_fits) <- vapply(nngp_fits, function(f) sprintf("m = %d %s", f$m, f$order), "")

# Every mixing weight is free and both components have the same prior, so the
# posterior is unchanged when the two components trade places (columns of T
# and length scales together), and chains settle in either labelling. Each
# draw is put in the labelling with increasing length scales before the fits
# are compared.
by_length_scale <- function(arr) {
  phi <- arr[, , c("phi[1]", "phi[2]"), drop = FALSE]
  swap <- phi[, , 1] > phi[, , 2]
  out <- arr
  for (pair in list(c("phi[1]", "phi[2]"), c("T[factor1,1]", "T[factor1,2]"), c("T[factor2,1]", "T[factor2,2]"))) {
    out[, , pair[1]][swap] <- arr[, , pair[2]][swap]
    out[, , pair[2]][swap] <- arr[, , pair[1]][swap]
  }
  out
}

# Each fit as its labelled draws of the compared parameters, DIC and run time.
# `nngp` NULL fits the exact components.
fit_with <- function(nngp = NULL) {
  t0 <- Sys.time()
  components <- if (!is.null(nngp)) list(neighbors = nngp$m, neighbor_order = nngp$order)
  fit <- do.call(tesmo, c(list(y, type = "tesmo", pattern = pattern, coords = xy, mixing = matrix(1, 2, 2),
                               priors = priors, n_iter = n_iter, burnin = n_iter %/% 3, thin = 5,
                               chains = chains, standardize = FALSE, seed = as.integer(opts$seed),
                               progress = FALSE, control = control), components))
  minutes <- as.numeric(difftime(Sys.time(), t0, units = "mins"))
  list(draws = by_length_scale(posterior::as_draws_array(fit, pars = c("Corr", "T", "phi"))),
       dic = dic(fit)[["dic"]], minutes = minutes)
}
exact <- if (nzchar(opts$exact)) readRDS(opts$exact)$exact else fit_with()
fits <- c(list(exact = exact), lapply(nngp_fits, fit_with))
if (nzchar(opts$draws)) saveRDS(fits, opts$draws)
labelled <- lapply(fits, `[[`, "draws")
moments <- function(arr) as.data.frame(posterior::summarise_draws(arr, "mean", "mcse_mean"))
ref <- moments(labelled$exact)
rows <- lapply(names(fits), function(nm) {
  m <- moments(labelled[[nm]])
  m <- m[match(ref$variable, m$variable), ]
  data.frame(fit = nm, variable = ref$variable, mean = m$mean, mcse = m$mcse_mean,
             z = (m$mean - ref$mean) / sqrt(m$mcse_mean^2 + ref$mcse_mean^2))
})
tab <- do.call(rbind, rows)
dics <- vapply(fits, `[[`, 0, "dic")
minutes <- vapply(fits, `[[`, 0, "minutes")

wide <- reshape(tab[, c("fit", "variable", "mean", "z")], idvar = "variable", timevar = "fit", direction = "wide")
nngp <- names(nngp_fits)
cells <- vapply(nngp, function(nm) sprintf("%.3f | %.2f", wide[[paste0("mean.", nm)]], wide[[paste0("z.", nm)]]),
                character(nrow(wide)))
cells <- matrix(cells, nrow(wide))
lines <- c(
  "# NNGP components against the exact ones",
  "",
  sprintf("Written by `validation/nngp-agreement.R` on %s (tesmo %s). Data: %d persons, each at a place of its own uniform in the unit square, %d items, K = %d, G = 2 components (length scales 0.1 and 0.3) in both factors, `tesmo`. Each fit: %d chains of %d iterations after %d of burn-in, every 5th kept, seed %s, %s through places, `standardize = FALSE`. NNGP fits: m neighbours, places in the max-min or the coordinate order (`neighbor_order`). Run time (minutes): %s%s.",
          format(Sys.Date()), version, N, J, K, chains, n_iter, n_iter %/% 3, opts$seed,
          if (opts$sampler == "default") "each model's default sampler (collapsed for the exact components, componentwise for the NNGP ones)" else sprintf("the %s sampler", opts$sampler),
          paste(sprintf("%s %.1f", names(minutes), minutes), collapse = ", "),
          if (nzchar(opts$exact)) " (the exact fit taken from an earlier run of the same settings)" else ""),
  "",
  "Posterior means (each draw labelled so that phi[1] < phi[2]: the two components have the same prior and trade places freely), and for the NNGP fits z = difference from the exact fit over the combined Monte Carlo standard errors (`posterior::mcse_mean`):",
  "",
  paste0("| parameter | exact | ", paste(nngp, "| z", collapse = " | "), " |"),
  paste0("|---|---|", strrep("---|---|", length(nngp))),
  sprintf("| %s | %.3f | %s |", wide$variable, wide$mean.exact, apply(cells, 1, paste, collapse = " | ")),
  "",
  paste0("DIC: exact ", sprintf("%.1f", dics[1]), ", ",
         paste(sprintf("%s %.1f (%+.2f%%)", nngp, dics[nngp], 100 * (dics[nngp] / dics[1] - 1)), collapse = ", "), "."),
  "",
  sprintf("%s: largest |z| %.2f (target at m = 15: every |z| below 2), DIC difference %.2f%% (target: within 1%%).",
          nngp, vapply(nngp, function(nm) max(abs(wide[[paste0("z.", nm)]])), 0),
          100 * abs(dics[nngp] / dics[1] - 1)))
writeLines(lines, file.path(opts$out, "nngp-agreement.md"))
cat(lines, sep = "\n")
