# The default sampler of the covariance parameters: the collapsed step (the
# factor covariance given the latent responses with the traits integrated
# out) and the non-centred move of the correlations (the standardised traits
# held fixed, judged by the responses). Their targets against plain-R
# computations; the sign convention of the stored draws; the convergence
# warning after fitting.

test_that("the collapsed likelihood of the factor covariance is the marginal normal of the latent responses", {
  h <- harness()
  set.seed(1)
  N <- 25; J <- 6; K <- 3
  A <- matrix(rnorm(J * K), J, K); c <- rnorm(J); Mu <- matrix(rnorm(N * K), N, K)
  Z <- matrix(rnorm(N * J), N, J)
  V_sd <- c(1, 1.3, 0.8)
  # log p(z | Sf): z_i ~ N(c + A mu_i, I + A Sf A'), persons independent.
  plain <- function(R) {
    V <- diag(J) + A %*% (diag(V_sd) %*% R %*% diag(V_sd)) %*% t(A)
    sum(vapply(1:N, function(i) {
      r <- Z[i, ] - c - A %*% Mu[i, ]
      -0.5 * (J * log(2 * pi) + c(determinant(V)$modulus) + c(t(r) %*% solve(V, r)))
    }, 0))
  }
  ours <- function(R) h$h_trait_marginal(Z, c, A, Mu, solve(t(chol(diag(V_sd) %*% R %*% diag(V_sd)))))
  R1 <- diag(K)
  R2 <- matrix(c(1, 0.5, 0.2, 0.5, 1, 0.3, 0.2, 0.3, 1), K)
  R3 <- cov2cor(matrix(c(1, 0.99, 0.2, 0.99, 1, 0.3, 0.2, 0.3, 1), K) + diag(0.01, K))
  # Equal up to a constant free of Sf: the differences agree to rounding.
  for (R in list(R2, R3)) expect_equal(ours(R) - ours(R1), plain(R) - plain(R1), tolerance = 1e-9)
})

noncentred_state <- function(type = "cifa_pred") {
  args <- model_args(type, N = 12L, J = 5L, K = 2L)
  args$y[c(3, 17, 40)] <- NA
  args$V_sd <- c(1.2, 0.9)
  # A wide proposal, so that both decisions occur.
  args$adap_scale_init <- 30
  set.seed(4)
  x <- 0.4
  L <- ref_chol_corr(x, 2)$L
  Lv <- diag(args$V_sd) %*% L
  W <- solve(Lv)
  list(args = args, x = x, Lv = Lv,
       fields = list(theta = rnorm(24), c = rnorm(5), A = matrix(runif(10, 0.3, 1.2), 5, 2),
                     corr_free = x, cov_params = x, corr_chol = L, prior_chol_inv = W,
                     prior_prec = t(W) %*% W, theta_mean = rnorm(24, 0, 0.3)))
}

model_with_fields <- function(s) {
  h <- harness()
  ptr <- h$h_ifa_new(s$args)
  h$h_ifa_set(ptr, s$fields)
  ptr
}

test_that("the response log-likelihood is the probit log-likelihood of the observed answers", {
  h <- harness()
  s <- noncentred_state()
  ptr <- model_with_fields(s)
  Theta <- matrix(rnorm(24), 12, 2)
  eta <- rep(s$fields$c, each = 12) + c(Theta %*% t(s$fields$A))
  y <- s$args$y
  plain <- sum(pnorm(ifelse(y == 1, eta, -eta), log.p = TRUE), na.rm = TRUE)
  expect_equal(h$h_ifa_response_loglik(ptr, Theta), plain, tolerance = 1e-12)
  # Far in the tail, where Phi itself underflows, the terms stay finite.
  far <- Theta * 40
  expect_true(is.finite(h$h_ifa_response_loglik(ptr, far)))
})

