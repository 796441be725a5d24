# The model object's steps on the structured path (persons grouped by places),
# against the dense path on the same persons and against plain-R dense
# computations. The dense path reads the persons' distances off their places.

# A small spatial model: N persons at L places in the unit square, K factors,
# G components, a covariate; the 19 constructor arguments with the persons'
# distance matrix as kernel, and the places (with `neighbors`, NNGP
# components whose covariance among the places is S).
spatial_step_case <- function(type = "tesmo_pred", N = 9L, L = 4L, K = 2L, G = 2L, J = 3L,
                              seed = 3, adap_Sigma = NULL, neighbors = NULL) {
  set.seed(seed)
  place <- c(seq_len(L), sample.int(L, N - L, replace = TRUE))
  xy <- matrix(runif(2 * L), L)
  D <- as.matrix(dist(xy))
  P <- if (type == "tesmo_pred") 2L else 0L
  T_init <- matrix(1, K, G)
  n_par <- K * (K - 1) / 2 + K * G + G
  args <- list(
    y = as.numeric(runif(N * J) < 0.5), X = cbind(1, rnorm(N))[, seq_len(P), drop = FALSE],
    kernel = D[place, place], N = N, J = J, K = K, G = G, A_pattern = matrix(1, J, K),
    T_init = T_init, V_sd = c(1.3, 0.8)[seq_len(K)],
    adap_Sigma_init = if (is.null(adap_Sigma)) diag(0.2, n_par) else adap_Sigma,
    adap_scale_init = 1, c_init = rnorm(J), A_init = matrix(rnorm(J * K), J, K),
    corr_init = matrix(c(1, 0.4, 0.4, 1), 2, 2)[seq_len(K), seq_len(K)],
    B_init = matrix(0.3, P, K), T_free_init = runif(K * G, 0.5, 1.2),
    phi_init = runif(G, 0.3, 0.8), type = type)
  state <- list(theta = rnorm(N * K), z = rnorm(N * J), theta_mean = rnorm(N * K, sd = 0.3))
  places <- list(places = place, place_distances = D)
  S <- function(phi) exp(-D / phi)
  if (!is.null(neighbors)) {
    places <- list(places = place, place_coords = xy, neighbors = neighbors, neighbor_order = "maxmin")
    S <- function(phi) solve(ref_nngp(xy, neighbors, phi)$precision)
  }
  list(args = args, place = place, D = D, places = places, S = S, state = state)
}

spatial_priors <- function(args) {
  m <- length(args$T_free_init)
  list(T_median = rep(0.8, m), T_sdlog = rep(0.7, m), phi_median = rep(0.5, args$G),
       phi_sdlog = rep(0.6, args$G), eta = 1.5)
}

both_paths <- function(case) {
  h <- harness()
  set.seed(1)
  dense <- h$h_ifa_new(case$args)
  set.seed(1)
  structured <- h$h_ifa_new_places(case$args, case$places)
  for (ptr in list(dense, structured)) h$h_ifa_set(ptr, case$state)
  list(dense = dense, structured = structured)
}

cov_step <- function(ptr, pr, iter, collapsed = FALSE, adap_step = 0.5, component = NULL) {
  harness()$h_ifa_cov_step(ptr, pr$T_median, pr$T_sdlog, pr$phi_median, pr$phi_sdlog, pr$eta,
                           adap_step, 0.7, 0.25, iter, collapsed,
                           if (is.null(component)) -1L else component - 1L)
}

# The moved and adapted quantities of the covariance step.
cov_state <- function(ptr) harness()$h_ifa_get(ptr)[c("cov_params", "T_free", "phi", "corr_free",
                                                       "log_adap_scale", "adap_mu", "adap_Sigma")]

test_that("the plain covariance step moves and adapts exactly as on the dense path", {
  case <- spatial_step_case()
  pr <- spatial_priors(case$args)
  p <- both_paths(case)
  moves <- 0
  for (i in 0:7) {
    before <- cov_state(p$structured)$cov_params
    set.seed(100 + i)
    cov_step(p$dense, pr, i)
    set.seed(100 + i)
    cov_step(p$structured, pr, i)
    expect_equal(cov_state(p$structured), cov_state(p$dense), tolerance = 1e-9)
    moves <- moves + !identical(before, cov_state(p$structured)$cov_params)
  }
  # Both outcomes of the step were exercised.
  expect_gt(moves, 0)
  expect_lt(moves, 8)
})

