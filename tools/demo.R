# A small exploratory fit of simulated responses and its DIC, through the
# package's native routines.
library(tesmo)
set.seed(2026)
N <- 300; J <- 12; K <- 2
theta <- matrix(rnorm(N * K), N, K)
A <- matrix(runif(J * K, 0.5, 1.5), J, K)
A[1, 2] <- 0
intercepts <- rnorm(J)
y <- (sweep(theta %*% t(A), 2, intercepts, "+") + rnorm(N * J)) > 0
pattern <- matrix(1, J, K)
pattern[1, 2] <- 0
fit <- tesmo:::tesmo_cpp(
  c(y + 0), matrix(0, N, 0), matrix(0, N, N), N, J, K, 1L, 1000L, 2L, 500L, FALSE,
  pattern, matrix(1, K, 1), rep(1, K), diag(0.1, 1), 1, 0.7, 0.6, 0.234,
  rep(0, J), rep(0, J), rep(5, J), pattern * 0.5, matrix(0, J, K), matrix(2, J, K),
  diag(K), 1, matrix(0, 0, K), matrix(0, 0, K), matrix(1, 0, K),
  c(1, 1), c(1, 1), c(1, 1), 1, 1, 1, "eifa")
cat("Posterior means of the intercepts against the truth:\n")
print(round(cbind(truth = intercepts, estimate = colMeans(fit$c)), 2))
dic <- tesmo:::dic_cpp(c(y + 0), fit$c, fit$a, fit$theta, N, J, K, pattern)
cat(sprintf("DIC %.1f (mean deviance %.1f, effective parameters %.1f)\n",
            dic$dic, dic$mean_deviance, dic$p_eff))
