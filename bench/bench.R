# Speed and memory of tesmo's native routines against two peers and against
# the floors that bound them, under the BLAS that this R process has loaded.
# Driven by bench/run.sh; four modes:
#
#   Rscript bench/bench.R data OUT.rds            simulate the data of every case
#   Rscript bench/bench.R measure DATA.rds OUT.rds  all timings, one R process
#   Rscript bench/bench.R memory DATA.rds N OUT.rds peak memory of one "tesmo" fit
#   Rscript bench/bench.R sizes                   the numbers of persons of those fits
#
# and a fifth on its own, the latent responses' draw in the R layer's fits:
#
#   Rscript bench/bench.R draws                   tesmo() under each draw (see
#                                                 latent_draw_fits()); writes the
#                                                 section "latent-draw-fits" of
#                                                 bench/results/results.md
#
# Every time per iteration is a difference: the same fit with n_long and with
# n_short iterations (same burn-in), divided by n_long - n_short,
# so that set-up, start values, labels and result conversion cancel. Every
# figure is a median over BENCH_REPS repetitions; ratios are the medians of
# the ratios taken within one repetition, which keeps them steady when the
# load of a shared machine drifts.

suppressPackageStartupMessages({
  library(tesmo)
  library(MCMCpack)
  library(pscl)
})

args <- commandArgs(trailingOnly = TRUE)
mode <- args[1]
reps <- as.integer(Sys.getenv("BENCH_REPS", "5"))
quick <- Sys.getenv("BENCH_QUICK", "0") == "1"  # a smoke run of the script itself

# ---------------------------------------------------------------- the data --

N_ifa <- 1000L
J_ifa <- 50L
N_tesmo <- if (quick) c(100L, 200L) else c(100L, 200L, 400L, 800L)
J_tesmo <- 20L
N_pred_fit <- if (quick) 100L else 400L
N_new <- 50L
S_dic <- if (quick) 100L else 1000L

# Responses of the probit item factor model with the given traits, loadings
# and intercepts: y = 1 exactly when c_j + theta_i . A_j + e > 0.
probit_responses <- function(theta, A, intercepts) {
  mu <- sweep(theta %*% t(A), 2, intercepts, "+")
  list(y = (mu + rnorm(length(mu)) > 0) + 0, mu = mu)
}

lower_pattern <- function(J, K) {
  pattern <- matrix(1, J, K)
  pattern[upper.tri(pattern)] <- 0  # the usual exploratory identification
  pattern
}

simple_pattern <- function(J, K) {
  factor_of_item <- cut(seq_len(J), K, labels = FALSE)
  outer(factor_of_item, seq_len(K), "==") + 0
}

# The semi-parametric prior covariance TST(S, T) + kron(Sf, I_N) of the
# column-major N x K trait vector, written out with Kronecker products.
tesmo_covariance <- function(distance, T_mix, phi, Sf) {
  N <- nrow(distance)
  Sigma <- kronecker(Sf, diag(N))
  for (g in seq_along(phi)) {
    Sigma <- Sigma + kronecker(tcrossprod(T_mix[, g]), exp(-distance / phi[g]))
  }
  Sigma
}