# The coefficient draw in plain R: Q = D' Sigma^-1 D + diag(B_prec_root^2),
# B = Q^-1 D' Sigma^-1 vec(Theta) + L^-T e with L L' = Q and e the step's
# normal values.
ref_coefficient_draw <- function(state, args, place, D, B_prec_root, e) {
  K <- args$K
  Tm <- state$T
  Sf <- tcrossprod(state$corr_chol * args$V_sd)
  M <- outer(place, seq_len(nrow(D)), "==") + 0
  Sigma <- kronecker(Sf, diag(args$N))
  for (g in seq_len(args$G)) {
    Sigma <- Sigma + kronecker(tcrossprod(Tm[, g]), M %*% exp(-D / state$phi[g]) %*% t(M))
  }
  Dm <- kronecker(diag(K), args$X)
  Q <- t(Dm) %*% solve(Sigma, Dm) + diag(c(B_prec_root)^2)
  g <- t(Dm) %*% solve(Sigma, state$theta)
  L <- t(chol(Q))
  c(solve(Q, g) + backsolve(t(L), e))
}

test_that("the coefficient draw follows the traits' prior at the current parameters, also after the collapsed step moved them", {
  h <- harness()
  case <- spatial_step_case(adap_Sigma = diag(0.02, 7))
  pr <- spatial_priors(case$args)
  p <- both_paths(case)
  B_prec_root <- matrix(c(0.5, 1, 2, 0.7), 2, 2)
  PK <- length(B_prec_root)
  accepted <- 0
  for (i in 0:5) {
    if (i > 0) {
      before <- h$h_ifa_get(p$structured)$phi
      set.seed(200 + i)
      cov_step(p$structured, pr, i, collapsed = TRUE)
      accepted <- accepted + !identical(before, h$h_ifa_get(p$structured)$phi)
    }
    set.seed(300 + i)
    e <- h$h_randn(PK)
    set.seed(300 + i)
    h$h_ifa_update_B(p$structured, B_prec_root)
    s <- h$h_ifa_get(p$structured)
    expect_equal(c(s$B), ref_coefficient_draw(s, case$args, case$place, case$D, B_prec_root, e),
                 tolerance = 1e-9)
    expect_equal(s$theta_mean, c(case$args$X %*% s$B))
  }
  expect_gt(accepted, 0)
  # At the starting parameters the dense path draws the same coefficients.
  set.seed(5)
  h$h_ifa_update_B(p$dense, B_prec_root)
  fresh <- both_paths(case)
  set.seed(5)
  h$h_ifa_update_B(fresh$structured, B_prec_root)
  expect_equal(h$h_ifa_get(fresh$structured)$B, h$h_ifa_get(p$dense)$B, tolerance = 1e-9)
})

# The step's target without its priors, in plain R: the log marginal
# likelihood of the latent responses with the traits integrated out
# (collapsed) or the traits' log prior density (plain); S(phi) is a
# component's covariance among the places.
ref_density <- function(state, args, place, S, T, phi, Sf, collapsed) {
  N <- args$N
  M <- outer(place, seq_len(max(place)), "==") + 0
  Sigma <- kronecker(Sf, diag(N))
  for (g in seq_len(ncol(T))) {
    Sigma <- Sigma + kronecker(tcrossprod(T[, g]), M %*% S(phi[g]) %*% t(M))
  }
  if (!collapsed) return(log_dmvnorm(state$theta, state$theta_mean, Sigma))
  Ax <- kronecker(state$A, diag(N))
  r <- state$z - rep(state$c, each = N)
  V <- Ax %*% Sigma %*% t(Ax) + diag(length(r))
  R <- chol(V)
  u <- backsolve(R, r - Ax %*% state$theta_mean, transpose = TRUE)
  -length(r) / 2 * log(2 * pi) - sum(log(diag(R))) - sum(u^2) / 2
}

# The log target of the covariance step at a parameter vector, in plain R;
# for the step of one component, the traits' density given the other
# components' values (state$w), up to terms that do not move.
ref_target <- function(params, state, case, pr, collapsed, component = NULL) {
  h <- harness()
  a <- case$args
  K <- a$K
  m <- length(a$T_free_init)
  Tm <- matrix(0, K, a$G)
  Tm[a$T_init != 0] <- exp(params[seq_len(m)])
  phi <- exp(params[m + seq_len(a$G)])
  x <- params[-seq_len(m + a$G)]
  Lc <- h$h_vec2chol_corr(x, K)
  Sf <- tcrossprod(Lc * a$V_sd)
  density <- if (is.null(component)) {
    ref_density(state, a, case$place, case$S, Tm, phi, Sf, collapsed)
  } else {
    others <- -component
    state$theta <- state$theta - c(state$w[case$place, others, drop = FALSE] %*% t(Tm[, others, drop = FALSE]))
    ref_density(state, a, case$place, case$S, Tm[, component, drop = FALSE], phi[component], Sf, FALSE)
  }
  density +
    h$h_dlkj_corr_free2(x, K, pr$eta, TRUE) +
    sum(dnorm(params[seq_len(m)], log(pr$T_median), pr$T_sdlog, log = TRUE)) +
    sum(dnorm(params[m + seq_len(a$G)], log(pr$phi_median), pr$phi_sdlog, log = TRUE))
}

