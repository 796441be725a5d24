# The Gibbs steps of the sampler, one at a time, through the model object of
# the harness. Each draw is compared with its full conditional evaluated in
# plain R at the same standard normal values: h_randn(n) after set.seed(s)
# returns exactly the n values the step draws after the same set.seed(s), so
# mean and noise of a draw are checked to rounding, and the random stream
# left behind shows how many values the step consumed.

rng_state <- function() get(".Random.seed", envir = globalenv())

# The normal values a step will draw, and the stream state after drawing them.
next_normals <- function(seed, n, scalar = FALSE) {
  set.seed(seed)
  e <- if (scalar) harness()$h_randn_scalar(n) else harness()$h_randn(n)
  list(e = e, after = rng_state())
}

# A model object with the given fields overwritten (traits, latent responses,
# intercepts, loadings, ...), so that a step sees a chosen state.
model_with <- function(args, fields = list()) {
  h <- harness()
  ptr <- h$h_ifa_new(args)
  if (length(fields)) h$h_ifa_set(ptr, fields)
  ptr
}

random_state <- function(N, J, K, seed = 5) {
  set.seed(seed)
  list(theta = rnorm(N * K), z = rnorm(N * J, 0.3), c = rnorm(J), A = matrix(rnorm(J * K), J, K))
}

# A symmetric positive definite matrix with a spread of eigenvalues.
spd <- function(n, seed = 9) {
  set.seed(seed)
  Q <- qr.Q(qr(matrix(rnorm(n * n), n)))
  Q %*% diag(seq(0.5, 2, length.out = n)) %*% t(Q)
}

# ---- latent responses --------------------------------------------------------

test_that("latent responses fall on the side of their responses and missing ones are mean plus noise", {
  h <- harness()
  args <- model_args("eifa", N = 10L, J = 4L, K = 2L)
  y <- args$y
  y[c(2, 13, 27, 40)] <- NA
  args$y <- y
  s <- random_state(10, 4, 2)
  ptr <- model_with(args, s)
  set.seed(8)
  h$h_ifa_update_z(ptr)
  z <- h$h_ifa_get(ptr)$z
  expect_true(all(z[which(y == 1)] >= 0))
  expect_true(all(z[which(y == 0)] <= 0))
  expect_true(all(is.finite(z)))
  # The latent responses, not the state around them, are all the step changes.
  after <- h$h_ifa_get(ptr)
  expect_identical(after$c, s$c)
  expect_identical(after$theta, s$theta)
  expect_identical(after$A, s$A)

  # With every response missing nothing is truncated: z = mu + e element by
  # element, e from the scalar generator in element order.
  args$y <- rep(NA_real_, 40)
  ptr <- model_with(args, s)
  mu <- rep(s$c, each = 10) + c(matrix(s$theta, 10, 2) %*% t(s$A))
  draws <- next_normals(4, 40, scalar = TRUE)
  set.seed(4)
  h$h_ifa_update_z(ptr)
  expect_equal(h$h_ifa_get(ptr)$z, mu + draws$e, tolerance = 1e-12)
  expect_identical(rng_state(), draws$after)
})

# ---- intercepts --------------------------------------------------------------

test_that("intercepts are drawn from their normal full conditional, whatever c_mean holds", {
  h <- harness()
  N <- 7; J <- 4; K <- 2
  s <- random_state(N, J, K)
  c_sd <- c(0.5, Inf, 0, 2)
  # c_j | rest ~ Normal(v_j sum_i (z_ij - theta_i . A_j), v_j), v_j = 1 / (N + 1/c_sd_j^2).
  v <- 1 / (N + 1 / c_sd^2)
  resid <- matrix(s$z, N, J) - matrix(s$theta, N, K) %*% t(s$A)
  draws <- next_normals(3, J)
  expected <- v * colSums(resid) + sqrt(v) * draws$e

  for (c_mean in list(rep(0, J), c(5, -3, 100, 1))) {
    ptr <- model_with(model_args("eifa", N = N, J = J, K = K), s)
    set.seed(3)
    h$h_ifa_update_c(ptr, c_mean, c_sd)
    expect_identical(rng_state(), draws$after)
    drawn <- h$h_ifa_get(ptr)$c
    expect_equal(drawn, expected, tolerance = 1e-12)
    expect_identical(drawn[3], 0)  # c_sd = 0 pins the intercept at zero
  }
  # A flat prior (c_sd = Inf) centres the draw at the mean residual.
  expect_equal(expected[2], mean(resid[, 2]) + draws$e[2] / sqrt(N))
})