simulate_all <- function() {
  set.seed(20240814)
  out <- list()
  # 1. Exploratory, K = 1 and 2.
  for (K in 1:2) {
    theta <- matrix(rnorm(N_ifa * K), N_ifa, K)
    A <- matrix(runif(J_ifa * K, 0.6, 1.4), J_ifa, K) * lower_pattern(J_ifa, K)
    intercepts <- rnorm(J_ifa, 0, 0.5)
    r <- probit_responses(theta, A, intercepts)
    out[[paste0("eifa", K)]] <- list(y = r$y, mu = r$mu, theta = theta, A = A,
                                     intercepts = intercepts, K = K)
  }
  # 2. Three correlated factors with simple structure and a latent
  #    regression on three covariates; the exploratory fit of K = 3 uses the
  #    same responses.
  K <- 3L
  X <- matrix(rnorm(N_ifa * 3), N_ifa, 3)
  B <- matrix(c(0.5, -0.3, 0.2, 0.1, 0.4, -0.2, -0.3, 0.2, 0.3), 3, K)
  R <- matrix(0.3, K, K) + diag(0.7, K)
  theta <- X %*% B + matrix(rnorm(N_ifa * K), N_ifa, K) %*% chol(R)
  A <- matrix(runif(J_ifa * K, 0.6, 1.4), J_ifa, K) * simple_pattern(J_ifa, K)
  r <- probit_responses(theta, A, rnorm(J_ifa, 0, 0.5))
  out$cifa3 <- list(y = r$y, X = X, K = K)
  # 3. Semi-parametric: persons at random places in the unit square, two
  #    latent components of different reach mixed into two factors.
  T_true <- matrix(c(0.8, 0.3, 0.4, 0.7), 2, 2)
  phi_true <- c(0.3, 0.1)
  Sf <- matrix(c(1, 0.3, 0.3, 1), 2, 2)
  for (N in unique(c(N_tesmo, N_pred_fit))) {
    coords <- matrix(runif((N + N_new) * 2), N + N_new, 2)
    distance <- as.matrix(dist(coords))
    fitted <- seq_len(N)
    new <- N + seq_len(N_new)
    Sigma <- tesmo_covariance(distance[fitted, fitted], T_true, phi_true, Sf)
    theta <- matrix(crossprod(chol(Sigma), rnorm(2 * N)), N, 2)
    A <- matrix(runif(J_tesmo * 2, 0.6, 1.4), J_tesmo, 2) * lower_pattern(J_tesmo, 2)
    r <- probit_responses(theta, A, rnorm(J_tesmo, 0, 0.5))
    out[[paste0("tesmo", N)]] <- list(
      y = r$y, mu = r$mu, kernel = distance[fitted, fitted], kernel_new = distance[new, new],
      kernel_cross = distance[new, fitted], Sigma = Sigma, T_true = T_true, phi_true = phi_true)
  }
  # 4. Posterior draws for the DIC: the exploratory K = 2 truth, jittered.
  d <- out$eifa2
  jitter <- function(x, sd) matrix(x, S_dic, length(x), byrow = TRUE) +
    matrix(rnorm(S_dic * length(x), 0, sd), S_dic, length(x))
  out$dic <- list(c_draws = jitter(d$intercepts, 0.05), A_draws = jitter(c(d$A), 0.05),
                  theta_draws = jitter(c(d$theta), 0.3))
  out
}

# ------------------------------------------------------- the fitting calls --

# The 37 arguments of tesmo's fitting routine, built by the package's own
# front end with the fitting function's defaults (tesmo_priors(),
# tesmo_control(), default starting values); the mixing weights and length
# scales of the spatial type start at the values given.
fit_args <- function(y, type, K, pattern, n_iter, burnin, thin, X = NULL, kernel = NULL,
                     T_init = NULL, phi_init = NULL) {
  spatial <- type %in% c("tesmo", "tesmo_pred")
  inits <- if (spatial) list(T = T_init, phi = phi_init)
  model <- tesmo:::resolve_model(y, type, K = K, pattern = pattern, covariates = X,
                                 distances = kernel, mixing = if (spatial) (T_init != 0) + 0,
                                 inits = inits, n_iter = n_iter, burnin = burnin, thin = thin,
                                 standardize = FALSE)
  tesmo:::native_args(model)
}

fit <- function(a) do.call(tesmo:::tesmo_cpp, unname(a))

tesmo_args <- function(d, n_iter, burnin, thin = 1L) {
  fit_args(d$y, "tesmo", 2L, lower_pattern(ncol(d$y), 2), n_iter, burnin, thin,
           kernel = d$kernel, T_init = d$T_true, phi_init = d$phi_true)
}

# Wall-clock seconds of one call; a collection first, so that a collection
# owed to earlier work is not charged to it.
seconds <- function(expr) {
  gc(FALSE)
  t0 <- proc.time()[["elapsed"]]
  force(expr)
  proc.time()[["elapsed"]] - t0
}

# Seconds per iteration of run(n), from the difference of two run lengths;
# the result of the long run rides along as the attribute "result".
per_iteration <- function(run, n_short, n_long) {
  t_short <- seconds(run(n_short))
  t_long <- seconds(result <- run(n_long))
  structure((t_long - t_short) / (n_long - n_short), result = result)
}

# ------------------------------------------------------------- the measures --

