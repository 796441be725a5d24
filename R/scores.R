# Trait scores of the fitted persons: each person's posterior mean, standard
# deviation and central interval per factor, from the stored draws of the
# traits or, where they were not kept, from the running moments that every
# chain keeps (TraitMoments in the C++ core).
#
# The running moments are of the draws as the chain made them. The stored
# draws differ from those in two ways, both applied after the run, and the
# moments follow each exactly:
# - the sign convention (R/signs.R) flips factor k in the draws where its
#   anchor item's loading is negative. A chain keeps, beside the moments of
#   all draws (n, mean, M2), for each item that may anchor factor k those of
#   the draws in which the item's loading has the other sign than in the
#   chain's first kept draw (r, its reference sign). With the anchor known,
#   the n_D draws of that other sign (mean m_D) are multiplied by -r and the
#   n_A = n - n_D others (mean m_A) by r, so the flipped draws have mean
#   r (n m - 2 n_D m_D) / n, and, as the two groups' spreads about their own
#   means are unchanged while their means become r m_A and -r m_D,
#   M2 + 4 (n_A n_D / n) m_A m_D as sum of squared deviations;
# - the final rescaling to unit factor spread divides every draw of factor k
#   of a chain by that chain's s_k: the mean by s_k, M2 by s_k^2.
# The chains' moments are then pooled (Chan, Golub and LeVeque's update).

# The fitted persons' scores: N x K matrices `mean`, `sd`, `lower` and
# `upper` (the central interval of probability `level`), with `interval`
# saying how the interval was formed: the quantiles of the stored draws, or
# mean -/+ the normal quantile times sd where the draws were not kept.
fitted_scores <- function(object, level = 0.95) {
  level <- check_scalar(level, "level", 0, 1)
  d <- object$dims
  probs <- c((1 - level) / 2, (1 + level) / 2)
  chains <- lapply(object$draws, `[[`, "theta")
  if (all(vapply(chains, function(ch) !is.null(ch) && ncol(ch) > 0L, logical(1)))) {
    stats <- vapply(seq_len(d$N * d$K), function(p) {
      x <- unlist(lapply(chains, function(ch) ch[, p]), use.names = FALSE)
      c(mean(x), stats::sd(x), type7_quantiles(x, probs))
    }, numeric(4))
    out <- list(mean = stats[1, ], sd = stats[2, ], lower = stats[3, ], upper = stats[4, ],
                interval = "quantiles")
  } else {
    if (is.null(object$state)) {
      arg_error("object", "has neither the traits' draws nor their running moments (made by an earlier version of tesmo?); refit it with update()")
    }
    moments <- pooled_trait_moments(object)
    sd <- sqrt(moments$M2 / (moments$n - 1))
    z <- stats::qnorm(probs[2])
    out <- list(mean = moments$mean, sd = sd, lower = moments$mean - z * sd,
                upper = moments$mean + z * sd, interval = "normal")
  }
  shape <- function(v) {
    matrix(v, d$N, d$K, dimnames = list(person_names(object), factor_names(object)))
  }
  c(lapply(out[c("mean", "sd", "lower", "upper")], shape), list(level = level, interval = out$interval))
}

# The quantiles of x at probs as stats::quantile() (type 7) computes them,
# with a partial sort.
type7_quantiles <- function(x, probs) {
  n <- length(x)
  index <- 1 + (n - 1) * probs
  lo <- floor(index)
  hi <- ceiling(index)
  x <- sort.int(x, partial = unique(c(lo, hi)))
  qs <- x[lo]
  i <- which(index > lo & x[hi] != qs)
  h <- (index - lo)[i]
  qs[i] <- (1 - h) * qs[i] + h * x[hi[i]]
  qs
}

