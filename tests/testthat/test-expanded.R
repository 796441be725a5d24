# The expanded sampler's moves: each item's intercept and loadings with its
# latent responses integrated out, the factors' sign, scale and shear moves,
# and the exploratory rotations, each against a plain-R computation of its
# target (the scale draw along a near-Heywood item's ray against a plain-R
# chain); the stretch of an item's lone factor by the prior's
# invariance; and the whole sweep by prior recovery and against the
# collapsed sampler.

# The priors of the moves as the harness takes them.
move_priors <- function(J, K, P = 1L, c_mean = rep(0, J), c_sd = rep(1.5, J),
                        a_mean = matrix(0, J, K), a_sd = matrix(1.2, J, K)) {
  list(c_mean = c_mean, c_sd = c_sd, a_mean = a_mean, a_sd = a_sd, B_sd = matrix(1, P, K))
}

# Plain R: item j's log posterior (up to a constant) at beta = (c_j, free
# loadings) given the N x K traits, with its latent responses integrated out.
r_item_posterior <- function(beta, y, Theta, free, pr, j) {
  eta <- beta[1] + Theta[, free, drop = FALSE] %*% beta[-1]
  side <- ifelse(y == 1, 1, -1)
  m <- c(pr$c_mean[j], pr$a_mean[j, free])
  s <- c(pr$c_sd[j], pr$a_sd[j, free])
  sum(pnorm(side * eta, log.p = TRUE), na.rm = TRUE) - 0.5 * sum(((beta - m) / s)^2)
}
r_item_gradient <- function(beta, y, Theta, free, pr, j) {
  X <- cbind(1, Theta[, free, drop = FALSE])
  eta <- drop(X %*% beta)
  side <- ifelse(y == 1, 1, -1)
  u <- side * eta
  slope <- side * exp(dnorm(u, log = TRUE) - pnorm(u, log.p = TRUE))
  slope[is.na(slope)] <- 0
  m <- c(pr$c_mean[j], pr$a_mean[j, free])
  s <- c(pr$c_sd[j], pr$a_sd[j, free])
  drop(crossprod(X, slope)) - (beta - m) / s^2
}

# Plain R: the log-likelihood of p = (intercepts, loadings) for the 0/1
# answers y (N x J, NA missing) of J items on one N(0, 1) factor, each answer
# pattern's probability with the probits integrated over the factor by a
# 40-point probabilists' Gauss-Hermite rule (Golub-Welsch).
r_one_factor_loglik <- function(y) {
  J <- ncol(y)
  jacobi <- matrix(0, 40, 40)
  jacobi[cbind(1:39, 2:40)] <- jacobi[cbind(2:40, 1:39)] <- sqrt(1:39)
  rule <- eigen(jacobi, symmetric = TRUE)
  patterns <- unique(y)
  counts <- table(factor(apply(y, 1, paste, collapse = " "), apply(patterns, 1, paste, collapse = " ")))
  ones <- t(!is.na(patterns) & patterns == 1) * 1
  zeros <- t(!is.na(patterns) & patterns == 0) * 1
  function(p) {
    eta <- sweep(rule$values %o% p[J + 1:J], 2, p[1:J], "+")
    log_prob <- pnorm(eta, log.p = TRUE) %*% ones + pnorm(-eta, log.p = TRUE) %*% zeros
    sum(counts * log(colSums(rule$vectors[1, ]^2 * exp(log_prob))))
  }
}

test_that("an item's log posterior with its latent responses integrated out is the probit likelihood times its priors", {
  h <- harness()
  args <- model_args("eifa", N = 12L, J = 3L, K = 2L)
  args$y[c(26, 31)] <- NA
  ptr <- h$h_ifa_new(args)
  set.seed(2)
  Theta <- matrix(rnorm(24), 12, 2)
  h$h_ifa_set(ptr, list(theta = c(Theta)))
  pr <- move_priors(3, 2, P = 2L, c_mean = c(0.3, -0.2, 0.1), c_sd = c(1.5, 2, 0.8),
                    a_mean = matrix(c(0.2, 0, -0.4, 0, 0.5, 0.1), 3, 2), a_sd = matrix(c(1, 2, 0.7, 1, 1.3, 0.9), 3, 2))
  y3 <- matrix(args$y, 12, 3)[, 3]
  free <- 1:2
  # Ordinary values, and values that put answers far into the tail of the
  # probit, where Phi underflows.
  for (beta in list(c(0.4, 1.2, -0.7), c(-30, 9, 14))) {
    at <- h$h_ifa_item_posterior(ptr, 2L, beta, pr)
    expect_equal(at$value, r_item_posterior(beta, y3, Theta, free, pr, 3), tolerance = 1e-12)
    expect_equal(at$gradient, r_item_gradient(beta, y3, Theta, free, pr, 3), tolerance = 1e-10)
    # The precision is minus the Hessian: central differences of the
    # gradient.
    step <- 1e-5
    hessian <- sapply(1:3, function(p) {
      e <- replace(numeric(3), p, step)
      (r_item_gradient(beta + e, y3, Theta, free, pr, 3) - r_item_gradient(beta - e, y3, Theta, free, pr, 3)) / (2 * step)
    })
    expect_equal(at$precision, -hessian, tolerance = 1e-6)
  }
  expect_error(h$h_ifa_item_posterior(ptr, 0L, c(0, 1, 2), pr), "item 1 has 2 parameters, not 3")
})

