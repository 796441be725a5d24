# Posterior predictive draws of new persons' traits through "_tesmo_predict_cpp".

predict_arg_names <- c(
  "theta_draws", "chol_draws", "corr_draws", "T_draws", "phi_draws", "B_draws", "y", "X",
  "X_new", "kernel", "kernel_new", "kernel_cross", "N", "J", "K", "G", "N_new", "n_draws",
  "burnin", "thin", "A_pattern", "T", "V_sd", "type", "joint"
)

predict_new <- function(args) {
  do.call(.Call, c(list("_tesmo_predict_cpp"), unname(args[predict_arg_names]), PACKAGE = "tesmo"))
}

# The uniform that R's stream yields next; comparing it across calls shows how
# far a call moved the stream. fresh_uniform is the first one after a seed.
next_uniform <- function() runif(1)
fresh_uniform <- function(seed) {
  set.seed(seed)
  runif(1)
}

# The standard normal blocks a call draws: one block of n values per used draw.
normal_blocks <- function(seed, n, n_blocks) {
  h <- harness()
  set.seed(seed)
  blocks <- lapply(seq_len(n_blocks), function(i) h$h_randn(n))
  list(blocks = blocks, after = next_uniform())
}

empty <- matrix(0, 0, 0)

# "cifa_pred": N_new new persons with P covariates and K factors; the draw
# matrices have more columns than n_draws, so n_draws alone ends the schedule.
cifa_fixture <- function(K = 2, P = 2, N_new = 3, S = 12) {
  set.seed(5)
  chol_draws <- vapply(seq_len(S), function(s) {
    L <- t(chol(cov2cor(crossprod(matrix(rnorm(4 * K), 4, K)))))
    L[lower.tri(L, diag = TRUE)]
  }, numeric(K * (K + 1) / 2))
  list(theta_draws = empty, chol_draws = matrix(chol_draws, ncol = S), corr_draws = empty,
       T_draws = empty, phi_draws = empty, B_draws = matrix(rnorm(P * K * S), P * K, S),
       y = c(1, 0, NA), X = matrix(rnorm(4 * P), 4, P),
       X_new = matrix(rnorm(N_new * P), N_new, P), kernel = empty, kernel_new = empty,
       kernel_cross = empty, N = 4L, J = 1L, K = K, G = 0L, N_new = N_new, n_draws = 10L,
       burnin = 0L, thin = 1L, A_pattern = matrix(1, 1, K), T = matrix(0, K, 0),
       V_sd = seq(0.7, 1.4, length.out = K), type = "cifa_pred", joint = TRUE)
}

# "tesmo"/"tesmo_pred": N fitted and N_new new persons at random places in the
# unit square, K = 3 factors, G = 2 components; T[2,1] and T[3,2] are fixed at 0,
# so the free entries sit at the column-major positions 0, 2, 3, 4.
tesmo_fixture <- function(type = "tesmo_pred", S = 5) {
  set.seed(11)
  N <- 4L; N_new <- 3L; K <- 3L; G <- 2L; P <- 2L; J <- 5L
  D <- as.matrix(dist(matrix(runif(2 * (N + N_new)), ncol = 2)))
  old <- seq_len(N); new <- N + seq_len(N_new)
  list(theta_draws = matrix(rnorm(N * K * S), N * K, S), chol_draws = empty,
       corr_draws = matrix(runif(3 * S, -0.4, 0.4), 3, S),
       T_draws = matrix(exp(rnorm(4 * S, 0, 0.3)), 4, S),
       phi_draws = matrix(runif(G * S, 0.2, 1), G, S),
       B_draws = if (type == "tesmo_pred") matrix(rnorm(P * K * S), P * K, S) else empty,
       y = rbinom(N * J, 1, 0.5), X = matrix(rnorm(N * P), N, P),
       X_new = matrix(rnorm(N_new * P), N_new, P), kernel = D[old, old],
       kernel_new = D[new, new], kernel_cross = D[new, old], N = N, J = J, K = K, G = G,
       N_new = N_new, n_draws = S, burnin = 0L, thin = 1L, A_pattern = matrix(1, J, K),
       T = matrix(c(1, 0, 1, 1, 1, 0), K, G), V_sd = c(0.8, 1.3, 1), type = type, joint = TRUE)
}

