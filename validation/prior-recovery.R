# Prior recovery (a check of the stationary distribution in the spirit of
# Geweke, 2004): with every response missing, the posterior is the prior, so
# the chain must reproduce each parameter's prior distribution. Each draw is
# mapped through its prior distribution function (probability integral
# transform); the transformed draws must be uniform. Checked per group: the
# fraction of draws below the prior's 10% quantile and above its 90% quantile
# (0.1 each), averaged over the group's scalars, in several independent
# chains; the standard error comes from the spread across chains.
#
# Proposal settings for the Metropolis step:
# - adaptive: tesmo_control()'s defaults (proposal 0.01 I with scale
#   2.38^2 / d), adapting in every iteration as the sampler does;
# - decay 0.6 and decay 1: the same with a slower- and a faster-vanishing
#   adaptation, to show what the default's decay trades off;
# - frozen: the proposal adapted in a pilot chain of the same kind, then held
#   fixed (adap_step 1e-12 makes every later adaptation step vanish), which
#   makes the chain a plain random-walk Metropolis-within-Gibbs sampler.
# What the decay costs in mixing is measured by adaptation-mixing.R.
#
#   Rscript validation/prior-recovery.R [--iter=200000] [--chains=6] [--out=DIR]

file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
here <- normalizePath(dirname(sub("^--file=", "", file_arg[1])))
source(file.path(here, "script-options.R"))
opts <- script_options(list(iter = "200000", chains = "6"), here)
out <- opts$out
n_iter <- as.integer(opts$iter)
chains <- as.integer(opts$chains)
thin <- 20L
burnin <- 2000L

types <- c("eifa", "cifa", "cifa_pred", "tesmo", "tesmo_pred")
N <- 6L; J <- 3L; K <- 3L
pattern <- diag(K)
pattern[3, 1] <- 1
prior <- list(c_sd = 1.5, a_mean = 0.8, a_sd = 0.5, eta = 1.5, B_sd = 0.5,
              T_median = 0.7, T_sdlog = 0.5, phi_median = 0.4, phi_sdlog = 0.6)

# The 37 arguments of the fitting routine for one type, all responses
# missing, built by the package's own builder of the argument list (the
# front end refuses persons without answers, so the model is given whole).
fit_args <- function(type, adap_Sigma, adap_scale, adap_step, adap_decay) {
  spatial <- type %in% c("tesmo", "tesmo_pred")
  G <- if (spatial) 1L else 0L
  P <- if (type %in% c("cifa_pred", "tesmo_pred")) 1L else 0L
  set.seed(3)
  D <- if (spatial) as.matrix(stats::dist(matrix(stats::runif(2 * N), N)))
  X <- matrix(round(stats::rnorm(N * P), 2), N, P)
  m <- K * G
  tesmo:::native_args(list(
    y = matrix(NA_real_, N, J), type = type, dims = list(N = N, J = J, K = K, G = G, P = P),
    pattern = if (type == "eifa") lower.tri(diag(K), diag = TRUE)[1:J, ] * 1 else pattern,
    X = X, D = D, mixing = matrix(1, K, G),
    priors = list(c_sd = rep(prior$c_sd, J), a_mean = matrix(prior$a_mean, J, K),
                  a_sd = matrix(prior$a_sd, J, K), eta = prior$eta,
                  B_sd = matrix(prior$B_sd, P, K), T_median = rep(prior$T_median, m),
                  T_sdlog = rep(prior$T_sdlog, m), phi_median = rep(prior$phi_median, G),
                  phi_sdlog = rep(prior$phi_sdlog, G)),
    control = list(adap_Sigma_init = adap_Sigma, adap_scale_init = adap_scale,
                   adap_step = adap_step, adap_decay = adap_decay, adap_target = 0.234),
    inits = list(c = rep(0, J), A = matrix(0.5, J, K), corr = diag(K), B = matrix(0, P, K),
                 T_free = rep(prior$T_median, m), phi = rep(prior$phi_median, G)),
    n_iter = n_iter, thin = thin, burnin = burnin, standardize = FALSE))
}

# Draws mapped through their prior distribution functions, by group.
prior_transform <- function(draws, type) {
  pat <- if (type == "eifa") lower.tri(diag(K), diag = TRUE)[1:J, ] * 1 else pattern
  b <- prior$eta - 1 + K / 2  # LKJ: (r + 1) / 2 ~ Beta(b, b) for every correlation
  out <- list(intercepts = stats::pnorm(draws$c, 0, prior$c_sd),
              loadings = stats::pnorm(draws$a[, c(pat) != 0], prior$a_mean, prior$a_sd))
  if (type != "eifa") out$correlations <- stats::pbeta((draws$corr + 1) / 2, b, b)
  if (ncol(draws$betas)) out$coefficients <- stats::pnorm(draws$betas, 0, prior$B_sd)
  if (type %in% c("tesmo", "tesmo_pred")) {
    out$mixing <- stats::plnorm(draws$mgp_sd, log(prior$T_median), prior$T_sdlog)
    out$`length scales` <- stats::plnorm(draws$mgp_phi, log(prior$phi_median), prior$phi_sdlog)
  }
  out
}

