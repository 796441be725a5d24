# One sign convention per factor for every stored draw.
#
# Flipping the sign of factor k in its loadings, traits and coefficients, in
# its correlations with the other factors and in the latent components that
# enter it alone leaves the likelihood and the prior unchanged whenever the
# loading prior is centred at zero. Chains can therefore settle in opposite
# sign modes. Each draw is flipped, as a whole, so that the factor's anchor
# item has a positive loading; the anchor is the free item with the largest
# posterior mean absolute loading, which is the same in every mode.

# The factors whose sign the model leaves free: a loading prior centred at
# zero, and no latent component shared with another factor (the positive
# mixing weights of a shared component fix the relative signs).
free_sign_factors <- function(model) {
  K <- model$dims$K
  free <- colSums(model$priors$a_mean != 0) == 0
  if (model$dims$G > 0) {
    shared <- colSums(model$mixing != 0) > 1
    free <- free & !vapply(seq_len(K), function(k) any(model$mixing[k, ] != 0 & shared), logical(1))
  }
  which(free)
}

# The J x K matrix of the items that may anchor each factor's sign: the free
# items of the factors whose sign is free, 0 elsewhere.
anchor_candidates <- function(model) {
  candidates <- model$pattern * 0
  factors <- free_sign_factors(model)
  candidates[, factors] <- (model$pattern[, factors, drop = FALSE] != 0) * 1
  candidates
}

# The draws of all chains with every draw in the sign convention, and the
# anchor item of each factor (NA where the sign is left as drawn).
align_signs <- function(draws, model) {
  d <- model$dims
  J <- d$J
  anchors <- rep(NA_integer_, d$K)
  factors <- free_sign_factors(model)
  if (!length(factors)) return(list(draws = draws, anchors = anchors))
  loadings <- do.call(rbind, lapply(draws, `[[`, "a"))
  for (k in factors) {
    free <- which(model$pattern[, k] != 0)
    strength <- colMeans(abs(loadings[, J * (k - 1L) + free, drop = FALSE]))
    anchors[k] <- free[which.max(strength)]
  }
  flip_chain <- function(chain) {
    signs <- matrix(1, nrow(chain$a), d$K)
    for (k in factors) signs[, k] <- ifelse(chain$a[, J * (k - 1L) + anchors[k]] < 0, -1, 1)
    if (all(signs == 1)) return(chain)
    scale_blocks <- function(x, size) {
      if (is.null(x) || size == 0L) return(x)
      for (k in factors) {
        columns <- size * (k - 1L) + seq_len(size)
        x[, columns] <- x[, columns] * signs[, k]
      }
      x
    }
    chain$a <- scale_blocks(chain$a, J)
    chain$theta <- scale_blocks(chain$theta, if (is.null(chain$theta)) 0L else d$N)
    chain$betas <- scale_blocks(chain$betas, d$P)
    # Entry (l, m) of the correlation matrix and of its Cholesky factor
    # changes with the product of the two factors' signs (the factor of the
    # flipped correlations is D L D, D the diagonal of signs).
    pairs <- lower_pairs(d$K)
    if (ncol(chain$corr) > 0) {
      strict <- pairs[pairs[, 1] > pairs[, 2], , drop = FALSE]
      chain$corr <- chain$corr * signs[, strict[, 1]] * signs[, strict[, 2]]
      chain$corr_chol <- chain$corr_chol * signs[, pairs[, 1]] * signs[, pairs[, 2]]
    }
    chain
  }
  aligned <- lapply(draws, function(chain) {
    out <- flip_chain(chain)
    attributes(out) <- attributes(chain)
    out
  })
  list(draws = aligned, anchors = anchors)
}

# Row and column of each entry of the lower triangle (with the diagonal) of a
# K x K matrix, in the column-major order of the stored draws.
lower_pairs <- function(K) {
  rows <- unlist(lapply(seq_len(K), function(m) m:K))
  cols <- unlist(lapply(seq_len(K), function(m) rep(m, K - m + 1L)))
  cbind(rows, cols)
}