block_diag <- function(blocks) {
  r <- nrow(blocks[[1]]); s <- ncol(blocks[[1]])
  out <- matrix(0, length(blocks) * r, length(blocks) * s)
  for (g in seq_along(blocks)) out[(g - 1) * r + seq_len(r), (g - 1) * s + seq_len(s)] <- blocks[[g]]
  out
}

# The standard conditional normal of the new persons' column-major traits given
# the fitted persons' stored traits, at stored draw t (0-based), built from the
# joint covariance with explicit Kronecker products.
r_conditional <- function(f, t) {
  j <- t + 1
  K <- f$K; N <- f$N; N_new <- f$N_new
  T_t <- f$T
  T_t[T_t != 0] <- f$T_draws[, j]
  R <- diag(K)
  R[lower.tri(R)] <- f$corr_draws[, j]
  R[upper.tri(R)] <- t(R)[upper.tri(R)]
  C <- diag(f$V_sd) %*% R %*% diag(f$V_sd)
  comp <- function(d) block_diag(lapply(f$phi_draws[, j], function(phi) exp(-d / phi)))
  I_old <- diag(N); I_new <- diag(N_new)
  S11 <- kronecker(T_t, I_old) %*% comp(f$kernel) %*% kronecker(t(T_t), I_old) + kronecker(C, I_old)
  S22 <- kronecker(T_t, I_new) %*% comp(f$kernel_new) %*% kronecker(t(T_t), I_new) + kronecker(C, I_new)
  S21 <- kronecker(T_t, I_new) %*% comp(f$kernel_cross) %*% kronecker(t(T_t), I_old)
  mu_old <- numeric(N * K); mu_new <- numeric(N_new * K)
  if (f$type == "tesmo_pred") {
    B <- matrix(f$B_draws[, j], ncol = K)
    mu_old <- c(f$X %*% B); mu_new <- c(f$X_new %*% B)
  }
  list(mean = c(mu_new + S21 %*% solve(S11, f$theta_draws[, j] - mu_old)),
       cov = S22 - S21 %*% solve(S11, t(S21)), S22 = S22, mu_new = mu_new)
}

used_draws <- function(f) seq(f$burnin, f$n_draws - 1, by = f$thin)

test_that("row i comes from stored draw burnin + i * thin, below n_draws", {
  # With a zero Cholesky factor each new trait is exactly x_n' B_t; B_draws
  # column t holds t for factor 1 and 100 + t for factor 2, so every row names
  # its draw. The stream still moves by one block of N_new * K normals per row.
  f <- cifa_fixture()
  f$chol_draws[] <- 0
  f$X_new <- matrix(c(1, 1, 1, 0, 0, 0), 3, 2)
  t_all <- seq_len(ncol(f$B_draws)) - 1
  f$B_draws <- rbind(t_all, 0, 100 + t_all, 0)
  schedules <- list(c(n_draws = 10, burnin = 0, thin = 2, rows = 5),
                    c(n_draws = 10, burnin = 0, thin = 3, rows = 4),
                    c(n_draws = 10, burnin = 2, thin = 3, rows = 3),
                    c(n_draws = 10, burnin = 9, thin = 4, rows = 1),
                    c(n_draws = 12, burnin = 0, thin = 1, rows = 12),
                    c(n_draws = 10, burnin = 10, thin = 1, rows = 0))
  for (s in schedules) {
    f[c("n_draws", "burnin", "thin")] <- as.list(as.integer(s[1:3]))
    t_used <- s[["burnin"]] + s[["thin"]] * seq_len(s[["rows"]]) - s[["thin"]]
    expected <- matrix(c(rep(t_used, 3), rep(100 + t_used, 3)), length(t_used), 6)
    set.seed(9)
    out <- predict_new(f)$theta
    expect_equal(unname(out), expected, info = paste(s, collapse = " "))
    after <- next_uniform()
    expect_identical(after, normal_blocks(9, 6, s[["rows"]])$after)
  }
})

