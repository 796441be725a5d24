# The adaptive random-walk Metropolis step for the parameters of the traits'
# prior covariance, and the transforms and densities it rests on. Every
# reference below is plain R: dense covariance matrices built with
# kronecker(), R's own Cholesky factorisation and triangular solves, and the
# LKJ density on the free coordinates from a numerical Jacobian.

# Plain-R references -----------------------------------------------------------

# Sum over the columns of x of the normal log density with means mu and
# covariance Sigma.
ref_dmvnorm <- function(x, mu, Sigma) {
  x <- as.matrix(x)
  L <- t(chol(Sigma))
  w <- forwardsolve(L, x - as.matrix(mu))
  -0.5 * length(x) * log(2 * pi) - ncol(x) * sum(log(diag(L))) - 0.5 * sum(w^2)
}

# The prior covariance of the traits implied by a parameter vector: K x K for
# persons with independent traits, NK x NK (column-major N x K trait vector)
# for the semi-parametric prior, where component g adds (t_g t_g') x S_g.
ref_cov_parts <- function(params, s) {
  K <- s$K
  if (s$type %in% c("cifa", "cifa_pred")) {
    L <- ref_chol_corr(params, K)$L
    return(list(x = params, L = L, Sigma = diag(s$V_sd, K) %*% tcrossprod(L) %*% diag(s$V_sd, K)))
  }
  m <- length(s$T_free)
  T_star <- exp(params[seq_len(m)])
  phi_star <- exp(params[m + seq_len(s$G)])
  x <- params[-seq_len(m + s$G)]
  L <- ref_chol_corr(x, K)$L
  Tmat <- matrix(0, K, s$G)
  Tmat[s$T_ind + 1] <- T_star
  Sf <- diag(s$V_sd, K) %*% tcrossprod(L) %*% diag(s$V_sd, K)
  Sigma <- kronecker(Sf, diag(s$N))
  for (g in seq_len(s$G)) {
    Sigma <- Sigma + kronecker(tcrossprod(Tmat[, g]), exp(-s$kernel / phi_star[g]))
  }
  list(x = x, L = L, T_free = T_star, phi = phi_star, T = Tmat, Sigma = Sigma)
}

# Log posterior of the parameter vector, up to a constant, in the coordinates
# the random walk moves in.
ref_log_target <- function(params, s, prior) {
  parts <- ref_cov_parts(params, s)
  lp <- ref_lkj_free(parts$x, s$K, prior$eta)
  if (s$type %in% c("cifa", "cifa_pred")) {
    # One column per person.
    return(lp + ref_dmvnorm(t(matrix(s$theta, s$N)), t(matrix(s$theta_mean, s$N)), parts$Sigma))
  }
  m <- length(s$T_free)
  lp + ref_dmvnorm(s$theta, s$theta_mean, parts$Sigma) +
    sum(dnorm(log(parts$T_free), log(prior$T_median[seq_len(m)]), prior$T_sdlog[seq_len(m)], log = TRUE)) +
    sum(dnorm(log(parts$phi), log(prior$phi_median[seq_len(s$G)]), prior$phi_sdlog[seq_len(s$G)], log = TRUE))
}

# Fixtures ---------------------------------------------------------------------

grid_distances <- function(side) as.matrix(dist(expand.grid(seq_len(side), seq_len(side))))

# The 19 constructor arguments of a small model for single steps, with the
# distances, factor spreads and proposal chosen by the test. Traits and their
# prior mean are set afterwards, since the step only reads them.
step_model_args <- function(type, N, K, G = 1L, J = 3L, T_init = matrix(1, K, G),
                            T_free_init = NULL, phi_init = rep(1.5, G), corr_init = diag(K),
                            V_sd = rep(1, K), adap_Sigma_init = NULL, adap_scale_init = 1,
                            kernel = NULL, P = 0L) {
  if (is.null(T_free_init)) T_free_init <- rep(0.8, sum(T_init != 0))
  n_par <- K * (K - 1) / 2 + if (type %in% c("tesmo", "tesmo_pred")) length(T_free_init) + G else 0
  if (is.null(adap_Sigma_init)) adap_Sigma_init <- diag(0.05, n_par)
  if (is.null(kernel)) kernel <- as.matrix(dist(seq_len(N)))
  list(y = rep(c(0, 1), length.out = N * J), X = matrix(1, N, P), kernel = kernel,
       N = as.integer(N), J = as.integer(J), K = as.integer(K), G = as.integer(G),
       A_pattern = matrix(1, J, K), T_init = T_init, V_sd = V_sd,
       adap_Sigma_init = adap_Sigma_init, adap_scale_init = adap_scale_init,
       c_init = rep(0, J), A_init = matrix(0.5, J, K), corr_init = corr_init,
       B_init = matrix(0.3, P, K), T_free_init = T_free_init, phi_init = phi_init, type = type)
}