test_that("intercept prior scales of the wrong length are refused", {
  h <- harness()
  ptr <- model_with(model_args("eifa", N = 5L, J = 3L, K = 1L), random_state(5, 3, 1))
  expect_error(h$h_ifa_update_c(ptr, rep(0, 3), rep(1, 4)),
               "element-wise multiplication: incompatible matrix dimensions: 3x1 and 4x1",
               fixed = TRUE)
})

# ---- loadings ----------------------------------------------------------------

test_that("one-factor loadings follow the regression conditional", {
  h <- harness()
  N <- 9; J <- 3
  s <- random_state(N, J, 1)
  a_mean <- c(0.2, -0.4, 1)
  a_sd <- matrix(c(0.8, 1.5, Inf), J, 1)
  # a_j ~ Normal((sum_i theta_i r_ij + m_j / s_j^2) / (sum_i theta_i^2 + 1/s_j^2),
  #              1 / (sum_i theta_i^2 + 1/s_j^2)), r_ij = z_ij - c_j.
  r <- matrix(s$z, N, J) - rep(s$c, each = N)
  prec <- sum(s$theta^2) + 1 / a_sd^2
  mean <- (colSums(s$theta * r) + a_mean / a_sd^2) / prec
  draws <- next_normals(12, J)
  ptr <- model_with(model_args("eifa", N = N, J = J, K = 1L), s)
  set.seed(12)
  h$h_ifa_update_a(ptr, a_mean, a_sd)
  expect_identical(rng_state(), draws$after)
  got <- h$h_ifa_get(ptr)
  expect_equal(got$a, c(mean + draws$e / sqrt(prec)), tolerance = 1e-12)
  expect_equal(got$A, matrix(got$a, J, 1), tolerance = 0)
})

test_that("loadings under a pattern: free ones from the regression on their factors, fixed ones from the prior", {
  h <- harness()
  N <- 8; J <- 4; K <- 3
  pattern <- rbind(c(1, 0, 0), c(1, 1, 0), c(2, 1, 1), c(0, 0, 0))
  args <- model_args("cifa", N = N, J = J, K = K)
  args$A_pattern <- pattern
  s <- random_state(N, J, K)
  a_mean <- seq(-0.5, 0.6, length.out = J * K)        # item-major, like a
  a_sd <- matrix(seq(0.5, 2, length.out = J * K), J, K)
  ptr <- model_with(args, s)
  draws <- next_normals(17, J * K)
  set.seed(17)
  h$h_ifa_update_a(ptr, a_mean, a_sd)
  expect_identical(rng_state(), draws$after)
  got <- h$h_ifa_get(ptr)

  Theta <- matrix(s$theta, N, K)
  r <- matrix(s$z, N, J) - rep(s$c, each = N)
  for (j in seq_len(J)) {
    idx <- (j - 1) * K + seq_len(K)
    free <- pattern[j, ] != 0
    e <- draws$e[idx]
    expected <- a_mean[idx] + a_sd[j, ] * e  # the prior draw for fixed loadings
    if (any(free)) {
      # Free loadings: Normal(C (Theta_F' r_j + m_F / s_F^2), C), with
      # C^-1 = Theta_F' Theta_F + diag(1 / s_F^2); noise through the inverse
      # transposed Cholesky factor of C^-1.
      TF <- Theta[, free, drop = FALSE]
      prec <- crossprod(TF) + diag(1 / a_sd[j, free]^2, sum(free))
      root <- t(solve(t(chol(prec))))
      expected[free] <- solve(prec, crossprod(TF, r[, j]) + a_mean[idx][free] / a_sd[j, free]^2) +
        root %*% e[free]
    }
    expect_equal(got$a[idx], expected, tolerance = 1e-12, label = paste("loadings of item", j))
  }
  # A applies the pattern to a: exactly zero where it is 0, doubled where it is 2.
  A_expected <- matrix(got$a, J, K, byrow = TRUE) * pattern
  expect_identical(got$A, A_expected)
  expect_true(all(got$A[pattern == 0] == 0))
  expect_identical(got$A[3, 1], 2 * got$a[7])
})