test_that("no used draw gives zero rows that keep the Theta[n,k] labels", {
  f <- cifa_fixture()
  f$burnin <- f$n_draws
  set.seed(2)
  out <- predict_new(f)
  expect_identical(names(out), "theta")
  expect_identical(names(attributes(out)), "names")
  expect_identical(dim(out$theta), c(0L, 6L))
  expect_identical(colnames(out$theta), c("Theta[1,1]", "Theta[2,1]", "Theta[3,1]",
                                          "Theta[1,2]", "Theta[2,2]", "Theta[3,2]"))
  expect_null(rownames(out$theta))
  after <- next_uniform()
  expect_identical(after, fresh_uniform(2))
})

test_that("types without a prediction rule give zeros and leave the random stream alone", {
  # The draw matrices are empty: nothing of them may be read.
  f <- cifa_fixture()
  f[c("chol_draws", "B_draws", "X_new")] <- list(empty, empty, empty)
  f$thin <- 3L
  for (type in c("cifa", "eifa", "tesmo_prediction")) {
    f$type <- type
    set.seed(4)
    out <- predict_new(f)$theta
    after <- next_uniform()
    expect_identical(after, fresh_uniform(4), info = type)
    expect_identical(dim(out), c(4L, 6L), info = type)
    expect_true(all(out == 0), info = type)
    expect_identical(colnames(out)[c(1, 6)], c("Theta[1,1]", "Theta[3,2]"), info = type)
  }
})

test_that("cifa_pred draws B' x + diag(V_sd) L z from the same standard normals", {
  # Row n of the N_new x K draw is B_t' x_n + diag(V_sd) L_t z_n, z filled
  # column-major from one block of normals per used draw.
  for (K in 1:2) {
    f <- cifa_fixture(K = K)
    f[c("burnin", "thin")] <- list(1L, 4L)
    set.seed(21)
    out <- predict_new(f)$theta
    after <- next_uniform()
    draws <- normal_blocks(21, f$N_new * K, 3)
    expect_identical(after, draws$after)
    expected <- t(vapply(seq_along(used_draws(f)), function(i) {
      j <- used_draws(f)[i] + 1
      B <- matrix(f$B_draws[, j], ncol(f$X_new), K)
      L <- matrix(0, K, K)
      L[lower.tri(L, diag = TRUE)] <- f$chol_draws[, j]
      Z <- matrix(draws$blocks[[i]], f$N_new, K)
      theta <- vapply(seq_len(f$N_new), function(n) {
        c(t(B) %*% f$X_new[n, ] + diag(f$V_sd, K) %*% L %*% Z[n, ])
      }, numeric(K))
      c(t(matrix(theta, K)))
    }, numeric(f$N_new * K)))
    expect_equal(unname(out), expected, tolerance = 1e-12, info = paste("K =", K))
  }
  # K = 1 in closed form: x_n' B_t + V_sd * L_t * z_n.
  f <- cifa_fixture(K = 1)
  f[c("burnin", "n_draws")] <- list(7L, 8L)
  set.seed(3)
  out <- predict_new(f)$theta
  z <- normal_blocks(3, 3, 1)$blocks[[1]]
  expect_equal(c(out), c(f$X_new %*% f$B_draws[, 8]) + f$V_sd * f$chol_draws[1, 8] * z,
               tolerance = 1e-12)
})