# A model object with the given traits and prior mean in place of what the
# Gibbs steps would have left there.
new_model <- function(args, theta, theta_mean = 0 * theta) {
  h <- harness()
  ptr <- h$h_ifa_new(args)
  h$h_ifa_set(ptr, list(theta = theta, theta_mean = theta_mean))
  ptr
}

# Prior vectors one element longer than needed: only the first m (or G) count.
prior_args <- function(m, G, eta = 1.5) {
  list(T_median = rep(0.7, m + 1), T_sdlog = rep(0.6, m + 1), phi_median = rep(2, G + 1),
       phi_sdlog = rep(0.8, G + 1), eta = eta)
}

call_step <- function(ptr, prior, adap) {
  harness()$h_ifa_update_cov_params(ptr, prior$T_median, prior$T_sdlog, prior$phi_median,
                                    prior$phi_sdlog, prior$eta, adap$step, adap$decay,
                                    adap$target, adap$iter)
}

# One step under a seed, with the plain-R proposal, log ratio and decision
# computed from the same normal values and uniform.
run_step <- function(ptr, seed, prior, adap) {
  h <- harness()
  before <- h$h_ifa_get(ptr)
  set.seed(seed)
  e <- h$h_randn(length(before$cov_params))
  u <- runif(2)
  C <- t(chol(exp(before$log_adap_scale) * before$adap_Sigma))
  prop <- before$cov_params + drop(C %*% e)
  log_r <- ref_log_target(prop, before, prior) - ref_log_target(before$cov_params, before, prior)
  set.seed(seed)
  call_step(ptr, prior, adap)
  list(before = before, after = h$h_ifa_get(ptr), prop = prop, log_r = log_r,
       accept = log_r > log(u[1]), stream_in_step = runif(1) == u[2],
       gamma = adap$step / (adap$iter + 1)^adap$decay)
}

# The model fields the step may change only on acceptance.
model_fields <- c("cov_params", "corr_free", "corr_chol", "prior_chol_inv", "prior_prec",
                  "T_free", "T", "phi")

expect_step_matches_reference <- function(r, adap) {
  before <- r$before
  after <- r$after
  # Exactly length(cov_params) normals and then one uniform were drawn.
  expect_true(r$stream_in_step)
  if (r$accept) {
    parts <- ref_cov_parts(r$prop, before)
    expect_equal(after$cov_params, r$prop, tolerance = 1e-12)
    expect_equal(after$corr_free, parts$x, tolerance = 1e-12)
    expect_equal(after$corr_chol, parts$L, tolerance = 1e-12)
    W <- after$prior_chol_inv
    expect_equal(W[upper.tri(W)], rep(0, sum(upper.tri(W))))
    expect_equal(solve(W), t(chol(parts$Sigma)), tolerance = 1e-10)
    expect_equal(after$prior_prec, crossprod(W), tolerance = 1e-12)
    expect_equal(after$prior_prec, solve(parts$Sigma), tolerance = 1e-8)
    if (!is.null(parts$T)) {
      expect_equal(after$T_free, parts$T_free, tolerance = 1e-12)
      expect_equal(after$phi, parts$phi, tolerance = 1e-12)
      expect_equal(after$T, parts$T, tolerance = 1e-12)
    }
  } else {
    expect_identical(after[model_fields], before[model_fields])
  }
  # The log scale moves by gamma (min(1, r) - target), which also gives the
  # step's own log r back wherever r < 1.
  # The reference log r carries the error of its numerical Jacobian (about
  # 1e-10), so these comparisons are absolute, with a margin of 100.
  alpha <- min(1, exp(r$log_r))
  alpha_seen <- (after$log_adap_scale - before$log_adap_scale) / r$gamma + adap$target
  expect_lt(abs(alpha_seen - alpha), 1e-8)
  if (r$log_r < 0 && r$log_r > -15) expect_lt(abs(log(alpha_seen) - r$log_r), 1e-6)
  # The running moments follow the current value, accepted or not.
  delta <- after$cov_params - before$adap_mu
  expect_equal(after$adap_mu, before$adap_mu + r$gamma * delta, tolerance = 1e-12)
  expect_equal(after$adap_Sigma, before$adap_Sigma + r$gamma * (tcrossprod(delta) - before$adap_Sigma),
               tolerance = 1e-12)
}