# Iterations of the semi-parametric timings: fewer as N grows, so that each
# size takes a similar time; n_short is a fifth of n_long.
tesmo_iterations <- function(N) {
  n_long <- if (quick) 12L else max(25L, as.integer(round(40 * (800 / N)^1.5)))
  list(short = max(5L, n_long %/% 5L), long = n_long)
}

measure <- function(data) {
  Rcpp::sourceCpp(file.path(bench_dir, "helpers.cpp"), env = globalenv())
  loadNamespace("RcppTN")
  it <- if (quick) list(short = 10L, long = 30L) else list(short = 10L, long = 110L)
  rows <- list()
  add <- function(...) rows[[length(rows) + 1]] <<- data.frame(..., stringsAsFactors = FALSE)
  load_before <- readLines("/proc/loadavg")

  for (r in seq_len(reps)) {
    message(sprintf("repetition %d of %d", r, reps))
    set.seed(1000 + r)

    # 1. Exploratory fits against the peers and the truncated normal floor.
    #    All three samplers store every fifth draw of the traits and items.
    for (K in 1:2) {
      d <- data[[paste0("eifa", K)]]
      pattern <- lower_pattern(J_ifa, K)
      floor_s <- tn_sweep_seconds(c(d$y), c(d$mu), 21L)
      ours <- per_iteration(function(n) fit(fit_args(d$y, "eifa", K, pattern, n, 0L, 5L)),
                            it$short, it$long)
      peers <- peer_seconds(d$y, K, r, it)
      add(rep = r, case = paste0("eifa K=", K), what = c("tesmo", "MCMCirtKd", "ideal", "floor"),
          value = c(ours, peers, floor_s))
    }

    # 2. Confirmatory types against the exploratory fit of the same K = 3.
    d <- data$cifa3
    K <- d$K
    for (type in c("eifa", "cifa", "cifa_pred")) {
      pattern <- if (type == "eifa") lower_pattern(J_ifa, K) else simple_pattern(J_ifa, K)
      X <- if (type == "cifa_pred") d$X else NULL
      s <- per_iteration(function(n) fit(fit_args(d$y, type, K, pattern, n, 0L, 5L, X = X)),
                         it$short, it$long)
      add(rep = r, case = "K=3", what = type, value = s)
    }

    # 3. The semi-parametric model against one Cholesky factorisation of its
    #    NK x NK prior covariance, every draw kept (tesmo()'s default). A
    #    burn-in of 20 iterations lets the proposal adapt first.
    for (N in N_tesmo) {
      d <- data[[paste0("tesmo", N)]]
      its <- tesmo_iterations(N)
      s <- per_iteration(function(n) fit(tesmo_args(d, n, 20L)), its$short, its$long)
      # Acceptance rate of the Metropolis step over the kept draws: the share
      # of draws whose length scales moved.
      accept <- mean(rowSums(abs(diff(attr(s, "result")$mgp_phi))) > 0)
      add(rep = r, case = paste0("tesmo N=", N), what = c("tesmo", "chol", "floor", "acceptance"),
          value = c(s, chol_seconds(d$Sigma, 15L), tn_sweep_seconds(c(d$y), c(d$mu), 21L), accept))
    }

    # 4. The DIC against plain vectorised R, and prediction of new persons.
    d <- data$eifa2
    dd <- data$dic
    pattern <- lower_pattern(J_ifa, 2)
    dic_args <- list(c(d$y), dd$c_draws, dd$A_draws, dd$theta_draws, N_ifa, J_ifa, 2L, pattern)
    t_cpp <- seconds(ours_dic <- do.call(tesmo:::dic_cpp, dic_args))
    t_literal <- seconds(literal_dic <- do.call(dic_r_literal, dic_args))
    t_log <- seconds(log_dic <- do.call(dic_r_log_scale, dic_args))
    difference <- max(abs(unlist(ours_dic) - unlist(literal_dic)) / abs(unlist(literal_dic)))
    add(rep = r, case = "DIC", what = c("tesmo", "plain R", "plain R, log scale", "difference"),
        value = c(t_cpp, t_literal, t_log, difference))

    p <- data[[paste0("tesmo", N_pred_fit)]]
    draws <- fit(tesmo_args(p, 20L, 20L))
    predict_run <- function(used) {
      tesmo:::predict_cpp(t(draws$theta), t(draws$corr_chol), t(draws$corr), t(draws$mgp_sd),
                          t(draws$mgp_phi), t(draws$betas), c(p$y), matrix(0, N_pred_fit, 0),
                          matrix(0, N_new, 0), p$kernel, p$kernel_new, p$kernel_cross,
                          N_pred_fit, J_tesmo, 2L, 2L, N_new, 20L, 20L - used, 1L,
                          lower_pattern(J_tesmo, 2), p$T_true, rep(1, 2), "tesmo", TRUE)
    }
    add(rep = r, case = paste0("predict N=", N_pred_fit), what = c("tesmo", "chol"),
        value = c(per_iteration(predict_run, 2L, 20L), chol_seconds(p$Sigma, 15L)))
  }
  list(results = do.call(rbind, rows), info = pass_info(load_before))
}