test_that("tesmo types draw from the conditional normal given the fitted persons' traits", {
  # joint = TRUE: mean + L z with L L' the conditional covariance, z the same
  # standard normals. Only rounding separates the two computations (both
  # factorise well-conditioned 12 x 12 and 9 x 9 matrices), hence 1e-10.
  for (type in c("tesmo", "tesmo_pred")) {
    f <- tesmo_fixture(type)
    f[c("burnin", "thin")] <- list(1L, 2L)
    set.seed(31)
    out <- predict_new(f)$theta
    after <- next_uniform()
    draws <- normal_blocks(31, f$N_new * f$K, 2)
    expect_identical(after, draws$after, info = type)
    expect_identical(dim(out), c(2L, 9L), info = type)
    expect_identical(colnames(out)[9], "Theta[3,3]", info = type)
    expected <- t(vapply(1:2, function(i) {
      cond <- r_conditional(f, used_draws(f)[i])
      cond$mean + c(t(chol(cond$cov)) %*% draws$blocks[[i]])
    }, numeric(9)))
    expect_equal(unname(out), expected, tolerance = 1e-10, info = type)
  }
})

test_that("joint = FALSE keeps the means and the stream and scales z by the conditional sds", {
  for (type in c("tesmo", "tesmo_pred")) {
    f <- tesmo_fixture(type)
    f$thin <- 2L
    set.seed(8)
    joint <- predict_new(f)$theta
    after_joint <- next_uniform()
    f$joint <- FALSE
    set.seed(8)
    marginal <- predict_new(f)$theta
    expect_identical(next_uniform(), after_joint, info = type)
    draws <- normal_blocks(8, 9, 3)
    expect_identical(after_joint, draws$after, info = type)
    conds <- lapply(used_draws(f), function(t) r_conditional(f, t))
    expected <- t(vapply(1:3, function(i) {
      conds[[i]]$mean + sqrt(diag(conds[[i]]$cov)) * draws$blocks[[i]]
    }, numeric(9)))
    expect_equal(unname(marginal), expected, tolerance = 1e-10, info = type)
    # Same normals, same means: the two results differ by L z - sd * z.
    shift <- t(vapply(1:3, function(i) {
      z <- draws$blocks[[i]]
      c(t(chol(conds[[i]]$cov)) %*% z) - sqrt(diag(conds[[i]]$cov)) * z
    }, numeric(9)))
    expect_equal(unname(joint - marginal), shift, tolerance = 1e-10, info = type)
  }
})

test_that("with tiny length scales the fitted persons' traits drop out", {
  # exp(-d / 1e-6) underflows for every positive distance: S21 = 0, so each
  # draw is mu_new plus noise with covariance S22, whatever the fitted traits.
  f <- tesmo_fixture("tesmo_pred", S = 2)
  f$phi_draws[] <- 1e-6
  expect_true(all(f$kernel_cross > 0))
  set.seed(13)
  out <- predict_new(f)$theta
  f$theta_draws <- f$theta_draws * 50 + 7
  set.seed(13)
  expect_identical(predict_new(f)$theta, out)
  z <- normal_blocks(13, 9, 2)$blocks
  expected <- t(vapply(1:2, function(i) {
    cond <- r_conditional(f, i - 1)
    expect_equal(cond$mean, cond$mu_new, tolerance = 1e-12)
    cond$mu_new + c(t(chol(cond$S22)) %*% z[[i]])
  }, numeric(9)))
  expect_equal(unname(out), expected, tolerance = 1e-10)
})