test_that("the non-centred move keeps the standardised traits and accepts by the responses' likelihood", {
  h <- harness()
  eta_lkj <- 1.5
  decisions <- logical(0)
  for (seed in 1:12) {
    s <- noncentred_state()
    ptr <- model_with_fields(s)
    f <- s$fields
    start <- h$h_ifa_get(ptr)
    # The proposal: one normal value scaled by the proposal's own scale and
    # covariance (starting as the main step's), then one uniform.
    set.seed(seed)
    step <- h$h_randn(1)
    u <- runif(1)
    prop <- s$x + sqrt(exp(start$log_adap_scale) * s$args$adap_Sigma_init[1, 1]) * step
    Theta <- matrix(f$theta, 12, 2)
    Mu <- matrix(f$theta_mean, 12, 2)
    standardised <- (Theta - Mu) %*% t(solve(s$Lv))
    Lv_star <- diag(s$args$V_sd) %*% ref_chol_corr(prop, 2)$L
    Theta_star <- Mu + standardised %*% t(Lv_star)
    loglik <- function(Th) {
      eta <- rep(f$c, each = 12) + c(Th %*% t(f$A))
      sum(pnorm(ifelse(s$args$y == 1, eta, -eta), log.p = TRUE), na.rm = TRUE)
    }
    log_r <- loglik(Theta_star) + ref_lkj_free(prop, 2, eta_lkj) - loglik(Theta) - ref_lkj_free(s$x, 2, eta_lkj)
    accept <- log_r > log(u)
    set.seed(seed)
    h$h_ifa_update_corr_noncentred(ptr, eta_lkj, 0.5, 0.7, 0.3, 0L)
    after <- h$h_ifa_get(ptr)
    if (accept) {
      expect_equal(after$theta, c(Theta_star), tolerance = 1e-10)
      expect_equal(after$corr_free, prop, tolerance = 1e-12)
      expect_equal(after$corr_chol, ref_chol_corr(prop, 2)$L, tolerance = 1e-12)
      expect_equal(after$prior_prec, solve(tcrossprod(Lv_star)), tolerance = 1e-10)
    } else {
      expect_identical(after$theta, start$theta)
      expect_identical(after$corr_free, start$corr_free)
    }
    decisions <- c(decisions, accept)
  }
  # Both outcomes were seen.
  expect_true(any(decisions) && !all(decisions))
})

test_that("each item's working scale is drawn from its gamma conditional", {
  h <- harness()
  s <- noncentred_state("cifa")
  ptr <- model_with_fields(s)
  f <- h$h_ifa_get(ptr)
  J <- 5; N <- 12
  c_sd <- c(1, 2, 5, 0.5, 3)
  a_sd <- matrix(c(2, 1, 1.5, 2, 0.7, 1, 1, 1, 1, 1), J, 2)
  a_mean <- matrix(0, J, 2)
  a_mean[4, 1] <- 0.3  # item 4 keeps its scale
  pattern <- s$args$A_pattern
  e <- matrix(f$z, N, J) - matrix(f$theta, N, 2) %*% t(f$A) - rep(f$c, each = N)
  set.seed(8)
  alpha <- rep(1, J)
  for (j in setdiff(1:J, 4)) {
    free <- pattern[j, ] != 0
    S <- sum(e[, j]^2) + f$c[j]^2 / c_sd[j]^2 + sum(f$A[j, free]^2 / a_sd[j, free]^2)
    alpha[j] <- sqrt(rgamma(1, shape = (N + sum(free) + 1) / 2, rate = S / 2))
  }
  after_stream <- runif(1)
  set.seed(8)
  h$h_ifa_rescale_items(ptr, a_mean, c_sd, a_sd)
  expect_identical(runif(1), after_stream)
  g <- h$h_ifa_get(ptr)
  expect_equal(g$z, c(matrix(f$z, N, J) %*% diag(alpha)), tolerance = 1e-12)
  expect_equal(g$c, f$c * alpha, tolerance = 1e-12)
  expect_equal(g$A, f$A * alpha, tolerance = 1e-12)
  free <- pattern != 0
  expect_equal(matrix(g$a, J, 2, byrow = TRUE)[free], (matrix(f$a, J, 2, byrow = TRUE) * alpha)[free],
               tolerance = 1e-12)
  # The answers keep their sides of zero.
  expect_identical(sign(g$z), sign(f$z))
})

