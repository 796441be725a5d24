# Arguments of the fitting constructor for a small model of the given type.
constructor_args <- function(type, N = 5, J = 3, K = 2, G = 2, P = 2, y = NULL) {
  set.seed(1)
  coords <- matrix(runif(2 * N), N, 2)
  T_init <- matrix(c(0.8, 0, 0.5, 1.2), 2, 2)[seq_len(K), seq_len(G), drop = FALSE]
  n_cov <- K * (K - 1) / 2 + if (type %in% c("tesmo", "tesmo_pred")) sum(T_init != 0) + G else 0
  list(y = if (is.null(y)) rbinom(N * J, 1, 0.5) else y,
       X = matrix(rnorm(N * P), N, P), kernel = as.matrix(dist(coords)),
       N = N, J = J, K = K, G = G, A_pattern = matrix(1, J, K), T_init = T_init,
       V_sd = c(1.5, 0.7)[seq_len(K)], adap_Sigma_init = diag(0.1, n_cov), adap_scale_init = 0.5,
       c_init = seq_len(J) / 10, A_init = matrix(seq_len(J * K) / 5, J, K),
       corr_init = matrix(c(1, 0.3, 0.3, 1), 2, 2)[seq_len(K), seq_len(K), drop = FALSE],
       B_init = matrix(c(0.2, -0.1, 0.4, 0.3), 2, 2)[seq_len(P), seq_len(K), drop = FALSE], T_free_init = T_init[T_init != 0],
       phi_init = c(0.4, 1.1)[seq_len(G)], type = type)
}

new_model <- function(args) {
  h <- harness()
  h$h_ifa_get(h$h_ifa_new(args))
}

block_diag <- function(blocks) {
  s <- nrow(blocks[[1]])
  out <- matrix(0, s * length(blocks), s * length(blocks))
  for (j in seq_along(blocks)) out[(j - 1) * s + 1:s, (j - 1) * s + 1:s] <- blocks[[j]]
  out
}

# Plain-R prior covariance of the column-major trait vector.
r_prior_cov <- function(args, type) {
  Sf <- diag(args$V_sd, args$K) %*% args$corr_init %*% diag(args$V_sd, args$K)
  if (!type %in% c("tesmo", "tesmo_pred")) return(Sf)
  S <- block_diag(lapply(args$phi_init, function(p) exp(-args$kernel / p)))
  TI <- args$T_init %x% diag(args$N)
  TI %*% S %*% t(TI) + Sf %x% diag(args$N)
}

test_that("the trait prior of every type matches a plain-R construction", {
  for (type in c("eifa", "cifa", "cifa_pred", "tesmo", "tesmo_pred")) {
    args <- constructor_args(type)
    m <- new_model(args)
    Sigma <- r_prior_cov(args, type)
    expect_equal(m$prior_prec, solve(Sigma), tolerance = 1e-10, info = type)
    W <- m$prior_chol_inv
    expect_identical(W[upper.tri(W)], rep(0, sum(upper.tri(W))), info = type)
    expect_equal(W %*% Sigma %*% t(W), diag(nrow(Sigma)), tolerance = 1e-10, info = type)
    expect_equal(m$prior_prec, t(W) %*% W, tolerance = 1e-12, info = type)

    expect_true(all(is.na(m$theta)) && length(m$theta) == args$N * args$K, info = type)
    expect_identical(m$adap_mu, m$cov_params, info = type)
    expected_mean <- if (grepl("_pred", type)) c(args$X %*% args$B_init) else rep(0, args$N * args$K)
    expect_equal(m$theta_mean, expected_mean, tolerance = 1e-15, info = type)
    expect_equal(m$corr_free, atanh(0.3), tolerance = 1e-15, info = type)
    if (type %in% c("tesmo", "tesmo_pred")) {
      expect_equal(m$cov_params, c(log(args$T_free_init), log(args$phi_init), atanh(0.3)), info = type)
    } else {
      expect_equal(m$cov_params, m$corr_free, info = type)
    }
  }
})

