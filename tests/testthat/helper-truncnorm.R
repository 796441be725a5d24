# The exact distribution of truncated normal draws, in plain R, for the tests
# of the truncated normal sampler and of the latent responses.

# P(Z <= x) for Z ~ N(mean, 1) truncated to [lower, upper], elementwise. On
# either side of the mean the masses are ratios of tail probabilities taken
# in log space, so that an interval in the far tail (mean 40 units away)
# keeps its precision.
ptruncnorm <- function(x, mean, lower, upper) {
  mean <- rep_len(mean, length(x))
  l <- rep_len(lower, length(x)) - mean
  u <- rep_len(upper, length(x)) - mean
  q <- pmin(pmax(x - mean, l), u)
  upper_tail <- function(v) pnorm(v, lower.tail = FALSE, log.p = TRUE)
  lower_tail <- function(v) pnorm(v, log.p = TRUE)
  above_zero <- expm1(upper_tail(q) - upper_tail(l)) / expm1(upper_tail(u) - upper_tail(l))
  below_q <- expm1(lower_tail(q) - lower_tail(u))
  below_l <- expm1(lower_tail(l) - lower_tail(u))
  below_zero <- (below_q - below_l) / -below_l
  around_zero <- (pnorm(q) - pnorm(l)) / (pnorm(u) - pnorm(l))
  ifelse(l >= 0, above_zero, ifelse(u <= 0, below_zero, around_zero))
}

# Probability integral transforms of draws against the exact distribution:
# uniform exactly when the draws are right. Kolmogorov-Smirnov detects a
# deviation of 0.007 in the distribution function at n = 1e5 and level 1e-4
# (a 1% error anywhere); the chi-square on 100 equiprobable bins detects
# errors spread over many small regions (the shape inside the boxes).
# Ties among the draws are expected at the resolution of R's 32-bit
# uniforms (about one pair per 1e5 draws, as in runif()).
uniformity <- function(pit, bins = 100) {
  stopifnot(length(pit) >= 100 * bins, !anyNA(pit))
  counts <- tabulate(pmin(floor(pit * bins) + 1, bins), bins)
  expected <- length(pit) / bins
  c(ks = suppressWarnings(ks.test(pit, "punif")$p.value),
    chisq = pchisq(sum((counts - expected)^2 / expected), bins - 1, lower.tail = FALSE))
}