test_that("the covariance step accepts with the ratio of the dense marginal likelihoods (collapsed) or trait priors (plain)", {
  h <- harness()
  step_cases <- list(list("tesmo", collapsed = TRUE), list("tesmo_pred", collapsed = TRUE),
                list("tesmo_pred", N = 10L, L = 6L, neighbors = 2L, collapsed = TRUE),
                list("tesmo_pred", N = 10L, L = 6L, neighbors = 2L, collapsed = FALSE))
  for (step in step_cases) {
    type <- step[[1]]
    collapsed <- step$collapsed
    step$collapsed <- NULL
    info <- paste(type, if (!is.null(step$neighbors)) "NNGP", if (collapsed) "collapsed" else "plain")
    case <- do.call(spatial_step_case, c(step, list(seed = 4)))
    pr <- spatial_priors(case$args)
    ptr <- both_paths(case)$structured
    alphas <- numeric(0)
    for (i in 0:5) {
      s <- h$h_ifa_get(ptr)
      d <- length(s$cov_params)
      set.seed(400 + i)
      e <- h$h_randn(d)
      prop <- c(s$cov_params + t(chol(exp(s$log_adap_scale) * s$adap_Sigma)) %*% e)
      log_r <- ref_target(prop, s, case, pr, collapsed) - ref_target(s$cov_params, s, case, pr, collapsed)
      set.seed(400 + i)
      cov_step(ptr, pr, i, collapsed = collapsed)
      # The acceptance probability shows in the adaptation of the scale.
      gamma <- 0.5 / (i + 1)^0.7
      alpha <- (h$h_ifa_get(ptr)$log_adap_scale - s$log_adap_scale) / gamma + 0.25
      expect_equal(alpha, min(1, exp(log_r)), tolerance = 1e-8, info = info)
      alphas <- c(alphas, alpha)
    }
    expect_true(any(alphas < 1) && any(alphas > 0.05), info = info)
  }
})

# The share move's log target in plain R at mixing weights T (on the log
# scale), correlations R, loadings A and coefficients B: the dense collapsed
# likelihood with the traits' means X B, the log-normal weights' density on
# the log scale, LKJ as a density of the correlations (det R^(eta - 1)), and
# the loadings' and coefficients' normal priors.
ref_share_target <- function(log_T, R, A, B, state, case, pr) {
  a <- case$args
  Tm <- matrix(0, a$K, a$G)
  Tm[a$T_init != 0] <- exp(log_T)
  state$A <- A
  state$theta_mean <- c(a$X %*% B)
  free <- a$A_pattern != 0
  ref_density(state, a, case$place, case$S, Tm, state$phi, R * outer(a$V_sd, a$V_sd), TRUE) +
    (pr$eta - 1) * log(det(R)) + sum(dnorm(log_T, log(pr$T_median), pr$T_sdlog, log = TRUE)) +
    sum(dnorm(A[free], pr$a_mean[free], pr$a_sd[free], log = TRUE)) + sum(dnorm(B, 0, pr$B_sd, log = TRUE))
}