# What this process computes with: the BLAS and LAPACK it has loaded, the
# OpenBLAS settings of its environment, and the load of the machine.
pass_info <- function(load_before) {
  list(blas = extSoftVersion()[["BLAS"]], lapack = La_library(),
       openblas_threads = Sys.getenv("OPENBLAS_NUM_THREADS", "default (one per core)"),
       openblas_coretype = Sys.getenv("OPENBLAS_CORETYPE", "detected"),
       r_version = R.version.string, tesmo_version = as.character(packageVersion("tesmo")),
       peers = c(MCMCpack = as.character(packageVersion("MCMCpack")),
                 pscl = as.character(packageVersion("pscl"))),
       load_before = load_before, load_after = readLines("/proc/loadavg"), reps = reps)
}

# The same deviance and DIC in plain vectorised R, as written: per draw one
# matrix product for the linear predictors, the normal probabilities, and the
# Bernoulli log-likelihood terms whose value is finite.
# Seconds per iteration of the two peers on 0/1 answers y with K factors,
# every fifth draw of traits and items stored as tesmo's fits do:
# MCMCpack's MCMCirtKd and pscl's ideal, in that order.
peer_seconds <- function(y, K, r, it) {
  constraints <- if (K == 2) list(V1 = list(3, 0)) else list()
  irtkd <- per_iteration(function(n) {
    MCMCirtKd(y, K, item.constraints = constraints, burnin = 0, mcmc = n, thin = 5,
              alphabeta.start = 0.5, B0 = 0.25, store.item = TRUE, store.ability = TRUE,
              seed = 1000 + r)
  }, it$short, it$long)
  rc <- rollcall(y, yea = 1, nay = 0, missing = NA, notInLegis = 9)
  ideal_s <- per_iteration(function(n) {
    utils::capture.output(res <- ideal(rc, d = K, maxiter = n, thin = 5, burnin = 0,
                                       startvals = "random", store.item = TRUE))
    res
  }, it$short, it$long)
  c(irtkd, ideal_s)
}

dic_r_literal <- function(y, c_draws, A_draws, theta_draws, N, J, K, pattern) {
  deviance <- function(intercepts, a, theta) {
    eta <- rep(intercepts, each = N) + c(matrix(theta, N, K) %*% t(matrix(a, J, K) * pattern))
    p <- pnorm(eta)
    l <- y * log(p) + (1 - y) * log(1 - p)
    -2 * sum(l[is.finite(l)])
  }
  dic_from(deviance, c_draws, A_draws, theta_draws)
}

# A faster plain-R variant: the log probability of the observed side of each
# response in one call, pnorm(+-eta, log.p = TRUE). It differs from the
# definition only where a probability rounds to 0 or 1.
dic_r_log_scale <- function(y, c_draws, A_draws, theta_draws, N, J, K, pattern) {
  observed <- which(!is.na(y))
  side <- 2 * y[observed] - 1
  deviance <- function(intercepts, a, theta) {
    eta <- rep(intercepts, each = N) + c(matrix(theta, N, K) %*% t(matrix(a, J, K) * pattern))
    l <- pnorm(side * eta[observed], log.p = TRUE)
    -2 * sum(l[is.finite(l)])
  }
  dic_from(deviance, c_draws, A_draws, theta_draws)
}

