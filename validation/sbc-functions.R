# Simulation-based calibration (Talts et al., 2018) of the tesmo sampler.
#
# One replication: draw every parameter from its prior, draw 0/1 responses
# from the probit model, fit with tesmo() under the same priors, and record
# for each scalar quantity the rank of its true value among the kept
# posterior draws. When the sampler draws from the right posterior, each rank
# is uniform on 0, ..., L (L kept draws).
#
# The simulation is written from the model's definition in plain R and never
# calls the package: the traits' covariance of the spatial types is built
# with explicit Kronecker products, and LKJ correlation matrices come from
# the onion method, not from the partial-correlation map the sampler moves in.

# ---------------------------------------------------------------------------
# Problems and priors

# The priors used by every type, in tesmo_priors() terms. All proper; the
# loading prior keeps loadings positive with high probability, so that the
# sign of a factor is settled by the prior and a chain cannot get stuck in a
# mirror-image mode that the posterior hardly supports.
sbc_priors <- list(c_sd = 1, a_mean = 1, a_sd = 0.5, eta = 2, B_sd = 0.5,
                   T_median = 0.8, T_sdlog = 0.4, phi_median = 0.3, phi_sdlog = 0.4,
                   tau_median = 0.8, tau_sdlog = 0.4)

# Small problems, one per model type. `pattern` marks the free loadings;
# `mixing` the free mixing weights of the latent components. `thin` keeps the
# kept draws nearly independent: in pilot chains (two data sets per type,
# 20000 iterations each) the largest autocorrelation of any parameter was
# below 0.08 at lag 100 for the non-spatial types and below 0.08 at lag 200
# for the spatial types, whose mixing weights and traits mix slowest; the
# three correlations of "cifa" (K = 3) get the longer spacing too. The
# length scales of the spatial types, whose posterior is close to their prior
# at these sizes, reach the prior's tails slowly: at a spacing of 200 their
# rank histograms were slightly U-shaped (about 26% of ranks in the outer
# fifth instead of 20%), so they get twice that.
#
# With `ordinal`, the items have ordered categories (four, three and two in
# turn), whose free cut-points form a group of their own. With
# `eifa_factors = 3`, "eifa" fits three factors to seven items (N = 60): with
# only four items free on every factor besides the one moved, an item far
# more often nearly alone defines a factor, so the moves made for such items
# (the lone factor's stretches, the scale draw along an item's ray) take
# part far more often than with two factors and eight items.
sbc_problem <- function(type, ordinal = FALSE, eifa_factors = 2L) {
  problem <- binary_problem(type)
  if (type == "eifa" && eifa_factors == 3L) {
    problem <- modifyList(problem, list(N = 60L, J = 7L, K = 3L, pattern = lower.tri(matrix(0, 7, 3), diag = TRUE) * 1))
  } else if (eifa_factors != 2L) {
    stop("eifa_factors must be 2 or 3, not ", eifa_factors)
  }
  if (ordinal) problem$categories <- rep_len(c(4L, 3L, 2L), problem$J)
  problem
}

binary_problem <- function(type) {
  simple <- function(J, K) {
    # Simple structure plus a cross-loading of the last item on factor 1.
    p <- matrix(0, J, K)
    p[cbind(seq_len(J), rep(seq_len(K), each = ceiling(J / K))[seq_len(J)])] <- 1
    p[J, 1] <- 1
    p
  }
  switch(type,
    eifa = list(type = type, N = 40L, J = 8L, K = 2L, P = 0L, G = 0L,
                pattern = lower.tri(matrix(0, 8, 2), diag = TRUE) * 1, mixing = NULL,
                thin = 100L, burnin = 1000L),
    cifa = list(type = type, N = 40L, J = 9L, K = 3L, P = 0L, G = 0L,
                pattern = simple(9, 3), mixing = NULL, thin = 200L, burnin = 1000L),
    cifa_pred = list(type = type, N = 40L, J = 8L, K = 2L, P = 2L, G = 0L,
                     pattern = simple(8, 2), mixing = NULL, thin = 100L, burnin = 1000L),
    tesmo = list(type = type, N = 30L, J = 6L, K = 2L, P = 0L, G = 2L,
                 pattern = simple(6, 2), mixing = matrix(c(1, 1, 0, 1), 2, 2),
                 thin = 400L, burnin = 2000L),
    tesmo_pred = list(type = type, N = 30L, J = 6L, K = 2L, P = 2L, G = 1L,
                      pattern = simple(6, 2), mixing = matrix(1, 2, 1),
                      thin = 400L, burnin = 2000L),
    stop("unknown model type ", type))
}