test_that("the items' joint move alone draws an item's intercept and loading from their posterior given the traits", {
  # One item, one factor, the traits held: the move's draws against the
  # posterior of (c, a) computed on a grid in plain R.
  h <- harness()
  N <- 25L
  args <- model_args("eifa", N = N, J = 1L, K = 1L)
  set.seed(4)
  Theta <- matrix(rnorm(N), N, 1)
  y <- as.numeric(0.5 + 2.5 * Theta[, 1] + rnorm(N) > 0)
  y[3] <- NA
  args$y <- y
  ptr <- h$h_ifa_new(args)
  h$h_ifa_set(ptr, list(theta = c(Theta)))
  pr <- move_priors(1, 1, c_mean = 0.2, c_sd = 1.5, a_sd = matrix(2))
  draws <- h$h_ifa_repeat_move(ptr, "items", 20000L, pr)
  x <- cbind(c = draws$c[, 1], a = draws$a[, 1])

  grid_c <- seq(-3, 4, length.out = 281)
  grid_a <- seq(-1, 12, length.out = 401)
  logp <- outer(grid_c, grid_a, Vectorize(function(c, a) r_item_posterior(c(c, a), y, Theta, 1, pr, 1)))
  w <- exp(logp - max(logp))
  w <- w / sum(w)
  expected <- list(c = list(mean = sum(w * grid_c), sd = sqrt(sum(w * grid_c^2) - sum(w * grid_c)^2)),
                   a = list(mean = sum(w * rep(grid_a, each = length(grid_c))),
                            sd = sqrt(sum(w * rep(grid_a, each = length(grid_c))^2) -
                                        sum(w * rep(grid_a, each = length(grid_c)))^2)))
  for (p in c("c", "a")) {
    ess <- posterior::ess_bulk(x[, p])
    e <- expected[[p]]
    expect_lt(abs(mean(x[, p]) - e$mean) / (e$sd / sqrt(ess)), 4, label = paste(p, "mean"))
    expect_lt(abs(sd(x[, p]) / e$sd - 1) / sqrt(1 / (2 * ess)), 4, label = paste(p, "sd"))
  }
})

test_that("an item's target over the traits is the probit of its answers at the traits' conditional given the other items", {
  # Given the other items' latent responses Z_(j), person i's traits are
  # N(m_i, V) with V = (P + A_(j)' A_(j))^-1 and m_i = V A_(j)' (z_i(j) - c_(j))
  # for the traits' prior precision P, so the item's answers have the
  # probit Phi(s (c + a' m_i) / sqrt(1 + a' V a)); the precision is the
  # Gauss-Newton one, sum_i w_i g_i g_i' for the gradients g_i of those
  # predictors (here by central differences) plus the prior's.
  h <- harness()
  N <- 15L; J <- 3L; K <- 2L
  args <- model_args("eifa", N = N, J = J, K = K)
  args$y[c(17, 40)] <- NA
  ptr <- h$h_ifa_new(args)
  set.seed(6)
  Z <- matrix(rnorm(N * J), N, J)
  A <- matrix(c(0.9, -0.6, 1.3, 0, 0.7, -0.4), J, K)
  c_ <- c(0.2, -0.5, 0.4)
  P <- matrix(c(1.5, 0.4, 0.4, 0.8), 2)
  h$h_ifa_set(ptr, list(z = c(Z), A = A, a = c(t(A)), c = c_, prior_prec = P))
  pr <- move_priors(J, K, c_mean = c(0.1, 0, -0.2), c_sd = c(1.5, 2, 0.8),
                    a_mean = matrix(c(0, 0.3, 0, 0, -0.2, 0.1), J, K), a_sd = matrix(c(1, 2, 0.7, 1, 1.3, 0.9), J, K))
  y <- matrix(args$y, N, J)
  for (case in list(list(j = 1, free = 1, beta = c(0.3, 1.1)), list(j = 3, free = 1:2, beta = c(-0.4, 0.8, -1.2)),
                    list(j = 3, free = 1:2, beta = c(-25, 12, 9)))) {
    j <- case$j; free <- case$free; beta <- case$beta
    V <- solve(P + crossprod(A[-j, , drop = FALSE]))
    M <- sweep(Z[, -j, drop = FALSE], 2, c_[-j]) %*% A[-j, , drop = FALSE] %*% V
    eta_of <- function(b) drop(b[1] + M[, free, drop = FALSE] %*% b[-1]) / sqrt(1 + drop(t(b[-1]) %*% V[free, free] %*% b[-1]))
    side <- ifelse(y[, j] == 1, 1, -1)
    m <- c(pr$c_mean[j], pr$a_mean[j, free])
    s <- c(pr$c_sd[j], pr$a_sd[j, free])
    log_post <- function(b) sum(pnorm(side * eta_of(b), log.p = TRUE), na.rm = TRUE) - 0.5 * sum(((b - m) / s)^2)
    step <- 1e-6
    G <- sapply(seq_along(beta), function(p) {
      e <- replace(numeric(length(beta)), p, step)
      (eta_of(beta + e) - eta_of(beta - e)) / (2 * step)
    })
    u <- side * eta_of(beta)
    mills <- exp(dnorm(u, log = TRUE) - pnorm(u, log.p = TRUE))
    w <- ifelse(is.na(u), 0, mills * (u + mills))
    slope <- ifelse(is.na(u), 0, side * mills)
    at <- h$h_ifa_item_posterior_over_traits(ptr, j - 1L, beta, pr)
    expect_equal(at$value, log_post(beta), tolerance = 1e-12)
    expect_equal(at$gradient, drop(crossprod(G, slope)) - (beta - m) / s^2, tolerance = 1e-7)
    expect_equal(at$precision, crossprod(G, G * w) + diag(1 / s^2, length(beta)), tolerance = 1e-7)
  }
  expect_error(h$h_ifa_item_posterior_over_traits(ptr, 0L, c(0, 1, 2), pr), "item 1 has 2 parameters, not 3")
})