dic_from <- function(deviance, c_draws, A_draws, theta_draws) {
  D <- vapply(seq_len(nrow(c_draws)),
              function(s) deviance(c_draws[s, ], A_draws[s, ], theta_draws[s, ]), 0)
  D_hat <- deviance(colMeans(c_draws), colMeans(A_draws), colMeans(theta_draws))
  list(mean_deviance = mean(D), p_eff = mean(D) - D_hat, dic = 2 * mean(D) - D_hat)
}

# ------------------------------------- the latent responses' draw in fits --

# tesmo() as a user calls it, under one draw of the latent responses: one
# chain, every fifth draw kept, no convergence check.
tesmo_fit <- function(y, latent_draw, n, ...) {
  tesmo(y, ..., n_iter = n, burnin = 0L, thin = 5L, chains = 1L, progress = FALSE,
        control = tesmo_control(latent_draw = latent_draw))
}

# Persons at places of a grid, for the spatial types through places (exact
# components): N persons at L places, J items, two factors fed by two
# components, and three covariates.
places_data <- function(N = 1000L, L = 100L, J = 20L) {
  grid <- as.matrix(expand.grid(x = seq(0, 1, length.out = sqrt(L)), y = seq(0, 1, length.out = sqrt(L))))
  place <- sample(L, N, replace = TRUE)
  w <- cbind(rnorm(L), rnorm(L))
  X <- matrix(rnorm(N * 3), N, 3, dimnames = list(NULL, paste0("x", 1:3)))
  theta <- w[place, ] %*% matrix(c(0.8, 0.3, 0.4, 0.7), 2, 2) + X %*% matrix(0.2, 3, 2) +
    matrix(rnorm(N * 2), N, 2)
  A <- matrix(runif(J * 2, 0.6, 1.4), J, 2) * lower_pattern(J, 2)
  y <- probit_responses(theta, A, rnorm(J, 0, 0.5))$y
  list(y = y, place = place, place_distances = as.matrix(dist(grid)), X = as.data.frame(X))
}

# The fits of every model type as tesmo() takes them: K = 3 on the
# exploratory data for the non-spatial types, the places data for the
# spatial ones.
type_calls <- function(data, places) {
  d <- data$cifa3
  X <- as.data.frame(d$X)
  spatial <- list(y = places$y, pattern = lower_pattern(ncol(places$y), 2), places = places$place,
                  place_distances = places$place_distances)
  list(eifa = list(y = d$y, type = "eifa", K = 3L),
       cifa = list(y = d$y, type = "cifa", pattern = simple_pattern(J_ifa, 3)),
       cifa_pred = list(y = d$y, type = "cifa_pred", pattern = simple_pattern(J_ifa, 3),
                        covariates = ~ V1 + V2 + V3, data = X),
       tesmo = c(spatial, type = "tesmo"),
       tesmo_pred = c(spatial, type = "tesmo_pred", covariates = list(~ x1 + x2 + x3),
                      data = list(places$X)))
}

# The smallest bulk ESS of the factor correlations per second of psychTools'
# `ability` under the confirmatory model, K = 4 by item type: two chains one
# after the other, each after its burn-in.
ability_ess <- function(latent_draw, n_iter, burnin, seed) {
  data(ability, package = "psychTools", envir = environment())
  y <- ability[rowSums(!is.na(ability)) > 0, ]
  types <- sub("\\..*", "", colnames(y))
  pattern <- outer(types, unique(types), "==") + 0
  started <- proc.time()[["elapsed"]]
  fit <- tesmo(y, type = "cifa", pattern = pattern, n_iter = n_iter, burnin = burnin, chains = 2L,
               seed = seed, progress = FALSE, control = tesmo_control(latent_draw = latent_draw))
  seconds <- proc.time()[["elapsed"]] - started
  draws <- posterior::as_draws_array(aperm(simplify2array(lapply(fit$draws, `[[`, "corr")), c(1, 3, 2)))
  ess <- min(posterior::summarise_draws(draws, "ess_bulk")$ess_bulk)
  c(seconds = seconds, ess = ess, ess_per_second = ess / seconds)
}