# Runs a few steps of a model against the reference; every scenario must see
# both decisions, so that both branches are checked.
expect_steps_match_reference <- function(ptr, prior, seeds = 1:8) {
  accepted <- logical(0)
  for (i in seq_along(seeds)) {
    adap <- list(step = 0.8, decay = 0.6, target = 0.3, iter = i)
    r <- run_step(ptr, seeds[i], prior, adap)
    expect_step_matches_reference(r, adap)
    accepted[i] <- r$accept
  }
  expect_true(any(accepted))
  expect_true(any(!accepted))
}

# Traits drawn from a known covariance (column-major N x K).
draw_traits <- function(Sigma, N, K) {
  if (nrow(Sigma) == K) return(c(matrix(rnorm(N * K), N) %*% chol(Sigma)))
  drop(crossprod(chol(Sigma), rnorm(N * K)))
}

# The step against plain R ----------------------------------------------------

test_that("a \"cifa\" step matches the plain-R proposal, ratio, decision and adaptation", {
  set.seed(11)
  K <- 3L; N <- 40L
  R_true <- matrix(c(1, 0.5, 0.3, 0.5, 1, -0.2, 0.3, -0.2, 1), 3)
  V_sd <- c(1, 1.5, 0.8)
  theta <- draw_traits(diag(V_sd) %*% R_true %*% diag(V_sd), N, K)
  args <- step_model_args("cifa", N, K, V_sd = V_sd,
                          corr_init = matrix(c(1, 0.2, 0, 0.2, 1, 0.1, 0, 0.1, 1), 3),
                          adap_Sigma_init = diag(c(0.02, 0.03, 0.02)), adap_scale_init = 0.6)
  expect_steps_match_reference(new_model(args, theta), prior_args(0, 1, eta = 2))
})

test_that("a \"cifa_pred\" step measures the traits against the stored prior mean", {
  set.seed(12)
  K <- 2L; N <- 30L
  args <- step_model_args("cifa_pred", N, K, P = 1L, adap_Sigma_init = matrix(0.04), adap_scale_init = 0.8)
  theta_mean <- rnorm(N * K, sd = 2)
  theta <- theta_mean + draw_traits(matrix(c(1, -0.6, -0.6, 1), 2), N, K)
  expect_steps_match_reference(new_model(args, theta, theta_mean), prior_args(0, 1, eta = 1))
})

test_that("a \"tesmo\" step matches the plain-R NK-dimensional target with log-normal priors", {
  set.seed(13)
  K <- 2L; G <- 2L; side <- 3L; N <- side^2
  kernel <- grid_distances(side)
  T_init <- matrix(c(1, 1, 0, 1), K, G)  # T[1, 2] fixed at 0
  args <- step_model_args("tesmo", N, K, G, T_init = T_init, T_free_init = c(0.9, 0.5, 1.2),
                          phi_init = c(1, 2.5), V_sd = c(1, 0.7), kernel = kernel,
                          corr_init = matrix(c(1, 0.3, 0.3, 1), 2),
                          adap_Sigma_init = diag(0.03, 6), adap_scale_init = 0.7)
  Tmat <- matrix(c(1, 0.6, 0, 0.8), K, G)
  Sigma <- kronecker(tcrossprod(Tmat[, 1]), exp(-kernel / 1.5)) +
    kronecker(tcrossprod(Tmat[, 2]), exp(-kernel / 3)) +
    kronecker(diag(c(1, 0.7)) %*% matrix(c(1, 0.4, 0.4, 1), 2) %*% diag(c(1, 0.7)), diag(N))
  expect_steps_match_reference(new_model(args, draw_traits(Sigma, N, K)), prior_args(3, G))
})

test_that("a \"tesmo_pred\" step uses the stored prior mean of the trait vector", {
  set.seed(14)
  K <- 2L; G <- 1L; side <- 3L; N <- side^2
  kernel <- grid_distances(side)
  args <- step_model_args("tesmo_pred", N, K, G, kernel = kernel, P = 2L,
                          adap_Sigma_init = diag(0.04, 4), adap_scale_init = 0.6)
  theta_mean <- rnorm(N * K)
  Sigma <- kronecker(matrix(0.64, 2, 2), exp(-kernel / 2)) + kronecker(diag(2), diag(N))
  theta <- theta_mean + draw_traits(Sigma, N, K)
  expect_steps_match_reference(new_model(args, theta, theta_mean), prior_args(2, G))
})