test_that("loading prior settings of the wrong shape are refused", {
  h <- harness()
  ptr <- model_with(model_args("eifa", N = 5L, J = 3L, K = 2L), random_state(5, 3, 2))
  cases <- list(
    list(a_mean = rep(0, 6), a_sd = matrix(1, 2, 2), message = "Mat::row(): index out of bounds"),
    list(a_mean = rep(0, 6), a_sd = matrix(1, 3, 3),
         message = "diagview: given object has incompatible size"),
    list(a_mean = rep(0, 9), a_sd = matrix(1, 3, 2),
         message = "element-wise division: incompatible matrix dimensions: 9x1 and 6x1")
  )
  for (case in cases) {
    expect_error(h$h_ifa_update_a(ptr, case$a_mean, case$a_sd), case$message, fixed = TRUE)
  }
})

# ---- regression coefficients ---------------------------------------------------

# Plain-R full conditional of vec(B) with the trait precision W of vec(Theta)
# written out densely: precision D W D' + diag(r^2), mean Q^-1 D W theta,
# D = kron(I_K, X').
B_conditional_draw <- function(X, theta, W, prec_root, e) {
  K <- length(theta) / nrow(X)
  D <- kronecker(diag(K), t(X))
  Q <- D %*% W %*% t(D) + diag(c(prec_root)^2, length(prec_root))
  root <- t(solve(t(chol(Q))))
  matrix(solve(Q, D %*% W %*% theta) + root %*% e, ncol(X), K)
}

test_that("a single coefficient follows its scalar conditional (cifa_pred, K = P = 1)", {
  h <- harness()
  N <- 6
  args <- model_args("cifa_pred", N = N, J = 3L, K = 1L, P = 1L)
  args$X <- matrix(c(0.5, -1, 2, 0.3, 1.1, -0.7), N, 1)
  args$V_sd <- 0.8
  args$B_init <- matrix(0.1)
  theta <- c(0.2, -0.5, 1.3, 0.1, 0.9, -0.4)
  ptr <- model_with(args, list(theta = theta))
  w <- 1 / 0.8^2
  x <- c(args$X)
  rr <- 1.7
  # b ~ Normal(w x'theta / (w x'x + r^2), 1 / (w x'x + r^2))
  q <- w * sum(x^2) + rr^2
  draws <- next_normals(2, 1)
  set.seed(2)
  h$h_ifa_update_B(ptr, matrix(rr))
  expect_identical(rng_state(), draws$after)
  expect_equal(c(h$h_ifa_get(ptr)$B), w * sum(x * theta) / q + draws$e / sqrt(q), tolerance = 1e-12)
})