test_that("the items' move with the traits integrated out alone draws the intercepts and loadings from their posterior", {
  # Four binary items on one factor, the move alone: each item's parameters
  # and latent responses given the other items' latent responses, the
  # traits integrated out, so its stationary distribution is the posterior
  # of (c, A) given the answers whatever the traits hold. In plain R that
  # posterior is the priors times each answer pattern's probability, the
  # items' probits integrated over the N(0, 1) traits by Gauss-Hermite
  # quadrature; its moments follow by importance sampling. A flip of the
  # loadings leaves it as it is, so they are compared with the sign of the
  # first.
  h <- harness()
  N <- 300L; J <- 4L; K <- 1L
  args <- model_args("eifa", N = N, J = J, K = K)
  set.seed(8)
  A0 <- c(1.1, 0.8, -0.9, 1.3)
  c0 <- c(0.3, -0.4, 0.1, 0.5)
  y <- (matrix(c0, N, J, byrow = TRUE) + rnorm(N) %o% A0 + matrix(rnorm(N * J), N) > 0) * 1
  y[5, 1] <- NA
  y[10, 2] <- NA
  args$y <- c(y)
  ptr <- h$h_ifa_new(args)
  pr <- move_priors(J, K, c_mean = c(0.2, 0, -0.3, 0), c_sd = c(1.5, 2, 1, 1.5),
                    a_sd = matrix(c(1.5, 2, 1.2, 1), J, K))
  draws <- h$h_ifa_repeat_move(ptr, "items_collapsed", 20000L, pr)
  fold <- function(x) cbind(x[, 1:J], x[, J + 1:J] * sign(x[, J + 1]))
  chain <- fold(cbind(draws$c, draws$a)[-(1:1000), ])

  loglik <- r_one_factor_loglik(y)
  log_post <- function(p) loglik(p) - 0.5 * sum(((p - c(pr$c_mean, pr$a_mean)) / c(pr$c_sd, pr$a_sd))^2)
  # Importance sampling from a t around the mode and its mirror image.
  mode <- optim(c(c0, A0), log_post, method = "BFGS", control = list(fnscale = -1))$par
  # Wide and heavy-tailed: the first loading's posterior has a long right tail.
  L <- t(chol(2.5 * solve(-optimHess(mode, log_post))))
  n_is <- 50000L
  df <- 3
  d <- 2 * J
  u <- t(L %*% matrix(rnorm(d * n_is), d)) / sqrt(rchisq(n_is, df) / df)
  mirror <- rep(c(1, -1), each = J)
  side <- ifelse(runif(n_is) < 0.5, 1, -1)
  proposals <- (rep(1, n_is) %o% mode + u) * (1 + outer(side - 1, (1 - mirror) / 2))
  log_t <- function(p) -(df + d) / 2 * log1p(sum(forwardsolve(L, p - mode)^2) / df)
  log_q <- apply(proposals, 1, function(p) log(exp(log_t(p)) + exp(log_t(mirror * p))))
  log_w <- apply(proposals, 1, log_post) - log_q
  w <- exp(log_w - max(log_w))
  w <- w / sum(w)
  ess_is <- 1 / sum(w^2)
  expect_gt(ess_is, 5000)
  target <- fold(proposals)
  for (p in seq_len(d)) {
    m <- sum(w * target[, p])
    s <- sqrt(sum(w * (target[, p] - m)^2))
    ess <- posterior::ess_bulk(chain[, p])
    expect_lt(abs(mean(chain[, p]) - m) / (s * sqrt(1 / ess + 1 / ess_is)), 4, label = paste("parameter", p, "mean"))
    expect_lt(abs(sd(chain[, p]) / s - 1) / sqrt(1 / (2 * ess) + 1 / (2 * ess_is)), 4, label = paste("parameter", p, "sd"))
  }
})

