# The spatial types through places and on the dense path fit the same model:
# on one data set, long chains of the dense path (plain sampler) and of the
# structured path (plain and collapsed samplers) must agree in the posterior
# means and standard deviations of every parameter, within Monte Carlo error.
#
#   Rscript validation/places-agreement.R [--iter=100000] [--chains=4] [--out=DIR]
#
# Writes DIR/places-agreement.md (DIR defaults to validation/results/).

file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
here <- normalizePath(dirname(sub("^--file=", "", file_arg[1])))
source(file.path(here, "script-options.R"))
opts <- script_options(list(iter = "100000", chains = "4"), here)
suppressPackageStartupMessages(library(tesmo))
options(tesmo.check_convergence = FALSE)
version <- as.character(utils::packageVersion("tesmo"))

# 60 persons at 12 places in the unit square, two factors with two shared
# components, one covariate; priors that settle the factors' signs (as in
# the calibration), so that the draws of all fits are comparable as drawn.
set.seed(20)
N <- 60; L <- 12; J <- 10; K <- 2
place <- c(seq_len(L), sample.int(L, N - L, replace = TRUE))
place_xy <- matrix(runif(2 * L), L)
xy <- place_xy[place, ]
pattern <- cbind(rep(1:0, c(5, 5)), rep(0:1, c(5, 5)))
pattern[10, 1] <- 1
x <- cbind(x = rnorm(N))
w <- t(chol(exp(-as.matrix(dist(place_xy)) / 0.3))) %*% matrix(rnorm(2 * L), L)
theta <- w[place, ] %*% matrix(c(0.8, 0.5, 0.5, 0.8), 2) + matrix(rnorm(N * K), N) +
  x %*% matrix(c(0.4, -0.3), 1)
y <- (theta %*% t(pattern) + matrix(rnorm(N * J), N) > 0) * 1
priors <- tesmo_priors(c_sd = 1, a_mean = 1, a_sd = 0.5, eta = 2, B_sd = 0.5, T_median = 0.8,
                       T_sdlog = 0.4, phi_median = 0.3, phi_sdlog = 0.4)
n_iter <- as.integer(opts$iter)
chains <- as.integer(opts$chains)
fit_path <- function(control) {
  t0 <- Sys.time()
  fit <- tesmo(y, type = "tesmo_pred", pattern = pattern, covariates = x, coords = xy,
               mixing = matrix(1, 2, 2),
               priors = priors, control = control, n_iter = n_iter, burnin = n_iter %/% 10,
               thin = 20, chains = chains, standardize = FALSE, seed = 7, progress = FALSE)
  attr(fit, "minutes") <- as.numeric(difftime(Sys.time(), t0, units = "mins"))
  fit
}
fits <- list(dense = fit_path(tesmo_control(dense = TRUE)),
             `places, plain` = fit_path(tesmo_control(sampler = "plain")),
             `places, collapsed` = fit_path(tesmo_control()))
stopifnot(!is.null(fits$dense$data$D), is.null(fits[[2]]$data$D), is.null(fits[[3]]$data$D))

# Posterior mean and sd of every scalar with their Monte Carlo standard errors.
moments <- function(fit) {
  arr <- posterior::as_draws_array(fit, pars = c("c", "A", "Corr", "T", "phi", "B", "Theta"))
  s <- as.data.frame(posterior::summarise_draws(arr, "mean", "sd", "mcse_mean", "mcse_sd"))
  s$group <- sub("\\[.*", "", s$variable)
  s
}
ref <- moments(fits$dense)
rows <- list()
for (nm in names(fits)[-1]) {
  m <- moments(fits[[nm]])
  m <- m[match(ref$variable, m$variable), ]
  z_mean <- (m$mean - ref$mean) / sqrt(m$mcse_mean^2 + ref$mcse_mean^2)
  z_sd <- (m$sd - ref$sd) / sqrt(m$mcse_sd^2 + ref$mcse_sd^2)
  for (g in unique(ref$group)) {
    at <- ref$group == g
    rows[[length(rows) + 1]] <- data.frame(
      path = nm, group = g, scalars = sum(at),
      max_z_mean = max(abs(z_mean[at])), max_z_sd = max(abs(z_sd[at])),
      share_over_2 = mean(abs(c(z_mean[at], z_sd[at])) > 2),
      p_chisq = stats::pchisq(sum(z_mean[at]^2 + z_sd[at]^2), 2 * sum(at), lower.tail = FALSE))
  }
}
tab <- do.call(rbind, rows)
all_z <- tab$p_chisq
verdict <- if (min(all_z) * nrow(tab) >= 0.01) "agree" else "DISAGREE"
minutes <- vapply(fits, attr, 0, "minutes")
lines <- c(
  "# Structured and dense paths on the same data",
  "",
  sprintf("Written by `validation/places-agreement.R` on %s (tesmo %s). Data: %d persons at %d places, %d items, K = %d, G = 2 (every component in every factor), one covariate (`tesmo_pred`). Each path: %d chains of %d iterations after %d of burn-in, every 20th kept, `standardize = FALSE`, calibration priors. Run time (minutes): %s.",
          format(Sys.Date()), version, N, L, J, K, chains, n_iter,
          n_iter %/% 10, paste(sprintf("%s %.1f", names(minutes), minutes), collapse = ", ")),
  "",
  "Against the dense path, per parameter group: the largest |z| of the posterior means and of the posterior standard deviations (difference over the combined Monte Carlo standard errors of `posterior::mcse_mean` and `mcse_sd`), the share of |z| above 2 (about 0.05 when the paths agree), and the p-value of the sum of squared z against a chi-square with 2 x scalars degrees of freedom (z of one group are dependent; the p-value is a guide).",
  "",
  "| path | group | scalars | max abs z (means) | max abs z (sd) | share abs z > 2 | p chi-square |",
  "|---|---|---|---|---|---|---|",
  sprintf("| %s | %s | %d | %.2f | %.2f | %.3f | %.3f |", tab$path, tab$group, tab$scalars, tab$max_z_mean,
          tab$max_z_sd, tab$share_over_2, tab$p_chisq),
  "",
  sprintf("Verdict: %s (smallest p-value %.3f over %d groups).", verdict, min(all_z), nrow(tab)))
writeLines(lines, file.path(opts$out, "places-agreement.md"))
print(tab, digits = 3)
cat(verdict, "\n")
