# Plain-R references of the correlation transforms and the LKJ density on the
# free coordinates, shared by the tests of the Metropolis steps.

# Correlation Cholesky factor from canonical partial correlations tanh(x), and
# the derivative of each strictly lower entry with respect to its own partial
# correlation.
ref_chol_corr <- function(x, K) {
  Z <- matrix(0, K, K)
  Z[lower.tri(Z)] <- tanh(x)
  L <- grad <- matrix(0, K, K)
  L[1, 1] <- 1
  for (i in 2:K) {
    for (j in 1:(i - 1)) {
      rest <- sqrt(1 - sum(L[i, seq_len(j - 1)]^2))
      L[i, j] <- Z[i, j] * rest
      grad[i, j] <- rest
    }
    L[i, i] <- sqrt(1 - sum(L[i, 1:(i - 1)]^2))
  }
  list(L = L, grad = grad)
}

# LKJ log density (unnormalised, det(Omega)^(eta - 1)) carried over to the free
# coordinates x by the Jacobian of x -> strictly lower part of Omega, taken by
# central differences: truncation error of order h^2 and rounding error of
# order 1e-16 / h, both about 1e-10 at h = 1e-5.
ref_lkj_free <- function(x, K, eta, h = 1e-5) {
  strict <- lower.tri(diag(K))
  omega <- function(x) tcrossprod(ref_chol_corr(x, K)$L)
  jac <- vapply(seq_along(x), function(i) {
    step <- replace(0 * x, i, h)
    (omega(x + step)[strict] - omega(x - step)[strict]) / (2 * h)
  }, numeric(length(x)))
  (eta - 1) * c(determinant(omega(x))$modulus) + c(determinant(as.matrix(jac))$modulus)
}


# The shift u of every person's traits (and -A u of the intercepts) from its
# normal conditional given the state `s` of a model object (traits, their
# prior mean, intercepts, loadings), the traits' prior precision Sigma_inv
# (of the column-major trait vector) and the intercepts' prior, at the
# standard normal values e the move draws.
ref_translation <- function(s, Sigma_inv, c_mean, c_sd, e) {
  K <- ncol(s$A)
  N <- length(s$theta) / K
  D <- kronecker(diag(K), matrix(1, N, 1))
  prec <- crossprod(D, Sigma_inv %*% D) + crossprod(s$A, s$A / c_sd^2)
  b <- crossprod(s$A, (s$c - c_mean) / c_sd^2) - crossprod(D, Sigma_inv %*% (s$theta - s$theta_mean))
  c(solve(prec, b) + backsolve(chol(prec), e))
}