# The latent responses' draw in the R layer's fits: time per iteration of
# tesmo() under tesmo's own draw ("ziggurat") and under RcppTN's, of the
# exploratory model against MCMCirtKd and ideal (as in measure(), every fifth
# draw kept by all three) and of every model type; and the ESS per second of
# the `ability` fit's correlations. Each repetition times everything once,
# side by side in this process; ratios are taken within a repetition and
# the figures are medians over the repetitions.
latent_draw_fits <- function() {
  options(tesmo.check_convergence = FALSE)
  draws <- c("ziggurat", "RcppTN")
  it <- if (quick) list(short = 10L, long = 30L) else list(short = 50L, long = 550L)
  set.seed(20261215)
  data <- simulate_all()
  places <- places_data()
  calls <- type_calls(data, places)
  load_before <- readLines("/proc/loadavg")
  rows <- list()
  add <- function(...) rows[[length(rows) + 1]] <<- data.frame(..., stringsAsFactors = FALSE)
  for (r in seq_len(reps)) {
    message(sprintf("repetition %d of %d", r, reps))
    for (K in 1:2) {
      d <- data[[paste0("eifa", K)]]
      ours <- vapply(draws, function(how) {
        per_iteration(function(n) tesmo_fit(d$y, how, n, K = K, seed = r), it$short, it$long)
      }, numeric(1))
      peers <- peer_seconds(d$y, K, r, it)
      add(rep = r, case = paste0("eifa K=", K), what = c(draws, "MCMCirtKd", "ideal"),
          value = c(ours, peers))
    }
    for (type in names(calls)) {
      s <- vapply(draws, function(how) {
        per_iteration(function(n) do.call(tesmo_fit, c(calls[[type]], latent_draw = how, n = n, seed = r)),
                      it$short, it$long)
      }, numeric(1))
      add(rep = r, case = type, what = draws, value = s)
    }
  }
  ess_iter <- if (quick) c(200L, 100L) else c(3000L, 1000L)
  ess <- lapply(draws, ability_ess, n_iter = ess_iter[1], burnin = ess_iter[2], seed = 1L)
  names(ess) <- draws
  report_latent_draw_fits(do.call(rbind, rows), ess, ess_iter, load_before)
}

report_latent_draw_fits <- function(results, ess, ess_iter, load_before) {
  per_rep <- function(case, what) {
    x <- results[results$case == case & results$what == what, ]
    x$value[order(x$rep)]
  }
  ms <- function(case, what) sprintf("%.2f", 1000 * median(per_rep(case, what)))
  ratio <- function(case, a, b) median(per_rep(case, a) / per_rep(case, b))
  verdict <- function(x, limit) sprintf("%.2f (%s)", x, if (x <= limit) "**yes**" else "**no**")
  peers <- vapply(paste0("eifa K=", 1:2), function(case) {
    sprintf("| %s | %s | %s | %s | %s | %s | %s | %.2f |", case, ms(case, "ziggurat"), ms(case, "RcppTN"),
            ms(case, "MCMCirtKd"), ms(case, "ideal"),
            verdict(ratio(case, "ziggurat", "MCMCirtKd"), 0.2), verdict(ratio(case, "ziggurat", "ideal"), 0.5),
            ratio(case, "RcppTN", "ziggurat"))
  }, "")
  types <- c("eifa", "cifa", "cifa_pred", "tesmo", "tesmo_pred")
  by_type <- vapply(types, function(type) {
    sprintf("| %s | %s | %s | %.2f |", type, ms(type, "ziggurat"), ms(type, "RcppTN"),
            ratio(type, "RcppTN", "ziggurat"))
  }, "")
  ess_row <- function(how) {
    e <- ess[[how]]
    sprintf("| %s | %.1f | %.0f | %.2f |", how, e[["seconds"]], e[["ess"]], e[["ess_per_second"]])
  }
  lines <- c(
    "## The latent responses' draw in fits through tesmo() (bench/bench.R draws)",
    "",
    paste0("tesmo() with `tesmo_control(latent_draw = \"ziggurat\")` (tesmo's exact draw, the default) and ",
           "`\"RcppTN\"` (the draw of earlier versions), one chain, every fifth draw kept, ",
           "against MCMCpack's `MCMCirtKd` and pscl's `ideal` with the same thinning. Time per ",
           "iteration from the difference of ", "two run lengths; medians over ", reps,
           " repetitions, each timing everything once side by side in one R process; ratios ",
           "are medians of the ratios within a repetition. Run ", format(Sys.time(), "%Y-%m-%d %H:%M"),
           " on ", extSoftVersion()[["BLAS"]], "; the machine was shared with other work (load ",
           "average before: ", load_before, "; after: ", readLines("/proc/loadavg"), "), which ",
           "slows every column; the ratios hold up better than the times."),
    "",
    "### Exploratory model, N = 1000, J = 50: ms per iteration",
    "",
    "| case | tesmo() ziggurat | tesmo() RcppTN | MCMCirtKd | ideal | ziggurat / MCMCirtKd (target <= 0.2) | ziggurat / ideal (target <= 0.5) | RcppTN / ziggurat |",
    "|---|---|---|---|---|---|---|---|",
    peers,
    "",
    paste0("### Every model type: ms per iteration of tesmo() with the default sampler ",
           "(K = 3, N = 1000, J = 50 for the non-spatial types; through places for the spatial ",
           "ones: N = 1000 persons at 100 places, J = 20, K = 2, G = 2, exact components)"),
    "",
    "| type | ziggurat | RcppTN | RcppTN / ziggurat |",
    "|---|---|---|---|",
    by_type,
    "",
    paste0("### psychTools' `ability`, \"cifa\" K = 4: the smallest bulk ESS of the six correlations ",
           "per second (2 chains of ", ess_iter[1], " kept draws after ", ess_iter[2],
           " burn-in, one after the other, seed 1, default sampler)"),
    "",
    "| latent draw | seconds | bulk ESS min | ESS per second |",
    "|---|---|---|---|",
    ess_row("ziggurat"), ess_row("RcppTN"),
    "",
    sprintf("ESS per second, ziggurat / RcppTN: %.2f.",
            ess$ziggurat[["ess_per_second"]] / ess$RcppTN[["ess_per_second"]]))
  write_results_section("latent-draw-fits", lines, file.path(bench_dir, "results", "results.md"))
}