test_that("the semi-parametric prior is factorised from its lower triangle, whatever the distances", {
  # 70 persons span more than one of the 64-person tiles in which the
  # components are completed above their diagonal; jittered distances are not
  # symmetric, so the entries above the diagonal of each component must be
  # computed rather than mirrored.
  args <- constructor_args("tesmo", N = 70)
  set.seed(3)
  jittered <- args$kernel + matrix(runif(70 * 70, 0, 0.05), 70, 70)
  for (kernel in list(args$kernel, jittered)) {
    args$kernel <- kernel
    m <- new_model(args)
    Sigma <- r_prior_cov(args, "tesmo")
    from_lower <- Sigma
    from_lower[upper.tri(from_lower)] <- t(Sigma)[upper.tri(Sigma)]
    expect_equal(m$prior_prec, solve(from_lower), tolerance = 1e-10)
  }
})

test_that("one component with unit mixing gives kron(ones, exp(-kernel)) + kron(Sf, I)", {
  args <- constructor_args("tesmo", G = 1)
  args$T_init <- matrix(1, 2, 1)
  args$T_free_init <- c(1, 1)
  args$phi_init <- 1
  args$adap_Sigma_init <- diag(0.1, 4)
  m <- new_model(args)
  Sf <- diag(args$V_sd) %*% args$corr_init %*% diag(args$V_sd)
  Sigma <- matrix(1, 2, 2) %x% exp(-args$kernel) + Sf %x% diag(args$N)
  expect_equal(solve(m$prior_prec), Sigma, tolerance = 1e-10)
})

test_that("unit scales and identity correlations give identity prior matrices", {
  args <- constructor_args("cifa")
  args$V_sd <- c(1, 1)
  args$corr_init <- diag(2)
  m <- new_model(args)
  expect_identical(m$prior_chol_inv, diag(2))
  expect_identical(m$prior_prec, diag(2))
})

test_that("the design fields are copied as given", {
  args <- constructor_args("tesmo_pred")
  args$A_pattern[2, 1] <- 0
  args$A_pattern[3, 2] <- 2
  m <- new_model(args)
  expect_identical(m$a, c(t(args$A_init)))
  expect_identical(m$A, args$A_pattern * args$A_init)
  expect_identical(m$c, args$c_init)
  expect_identical(m$B, args$B_init)
  expect_identical(m$P, 2L)
  expect_identical(m$T, args$T_init)
  expect_identical(m$log_adap_scale, log(0.5))
})

test_that("free entries of T are its non-zero entries, NaN included", {
  args <- constructor_args("cifa")
  args$T_init <- matrix(c(NaN, 2, 0, 3), 2, 2)
  args$T_free_init <- c(1, 2, 3)
  m <- new_model(args)
  expect_identical(m$T_ind, c(0L, 1L, 3L))
  # For the semi-parametric types the free entries take their starting values.
  args <- constructor_args("tesmo")
  args$T_init <- matrix(c(NaN, 2, 0, 3), 2, 2)
  args$T_free_init <- c(0.5, 0.6, 0.7)
  args$adap_Sigma_init <- diag(0.1, 6)
  m <- new_model(args)
  expect_identical(m$T, matrix(c(0.5, 0.6, 0, 0.7), 2, 2))
})

test_that("starting latent responses lie on the side of their response", {
  args <- constructor_args("eifa", N = 40, J = 5)
  args$y[c(2, 9, 30)] <- NA
  m <- new_model(args)
  y <- args$y
  expect_true(all(m$z[which(y == 1)] > 0))
  expect_true(all(m$z[which(y == 0)] < 0))
})