test_that("\"tesmo\" without free entries of T moves only phi and the correlations", {
  set.seed(15)
  K <- 2L; G <- 1L; side <- 3L; N <- side^2
  args <- step_model_args("tesmo", N, K, G, T_init = matrix(0, K, G), kernel = grid_distances(side),
                          adap_Sigma_init = diag(0.1, 2))
  ptr <- new_model(args, draw_traits(diag(K), N, K))
  start <- harness()$h_ifa_get(ptr)
  expect_length(start$cov_params, 2)
  expect_steps_match_reference(ptr, prior_args(0, G))
  end <- harness()$h_ifa_get(ptr)
  expect_identical(end$T, matrix(0, K, G))
  expect_length(end$T_free, 0)
  expect_true(end$phi != start$phi && end$corr_free != start$corr_free)
})

# A "cifa" model with many persons whose traits are strongly correlated, at a
# current correlation of 0: a step towards the truth has a very large ratio,
# one away from it a very small one.
sharp_cifa <- function() {
  set.seed(16)
  N <- 200L
  theta <- draw_traits(matrix(c(1, 0.9, 0.9, 1), 2), N, 2L)
  new_model(step_model_args("cifa", N, 2L, adap_Sigma_init = matrix(0.25)), theta)
}

test_that("a ratio far above 1 is capped: the log scale moves by gamma (1 - target)", {
  ptr <- sharp_cifa()
  adap <- list(step = 0.7, decay = 0.6, target = 0.25, iter = 4)
  r <- run_step(ptr, 6, prior_args(0, 1), adap)
  expect_gt(r$log_r, 5)
  expect_true(r$after$cov_params != r$before$cov_params)
  expect_equal(r$after$log_adap_scale - r$before$log_adap_scale, r$gamma * (1 - adap$target),
               tolerance = 1e-12)
})

test_that("a rejected proposal still moves the running mean and covariance", {
  ptr <- sharp_cifa()
  harness()$h_ifa_set(ptr, list(adap_mu = 0.4, adap_Sigma = matrix(0.05)))
  adap <- list(step = 0.7, decay = 0.6, target = 0.25, iter = 4)
  r <- run_step(ptr, 1, prior_args(0, 1), adap)
  expect_lt(r$log_r, -20)
  expect_identical(r$after$cov_params, r$before$cov_params)
  delta <- r$before$cov_params - 0.4
  expect_equal(r$after$adap_mu, 0.4 + r$gamma * delta, tolerance = 1e-14)
  expect_equal(r$after$adap_Sigma, matrix(0.05 + r$gamma * (delta^2 - 0.05)), tolerance = 1e-14)
  expect_equal(r$after$log_adap_scale - r$before$log_adap_scale, -r$gamma * adap$target,
               tolerance = 1e-12)
})

test_that("\"eifa\" returns at once: no field changes and no random number is drawn", {
  set.seed(17)
  ptr <- new_model(step_model_args("eifa", 10L, 2L, adap_Sigma_init = matrix(0.1)), rnorm(20))
  before <- harness()$h_ifa_get(ptr)
  seed <- .Random.seed
  call_step(ptr, prior_args(0, 1), list(step = 1, decay = 0.5, target = 0.2, iter = 0))
  expect_identical(.Random.seed, seed)
  expect_identical(harness()$h_ifa_get(ptr), before)
})

test_that("gamma = 1 at the first iteration leaves a singular proposal covariance", {
  # With the proposal rejected, delta = cov_params - adap_mu = 0, so the new
  # adap_Sigma is exactly the zero matrix and the next factorisation fails.
  # (After an acceptance it is the rank-one delta delta', which rounding may
  # or may not leave factorisable.)
  set.seed(18)
  ptr <- new_model(step_model_args("cifa", 40L, 3L, adap_Sigma_init = diag(4, 3)),
                   draw_traits(diag(3) + 0.6, 40L, 3L))
  adap <- list(step = 1, decay = 0.6, target = 0.25, iter = 0)
  r <- run_step(ptr, 3, prior_args(0, 1), adap)
  expect_false(r$accept)
  expect_identical(r$after$adap_Sigma, matrix(0, 3, 3))
  adap$iter <- 1
  expect_error(call_step(ptr, prior_args(0, 1), adap), "chol(): decomposition failed", fixed = TRUE)
})