# Peak resident memory of one "tesmo" fit above the process's resident memory
# just before it, in a fresh process that holds the package, the data and the
# fit's arguments and has run one short fit of the model on its first 20
# persons (so that code pages and the BLAS's buffers are in place, while
# little freed heap is left for the measured fit to reuse). The fit runs 20
# burn-in and 20 kept iterations: the stores grow with the kept draws, by
# N (J + K) doubles per draw, and are not what the NK x NK algebra needs.
# Linux resets the peak to the current resident size when 5 is written to
# clear_refs.
peak_memory <- function(data, N) {
  d <- data[[paste0("tesmo", N)]]
  keep <- c("VmRSS", "VmHWM")
  status <- function() {
    s <- readLines("/proc/self/status")
    kb <- vapply(keep, function(k) as.numeric(gsub("[^0-9]", "", grep(paste0("^", k, ":"), s, value = TRUE))), 0)
    kb * 1024
  }
  first <- seq_len(20)
  small <- d
  small$y <- d$y[first, ]
  small$kernel <- d$kernel[first, first]
  invisible(fit(tesmo_args(small, 2L, 2L)))
  a <- tesmo_args(d, 20L, 20L)
  invisible(gc(FALSE))
  invisible(gc(FALSE))
  base <- status()[["VmRSS"]]
  reset <- tryCatch({ writeLines("5", "/proc/self/clear_refs"); TRUE }, error = function(e) FALSE)
  result <- fit(a)
  peak <- status()[["VmHWM"]]
  NK <- 2 * N
  data.frame(N = N, NK = NK, baseline_bytes = base, peak_bytes = peak, reset = reset,
             above_bytes = peak - base, nk2_matrices = (peak - base) / (8 * NK^2),
             stored_draws = nrow(result$theta))
}

bench_dir <- local({
  file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  dirname(normalizePath(sub("^--file=", "", file_arg)))
})
source(file.path(bench_dir, "sections.R"))

if (identical(mode, "data")) {
  saveRDS(simulate_all(), args[2])
} else if (identical(mode, "measure")) {
  saveRDS(measure(readRDS(args[2])), args[3])
} else if (identical(mode, "sizes")) {
  cat(N_tesmo, "\n")
} else if (identical(mode, "draws")) {
  latent_draw_fits()
} else if (identical(mode, "memory")) {
  saveRDS(peak_memory(readRDS(args[2]), as.integer(args[3])), args[4])
} else {
  stop("usage: bench.R data OUT | measure DATA OUT | memory DATA N OUT | sizes | draws")
}