test_that("the scale draw along an item's ray keeps the posterior of a near-Heywood item", {
  # Three binary items on one factor, the move with the traits integrated
  # out alone, as above: with so few items every item's loading points where
  # the others leave the trait unsettled, so each item's scale is drawn
  # along its ray too, and the loadings have the long right tail that the
  # draw is for (the chain without it had a fifth of these effective draws
  # and the importance sampler above missed the tail). The reference is a
  # long random-walk Metropolis chain in plain R on the same posterior, in
  # (tau, zeta) with c = tau cosh(zeta), a = sinh(zeta) (Jacobian
  # cosh(zeta)^2 per item), where the tail is short.
  h <- harness()
  N <- 300L; J <- 3L; K <- 1L
  args <- model_args("eifa", N = N, J = J, K = K)
  set.seed(8)
  A0 <- c(0.7, 0.6, -0.5)
  c0 <- c(0.3, -0.4, 0.1)
  y <- (matrix(c0, N, J, byrow = TRUE) + rnorm(N) %o% A0 + matrix(rnorm(N * J), N) > 0) * 1
  y[5, 1] <- NA
  args$y <- c(y)
  ptr <- h$h_ifa_new(args)
  pr <- move_priors(J, K, c_mean = c(0.2, 0, -0.3), c_sd = c(1.5, 2, 1), a_sd = matrix(c(1.5, 2, 1.2), J, K))
  draws <- h$h_ifa_repeat_move(ptr, "items_collapsed", 20000L, pr)
  fold <- function(x) cbind(x[, 1:J], x[, J + 1:J] * sign(x[, J + 1]))
  chain <- fold(cbind(draws$c, draws$a)[-(1:1000), ])

  loglik <- r_one_factor_loglik(y)
  to_ca <- function(q) c(q[1:J] * cosh(q[J + 1:J]), sinh(q[J + 1:J]))
  log_post <- function(q) {
    p <- to_ca(q)
    loglik(p) - 0.5 * sum(((p - c(pr$c_mean, pr$a_mean)) / c(pr$c_sd, pr$a_sd))^2) + 2 * sum(log(cosh(q[J + 1:J])))
  }
  d <- 2 * J
  q <- optim(c(c0 / sqrt(1 + A0^2), asinh(A0)), log_post, method = "BFGS", control = list(fnscale = -1))$par
  step <- t(chol(solve(-optimHess(q, log_post)))) * 2.38 / sqrt(d)
  n_rw <- 100000L
  reference <- matrix(NA_real_, n_rw, d)
  value <- log_post(q)
  for (t in seq_len(n_rw)) {
    proposal <- q + drop(step %*% rnorm(d))
    proposal_value <- log_post(proposal)
    if (log(runif(1)) < proposal_value - value) {
      q <- proposal
      value <- proposal_value
    }
    reference[t, ] <- to_ca(q)
  }
  reference <- fold(reference)
  for (p in seq_len(d)) {
    ess <- posterior::ess_bulk(chain[, p])
    ess_ref <- posterior::ess_bulk(reference[, p])
    s <- sd(reference[, p])
    expect_lt(abs(mean(chain[, p]) - mean(reference[, p])) / (s * sqrt(1 / ess + 1 / ess_ref)), 4,
              label = paste("parameter", p, "mean"))
    expect_lt(abs(sd(chain[, p]) / s - 1) / sqrt(1 / (2 * ess) + 1 / (2 * ess_ref)), 4,
              label = paste("parameter", p, "sd"))
  }
})

# Plain R: an item's log posterior with ordered categories, answers y coded
# 0..C - 1 and the boundaries b (-Inf, 0, cut-points, Inf), and its gradient.
# A category above the linear predictor's mean is taken from the upper tail,
# where Phi(u) - Phi(l) would lose its digits.
r_category_probability <- function(l, u) {
  ifelse(l > 0, pnorm(l, lower.tail = FALSE) - pnorm(u, lower.tail = FALSE), pnorm(u) - pnorm(l))
}
r_ordinal_item_posterior <- function(beta, y, Theta, free, pr, j, b) {
  eta <- drop(beta[1] + Theta[, free, drop = FALSE] %*% beta[-1])
  k <- y + 1
  m <- c(pr$c_mean[j], pr$a_mean[j, free])
  s <- c(pr$c_sd[j], pr$a_sd[j, free])
  sum(log(r_category_probability(b[k] - eta, b[k + 1] - eta)), na.rm = TRUE) - 0.5 * sum(((beta - m) / s)^2)
}
r_ordinal_item_gradient <- function(beta, y, Theta, free, pr, j, b) {
  X <- cbind(1, Theta[, free, drop = FALSE])
  eta <- drop(X %*% beta)
  k <- y + 1
  slope <- (dnorm(b[k] - eta) - dnorm(b[k + 1] - eta)) / r_category_probability(b[k] - eta, b[k + 1] - eta)
  slope[is.na(slope)] <- 0
  m <- c(pr$c_mean[j], pr$a_mean[j, free])
  s <- c(pr$c_sd[j], pr$a_sd[j, free])
  drop(crossprod(X, slope)) - (beta - m) / s^2
}