test_that("the step fails with the library's messages", {
  adap <- list(step = 0.5, decay = 0.6, target = 0.25, iter = 0)
  tesmo_model <- function() {
    new_model(step_model_args("tesmo", 4L, 2L, G = 2L, T_init = matrix(1, 2, 2)), rnorm(8))
  }
  short_T <- prior_args(4, 2)
  short_T$T_median <- short_T$T_median[1:3]
  short_phi <- prior_args(4, 2)
  short_phi$phi_sdlog <- short_phi$phi_sdlog[1]
  wrong_mu <- new_model(step_model_args("cifa", 5L, 3L), rnorm(15))
  harness()$h_ifa_set(wrong_mu, list(adap_mu = c(1, 2)))
  cases <- list(
    # One factor leaves no correlation part to split off the proposal.
    list(new_model(step_model_args("tesmo", 4L, 1L, adap_Sigma_init = diag(0.1, 2)), rnorm(4)),
         prior_args(1, 1), "Col::subvec(): indices out of bounds or incorrectly used"),
    list(new_model(step_model_args("cifa", 5L, 3L, adap_Sigma_init = diag(0.1, 2)), rnorm(15)),
         prior_args(0, 1), "addition: incompatible matrix dimensions: 3x1 and 2x1"),
    list(wrong_mu, prior_args(0, 1), "subtraction: incompatible matrix dimensions: 3x1 and 2x1"),
    list(tesmo_model(), short_T, "Mat::operator(): index out of bounds"),
    list(tesmo_model(), short_phi, "Mat::operator(): index out of bounds")
  )
  for (case in cases) {
    expect_error(call_step(case[[1]], case[[2]], adap), case[[3]], fixed = TRUE)
  }
})

test_that("a NaN ratio is rejected and breaks the next proposal", {
  # A negative prior standard deviation makes R's normal density NaN.
  ptr <- new_model(step_model_args("tesmo", 4L, 2L), rnorm(8))
  before <- harness()$h_ifa_get(ptr)
  prior <- prior_args(1, 1)
  prior$T_sdlog[1] <- -1
  adap <- list(step = 0.5, decay = 0.6, target = 0.25, iter = 0)
  set.seed(19)
  call_step(ptr, prior, adap)
  after <- harness()$h_ifa_get(ptr)
  expect_identical(after[model_fields], before[model_fields])
  expect_identical(after$log_adap_scale, NaN)
  # The NaN proposal covariance also fails the library's symmetry check, whose
  # warning goes to R's error console.
  console <- capture.output(
    error <- tryCatch(call_step(ptr, prior_args(1, 1), adap), error = conditionMessage),
    type = "message")
  expect_identical(error, "chol(): decomposition failed")
  expect_match(console, "chol(): given matrix is not symmetric", fixed = TRUE, all = FALSE)
})

# Whole fits -------------------------------------------------------------------

test_that("every type with covariance parameters adapts its proposal in a whole fit", {
  for (type in c("cifa", "cifa_pred", "tesmo", "tesmo_pred")) {
    args <- fit_args(type, n_iter = 20L, N = 9L, J = 4L, K = 2L)
    set.seed(20)
    out <- fit(args)
    expect_true(all(is.finite(out$theta)), label = type)
    # The stored correlations change from draw to draw once a proposal is accepted.
    expect_gt(length(unique(out$corr[, 1])), 1, label = type)
    expect_identical(dim(attr(out, "adap_Sigma_final")), dim(args$adap_Sigma_init))
    expect_false(isTRUE(all.equal(attr(out, "adap_Sigma_final"), args$adap_Sigma_init)), label = type)
    expect_false(attr(out, "adap_scale_final") == args$adap_scale_init, label = type)
  }
})

test_that("the fitting routine refuses a \"tesmo\" model without components before any draw", {
  for (type in c("tesmo", "tesmo_pred")) {
    args <- fit_args(type, K = 2L, T_init = matrix(0, 2, 0))
    set.seed(23)
    seed <- .Random.seed
    expect_error(fit(args), sprintf("model type '%s' needs at least one latent component (G = 0)", type),
                 fixed = TRUE)
    expect_identical(.Random.seed, seed)
  }
})

test_that("a one-factor \"cifa\" fit fails at its first Metropolis step", {
  args <- fit_args("cifa", K = 1L)
  expect_identical(dim(args$adap_Sigma_init), c(0L, 0L))
  expect_error(fit(args), "trimatl(): requested diagonal is out of bounds", fixed = TRUE)
})