test_that("the share move carries loadings, coefficients and correlations along new mixing weights by the ratio of the dense marginal likelihoods", {
  # Its two proposals per sweep replayed in plain R from the same random
  # numbers: a random walk on ln T from the move's starting proposal; the
  # factors' spreads s_k that keep each unstructured variance; the
  # correlations, loadings and coefficients that keep the traits'
  # person-level correlation matrix and every A_k theta_k; each decision by
  # the dense collapsed target and the Jacobian prod_k s_k^(P + K - 1 - m_k);
  # the adaptation between the two.
  h <- harness()
  for (step in list(list("tesmo_pred"), list("tesmo_pred", N = 10L, L = 6L, neighbors = 2L), list("tesmo"))) {
    case <- do.call(spatial_step_case, c(step, list(seed = 5)))
    info <- paste(step[[1]], if (!is.null(step$neighbors)) "NNGP")
    a <- case$args
    K <- a$K
    P <- ncol(a$X)
    pr <- c(spatial_priors(a), list(a_mean = matrix(0.2, a$J, K), a_sd = matrix(1.5, a$J, K),
                                    B_sd = matrix(rep_len(c(0.8, 1.2), P * K), P, K)))
    ptr <- both_paths(case)$structured
    # Coefficients away from 0, so that carrying them along shows.
    if (P > 0) h$h_ifa_set(ptr, list(B = matrix(c(0.4, -0.6), P, K), theta_mean = c(a$X %*% matrix(c(0.4, -0.6), P, K))))
    moved <- 0
    for (i in 0:5) {
      s <- h$h_ifa_get(ptr)
      m <- length(s$T_free)
      x <- log(s$T_free)
      Sigma <- s$adap_Sigma[seq_len(m), seq_len(m)]
      log_scale <- log(2.38^2 / m)
      mu <- x
      Tm <- s$T
      R <- tcrossprod(s$corr_chol)
      A <- s$A
      B <- s$B
      set.seed(500 + i)
      for (p in 1:2) {
        e <- h$h_randn(m)
        u <- runif(1)
        prop <- c(x + t(chol(exp(log_scale) * Sigma)) %*% e)
        T_star <- matrix(0, K, a$G)
        T_star[a$T_init != 0] <- exp(prop)
        Sf <- R * outer(a$V_sd, a$V_sd)
        total <- Sf + tcrossprod(Tm)
        sk <- sqrt((a$V_sd^2 + diag(tcrossprod(T_star))) / diag(total))
        R_star <- (total * outer(sk, sk) - tcrossprod(T_star)) / outer(a$V_sd, a$V_sd)
        diag(R_star) <- 1
        A_star <- A %*% diag(1 / sk, K)
        B_star <- B %*% diag(sk, K)
        # New correlations that are not positive definite are rejected.
        log_r <- if (min(eigen(R_star, symmetric = TRUE, only.values = TRUE)$values) <= 0) -Inf else
          ref_share_target(prop, R_star, A_star, B_star, s, case, pr) -
          ref_share_target(x, R, A, B, s, case, pr) + sum((P + K - 1 - colSums(a$A_pattern)) * log(sk))
        if (log_r > log(u)) {
          x <- prop
          Tm <- T_star
          R <- R_star
          A <- A_star
          B <- B_star
        }
        gamma <- 0.5 / (2 * i + p)^0.7
        log_scale <- log_scale + gamma * (min(1, exp(log_r)) - 0.25)
        delta <- x - mu
        mu <- mu + gamma * delta
        Sigma <- Sigma + gamma * (tcrossprod(delta) - Sigma)
      }
      set.seed(500 + i)
      h$h_ifa_share_move(ptr, pr, 0.5, 0.7, 0.25, i)
      after <- h$h_ifa_get(ptr)
      expect_equal(after$T_free, exp(x), tolerance = 1e-8, info = info)
      expect_equal(tcrossprod(after$corr_chol), R, tolerance = 1e-8, info = info)
      expect_equal(after$cov_params, c(x, log(after$phi), after$corr_free), tolerance = 1e-12, info = info)
      expect_equal(after$A, A, tolerance = 1e-8, info = info)
      expect_equal(after$a, c(t(A)), tolerance = 1e-8, info = info)
      expect_equal(after$B, B, tolerance = 1e-8, info = info)
      expect_equal(after$theta_mean, c(a$X %*% B), tolerance = 1e-8, info = info)
      moved <- moved + !identical(after$T_free, s$T_free)
    }
    # Both outcomes of the move were exercised.
    expect_gt(moved, 0, label = info)
    expect_lt(moved, 6, label = info)
  }
})