test_that("an ordered item's log posterior with its latent responses integrated out is the ordinal probit likelihood times its priors", {
  h <- harness()
  N <- 12L
  args <- model_args("eifa", N = N, J = 2L, K = 2L)
  set.seed(3)
  # Item 2 has four categories (cut-points 0, 0.6, 1.5), item 1 two.
  codes <- sample(0:3, N, replace = TRUE)
  codes[c(2, 7)] <- c(NA, 3)
  args$y <- c(args$y[1:N], codes)
  tau <- c(0.6, 1.5)
  ptr <- h$h_ifa_new_ordinal(args, c(2L, 4L), tau, 1, 1)
  Theta <- matrix(rnorm(2 * N), N, 2)
  h$h_ifa_set(ptr, list(theta = c(Theta)))
  pr <- move_priors(2, 2, c_mean = c(0.3, -0.2), c_sd = c(1.5, 2), a_mean = matrix(c(0.2, 0, -0.4, 0.5), 2, 2),
                    a_sd = matrix(c(1, 2, 0.7, 1.3), 2, 2))
  b <- c(-Inf, 0, tau, Inf)
  for (beta in list(c(0.4, 1.2, -0.7), c(-1.5, 0.3, 2.2))) {
    at <- h$h_ifa_item_posterior(ptr, 1L, beta, pr)
    expect_equal(at$value, r_ordinal_item_posterior(beta, codes, Theta, 1:2, pr, 2, b), tolerance = 1e-12)
    expect_equal(at$gradient, r_ordinal_item_gradient(beta, codes, Theta, 1:2, pr, 2, b), tolerance = 1e-10)
    step <- 1e-5
    hessian <- sapply(1:3, function(p) {
      e <- replace(numeric(3), p, step)
      (r_ordinal_item_gradient(beta + e, codes, Theta, 1:2, pr, 2, b) -
         r_ordinal_item_gradient(beta - e, codes, Theta, 1:2, pr, 2, b)) / (2 * step)
    })
    expect_equal(at$precision, -hessian, tolerance = 1e-6)
  }
  # Far in the tails, where the categories' probabilities underflow: the
  # log-probability in plain R from log Phi of each end.
  far <- c(-40, 0, 0)
  log_p <- vapply(codes[!is.na(codes)] + 1, function(k) {
    u <- b[k + 1] + 40; l <- b[k] + 40   # eta = -40: boundaries minus eta
    # Above 0 both ends are in the upper tail: the mirror image below 0.
    hi <- pnorm(-l, log.p = TRUE); lo <- pnorm(-u, log.p = TRUE)
    hi + log1p(-exp(lo - hi))
  }, numeric(1))
  m <- c(pr$c_mean[2], pr$a_mean[2, 1:2]); s <- c(pr$c_sd[2], pr$a_sd[2, 1:2])
  expect_equal(h$h_ifa_item_posterior(ptr, 1L, far, pr)$value, sum(log_p) - 0.5 * sum(((far - m) / s)^2),
               tolerance = 1e-12)
})

test_that("the items' joint move alone draws an ordered item's intercept and loading from their posterior given the traits and cut-points", {
  h <- harness()
  N <- 25L
  args <- model_args("eifa", N = N, J = 1L, K = 1L)
  set.seed(6)
  Theta <- matrix(rnorm(N), N, 1)
  b <- c(-Inf, 0, 0.8, 1.7, Inf)
  y <- findInterval(0.5 + 2 * Theta[, 1] + rnorm(N), b[2:4])
  y[4] <- NA
  args$y <- as.numeric(y)
  ptr <- h$h_ifa_new_ordinal(args, 4L, c(0.8, 1.7), 1, 1)
  h$h_ifa_set(ptr, list(theta = c(Theta)))
  pr <- move_priors(1, 1, c_mean = 0.2, c_sd = 1.5, a_sd = matrix(2))
  draws <- h$h_ifa_repeat_move(ptr, "items", 20000L, pr)
  x <- cbind(c = draws$c[, 1], a = draws$a[, 1])
  grid_c <- seq(-3, 4, length.out = 281)
  grid_a <- seq(-1, 9, length.out = 401)
  logp <- outer(grid_c, grid_a, Vectorize(function(c, a) r_ordinal_item_posterior(c(c, a), y, Theta, 1, pr, 1, b)))
  w <- exp(logp - max(logp))
  w <- w / sum(w)
  for (p in c("c", "a")) {
    g <- if (p == "c") rep(grid_c, length(grid_a)) else rep(grid_a, each = length(grid_c))
    m <- sum(w * g)
    sdv <- sqrt(sum(w * g^2) - m^2)
    ess <- posterior::ess_bulk(x[, p])
    expect_lt(abs(mean(x[, p]) - m) / (sdv / sqrt(ess)), 4, label = paste(p, "mean"))
    expect_lt(abs(sd(x[, p]) / sdv - 1) / sqrt(1 / (2 * ess)), 4, label = paste(p, "sd"))
  }
})

# Plain R: the joint move's target of an ordered item at (beta, d), the
# boundaries -Inf, 0, cumsum(exp(d)), Inf under the log gaps' normal prior.
r_joint_item_posterior <- function(params, y, Theta, free, pr, j, gaps) {
  p <- length(free) + 1
  d <- params[-seq_len(p)]
  b <- c(-Inf, 0, cumsum(exp(d)), Inf)
  r_ordinal_item_posterior(params[seq_len(p)], y, Theta, free, pr, j, b) +
    sum(stats::dnorm(d, log(gaps$median), gaps$sdlog, log = TRUE))
}