# ---------------------------------------------------------------------------
# Drawing from the prior

# A K x K correlation matrix from LKJ(eta) by the onion method
# (Lewandowski, Kurowicka and Joe, 2009, section 3.2).
rlkj <- function(K, eta) {
  if (K == 1L) return(matrix(1, 1, 1))
  beta <- eta + (K - 2) / 2
  r <- 2 * stats::rbeta(1, beta, beta) - 1
  C <- matrix(c(1, r, r, 1), 2, 2)
  k <- 2L
  while (k < K) {
    beta <- beta - 0.5
    y <- stats::rbeta(1, k / 2, beta)
    u <- stats::rnorm(k)
    w <- sqrt(y) * u / sqrt(sum(u^2))
    z <- drop(crossprod(chol(C), w))
    C <- rbind(cbind(C, z), c(z, 1))
    k <- k + 1L
  }
  dimnames(C) <- NULL
  C
}

# Covariance of the column-major N x K trait vector of the spatial types:
# (T kron I_N) blockdiag(C_g) (T kron I_N)' + R kron I_N, where C_g is the
# persons' covariance of component g, exp(-D / phi_g) for person distances D.
spatial_covariance <- function(D, Tmat, phi, R, component = function(phi) exp(-D / phi)) {
  N <- nrow(D)
  G <- length(phi)
  S <- matrix(0, N * G, N * G)
  for (g in seq_len(G)) {
    idx <- (g - 1) * N + seq_len(N)
    S[idx, idx] <- component(phi[g])
  }
  TI <- kronecker(Tmat, diag(N))
  TI %*% S %*% t(TI) + kronecker(R, diag(N))
}

# The order of the places with coordinates xy: "coordinate" (by the first
# coordinate, ties by the next), or "maxmin" (the place nearest the centroid,
# then again and again the place farthest from all places before it; ties by
# number).
place_order <- function(xy, order) {
  if (order == "coordinate") return(do.call(base::order, c(unname(as.data.frame(xy)), list(seq_len(nrow(xy))))))
  d2 <- function(p) colSums((t(xy) - p)^2)
  ord <- which.min(d2(colMeans(xy)))
  gap <- d2(xy[ord, ])
  gap[ord] <- -Inf
  while (length(ord) < nrow(xy)) {
    l <- which.max(gap)
    ord <- c(ord, l)
    gap <- pmin(gap, d2(xy[l, ]))
    gap[l] <- -Inf
  }
  ord
}

# The nearest-neighbour Gaussian process among places with coordinates xy, from
# its definition: places in the given order, each regressed under
# exp(-d / phi) on its m nearest earlier places, with regression weights B
# (row l on the neighbours of l) and conditional variances F.
nngp_regressions <- function(xy, m, phi, order) {
  L <- nrow(xy)
  D <- as.matrix(stats::dist(xy))
  ord <- place_order(xy, order)
  B <- matrix(0, L, L)
  F <- rep(1, L)
  for (k in seq_len(L)[-1]) {
    l <- ord[k]
    earlier <- ord[seq_len(k - 1)]
    nb <- earlier[order(D[l, earlier], earlier)][seq_len(min(m, k - 1))]
    cc <- exp(-D[nb, l] / phi)
    b <- solve(exp(-D[nb, nb, drop = FALSE] / phi), cc)
    B[l, nb] <- b
    F[l] <- 1 - sum(cc * b)
  }
  list(B = B, F = F)
}

# Its covariance: the inverse of (I - B)' F^-1 (I - B).
nngp_covariance <- function(xy, m, phi, order) {
  r <- nngp_regressions(xy, m, phi, order)
  IB <- diag(nrow(xy)) - r$B
  solve(t(IB) %*% diag(1 / r$F, nrow(xy)) %*% IB)
}

# Coordinates of the persons: uniform in the unit square, or, with
# `problem$places`, those of that many places (each used at least once).
person_coords <- function(problem) {
  if (is.null(problem$places)) return(matrix(stats::runif(2 * problem$N), problem$N, 2))
  xy <- matrix(stats::runif(2 * problem$places), problem$places, 2)
  place <- c(seq_len(problem$places), sample.int(problem$places, problem$N - problem$places, replace = TRUE))
  structure(xy[place, , drop = FALSE], place = place, place_coords = xy)
}