test_that("the step of one component accepts with the ratio of the dense densities given the other components", {
  # The componentwise sampler: component g's mixing weights, its length
  # scale and the correlations move, with w_g integrated out and the other
  # components' values held; the proposal moves that block only.
  h <- harness()
  for (neighbors in list(NULL, 2L)) {
    case <- spatial_step_case("tesmo_pred", N = 10L, L = 6L, neighbors = neighbors, seed = 4)
    pr <- spatial_priors(case$args)
    ptr <- both_paths(case)$structured
    a <- case$args
    set.seed(5)
    h$h_ifa_set(ptr, list(componentwise = TRUE, w = matrix(rnorm(6 * a$G), 6)))
    alphas <- numeric(0)
    for (i in 0:5) {
      g <- i %% a$G + 1
      s <- h$h_ifa_get(ptr)
      m <- length(s$T_free)
      block <- c(which(s$T_ind %/% a$K == g - 1), m + g, seq(m + a$G + 1, length(s$cov_params)))
      set.seed(500 + i)
      e <- h$h_randn(length(block))
      prop <- s$cov_params
      prop[block] <- prop[block] + c(t(chol(exp(s$log_adap_scale) * s$adap_Sigma[block, block])) %*% e)
      log_r <- ref_target(prop, s, case, pr, FALSE, component = g) -
        ref_target(s$cov_params, s, case, pr, FALSE, component = g)
      set.seed(500 + i)
      cov_step(ptr, pr, i, component = g)
      gamma <- 0.5 / (i + 1)^0.7
      alpha <- (h$h_ifa_get(ptr)$log_adap_scale - s$log_adap_scale) / gamma + 0.25
      info <- paste(if (is.null(neighbors)) "exact" else "NNGP", "step", i)
      expect_equal(alpha, min(1, exp(log_r)), tolerance = 1e-8, info = info)
      after <- h$h_ifa_get(ptr)$cov_params
      expect_equal(after[-block], s$cov_params[-block], info = info)
      if (alpha == 1) expect_equal(after, prop, info = info)
      alphas <- c(alphas, alpha)
    }
    expect_true(any(alphas < 1) && any(alphas > 0.05))
  }
})

test_that("each component step ends with its values drawn from their conditional at the state it leaves", {
  # Exact components, whose place system is factorised without a
  # permutation, so that the draw can be repeated in plain R from the same
  # normal values: per component, the proposal of its block, the uniform of
  # the decision, then w_g = Q_g^-1 h_g + R_g^-1 e for Q_g = R_g'R_g =
  # C_g^-1 + t_g' Sf^-1 t_g diag(n) and h_g = M' (V - M w_-g T_-g') Sf^-1 t_g
  # at the parameters the step leaves.
  h <- harness()
  case <- spatial_step_case("tesmo_pred", N = 10L, L = 6L, seed = 4)
  pr <- spatial_priors(case$args)
  ptr <- both_paths(case)$structured
  a <- case$args
  M <- outer(case$place, seq_len(6), "==") + 0
  set.seed(5)
  h$h_ifa_set(ptr, list(componentwise = TRUE, w = matrix(rnorm(6 * a$G), 6)))
  decisions <- logical(0)
  for (i in 0:3) {
    s <- h$h_ifa_get(ptr)
    m <- length(s$T_free)
    params <- s$cov_params
    w <- s$w
    set.seed(600 + i)
    for (g in seq_len(a$G)) {
      block <- c(which(s$T_ind %/% a$K == g - 1), m + g, seq(m + a$G + 1, length(params)))
      prop <- params
      prop[block] <- prop[block] + c(t(chol(exp(s$log_adap_scale) * s$adap_Sigma[block, block])) %*% h$h_randn(length(block)))
      state <- modifyList(s, list(w = w))
      log_r <- ref_target(prop, state, case, pr, FALSE, component = g) -
        ref_target(params, state, case, pr, FALSE, component = g)
      accept <- log_r > log(runif(1))
      decisions <- c(decisions, accept)
      if (accept) params <- prop
      Tm <- matrix(0, a$K, a$G)
      Tm[a$T_init != 0] <- exp(params[seq_len(m)])
      Sf_inv <- solve(tcrossprod(h$h_vec2chol_corr(params[-seq_len(m + a$G)], a$K) * a$V_sd))
      V <- matrix(s$theta - s$theta_mean, a$N) - M %*% w[, -g, drop = FALSE] %*% t(Tm[, -g, drop = FALSE])
      Q <- solve(case$S(exp(params[m + g]))) + c(crossprod(Tm[, g], Sf_inv %*% Tm[, g])) * diag(colSums(M))
      R <- chol(Q)
      w[, g] <- backsolve(R, backsolve(R, c(crossprod(M, V %*% Sf_inv %*% Tm[, g])), transpose = TRUE) + h$h_randn(6))
    }
    # With an adaptation step of zero both steps propose with the covariance
    # the reference read before the sweep.
    set.seed(600 + i)
    h$h_ifa_update_components(ptr, pr$T_median, pr$T_sdlog, pr$phi_median, pr$phi_sdlog, pr$eta,
                              0, 0.7, 0.25, i)
    after <- h$h_ifa_get(ptr)
    expect_equal(after$cov_params, params, tolerance = 1e-10, info = paste("sweep", i))
    expect_equal(after$w, w, tolerance = 1e-8, info = paste("sweep", i))
  }
  expect_true(any(decisions) && !all(decisions))
})