test_that("an ordered item's target with its cut-points is the ordinal likelihood times the priors of beta and the log gaps", {
  h <- harness()
  N <- 40L
  args <- model_args("eifa", N = N, J = 2L, K = 2L)
  set.seed(7)
  # Item 2 has five categories (three free cut-points), every one observed.
  codes <- c(0:4, sample(0:4, N - 5, replace = TRUE))
  codes[9] <- NA
  args$y <- c(args$y[1:N], codes)
  gaps <- list(median = 0.8, sdlog = 0.6)
  ptr <- h$h_ifa_new_ordinal(args, c(2L, 5L), c(0.6, 1.5, 2.1), gaps$median, gaps$sdlog)
  Theta <- matrix(rnorm(2 * N), N, 2)
  h$h_ifa_set(ptr, list(theta = c(Theta)))
  pr <- move_priors(2, 2, c_mean = c(0.3, -0.2), c_sd = c(1.5, 2), a_mean = matrix(c(0.2, 0, -0.4, 0.5), 2, 2),
                    a_sd = matrix(c(1, 2, 0.7, 1.3), 2, 2))
  f <- function(x) r_joint_item_posterior(x, codes, Theta, 1:2, pr, 2, gaps)
  numeric_gradient <- function(x, step = 1e-5) {
    vapply(seq_along(x), function(p) {
      e <- replace(numeric(length(x)), p, step)
      (f(x + e) - f(x - e)) / (2 * step)
    }, numeric(1))
  }
  for (params in list(c(0.4, 1.2, -0.7, log(0.6), log(0.9), log(0.6)), c(-1.5, 0.3, 2.2, -1, 0.4, 0.1))) {
    at <- h$h_ifa_item_posterior(ptr, 1L, params, pr, TRUE)
    expect_equal(at$value, f(params), tolerance = 1e-12)
    expect_equal(at$gradient, numeric_gradient(params), tolerance = 1e-7)
    # The precision is the negative Hessian without the term of the
    # likelihood's gradient in d times the second derivatives of
    # b = cumsum(exp(d)): that term is diagonal, d_r's likelihood gradient.
    hessian <- sapply(seq_along(params), function(p) {
      e <- replace(numeric(length(params)), p, 1e-4)
      (numeric_gradient(params + e) - numeric_gradient(params - e)) / 2e-4
    })
    d <- params[4:6]
    likelihood_gradient_d <- at$gradient[4:6] + (d - log(gaps$median)) / gaps$sdlog^2
    expect_equal(at$precision, -hessian + diag(c(0, 0, 0, likelihood_gradient_d)), tolerance = 1e-5)
  }
  expect_error(h$h_ifa_item_posterior(ptr, 1L, c(0, 1, 2), pr, TRUE), "item 2 has 6 parameters, not 3")
})

test_that("the items' joint move with the cut-points draws an ordered item's intercept, loading and cut-point from their posterior given the traits", {
  # Three categories: (c, a, d) on a grid, against the chain's moments.
  h <- harness()
  N <- 30L
  args <- model_args("eifa", N = N, J = 1L, K = 1L)
  set.seed(8)
  Theta <- matrix(rnorm(N), N, 1)
  y <- findInterval(0.3 + 1.5 * Theta[, 1] + rnorm(N), c(0, 1.1))
  y[5] <- NA
  args$y <- as.numeric(y)
  gaps <- list(median = 1, sdlog = 0.8)
  ptr <- h$h_ifa_new_ordinal(args, 3L, 1.1, gaps$median, gaps$sdlog)
  h$h_ifa_set(ptr, list(theta = c(Theta)))
  pr <- move_priors(1, 1, c_mean = 0.2, c_sd = 1.5, a_sd = matrix(2))
  draws <- h$h_ifa_repeat_move(ptr, "items_cut_points", 20000L, pr)
  x <- cbind(c = draws$c[, 1], a = draws$a[, 1], tau = draws$tau[, 1])
  grid <- expand.grid(c = seq(-2.5, 3.5, length.out = 61), a = seq(-1, 6, length.out = 71),
                      d = seq(-2.5, 1.5, length.out = 61))
  ok <- !is.na(y)
  eta <- outer(Theta[ok, 1], grid$a) + rep(grid$c, each = sum(ok))
  tau <- matrix(exp(grid$d), sum(ok), nrow(grid), byrow = TRUE)
  k <- matrix(y[ok], sum(ok), nrow(grid))
  upper <- ifelse(k == 0, 0, ifelse(k == 1, tau, Inf))
  lower <- ifelse(k == 0, -Inf, ifelse(k == 1, 0, tau))
  logp <- colSums(log(r_category_probability(lower - eta, upper - eta))) +
    stats::dnorm(grid$c, 0.2, 1.5, log = TRUE) + stats::dnorm(grid$a, 0, 2, log = TRUE) +
    stats::dnorm(grid$d, log(gaps$median), gaps$sdlog, log = TRUE)
  w <- exp(logp - max(logp))
  w <- w / sum(w)
  values <- cbind(c = grid$c, a = grid$a, tau = exp(grid$d))
  for (p in colnames(x)) {
    m <- sum(w * values[, p])
    sdv <- sqrt(sum(w * values[, p]^2) - m^2)
    ess <- posterior::ess_bulk(x[, p])
    expect_lt(abs(mean(x[, p]) - m) / (sdv / sqrt(ess)), 4, label = paste(p, "mean"))
    expect_lt(abs(sd(x[, p]) / sdv - 1) / sqrt(1 / (2 * ess)), 4, label = paste(p, "sd"))
  }
})