test_that("every draw follows one sign convention and the alignment leaves the likelihood unchanged", {
  y <- skills$responses[1:60, ]
  pat <- skills$pattern
  model <- tesmo:::resolve_model(y, type = "cifa", pattern = pat, n_iter = 30, burnin = 10,
                                 control = tesmo_control(sampler = "collapsed"))
  # Two chains started in opposite sign modes of the second factor (the
  # collapsed sampler keeps each in its mode; the expanded one flips signs).
  raw <- lapply(c(1, -1), function(s) {
    m <- model
    m$inits$A[, 2] <- s * m$inits$A[, 2]
    set.seed(5)
    tesmo:::fit_cpp(tesmo:::native_args(m), tesmo:::native_options(m))
  })
  expect_gt(mean(raw[[1]]$a[, 12 + 7]), 0)
  expect_lt(mean(raw[[2]]$a[, 12 + 7]), 0)
  aligned <- tesmo:::align_signs(raw, model)
  anchors <- aligned$anchors
  expect_true(all(pat[cbind(anchors, 1:2)] == 1))
  for (m in 1:2) {
    before <- raw[[m]]
    after <- aligned$draws[[m]]
    for (k in 1:2) expect_true(all(after$a[, 12 * (k - 1) + anchors[k]] > 0))
    # The linear predictors (hence the likelihood) of every draw are unchanged.
    predictor <- function(d, s) {
      rep(d$c[s, ], each = 60) + c(matrix(d$theta[s, ], 60, 2) %*% t(matrix(d$a[s, ], 12, 2)))
    }
    for (s in c(1, 15, 30)) expect_equal(predictor(after, s), predictor(before, s), tolerance = 1e-12)
    # The correlation and its Cholesky factor flip together.
    Lc <- function(d, s) { L <- matrix(0, 2, 2); L[lower.tri(L, diag = TRUE)] <- d$corr_chol[s, ]; L }
    for (s in c(1, 30)) expect_equal(tcrossprod(Lc(after, s))[2, 1], unname(after$corr[s, 1]), tolerance = 1e-12)
    expect_identical(attributes(after), attributes(before))
  }
  # One mode: the two chains now agree in sign.
  expect_gt(mean(aligned$draws[[2]]$a[, 12 + 7]), 0)
  expect_gt(mean(aligned$draws[[1]]$corr) * mean(aligned$draws[[2]]$corr), 0)
})

test_that("a loading prior mean other than zero leaves the signs as drawn", {
  model <- tesmo:::resolve_model(skills$responses, type = "cifa", pattern = skills$pattern,
                                 priors = tesmo_priors(a_mean = 0.5), n_iter = 5, burnin = 0)
  expect_length(tesmo:::free_sign_factors(model), 0)
  spatial <- tesmo:::resolve_model(skills$responses, type = "tesmo", pattern = skills$pattern,
                                   coords = skills$persons[, c("x", "y")],
                                   mixing = matrix(c(1, 1, 0, 1), 2), n_iter = 5, burnin = 0)
  # The first component enters both factors: their signs are tied to its
  # positive weights. Nothing is free here.
  expect_length(tesmo:::free_sign_factors(spatial), 0)
})

test_that("a deliberately short run warns that the chains have not converged", {
  withr::local_options(tesmo.check_convergence = TRUE)
  expect_warning(
    tesmo(skills$responses, type = "cifa", pattern = skills$pattern, n_iter = 30, burnin = 5,
          chains = 2, seed = 1, progress = FALSE),
    "the chains have not converged: .*bulk effective sample size below 200 \\(100 per chain\\)")
})