test_that("the translation with the place values follows its normal conditional", {
  # Traits shifted by u + T s, component g's values by s_g, intercepts by
  # -A (u + T s): (u, s) normal from the intercepts' prior, the traits given
  # the place values and the components' prior.
  h <- harness()
  for (neighbors in list(NULL, 2L)) {
    case <- spatial_step_case("tesmo_pred", N = 10L, L = 6L, neighbors = neighbors, seed = 8)
    ptr <- both_paths(case)$structured
    a <- case$args
    set.seed(6)
    h$h_ifa_set(ptr, list(componentwise = TRUE, w = matrix(rnorm(6 * a$G), 6)))
    s <- h$h_ifa_get(ptr)
    K <- a$K; G <- a$G; N <- a$N
    c_mean <- rep(0.2, a$J)
    c_sd <- rep(1.5, a$J)
    Sf_inv <- solve(tcrossprod(s$corr_chol * a$V_sd))
    E <- cbind(diag(K), s$T)
    AE <- s$A %*% E
    prec <- crossprod(AE, AE / c_sd^2)
    b <- c(crossprod(AE, (s$c - c_mean) / c_sd^2))
    r <- matrix(s$theta - s$theta_mean, N) - s$w[case$place, , drop = FALSE] %*% t(s$T)
    prec[1:K, 1:K] <- prec[1:K, 1:K] + N * Sf_inv
    b[1:K] <- b[1:K] - c(Sf_inv %*% colSums(r))
    for (g in seq_len(G)) {
      C_inv <- solve(case$S(s$phi[g]))
      prec[K + g, K + g] <- prec[K + g, K + g] + sum(C_inv)
      b[K + g] <- b[K + g] - sum(C_inv %*% s$w[, g])
    }
    set.seed(42)
    e <- h$h_randn(K + G)
    x <- c(solve(prec, b) + backsolve(chol(prec), e))
    shift <- x[1:K] + c(s$T %*% x[K + 1:G])
    set.seed(42)
    h$h_ifa_translate(ptr, c_mean, c_sd)
    after <- h$h_ifa_get(ptr)
    info <- if (is.null(neighbors)) "exact" else "NNGP"
    expect_equal(after$theta, s$theta + rep(shift, each = N), tolerance = 1e-9, info = info)
    expect_equal(after$c, s$c - c(s$A %*% shift), tolerance = 1e-9, info = info)
    expect_equal(after$w, sweep(s$w, 2, x[K + 1:G], "+"), tolerance = 1e-9, info = info)
  }
})

test_that("a trait draw after the collapsed step is the draw at the parameters the step left", {
  h <- harness()
  case <- spatial_step_case("tesmo_pred", seed = 6, adap_Sigma = diag(0.02, 7))
  pr <- spatial_priors(case$args)
  ptr <- both_paths(case)$structured
  outcomes <- logical(0)
  for (i in 0:3) {
    before <- h$h_ifa_get(ptr)
    set.seed(500 + i)
    cov_step(ptr, pr, i, collapsed = TRUE)
    s <- h$h_ifa_get(ptr)
    outcomes <- c(outcomes, !identical(before$phi, s$phi))
    set.seed(600 + i)
    h$h_ifa_update_theta(ptr)
    # A fresh object at the same parameters and state factorises afresh.
    a <- case$args
    a$T_free_init <- s$T_free
    a$phi_init <- s$phi
    a$corr_init <- tcrossprod(s$corr_chol)
    fresh <- h$h_ifa_new_places(a, case$places)
    h$h_ifa_set(fresh, s[c("z", "c", "a", "A", "B", "theta_mean")])
    set.seed(600 + i)
    h$h_ifa_update_theta(fresh)
    expect_equal(h$h_ifa_get(ptr)$theta, h$h_ifa_get(fresh)$theta, tolerance = 1e-9)
  }
  expect_true(any(outcomes) && !all(outcomes))
})

# The full conditional of the traits given the latent responses and the
# parameters of model object `s`, from the dense prior (the components'
# covariance among the places from `case$S`): mean and covariance.
dense_trait_conditional <- function(case, s) {
  a <- case$args
  N <- a$N
  M <- outer(case$place, seq_len(nrow(case$D)), "==") + 0
  Sigma <- kronecker(tcrossprod(s$corr_chol * a$V_sd), diag(N))
  for (g in seq_len(a$G)) {
    Sigma <- Sigma + kronecker(tcrossprod(s$T[, g]), M %*% case$S(s$phi[g]) %*% t(M))
  }
  Prec <- solve(Sigma) + kronecker(crossprod(s$A), diag(N))
  V <- solve(Prec)
  RA <- (matrix(s$z, N) - rep(s$c, each = N)) %*% s$A
  list(mean = c(V %*% (solve(Sigma, s$theta_mean) + c(RA))), V = V)
}