test_that("a negative conditional variance gives NaN element-wise and an error jointly", {
  # Distances that no joint covariance can have: both fitted persons are far
  # apart, yet the new person sits at distance 0 from each of them. The
  # conditional variance of the component part is 1 - 2 < 0, and the small
  # factor part cannot make up for it.
  f <- list(theta_draws = matrix(c(0.3, -0.2, 0.1, 0.5), 4, 1), chol_draws = empty,
            corr_draws = matrix(0.2), T_draws = matrix(c(1, 1)), phi_draws = matrix(1),
            B_draws = empty, y = numeric(0), X = matrix(0, 2, 0), X_new = matrix(0, 1, 0),
            kernel = matrix(c(0, 50, 50, 0), 2, 2), kernel_new = matrix(0, 1, 1),
            kernel_cross = matrix(0, 1, 2), N = 2L, J = 0L, K = 2L, G = 1L, N_new = 1L,
            n_draws = 1L, burnin = 0L, thin = 1L, A_pattern = matrix(0, 0, 2),
            T = matrix(1, 2, 1), V_sd = c(0.1, 0.1), type = "tesmo", joint = FALSE)
  expect_true(all(diag(r_conditional(f, 0)$cov) < 0))
  expect_true(all(is.nan(predict_new(f)$theta)))
  f$joint <- TRUE
  expect_error(predict_new(f), "chol(): decomposition failed", fixed = TRUE)
})

test_that("the fitted responses are only handed over", {
  f <- tesmo_fixture("tesmo")
  set.seed(17)
  out <- predict_new(f)$theta
  f$y <- c(NA, 1, 0)
  set.seed(17)
  expect_identical(predict_new(f)$theta, out)
})

test_that("the prediction constructor fills only its fields and draws nothing", {
  h <- harness()
  args <- list(y = c(1, NA, 0, 1), X = matrix(1:6, 3, 2), kernel = matrix(0.5, 3, 3), N = 3L,
               J = 2L, K = 2L, G = 2L, A_pattern = matrix(c(1, 0, 1, 1), 2, 2),
               T = matrix(c(1, 0, NaN, 2), 2, 2), V_sd = matrix(c(0.5, 2)), type = "tesmo")
  unfilled <- c("z", "c", "a", "theta", "B", "corr_free", "T_free", "phi", "corr_chol", "A",
                "cov_params", "adap_mu", "adap_Sigma", "theta_mean", "prior_chol_inv",
                "prior_prec")
  for (type in c("tesmo", "tesmo_pred", "cifa_pred", "cifa")) {
    args$type <- type
    set.seed(6)
    g <- h$h_ifa_get(h$h_ifa_new_predict(args))
    after <- next_uniform()
    expect_identical(after, fresh_uniform(6), info = type)
    expect_identical(g[c("type", "N", "J", "K", "G", "P")],
                     list(type = type, N = 3L, J = 2L, K = 2L, G = 2L, P = 2L), info = type)
    expect_identical(g$y, args$y, info = type)
    expect_identical(g$X, matrix(as.numeric(1:6), 3, 2), info = type)
    expect_identical(g$kernel, args$kernel, info = type)
    expect_identical(g$A_pattern, args$A_pattern, info = type)
    expect_identical(g$T, args$T, info = type)
    expect_identical(g$T_ind, c(0L, 2L, 3L), info = type)  # NaN counts as free
    expect_identical(g$V_sd, c(0.5, 2), info = type)
    for (field in unfilled) expect_length(g[[field]], 0)
    expect_identical(g$log_adap_scale, NA_real_, info = type)
  }
})

test_that("a schedule outside the domain is refused before anything is drawn", {
  f <- cifa_fixture()
  cases <- list(
    list(thin = 0L, msg = "thin must be at least 1 (got 0)"),
    list(thin = -2L, msg = "thin must be at least 1 (got -2)"),
    list(burnin = 11L, msg = "burnin must lie between 0 and n_draws = 10 (got 11)"),
    list(burnin = -1L, msg = "burnin must lie between 0 and n_draws = 10 (got -1)"),
    list(n_draws = -1L, msg = "burnin must lie between 0 and n_draws = -1 (got 0)"),
    list(N_new = -1L, msg = "N_new must not be negative (got -1)")
  )
  for (case in cases) {
    set.seed(1)
    expect_error(predict_new(modifyList(f, case[names(case) != "msg"])), case$msg, fixed = TRUE)
    after <- next_uniform()
    expect_identical(after, fresh_uniform(1), info = case$msg)
  }
})