run <- function(seed, type, setting) {
  d <- K * (K - 1) / 2 + if (type %in% c("tesmo", "tesmo_pred")) K + 1 else 0
  Sigma <- diag(0.01, d)
  scale <- 2.38^2 / d
  control <- tesmo::tesmo_control()
  step <- control$adap_step
  decay <- if (startsWith(setting, "decay ")) as.numeric(sub("decay ", "", setting)) else control$adap_decay
  if (setting == "frozen") {
    pilot_args <- fit_args(type, Sigma, scale, step, decay)
    pilot_args[[8]] <- 20000L
    set.seed(seed + 1000L)
    pilot <- do.call(tesmo:::tesmo_cpp, pilot_args)
    Sigma <- attr(pilot, "adap_Sigma_final")
    scale <- attr(pilot, "adap_scale_final")
    step <- 1e-12
  }
  args <- fit_args(type, Sigma, scale, step, decay)  # draws the design with its own seed
  set.seed(seed)
  draws <- do.call(tesmo:::tesmo_cpp, args)
  u <- prior_transform(draws, type)
  data.frame(type = type, setting = setting, group = names(u),
             scalars = vapply(u, ncol, 0L),
             below10 = vapply(u, function(x) mean(x < 0.1), 0),
             above90 = vapply(u, function(x) mean(x > 0.9), 0), stringsAsFactors = FALSE)
}

# Mean tail fractions over the chains, with standard errors and z
# statistics from the chains' spread.
summarise_chains <- function(runs) {
  key <- unique(runs[, c("type", "setting", "group", "scalars")])
  do.call(rbind, lapply(seq_len(nrow(key)), function(k) {
    r <- merge(key[k, ], runs)
    se <- function(x) stats::sd(x) / sqrt(length(x))
    cbind(key[k, ], below10 = mean(r$below10), z_below = (mean(r$below10) - 0.1) / se(r$below10),
          above90 = mean(r$above90), z_above = (mean(r$above90) - 0.1) / se(r$above90))
  }))
}

suppressPackageStartupMessages(library(tesmo))
start <- Sys.time()
runs <- do.call(rbind, lapply(types, function(type) {
  settings <- if (type == "eifa") "adaptive" else c("adaptive", "decay 0.6", "decay 1", "frozen")
  do.call(rbind, lapply(settings, function(st) do.call(rbind, lapply(seq_len(chains), run, type = type, setting = st))))
}))
tab <- summarise_chains(runs)
minutes <- as.numeric(difftime(Sys.time(), start, units = "mins"))

lines <- c(
  "# Prior recovery: the sampler's stationary distribution with no data", "",
  sprintf("Written by `Rscript validation/prior-recovery.R`; per type and setting %d independent chains of %d iterations after %d of burn-in, every %dth kept; %.1f minutes.",
          chains, n_iter, burnin, thin, minutes), "",
  "With every response missing the posterior is the prior, so the chain must reproduce the priors: c_j ~ N(0, 1.5^2), free loadings ~ N(0.8, 0.5^2), LKJ(1.5) correlations (K = 3, so that the partial-correlation Jacobian of the second column is exercised), B ~ N(0, 0.5^2), ln T ~ N(ln 0.7, 0.5^2), ln phi ~ N(ln 0.4, 0.6^2). N = 6 persons, J = 3 items, K = 3 factors, P = 1 covariate, G = 1 component mixed into all three factors. Each draw is mapped through its prior distribution function; the fractions below the 10% and above the 90% prior quantile must be 0.1.",
  "",
  sprintf("- *adaptive*: the Metropolis proposal adapts in every iteration (tesmo_control()'s defaults: adap_step %g, adap_decay %g);",
          tesmo::tesmo_control()$adap_step, tesmo::tesmo_control()$adap_decay),
  "- *decay 0.6*, *decay 1*: the same with adap_decay = 0.6 (an adaptation that vanishes more slowly) and 1 (faster);",
  "- *frozen*: the proposal adapted in a pilot chain, then held fixed (adap_step 1e-12): a plain Metropolis-within-Gibbs chain.",
  "- *below 10%*, *above 90%*: fraction of the draws in the prior's outer tenths, averaged over the group's scalars and the chains (0.1 under a correct chain); *z*: its distance from 0.1 in standard errors estimated from the spread across chains. Negative: the chain visits the prior's tails too rarely.",
  "",
  "| type | setting | group | scalars | below 10% | z | above 90% | z |",
  "|---|---|---|---:|---:|---:|---:|---:|",
  sprintf("| %s | %s | %s | %d | %.4f | %.1f | %.4f | %.1f |", tab$type, tab$setting,
          tab$group, tab$scalars, tab$below10, tab$z_below, tab$above90, tab$z_above))
writeLines(lines, file.path(out, "prior-recovery.md"))
print(tab, digits = 3, row.names = FALSE)