# One draw of the design, the parameters and the responses.
# `missing` is the probability that a response is missing (at random).
simulate_replication <- function(problem, priors = sbc_priors, missing = 0.05) {
  with(problem, {
    X <- if (P > 0) matrix(stats::rnorm(N * P), N, P) else NULL
    coords <- if (G > 0) person_coords(problem) else NULL
    c_true <- stats::rnorm(J, 0, priors$c_sd)
    A_true <- matrix(stats::rnorm(J * K, priors$a_mean, priors$a_sd), J, K) * pattern
    R_true <- if (type == "eifa") diag(K) else rlkj(K, priors$eta)
    B_true <- if (P > 0) matrix(stats::rnorm(P * K, 0, priors$B_sd), P, K) else NULL
    mean_theta <- if (P > 0) X %*% B_true else matrix(0, N, K)
    if (G > 0) {
      free <- mixing != 0
      T_free <- exp(stats::rnorm(sum(free), log(priors$T_median), priors$T_sdlog))
      phi_true <- exp(stats::rnorm(G, log(priors$phi_median), priors$phi_sdlog))
      Tmat <- mixing * 0
      Tmat[free] <- T_free
      D <- as.matrix(stats::dist(coords))
      component <- if (is.null(problem$neighbors)) function(phi) exp(-D / phi) else {
        place <- attr(coords, "place")
        function(phi) nngp_covariance(attr(coords, "place_coords"), problem$neighbors, phi, problem$neighbor_order)[place, place]
      }
      Sigma <- spatial_covariance(D, Tmat, phi_true, R_true, component)
      theta <- mean_theta + matrix(drop(t(chol(Sigma)) %*% stats::rnorm(N * K)), N, K)
    } else {
      T_free <- phi_true <- NULL
      theta <- mean_theta + matrix(stats::rnorm(N * K), N, K) %*% chol(R_true)
    }
    lp <- theta %*% t(A_true) + rep(c_true, each = N)
    z <- lp + matrix(stats::rnorm(N * J), N, J)
    if (is.null(problem$categories)) {
      y <- (z > 0) * 1
      tau <- NULL
    } else {
      # Cut-points 0 < tau_2 < ... of each item, log-normal gaps; the answer
      # is the number of cut-points below the latent response.
      tau <- lapply(categories, function(C) cumsum(c(0, exp(stats::rnorm(C - 2, log(priors$tau_median), priors$tau_sdlog)))))
      y <- vapply(seq_len(J), function(j) findInterval(z[, j], tau[[j]], left.open = TRUE), numeric(N))
    }
    y[matrix(stats::runif(N * J) < missing, N, J)] <- NA
    list(y = y, X = X, coords = if (G > 0) matrix(coords, N, 2),
         truth = list(c = c_true, A = A_true, R = R_true, B = B_true, T_free = T_free,
                      phi = phi_true, theta = theta, tau = if (!is.null(tau)) unlist(lapply(tau, `[`, -1))))
  })
}

# A replication of an ordinal problem whose every category is chosen by some
# observed answer, drawn afresh (parameters and all) until it is: the fit
# takes the categories chosen, so a category nobody chose would change the
# model. Conditioning the pair (parameters, data) on an event of the data
# leaves the parameters' posterior given the data as it is, so the ranks
# stay uniform.
simulate_chosen <- function(problem, priors = sbc_priors) {
  repeat {
    sim <- simulate_replication(problem, priors)
    if (is.null(problem$categories)) return(sim)
    chosen <- vapply(seq_len(problem$J), function(j) {
      length(unique(sim$y[!is.na(sim$y[, j]), j])) == problem$categories[j]
    }, logical(1))
    if (all(chosen)) return(sim)
  }
}

# ---------------------------------------------------------------------------
# Quantities compared

# The scalar quantities of one parameter state, by group. Everything is
# compared on the sampler's own scale (standardize = FALSE): with the factor
# standard deviations fixed at 1 and proper priors, loadings, traits,
# coefficients and mixing weights have proper posteriors of their own. The
# linear predictor c_j + theta_i . A_j and the log-likelihood of the observed
# responses are compared as well: they do not depend on the sign or scale
# conventions of the factors.
quantities <- function(state, problem, y) {
  K <- problem$K
  lp <- state$theta %*% t(state$A) + rep(state$c, each = nrow(state$theta))
  obs <- !is.na(y)
  loglik <- if (is.null(problem$categories)) {
    sum(stats::pnorm(ifelse(y[obs] == 1, lp[obs], -lp[obs]), log.p = TRUE))
  } else {
    # Each answer's category probability between its item's boundaries.
    free <- 0
    sum(vapply(seq_len(problem$J), function(j) {
      C <- problem$categories[j]
      b <- c(-Inf, 0, state$tau[free + seq_len(C - 2)], Inf)
      free <<- free + C - 2
      k <- y[obs[, j], j] + 1
      sum(log(stats::pnorm(b[k + 1] - lp[obs[, j], j]) - stats::pnorm(b[k] - lp[obs[, j], j])))
    }, numeric(1)))
  }
  out <- list(
    intercepts = state$c,
    loadings = state$A[problem$pattern != 0],
    correlations = if (problem$type != "eifa") state$R[lower.tri(state$R)],
    coefficients = if (problem$P > 0) c(state$B),
    mixing = if (problem$G > 0) state$T_free,
    `length scales` = if (problem$G > 0) state$phi,
    `cut-points` = state$tau,
    traits = c(state$theta),
    `linear predictor` = c(lp),
    `log-likelihood` = loglik)
  out[!vapply(out, is.null, logical(1))]
}