test_that("missing responses get plain standard normal starting values", {
  h <- harness()
  args <- constructor_args("eifa", N = 6, J = 3, y = rep(NA_real_, 18))
  set.seed(77)
  expected <- h$h_randn_scalar(18)
  set.seed(77)
  ptr <- h$h_ifa_new(args)
  expect_identical(h$h_ifa_get(ptr)$z, expected)
  # Nothing else drew from the stream.
  expect_identical(runif(1), {set.seed(77); h$h_randn_scalar(18); runif(1)})
})

test_that("invalid responses, sizes and types end the call before any draw", {
  h <- harness()
  cases <- list(
    list(field = "y", value = c(1, 0, 2, rep(0, 12)),
         message = "response y[3] (person 3, item 1) is 2: responses must be 0, 1 or NA"),
    list(field = "y", value = c(1, 0, 1, 0, 1, 1, -1, rep(0, 8)),
         message = "response y[7] (person 2, item 2) is -1"),
    list(field = "y", value = c(Inf, rep(0, 14)), message = "response y[1] (person 1, item 1) is inf"),
    list(field = "y", value = c(0, 0, 0, 0.7, rep(0, 11)), message = "response y[4] (person 4, item 1) is 0.7"),
    list(field = "y", value = c(rep(1, 14), 1.9), message = "response y[15] (person 5, item 3) is 1.9"),
    list(field = "y", value = rep(0, 14), message = "the response vector y has 14 elements, but N * J = 15"),
    list(field = "type", value = "cfa",
         message = "unknown model type 'cfa': expected one of \"eifa\", \"cifa\", \"cifa_pred\", \"tesmo\", \"tesmo_pred\""),
    list(field = "N", value = -5L, message = "must not be negative"),
    list(field = "A_pattern", value = matrix(1, 2, 2),
         message = "element-wise multiplication: incompatible matrix dimensions: 2x2 and 3x2"),
    list(field = "T_free_init", value = 1, message = "T_free_init has 1 elements, but T_init has 3 free (non-zero) entries")
  )
  for (case in cases) {
    args <- constructor_args("cifa")
    args[[case$field]] <- case$value
    set.seed(3)
    before <- .Random.seed
    expect_error(h$h_ifa_new(args), case$message, fixed = TRUE)
    expect_identical(.Random.seed, before, info = case$message)
  }
  args <- constructor_args("tesmo", G = 1)
  args$G <- 0L
  args$T_init <- matrix(0, 2, 0)
  args$T_free_init <- numeric(0)
  expect_error(h$h_ifa_new(args), "needs at least one latent component (G = 0)", fixed = TRUE)
})

test_that("constructor failures after the starting draws carry the library's messages", {
  h <- harness()
  cases <- list(
    list(type = "cifa", field = "corr_init", value = matrix(c(1, 2, 2, 1), 2, 2),
         message = "chol(): decomposition failed"),
    list(type = "cifa", field = "V_sd", value = c(1, 1, 1),
         message = "each_col(): incompatible size; expected 2x1, got 3x1"),
    list(type = "cifa", field = "V_sd", value = c(1, 0), message = "inv(): matrix is singular"),
    list(type = "cifa_pred", field = "B_init", value = matrix(0, 3, 2),
         message = "matrix multiplication: incompatible matrix dimensions: 5x2 and 3x2"),
    list(type = "tesmo", field = "phi_init", value = 0.5, message = "Mat::operator(): index out of bounds"),
    list(type = "tesmo", field = "kernel", value = matrix(0, 4, 4), message = "copy into submatrix"),
    list(type = "tesmo", field = "kernel", value = matrix(-5, 5, 5) + diag(5, 5),
         message = "chol(): decomposition failed")
  )
  for (case in cases) {
    args <- constructor_args(case$type)
    args[[case$field]] <- case$value
    expect_error(h$h_ifa_new(args), case$message, fixed = TRUE)
  }
})

test_that("one factor builds a model without correlation coordinates", {
  args <- constructor_args("cifa", K = 1)
  m <- new_model(args)
  expect_length(m$corr_free, 0)
  expect_length(m$cov_params, 0)
})