# The traits' moments over the kept draws of all chains, in the sign
# convention and scale of the stored draws: n and the N x K mean and sum of
# squared deviations M2.
pooled_trait_moments <- function(object) {
  per_chain <- lapply(object$state, chain_trait_moments, anchors = object$anchors)
  n <- sum(vapply(per_chain, `[[`, numeric(1), "n"))
  mean <- Reduce(`+`, lapply(per_chain, function(m) m$n * m$mean)) / n
  M2 <- Reduce(`+`, lapply(per_chain, function(m) m$M2 + m$n * (m$mean - mean)^2))
  list(n = n, mean = mean, M2 = M2)
}

# One chain's moments of the traits with the flips of the sign convention
# (anchor item of each factor, NA where the sign is left as drawn) and the
# chain's rescaling applied.
chain_trait_moments <- function(state, anchors) {
  m <- state$moments
  n <- m$n
  mean <- m$mean
  M2 <- m$M2
  for (k in which(!is.na(anchors))) {
    a <- anchors[k]
    r <- m$reference[a, k]
    other <- Filter(function(g) g$item == a && g$factor == k, m$other)
    if (!length(other)) {
      mean[, k] <- r * mean[, k]
      next
    }
    n_D <- other[[1]]$n
    m_D <- other[[1]]$mean
    n_A <- n - n_D
    total <- n * mean[, k]
    m_A <- if (n_A > 0) (total - n_D * m_D) / n_A else 0
    mean[, k] <- r * (total - 2 * n_D * m_D) / n
    M2[, k] <- M2[, k] + 4 * n_A * n_D / n * m_A * m_D
  }
  if (!is.null(state$scale)) {
    mean <- sweep(mean, 2L, state$scale, "/")
    M2 <- sweep(M2, 2L, state$scale^2, "/")
  }
  list(n = n, mean = mean, M2 = M2)
}

#' Trait scores of the fitted persons
#'
#' Each fitted person's posterior mean, standard deviation and central
#' interval of the traits, per factor, in the layout of brms's `ranef()`:
#' the traits are the persons' random effects of the item factor model.
#' `predict(fit)` without new persons gives the same numbers as matrices (see
#' [predict.tesmo()]).
#'
#' The means and standard deviations are those of the stored draws of the
#' traits and the intervals their quantiles. A fit made with
#' `keep_theta = FALSE` stores no draws of the traits, but every chain keeps
#' their running mean and variance over its kept draws, in the sign
#' convention and scale of the stored draws: the means and standard
#' deviations are then the same (up to rounding), and the intervals are the
#' normal approximation mean -/+ `qnorm((1 + level) / 2)` times the standard
#' deviation.
#'
#' @param object A fit from [tesmo()].
#' @param level Probability of the central interval.
#' @param ... Not used.
#' @return A list with one element, `person`: an array of persons x
#'   `c("Estimate", "Est.Error", "Q2.5", "Q97.5")` (the interval's ends named
#'   by `level`) x factors.
#' @seealso [predict()][predict.tesmo], which gives the same scores as matrices
#'   of means, standard deviations and interval ends; `vignette("getting-started", package = "tesmo")` shows both;
#'   `vignette("scale-and-speed", package = "tesmo")` on scores without the traits' draws.
#' @examples
#' fit <- tesmo(skills$responses, K = 2, seed = 1)
#' re <- ranef(fit)
#' re$person[1:3, , "factor1"]
#' @importFrom nlme ranef
#' @export
ranef.tesmo <- function(object, level = 0.95, ...) {
  s <- fitted_scores(object, level)
  probs <- c((1 - s$level) / 2, (1 + s$level) / 2)
  stats <- c("Estimate", "Est.Error", paste0("Q", signif(100 * probs, 6)))
  out <- array(c(s$mean, s$sd, s$lower, s$upper), c(dim(s$mean), 4L))
  out <- aperm(out, c(1L, 3L, 2L))
  dimnames(out) <- list(rownames(s$mean) %||% as.character(seq_len(nrow(s$mean))), stats,
                        colnames(s$mean))
  list(person = out)
}

#' @export
nlme::ranef
