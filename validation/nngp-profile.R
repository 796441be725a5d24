# How far the nearest-neighbour approximation moves the length scale, on the
# places of validation/nngp-agreement.R: for draws w of one component with
# the exact exponential covariance at length scale phi0, the maximiser over
# phi of the exact log-density of w and that of the NNGP density with m
# neighbours (places ordered by their first coordinate, then the second,
# each conditioned on its m nearest earlier places: `neighbor_order = "coordinate"`;
# `nngp_regressions()` of sbc-functions.R). A difference far below the
# posterior's spread means the approximation cannot account for a posterior
# mean that differs by as much. Plain R, written from the definitions;
# independent of the package's code.
#
#   Rscript validation/nngp-profile.R [--draws=20] [--out=DIR]
#
# Writes DIR/nngp-profile.md (DIR defaults to validation/results/).

file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
here <- normalizePath(dirname(sub("^--file=", "", file_arg[1])))
source(file.path(here, "script-options.R"))
source(file.path(here, "sbc-functions.R"))
opts <- script_options(list(draws = "20"), here)

set.seed(30)  # the places of nngp-agreement.R
N <- 800L
xy <- matrix(runif(2 * N), N)
D <- as.matrix(dist(xy))
# Both log-densities up to the same constant.
log_exact <- function(W, phi) {
  R <- chol(exp(-D / phi))
  -sum(log(diag(R))) - 0.5 * colSums(backsolve(R, W, transpose = TRUE)^2)
}
log_nngp <- function(W, phi, m) {
  r <- nngp_regressions(xy, m, phi, "coordinate")
  -0.5 * sum(log(r$F)) - 0.5 * colSums((W - r$B %*% W)^2 / r$F)
}
argmax <- function(grid, values) {
  fine <- stats::spline(grid, values, n = 401)
  fine$x[which.max(fine$y)]
}

draws <- as.integer(opts$draws)
rows <- list()
for (phi0 in c(0.1, 0.3)) {
  grid <- phi0 * seq(0.6, 1.6, by = 0.05)
  set.seed(1)
  W <- t(chol(exp(-D / phi0))) %*% matrix(rnorm(N * draws), N)
  # Each density at every grid point for all draws at once: one row per draw.
  profile <- function(log_density, ...) vapply(grid, function(phi) log_density(W, phi, ...), numeric(draws))
  maximisers <- function(values) apply(values, 1, argmax, grid = grid)
  exact <- maximisers(profile(log_exact))
  for (m in c(5L, 15L)) {
    nngp <- maximisers(profile(log_nngp, m = m))
    d <- nngp - exact
    rows[[length(rows) + 1L]] <- data.frame(phi0 = phi0, m = m, exact = mean(exact), spread = stats::sd(exact),
                                            difference = mean(d), sd_difference = stats::sd(d))
  }
}
tab <- do.call(rbind, rows)
lines <- c(
  "# The NNGP's effect on the length scale at the places of `nngp-agreement.R`", "",
  sprintf("Written by `validation/nngp-profile.R` on %s. %d draws of one component (exact exponential covariance, length scale phi0) at the 800 places; for each, the length scale that maximises the exact log-density and the one that maximises the NNGP log-density with m neighbours (grid of 21 values from 0.6 to 1.6 phi0, interpolated by a spline).",
          format(Sys.Date()), draws), "",
  "| phi0 | m | mean exact maximiser | its spread over draws | mean NNGP - exact | sd of the difference |",
  "|---|---|---|---|---|---|",
  sprintf("| %.1f | %d | %.4f | %.4f | %+.4f | %.4f |", tab$phi0, tab$m, tab$exact, tab$spread, tab$difference,
          tab$sd_difference))
writeLines(lines, file.path(opts$out, "nngp-profile.md"))
cat(lines, sep = "\n")