test_that("with every answer missing, the collapsed sampler reproduces the priors", {
  # The posterior is then the prior: the chain's draws of the intercepts,
  # loadings and correlation must follow their priors, which checks that the
  # collapsed, non-centred and rescaling moves leave the right distribution
  # invariant (the rescaling acts, the loading prior being centred at zero).
  N <- 6L; J <- 3L; K <- 2L
  pattern <- cbind(c(1, 1, 0), c(0, 1, 1))
  c_sd <- 1.5; a_sd <- 0.8; eta <- 2
  model <- list(
    y = matrix(NA_real_, N, J), type = "cifa", dims = list(N = N, J = J, K = K, G = 0L, P = 0L),
    pattern = pattern, X = matrix(0, N, 0), mixing = matrix(0, K, 0),
    priors = list(c_sd = rep(c_sd, J), a_mean = matrix(0, J, K), a_sd = matrix(a_sd, J, K), eta = eta,
                  B_sd = matrix(1, 0, K), T_median = numeric(0), T_sdlog = numeric(0),
                  phi_median = numeric(0), phi_sdlog = numeric(0)),
    control = list(adap_Sigma_init = diag(0.1, 1), adap_scale_init = 1, adap_step = 0.5,
                   adap_decay = 0.7, adap_target = 0.234, sampler = "collapsed"),
    inits = list(c = rep(0, J), A = pattern * 0.5, corr = diag(K), B = matrix(0, 0, K),
                 T_free = numeric(0), phi = numeric(0)),
    n_iter = 40000L, thin = 4L, burnin = 1000L, standardize = FALSE)
  set.seed(3)
  d <- tesmo:::fit_cpp(tesmo:::native_args(model), tesmo:::native_options(model))
  draws <- list(c = d$c[, 1:3], A = d$a[, which(c(pattern) != 0)], r = d$corr[, 1])
  # LKJ(eta) for K = 2: (r + 1) / 2 ~ Beta(eta, eta), variance 1 / (2 eta + 1).
  expected_sd <- list(c = c_sd, A = a_sd, r = sqrt(1 / (2 * eta + 1)))
  for (group in names(draws)) {
    x <- as.matrix(draws[[group]])
    for (j in seq_len(ncol(x))) {
      ess <- posterior::ess_bulk(x[, j])
      # Mean within 4 Monte Carlo standard errors of 0; spread within 4
      # standard errors of the prior's (the sd's error from the ESS, with
      # the kurtosis of a normal).
      expect_lt(abs(mean(x[, j])) / (expected_sd[[group]] / sqrt(ess)), 4, label = paste(group, j, "mean"))
      expect_lt(abs(sd(x[, j]) / expected_sd[[group]] - 1) / sqrt(1 / (2 * ess)), 4,
                label = paste(group, j, "sd"))
    }
  }
})

test_that("the collapsed and the plain sampler agree on a small data set", {
  items <- c(1:3, 7:9)
  y <- skills$responses[1:40, items]
  pat <- skills$pattern[items, ]
  fit_with <- function(sampler) {
    tesmo(y, type = "cifa", pattern = pat, n_iter = 30000, burnin = 2000, thin = 5, seed = 7,
          control = tesmo_control(sampler = sampler), progress = FALSE)
  }
  collapsed <- fit_with("collapsed")
  plain <- fit_with("plain")
  # Functions of the draws that every sign convention leaves alone:
  # intercepts, squared loadings and the squared correlation.
  invariant <- function(fit) {
    d <- fit$draws[[1]]
    cbind(d$c, d$a[, c(pat) != 0]^2, d$corr^2)
  }
  a <- invariant(collapsed)
  b <- invariant(plain)
  for (j in seq_len(ncol(a))) {
    se <- sqrt(posterior::mcse_mean(a[, j])^2 + posterior::mcse_mean(b[, j])^2)
    expect_lt(abs(mean(a[, j]) - mean(b[, j])) / se, 4, label = colnames(a)[j])
  }
})
