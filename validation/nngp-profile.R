# How far the nearest-neighbour approximation moves the length scale, on the
# places of validation/nngp-agreement.R: for draws w of one component with
# the exact exponential covariance at length scale phi0, the maximiser over
# phi of the exact log-density of w and that of the NNGP density with m
# neighbours (places ordered by their first coordinate, then the second,
# each conditioned on its m nearest earlier places, as tesmo orders them).
# A difference far below the posterior's spread means the approximation
# cannot account for a posterior mean that differs by as much. Plain R,
# written from the definitions; independent of the package's code.
#
#   Rscript validation/nngp-profile.R [--draws=20] [--out=DIR]
#
# Writes DIR/nngp-profile.md (DIR defaults to this script's directory).

file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
here <- normalizePath(dirname(sub("^--file=", "", file_arg[1])))
source(file.path(here, "script-options.R"))
opts <- script_options(list(draws = "20"), here)

set.seed(30)  # the places of nngp-agreement.R
N <- 800L
xy <- matrix(runif(2 * N), N)
D <- as.matrix(dist(xy))
ordering <- order(xy[, 1], xy[, 2])
earlier_neighbours <- function(m) {
  lapply(seq_len(N), function(k) {
    if (k == 1L) return(integer())
    prev <- ordering[seq_len(k - 1L)]
    prev[order(D[ordering[k], prev])[seq_len(min(m, k - 1L))]]
  })
}
# Both log-densities up to the same constant.
log_exact <- function(w, phi) {
  R <- chol(exp(-D / phi))
  -sum(log(diag(R))) - 0.5 * sum(backsolve(R, w, transpose = TRUE)^2)
}
log_nngp <- function(w, phi, nb) {
  s <- 0
  for (k in seq_len(N)) {
    i <- ordering[k]
    n <- nb[[k]]
    if (!length(n)) {
      s <- s - 0.5 * w[i]^2
      next
    }
    cross <- exp(-D[i, n] / phi)
    b <- solve(exp(-D[n, n, drop = FALSE] / phi), cross)
    F <- 1 - sum(b * cross)
    s <- s - 0.5 * log(F) - 0.5 * (w[i] - sum(b * w[n]))^2 / F
  }
  s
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
  exact <- apply(W, 2, function(w) argmax(grid, vapply(grid, log_exact, 0, w = w)))
  for (m in c(5L, 15L)) {
    nb <- earlier_neighbours(m)
    nngp <- apply(W, 2, function(w) argmax(grid, vapply(grid, log_nngp, 0, w = w, nb = nb)))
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