# Independent draws (rows) whitened by the normal `target` must have mean 0
# and identity covariance: each mean within 4.5 and each covariance entry
# within 5 of its standard errors.
expect_whitened_standard <- function(draws, target) {
  n <- nrow(draws)
  Y <- t(backsolve(chol(target$V), t(sweep(draws, 2, target$mean)), transpose = TRUE))
  expect_lt(max(abs(colMeans(Y))) * sqrt(n), 4.5)
  C <- crossprod(scale(Y, scale = FALSE)) / (n - 1) - diag(ncol(Y))
  z <- C / ifelse(diag(ncol(Y)) == 1, sqrt(2 / n), sqrt(1 / n))
  expect_lt(max(abs(z[lower.tri(z, diag = TRUE)])), 5)
}

test_that("trait draws of the model object have the dense full conditional's moments", {
  h <- harness()
  case <- spatial_step_case("tesmo_pred", seed = 8)
  ptr <- both_paths(case)$structured
  target <- dense_trait_conditional(case, h$h_ifa_get(ptr))
  set.seed(9)
  draws <- t(vapply(seq_len(4000), function(i) {
    h$h_ifa_update_theta(ptr)
    h$h_ifa_get(ptr)$theta
  }, numeric(length(target$mean))))
  expect_whitened_standard(draws, target)
})

test_that("the augmented trait step keeps the dense full conditional and moves the traits", {
  # Started from exact draws of the full conditional, one step of the
  # augmented kernel (place values given the traits, then the traits given
  # them) must return draws of the same normal, for NNGP components too.
  h <- harness()
  for (neighbors in list(NULL, 2L)) {
    case <- spatial_step_case("tesmo_pred", seed = 8, neighbors = neighbors)
    ptr <- both_paths(case)$structured
    h$h_ifa_set(ptr, list(augmented = TRUE))
    target <- dense_trait_conditional(case, h$h_ifa_get(ptr))
    R <- chol(target$V)
    n <- 4000
    set.seed(10)
    start <- sweep(matrix(rnorm(n * length(target$mean)), n) %*% R, 2, target$mean, "+")
    draws <- t(vapply(seq_len(n), function(i) {
      h$h_ifa_set(ptr, list(theta = start[i, ]))
      h$h_ifa_update_theta(ptr)
      h$h_ifa_get(ptr)$theta
    }, numeric(length(target$mean))))
    expect_whitened_standard(draws, target)
    # A step that returned its input would pass the check above.
    moved <- t(backsolve(R, t(draws - start), transpose = TRUE))
    expect_gt(mean(moved^2), 0.1)
  }
})

test_that("the translation through places follows the dense conditional, for exact and NNGP components", {
  h <- harness()
  for (neighbors in list(NULL, 2L)) {
    case <- spatial_step_case("tesmo_pred", seed = 8, neighbors = neighbors)
    ptr <- both_paths(case)$structured
    before <- h$h_ifa_get(ptr)
    a <- case$args
    M <- outer(case$place, seq_len(nrow(case$D)), "==") + 0
    Sigma <- kronecker(tcrossprod(before$corr_chol * a$V_sd), diag(a$N))
    for (g in seq_len(a$G)) {
      Sigma <- Sigma + kronecker(tcrossprod(before$T[, g]), M %*% case$S(before$phi[g]) %*% t(M))
    }
    c_mean <- rep(0.2, a$J)
    c_sd <- rep(1.5, a$J)
    set.seed(42)
    e <- h$h_randn(a$K)  # the normal values the move draws
    set.seed(42)
    h$h_ifa_translate(ptr, c_mean, c_sd)
    u <- ref_translation(before, solve(Sigma), c_mean, c_sd, e)
    after <- h$h_ifa_get(ptr)
    expect_equal(after$theta, before$theta + rep(u, each = a$N), tolerance = 1e-9)
    expect_equal(after$c, before$c - c(before$A %*% u), tolerance = 1e-9)
  }
})

