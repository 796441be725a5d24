# lavaan's categorical CFA of a questionnaire whose items are named by their
# scale's letter (psychTools' bfi: A1..A5, C1..C5, ...) and a tesmo "cifa" fit
# of the same data on lavaan's scale. Sourced by bench/ordinal-bfi.R and
# validation/lavaan-agreement.R.
#
# Both fit the same graded probit, parametrised differently.
#   lavaan (WLSMV, std.lv, delta parametrisation): y*_j = lambda_j' eta + eps_j
#     with var(y*_j) = 1, eta ~ N(0, Psi) with unit variances, answer k when
#     t_{j,k-1} < y*_j <= t_{jk}.
#   tesmo: z_j = c_j + a_j' theta + e_j with var(e_j) = 1, theta ~ N(0, Corr),
#     answer k when tau_{j,k-1} < z_j <= tau_{jk}, tau_{j1} = 0.
# var(z_j) = s_j^2 = 1 + a_j' Corr a_j, so y*_j = (z_j - c_j) / s_j: lambda_j =
# a_j / s_j, t_{jk} = (tau_{jk} - c_j) / s_j and Psi = Corr. Neither fixes the
# sign of a factor (tesmo makes its anchor item's loading positive, lavaan
# leaves the first item's as started), so estimates are compared after each
# factor is turned to agree with a reference's loadings.

# The scales as factors: the loading pattern (items x scales) and lavaan's
# model syntax.
cfa_setup <- function(items) {
  scales <- substr(items, 1, 1)
  factors <- unique(scales)
  pattern <- outer(scales, factors, "==") + 0
  dimnames(pattern) <- list(items, factors)
  indicators <- vapply(factors, function(f) paste(items[scales == f], collapse = " + "), character(1))
  list(items = items, pattern = pattern, model = paste(sprintf("%s =~ %s", factors, indicators), collapse = "\n"))
}

# lavaan's categorical CFA: every item ordered, factor variances 1, WLSMV;
# with missing answers "listwise" drops the persons who have any, "pairwise"
# keeps every answer in the polychoric correlations.
fit_lavaan <- function(data, setup, missing = "listwise") {
  answers <- as.data.frame(lapply(data[setup$items], ordered))
  lavaan::cfa(setup$model, data = answers, ordered = setup$items, std.lv = TRUE, estimator = "WLSMV",
              missing = missing)
}

# A parameter set on lavaan's scale: loadings (J x K, zero outside the
# pattern), factor correlations (K x K) and thresholds (J x (C - 1)).
lavaan_set <- function(loadings, corr, thresholds) {
  list(loadings = loadings, corr = corr, thresholds = thresholds)
}

# lavaan's estimates (`what = "est"`) or standard errors (`what = "se"`) as a
# parameter set. Every item must have the same number of categories.
lavaan_parameters <- function(lv, what = "est") {
  x <- lavaan::lavInspect(lv, what)
  J <- nrow(x$lambda)
  stopifnot(length(x$tau) %% J == 0)
  lavaan_set(unclass(x$lambda)[, , drop = FALSE], unclass(x$psi)[, , drop = FALSE],
             matrix(c(x$tau), J, byrow = TRUE, dimnames = list(rownames(x$lambda), NULL)))
}

# Factor k of a parameter set turned by signs[k] (+1 or -1): its loadings
# and its correlations with the other factors change sign.
turn_factors <- function(set, signs) {
  set$loadings <- sweep(set$loadings, 2, signs, `*`)
  set$corr <- set$corr * outer(signs, signs)
  set
}

# The signs that turn each factor of `loadings` to agree with `reference`.
matching_signs <- function(loadings, reference) {
  s <- sign(colSums(loadings * reference))
  s[s == 0] <- 1
  s
}

# One tesmo draw on lavaan's scale: intercepts c (J), loadings A (J x K,
# masked by the pattern), correlations Corr (K x K) and the free cut-points
# tau (J x (C - 2)).
tesmo_draw_on_lavaan_scale <- function(c, A, Corr, tau) {
  s <- sqrt(1 + rowSums((A %*% Corr) * A))
  lavaan_set(A / s, Corr, (cbind(0, tau) - c) / s)
}

# A parameter set as one named vector: lambda[item,factor] for the pattern's
# loadings, corr[f2,f1] below the diagonal, t[item,k] for the thresholds.
flatten_set <- function(set, pattern) {
  items <- rownames(pattern)
  factors <- colnames(pattern)
  free <- which(pattern != 0, arr.ind = TRUE)
  low <- which(lower.tri(set$corr), arr.ind = TRUE)
  stats::setNames(c(set$loadings[free], set$corr[low], c(t(set$thresholds))),
                  c(sprintf("lambda[%s,%s]", items[free[, 1]], factors[free[, 2]]),
                    sprintf("corr[%s,%s]", factors[low[, 1]], factors[low[, 2]]),
                    sprintf("t[%s,%d]", rep(items, each = ncol(set$thresholds)),
                            rep(seq_len(ncol(set$thresholds)), length(items)))))
}

# tesmo's draws on lavaan's scale, one draws matrix (rows draws, columns as
# flatten_set()) per chain, every factor turned to agree with the reference
# loadings `reference` (lavaan's, say). Every item must have the same number
# of categories.
tesmo_on_lavaan_scale <- function(fit, reference) {
  means <- coef(fit)
  pattern <- fit$pattern
  J <- nrow(pattern)
  K <- ncol(pattern)
  rownames(pattern) <- rownames(means)
  signs <- matching_signs(means[, 1 + seq_len(K)], reference)
  low <- lower.tri(diag(K))
  lapply(fit$draws, function(ch) {
    free_cuts <- ncol(ch$tau) / J
    stopifnot(free_cuts == round(free_cuts))
    draws <- t(vapply(seq_len(nrow(ch$c)), function(s) {
      Corr <- diag(K)
      Corr[low] <- ch$corr[s, ]
      Corr[upper.tri(Corr)] <- t(Corr)[upper.tri(Corr)]
      set <- tesmo_draw_on_lavaan_scale(ch$c[s, ], matrix(ch$a[s, ], J, K) * pattern, Corr,
                                        matrix(ch$tau[s, ], J, free_cuts, byrow = TRUE))
      flatten_set(turn_factors(set, signs), pattern)
    }, numeric(sum(pattern != 0) + sum(low) + J * (free_cuts + 1))))
    colnames(draws) <- names(flatten_set(lavaan_set(pattern, diag(K), matrix(0, J, free_cuts + 1)), pattern))
    posterior::as_draws_matrix(draws)
  })
}