test_that("the factors' sign and scale moves alone draw the working scale from its conditional with the Jacobian", {
  # One factor, everything but the transformation held: the traits and
  # loadings move along (s theta, A / s), s of either sign, whose density is
  # proportional to the priors at the moved point times |s|^(N - m) (m free
  # loadings) against ds / |s|.
  h <- harness()
  N <- 30L; J <- 4L
  args <- model_args("eifa", N = N, J = J, K = 1L)
  ptr <- h$h_ifa_new(args)
  set.seed(6)
  theta0 <- rnorm(N, sd = 1.3)
  A0 <- c(0.9, -0.4, 1.6, 0.7)
  h$h_ifa_set(ptr, list(theta = theta0, a = A0, A = matrix(A0, J, 1)))
  pr <- move_priors(J, 1, P = 2L, a_mean = matrix(c(0.5, 0, 0.3, 0), J, 1), a_sd = matrix(c(1, 0.8, 2, 1.1), J, 1))
  draws <- h$h_ifa_repeat_move(ptr, "factors", 20000L, pr)
  s <- draws$theta[, 1] / theta0[1]
  expect_equal(draws$a, outer(1 / s, A0), tolerance = 1e-10)
  x <- cbind(positive = as.numeric(s > 0), v = log(abs(s)))

  v <- seq(-1, 1, length.out = 4001)
  logf <- function(sign) {
    -0.5 * exp(2 * v) * sum(theta0^2) + (N - J) * v -
      0.5 * colSums(((outer(A0, sign * exp(-v)) - c(pr$a_mean)) / c(pr$a_sd))^2)
  }
  lp <- rbind(logf(1), logf(-1))
  w <- exp(lp - max(lp))
  w <- w / sum(w)
  expected <- list(positive = list(mean = sum(w[1, ]), sd = sqrt(sum(w[1, ]) * (1 - sum(w[1, ])))),
                   v = list(mean = sum(w %*% v), sd = sqrt(sum(w %*% v^2) - sum(w %*% v)^2)))
  expect_gt(expected$positive$mean, 0.6)  # the loadings' prior means favour one sign
  for (p in colnames(x)) {
    ess <- posterior::ess_bulk(x[, p])
    e <- expected[[p]]
    expect_lt(abs(mean(x[, p]) - e$mean) / (e$sd / sqrt(ess)), 4, label = paste(p, "mean"))
  }
  ess <- posterior::ess_bulk(x[, "v"])
  expect_lt(abs(sd(x[, "v"]) / expected$v$sd - 1) / sqrt(1 / (2 * ess)), 4, label = "v sd")
})

test_that("with every answer missing, the expanded sampler reproduces the priors", {
  # The posterior is then the prior: intercepts, loadings, coefficients,
  # correlation and (exploratory) traits must follow their priors, which
  # checks the Jacobians of the scale moves and the priors' part of the
  # shears, rotations and joint moves.
  N <- 6L; J <- 3L; K <- 2L
  c_sd <- 1.5; a_sd <- 0.8; B_sd <- 0.7; eta <- 2
  for (type in c("eifa", "cifa_pred")) {
    P <- if (type == "cifa_pred") 2L else 0L
    pattern <- if (type == "eifa") cbind(1, c(0, 1, 1)) else cbind(c(1, 1, 0), c(0, 1, 1))
    X <- matrix(c(rep(1, N), seq(-1, 1, length.out = N)), N, 2)[, seq_len(P), drop = FALSE]
    model <- list(
      y = matrix(NA_real_, N, J), type = type, dims = list(N = N, J = J, K = K, G = 0L, P = P),
      pattern = pattern, X = X, mixing = matrix(0, K, 0),
      priors = list(c_sd = rep(c_sd, J), a_mean = matrix(0, J, K), a_sd = matrix(a_sd, J, K), eta = eta,
                    B_sd = matrix(B_sd, P, K), T_median = numeric(0), T_sdlog = numeric(0),
                    phi_median = numeric(0), phi_sdlog = numeric(0)),
      control = list(adap_Sigma_init = diag(0.1, 1), adap_scale_init = 1, adap_step = 0.5,
                     adap_decay = 0.7, adap_target = 0.234, sampler = "expanded"),
      inits = list(c = rep(0, J), A = pattern * 0.5, corr = diag(K), B = matrix(0, P, K),
                   T_free = numeric(0), phi = numeric(0)),
      n_iter = 40000L, thin = 4L, burnin = 1000L, standardize = FALSE)
    set.seed(3)
    d <- tesmo:::fit_cpp(tesmo:::native_args(model), tesmo:::native_options(model))
    draws <- list(c = d$c, A = d$a[, which(c(pattern) != 0)], theta = d$theta[, c(1, N + 1)])
    expected_sd <- list(c = c_sd, A = a_sd, theta = 1)
    if (type == "cifa_pred") {
      # theta_i ~ N(x_i' B, R): the last person's traits have variance
      # |x_N|^2 B_sd^2 + 1.
      draws$theta <- d$theta[, c(N, 2 * N)]
      expected_sd$theta <- sqrt(sum(X[N, ]^2) * B_sd^2 + 1)
      draws$B <- d$betas
      expected_sd$B <- B_sd
      # LKJ(eta) for K = 2: (r + 1) / 2 ~ Beta(eta, eta), variance 1 / (2 eta + 1).
      draws$r <- d$corr[, 1]
      expected_sd$r <- sqrt(1 / (2 * eta + 1))
    }
    for (group in names(draws)) {
      x <- as.matrix(draws[[group]])
      for (j in seq_len(ncol(x))) {
        ess <- posterior::ess_bulk(x[, j])
        label <- paste(type, group, j)
        expect_lt(abs(mean(x[, j])) / (expected_sd[[group]] / sqrt(ess)), 4, label = paste(label, "mean"))
        expect_lt(abs(sd(x[, j]) / expected_sd[[group]] - 1) / sqrt(1 / (2 * ess)), 4,
                  label = paste(label, "sd"))
      }
    }
  }
})