test_that("the last used draw may sit at the largest int index", {
  # Stepping from draw 2^31 - 2 by 2 passes the int range; the schedule must
  # still end after that one draw. Zero rows keep the draw matrices empty.
  big <- .Machine$integer.max
  f <- modifyList(cifa_fixture(), list(
    B_draws = matrix(0, 0, big), chol_draws = matrix(0, 0, big), X = matrix(0, 4, 0),
    X_new = matrix(0, 1, 0), K = 0L, N_new = 1L, V_sd = numeric(0), n_draws = big,
    burnin = big - 1L, thin = 2L))
  expect_identical(dim(predict_new(f)$theta), c(1L, 0L))
})

test_that("inconsistent inputs stop with the error that names the fault", {
  sp <- tesmo_fixture("tesmo_pred", S = 4)
  cf <- cifa_fixture()
  size <- function(op, a, b) paste0(op, ": incompatible matrix dimensions: ", a, " and ", b)
  cases <- list(
    list(f = sp, set = list(theta_draws = sp$theta_draws[, 1:3]), msg = "Mat::col(): index out of bounds"),
    list(f = cf, set = list(B_draws = cf$B_draws[, 1:9]), msg = "Mat::col(): index out of bounds"),
    list(f = sp, set = list(phi_draws = sp$phi_draws[1, , drop = FALSE]), msg = "Mat::operator(): index out of bounds"),
    list(f = sp, set = list(phi_draws = sp$phi_draws[, 1:3]), msg = "Mat::operator(): index out of bounds"),
    list(f = sp, set = list(type = "tesmo", K = 1L), msg = "trimatl(): requested diagonal is out of bounds"),
    list(f = sp, set = list(corr_draws = sp$corr_draws[1:2, ]), msg = "Mat::elem(): size mismatch"),
    list(f = sp, set = list(T_draws = sp$T_draws[1:3, ]), msg = "Mat::elem(): size mismatch"),
    list(f = cf, set = list(chol_draws = cf$chol_draws[1:2, ]), msg = "Mat::elem(): size mismatch"),
    list(f = sp, set = list(theta_draws = sp$theta_draws[1:11, ]), msg = size("subtraction", "11x1", "12x1")),
    list(f = sp, set = list(X_new = sp$X_new[, 1, drop = FALSE]), msg = size("matrix multiplication", "3x1", "2x3")),
    list(f = cf, set = list(X_new = cf$X_new[1:2, ]), msg = size("addition", "4x1", "6x1")),
    list(f = sp, set = list(V_sd = c(1, 1)), msg = size("element-wise multiplication", "3x3", "2x2")),
    list(f = sp, set = list(B_draws = sp$B_draws[1:5, ]), msg = "B_draws has 5 rows, but a 2x3 coefficient matrix needs 6"),
    list(f = cf, set = list(B_draws = rbind(cf$B_draws, 0)), msg = "B_draws has 5 rows, but a 2x2 coefficient matrix needs 4"),
    list(f = sp, set = list(kernel = sp$kernel[1:3, 1:3]), msg = size("copy into submatrix", "4x4", "3x3")),
    list(f = sp, set = list(kernel_new = sp$kernel_new[1:2, 1:2]), msg = size("copy into submatrix", "3x3", "2x2")),
    list(f = sp, set = list(kernel_cross = t(sp$kernel_cross)), msg = size("copy into submatrix", "3x4", "4x3")),
    list(f = sp, set = list(corr_draws = matrix(c(0.9, 0.9, -0.9), 3, 4), T_draws = sp$T_draws * 1e-6),
         msg = "chol(): decomposition failed"),
    list(f = sp, set = list(theta_draws = c(sp$theta_draws)), msg = "Not a matrix."),
    list(f = sp, set = list(type = c("tesmo", "tesmo")),
         msg = "Expecting a single string value: [type=character; extent=2].")
  )
  for (case in cases) {
    expect_error(predict_new(modifyList(case$f, case$set)), case$msg, fixed = TRUE, info = case$msg)
  }
})