test_that("with every answer missing, the samplers through places reproduce the priors", {
  # The posterior is then the prior: the draws of the mixing weights, length
  # scales, intercepts, loadings and correlation must follow their priors,
  # which checks that every move of the augmented sweep (NNGP components)
  # and of the collapsed one (exact components), the translation, the
  # coefficient step and the item rescaling among them, leaves the right
  # distribution invariant. With a covariate, the augmented sweep's later
  # steps read the whitened place terms that the earlier ones carried along
  # the translation and the new coefficients. The componentwise sweep keeps
  # the place values: its translation moves them too, and each component's
  # step integrates that component's values out given the others'. The
  # expanded sweep moves the loadings' scales with the covariance parameters
  # (which checks the Jacobian of the scaled loadings) and each item jointly.
  N <- 10L; J <- 3L; K <- 2L
  set.seed(4)
  xy <- matrix(runif(2 * N), N)
  covariate <- matrix(rnorm(N), N)
  pattern <- cbind(c(1, 1, 0), c(0, 1, 1))
  pr <- list(c_sd = 1.5, a_sd = 0.8, eta = 2, T_median = 0.7, T_sdlog = 0.5, phi_median = 0.4,
             phi_sdlog = 0.6, B_sd = 0.7)
  nngp <- list(place = seq_len(N), coords = xy, neighbors = 3L, neighbor_order = "maxmin")
  cases <- list(augmented = list(sampler = "augmented", places = nngp, X = matrix(0, N, 0)),
                `augmented with a covariate` = list(sampler = "augmented", places = nngp, X = covariate),
                collapsed = list(sampler = "collapsed", places = list(place = seq_len(N), coords = xy),
                                 X = matrix(0, N, 0)),
                `componentwise with a covariate` = list(sampler = "componentwise", places = nngp, X = covariate),
                `componentwise, exact` = list(sampler = "componentwise",
                                              places = list(place = seq_len(N), coords = xy),
                                              X = matrix(0, N, 0)),
                `expanded with a covariate` = list(sampler = "expanded",
                                                   places = list(place = seq_len(N), coords = xy),
                                                   X = covariate))
  for (case in names(cases)) {
    X <- cases[[case]]$X
    P <- ncol(X)
    model <- list(
      y = matrix(NA_real_, N, J), type = if (P > 0) "tesmo_pred" else "tesmo",
      dims = list(N = N, J = J, K = K, G = K, P = P), pattern = pattern, X = X, mixing = diag(K),
      priors = list(c_sd = rep(pr$c_sd, J), a_mean = matrix(0, J, K), a_sd = matrix(pr$a_sd, J, K),
                    eta = pr$eta, B_sd = matrix(pr$B_sd, P, K), T_median = rep(pr$T_median, K),
                    T_sdlog = rep(pr$T_sdlog, K), phi_median = rep(pr$phi_median, K),
                    phi_sdlog = rep(pr$phi_sdlog, K)),
      control = list(adap_Sigma_init = diag(0.1, 5), adap_scale_init = 1, adap_step = 0.5,
                     adap_decay = 0.7, adap_target = 0.234, sampler = cases[[case]]$sampler),
      inits = list(c = rep(0, J), A = pattern * 0.5, corr = diag(K), B = matrix(0, P, K),
                   T_free = rep(pr$T_median, K), phi = rep(pr$phi_median, K)),
      places = cases[[case]]$places, n_iter = 40000L, thin = 4L, burnin = 1000L, standardize = FALSE)
    set.seed(3)
    d <- tesmo:::fit_cpp(tesmo:::native_args(model), tesmo:::native_options(model))
    draws <- list(log_T = log(d$mgp_sd), log_phi = log(d$mgp_phi), c = d$c,
                  A = d$a[, which(c(pattern) != 0)], r = d$corr)
    if (P > 0) draws$B <- d$betas
    # Prior mean and sd of each group; LKJ(eta) for K = 2: (r + 1) / 2 ~
    # Beta(eta, eta), variance 1 / (2 eta + 1).
    prior <- list(log_T = c(log(pr$T_median), pr$T_sdlog), log_phi = c(log(pr$phi_median), pr$phi_sdlog),
                  c = c(0, pr$c_sd), A = c(0, pr$a_sd), r = c(0, sqrt(1 / (2 * pr$eta + 1))),
                  B = c(0, pr$B_sd))
    for (group in names(draws)) {
      x <- as.matrix(draws[[group]])
      for (j in seq_len(ncol(x))) {
        ess <- posterior::ess_bulk(x[, j])
        label <- paste(case, group, j)
        # Mean within 4 Monte Carlo standard errors of the prior's; spread
        # within 4 standard errors of the prior's (with a normal's kurtosis).
        expect_lt(abs(mean(x[, j]) - prior[[group]][1]) / (prior[[group]][2] / sqrt(ess)), 4, label = paste(label, "mean"))
        expect_lt(abs(sd(x[, j]) / prior[[group]][2] - 1) / sqrt(1 / (2 * ess)), 4, label = paste(label, "sd"))
      }
    }
  }
})