# The states of the kept draws of one chain, in the form quantities() reads.
draw_states <- function(chain, problem) {
  N <- problem$N; J <- problem$J; K <- problem$K
  lapply(seq_len(nrow(chain$c)), function(s) {
    R <- diag(K)
    if (problem$type != "eifa") R[lower.tri(R)] <- chain$corr[s, ]
    R[upper.tri(R)] <- t(R)[upper.tri(R)]
    list(c = chain$c[s, ], A = matrix(chain$a[s, ], J, K), R = R,
         B = if (problem$P > 0) matrix(chain$betas[s, ], problem$P, K),
         T_free = chain$mgp_sd[s, ], phi = chain$mgp_phi[s, ],
         theta = matrix(chain$theta[s, ], N, K), tau = if (!is.null(chain$tau)) chain$tau[s, ])
  })
}

# ---------------------------------------------------------------------------
# Running the replications

# Runs run_task(task, ...) for every task, on `cores` socket workers (each
# with one BLAS and OpenMP thread, this folder's functions and tesmo loaded,
# so that the two cores run two independent fits) or here.
run_tasks <- function(tasks, run_task, cores, here, ...) {
  if (cores <= 1L) return(lapply(tasks, run_task, ...))
  cl <- parallel::makePSOCKcluster(cores)
  on.exit(parallel::stopCluster(cl))
  parallel::clusterCall(cl, function(dir) {
    Sys.setenv(OMP_NUM_THREADS = "1", OPENBLAS_NUM_THREADS = "1")
    source(file.path(dir, "sbc-functions.R"))
    suppressPackageStartupMessages(library(tesmo))
    options(tesmo.check_convergence = FALSE)
    NULL
  }, here)
  parallel::clusterApplyLB(cl, tasks, run_task, ...)
}

# ---------------------------------------------------------------------------
# One replication

# Fits the simulated data with tesmo() under the simulation's priors and
# returns, per group, the ranks of the true values among the L kept draws
# (number of draws below the truth, 0..L), and the mean lag-1
# autocorrelation of the group's kept draws as a check of the thinning.
sbc_replication <- function(seed, problem, priors = sbc_priors, L = 99L) {
  set.seed(seed)
  sim <- simulate_chosen(problem, priors)
  nngp <- if (!is.null(problem$neighbors)) list(neighbors = problem$neighbors, neighbor_order = problem$neighbor_order)
  fit <- do.call(tesmo::tesmo, c(list(
    sim$y, type = problem$type, pattern = problem$pattern,
    covariates = sim$X, coords = sim$coords,
    mixing = if (problem$G > 0) problem$mixing, priors = do.call(tesmo::tesmo_priors, priors),
    n_iter = L * problem$thin, burnin = problem$burnin, thin = problem$thin,
    standardize = FALSE, chains = 1L, seed = seed, progress = FALSE,
    control = tesmo::tesmo_control(sampler = problem$sampler)), nngp))
  chain <- fit$draws[[1]]
  true_q <- quantities(sim$truth, problem, sim$y)
  draws_q <- lapply(draw_states(chain, problem), quantities, problem = problem, y = sim$y)
  per_group <- lapply(names(true_q), function(g) {
    d <- do.call(rbind, lapply(draws_q, `[[`, g))
    lag1 <- vapply(seq_len(ncol(d)), function(p) stats::cor(d[-1, p], d[-L, p]), numeric(1))
    list(ranks = colSums(sweep(d, 2, true_q[[g]], `<`)), lag1 = mean(lag1))
  })
  names(per_group) <- names(true_q)
  list(seed = seed, ranks = lapply(per_group, `[[`, "ranks"),
       lag1 = vapply(per_group, `[[`, numeric(1), "lag1"))
}