test_that("coefficients of both regression types follow the dense conditional", {
  h <- harness()
  N <- 6; K <- 2; P <- 3
  set.seed(60)
  for (type in c("cifa_pred", "tesmo_pred")) {
    args <- model_args(type, N = N, J = 3L, K = K, P = P)
    args$corr_init <- matrix(c(1, 0.4, 0.4, 1), 2)
    args$V_sd <- c(1.3, 0.7)
    ptr <- model_with(args, list(theta = rnorm(N * K)))
    if (type == "tesmo_pred") h$h_ifa_set(ptr, list(prior_prec = spd(N * K)))
    got <- h$h_ifa_get(ptr)
    W <- if (type == "cifa_pred") kronecker(got$prior_prec, diag(N)) else got$prior_prec
    prec_root <- matrix(c(0.5, 1, 2, 0.8, 1.2, 3), P, K)
    draws <- next_normals(6, P * K)
    set.seed(6)
    h$h_ifa_update_B(ptr, prec_root)
    expect_identical(rng_state(), draws$after)
    got <- h$h_ifa_get(ptr)
    expect_equal(got$B, B_conditional_draw(args$X, got$theta, W, prec_root, draws$e),
                 tolerance = 1e-10, label = paste(type, "coefficients"))
    # The traits' prior mean follows the coefficients just drawn.
    expect_equal(got$theta_mean, c(args$X %*% got$B), tolerance = 1e-14,
                 label = paste(type, "theta_mean"))
  }
})

test_that("types without a latent regression leave B and the random stream alone", {
  h <- harness()
  set.seed(61)
  for (type in c("eifa", "cifa", "tesmo")) {
    args <- model_args(type, N = 5L, J = 3L, K = 2L)
    ptr <- model_with(args, list(theta = rnorm(10)))
    set.seed(1)
    before <- rng_state()
    h$h_ifa_update_B(ptr, matrix(1, 2, 2))
    expect_identical(rng_state(), before, label = type)
    got <- h$h_ifa_get(ptr)
    expect_identical(got$B, args$B_init, label = type)
    expect_identical(got$theta_mean, rep(0, 10), label = type)
  }
})

test_that("coefficient prior roots of the wrong size are refused", {
  h <- harness()
  ptr <- model_with(model_args("cifa_pred", N = 5L, J = 3L, K = 2L), list(theta = rnorm(10)))
  expect_error(h$h_ifa_update_B(ptr, matrix(1, 5, 1)), "diagview: given object has incompatible size",
               fixed = TRUE)
})

# ---- latent traits -------------------------------------------------------------

test_that("traits with independent persons follow the K x K conditional", {
  h <- harness()
  N <- 7; J <- 5; K <- 2
  s <- random_state(N, J, K)
  for (type in c("eifa", "cifa_pred")) {
    args <- model_args(type, N = N, J = J, K = K, P = 2L)
    args$corr_init <- matrix(c(1, -0.3, -0.3, 1), 2)
    args$V_sd <- c(0.9, 1.4)
    B <- matrix(c(0.4, -0.2, 0.7, 0.3), 2, K)
    ptr <- model_with(args, c(s, list(B = B)))
    Pr <- h$h_ifa_get(ptr)$prior_prec
    # Person i: Normal(V (A'(z_i - c) + Pr B' x_i), V) with V = (A'A + Pr)^-1
    # (the covariate term only with a latent regression); noise E U' with
    # U U' = V, U the inverse transposed Cholesky factor of A'A + Pr.
    R <- matrix(s$z, N, J) - rep(s$c, each = N)
    Mprec <- crossprod(s$A) + Pr
    U <- t(solve(t(chol(Mprec))))
    data <- R %*% s$A
    if (type == "cifa_pred") data <- data + args$X %*% B %*% Pr
    draws <- next_normals(31, N * K)
    set.seed(31)
    h$h_ifa_update_theta(ptr)
    expect_identical(rng_state(), draws$after, label = type)
    expected <- data %*% solve(Mprec) + matrix(draws$e, N, K) %*% t(U)
    expect_equal(h$h_ifa_get(ptr)$theta, c(expected), tolerance = 1e-12, label = type)
  }
})