test_that("the stretch of an item's lone factor leaves the prior invariant", {
  # Every answer missing, the target is the prior: states drawn from it and
  # moved 30 times must keep its law. Paired differences of statistics of
  # the state before and after (each item's angle on its lone direction,
  # the others' smallest eigenvalue there, the log length of its loadings,
  # its intercept and its latent responses' sum of squares) then have mean
  # 0; a Jacobian that treats the lone direction as fixed, or leaves out the
  # latent responses' part N log kappa, moves several of them by 4 to 20
  # standard errors here.
  h <- harness()
  N <- 6L; J <- 5L; K <- 2L
  args <- model_args("eifa", N = N, J = J, K = K)
  args$y[] <- NA
  ptr <- h$h_ifa_new(args)
  pr <- move_priors(J, K, c_mean = rep(0.3, J), a_mean = matrix(c(0.4, rep(0, J - 1)), J, K))
  pattern <- args$A_pattern
  full <- which(rowSums(pattern) == K)
  statistics <- function(A, c, Z) {
    lone <- vapply(full, function(j) {
      e <- eigen(crossprod(A[setdiff(full, j), ]), symmetric = TRUE)
      c(atan(abs(sum(A[j, ] * e$vectors[, K]))), log(e$values[K]))
    }, numeric(2))
    c(lone[1, ], lone[2, ], log(rowSums(A[full, ]^2)), c[full], colSums(Z^2)[full])
  }
  set.seed(21)
  n <- 2000L
  moves <- 30L
  diffs <- NULL
  for (r in seq_len(n)) {
    A <- pattern * matrix(rnorm(J * K, pr$a_mean, pr$a_sd), J, K)
    c <- rnorm(J, pr$c_mean, pr$c_sd)
    Theta <- matrix(rnorm(N * K), N, K)
    Z <- rep(1, N) %o% c + Theta %*% t(A) + matrix(rnorm(N * J), N)
    h$h_ifa_set(ptr, list(A = A, a = c(t(A)), c = c, theta = c(Theta), z = c(Z)))
    after <- h$h_ifa_repeat_move(ptr, "lone_factor", moves, pr)
    Z_after <- matrix(h$h_ifa_get(ptr)$z, N, J)
    diffs <- rbind(diffs, statistics(matrix(after$a[moves, ], J, K, byrow = TRUE), after$c[moves, ], Z_after) -
                            statistics(A, c, Z))
  }
  # The move does move (the prior alone accepts nearly every proposal).
  expect_gt(mean(diffs[, 1] != 0), 0.9)
  z <- colMeans(diffs) / (apply(diffs, 2, sd) / sqrt(n))
  expect_true(all(abs(z) < 4), label = paste(round(z, 2), collapse = " "))
})

test_that("the expanded and the collapsed sampler agree on a small data set", {
  items <- c(1:3, 7:9)
  y <- skills$responses[1:40, items]
  for (type in c("eifa", "cifa")) {
    fit_with <- function(sampler) {
      args <- list(y, type = type, n_iter = 30000, burnin = 2000, thin = 5, seed = 7,
                   control = tesmo_control(sampler = sampler), progress = FALSE)
      if (type == "eifa") args$K <- 2L else args$pattern <- skills$pattern[items, ]
      do.call(tesmo, args)
    }
    # Functions of the draws that every sign convention leaves alone:
    # intercepts, squared loadings and the squared correlation.
    invariant <- function(fit) {
      d <- fit$draws[[1]]
      cbind(d$c, d$a[, c(fit$pattern) != 0]^2, d$corr^2)
    }
    a <- invariant(fit_with("expanded"))
    b <- invariant(fit_with("collapsed"))
    for (j in seq_len(ncol(a))) {
      se <- sqrt(posterior::mcse_mean(a[, j])^2 + posterior::mcse_mean(b[, j])^2)
      expect_lt(abs(mean(a[, j]) - mean(b[, j])) / se, 4, label = paste(type, colnames(a)[j]))
    }
  }
})