test_that("the translation of traits and intercepts follows its normal conditional and keeps the linear predictors", {
  h <- harness()
  N <- 7; J <- 5; K <- 2
  s <- random_state(N, J, K)
  c_mean <- seq(-0.5, 0.5, length.out = J)
  c_sd <- seq(0.8, 2, length.out = J)
  for (type in c("eifa", "cifa_pred", "tesmo_pred")) {
    args <- model_args(type, N = N, J = J, K = K, P = 2L)
    args$corr_init <- matrix(c(1, -0.3, -0.3, 1), 2)
    ptr <- model_with(args, s)
    before <- h$h_ifa_get(ptr)
    # Independent persons: Sigma^-1 = kron(Sf^-1, I_N); dense spatial prior:
    # the model's own N K x N K precision.
    Sigma_inv <- if (type == "tesmo_pred") before$prior_prec else kronecker(before$prior_prec, diag(N))
    draws <- next_normals(41, K)
    set.seed(41)
    h$h_ifa_translate(ptr, c_mean, c_sd)
    expect_identical(rng_state(), draws$after, label = type)
    after <- h$h_ifa_get(ptr)
    u <- ref_translation(before, Sigma_inv, c_mean, c_sd, draws$e)
    expect_equal(after$theta, before$theta + rep(u, each = N), tolerance = 1e-10, label = type)
    expect_equal(after$c, before$c - c(before$A %*% u), tolerance = 1e-10, label = type)
    predictor <- function(m) rep(m$c, each = N) + c(matrix(m$theta, N) %*% t(m$A))
    expect_equal(predictor(after), predictor(before), tolerance = 1e-12, label = type)
  }
})

test_that("traits under the semi-parametric prior follow the NK x NK conditional", {
  h <- harness()
  N <- 6; J <- 4; K <- 2
  s <- random_state(N, J, K)
  for (type in c("tesmo", "tesmo_pred")) {
    args <- model_args(type, N = N, J = J, K = K, G = 2L)
    W <- spd(N * K)
    theta_mean <- seq(-1, 1, length.out = N * K)
    ptr <- model_with(args, c(s, list(prior_prec = W, theta_mean = theta_mean)))
    # vec(Theta) ~ Normal(M^-1 b, M^-1): M = kron(A'A, I_N) + W,
    # b = vec(R A) (+ W theta_mean with a latent regression); noise U e with
    # U = t(L^-1), L L' = M.
    R <- matrix(s$z, N, J) - rep(s$c, each = N)
    M <- kronecker(crossprod(s$A), diag(N)) + W
    b <- c(R %*% s$A)
    if (type == "tesmo_pred") b <- b + W %*% theta_mean
    U <- t(solve(t(chol(M))))
    draws <- next_normals(44, N * K)
    set.seed(44)
    h$h_ifa_update_theta(ptr)
    expect_identical(rng_state(), draws$after, label = type)
    expect_equal(h$h_ifa_get(ptr)$theta, c(solve(M, b) + U %*% draws$e), tolerance = 1e-10,
                 label = type)
  }
})

test_that("a trait system holding a NaN fails its factorisation, whatever the BLAS", {
  # The reference LAPACK reports a NaN pivot as a failure, OpenBLAS returns it
  # inside the factor; either way the step must stop instead of drawing NaN
  # traits, and leave the traits as they were.
  h <- harness()
  N <- 6; J <- 4; K <- 2
  s <- random_state(N, J, K)
  for (type in c("cifa", "tesmo")) {
    n <- if (type == "tesmo") N * K else K
    W <- spd(n)
    W[n, 1] <- W[1, n] <- NaN
    ptr <- model_with(model_args(type, N = N, J = J, K = K, G = 2L), c(s, list(prior_prec = W)))
    expect_error(h$h_ifa_update_theta(ptr), "chol(): decomposition failed", fixed = TRUE)
    expect_identical(h$h_ifa_get(ptr)$theta, s$theta, label = type)
  }
})

test_that("model types outside the five are refused before any step can run", {
  args <- model_args("eifa")
  args$type <- "efa"
  set.seed(1)
  before <- rng_state()
  expect_error(harness()$h_ifa_new(args), "unknown model type 'efa'", fixed = TRUE)
  expect_identical(rng_state(), before)
})
