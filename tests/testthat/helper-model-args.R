# Small valid argument sets for the model constructor (19 arguments, for the
# harness) and for the fitting routine (37 arguments, in the routine's order),
# for every model type. Responses come from the probit model itself so that
# the chains stay in a sensible region.

# T_init, when given, replaces the default mixing matrix (K x G, all entries
# free for the semi-parametric types, none otherwise) and sets G.
model_args <- function(type = "eifa", N = 8L, J = 3L, K = 1L, G = 1L, P = 2L, T_init = NULL,
                       seed = 11) {
  # The fixture's own seed must not disturb the caller's random stream.
  old_seed <- get0(".Random.seed", envir = globalenv(), inherits = FALSE)
  on.exit(if (is.null(old_seed)) rm(".Random.seed", envir = globalenv())
          else assign(".Random.seed", old_seed, envir = globalenv()))
  set.seed(seed)
  X <- cbind(1, matrix(round(rnorm(N * (P - 1)), 2), N, P - 1))[, seq_len(P), drop = FALSE]
  semi <- type %in% c("tesmo", "tesmo_pred")
  # Persons on a line; the other types never read the distances.
  coords <- seq(0, 1, length.out = N)
  kernel <- if (semi) abs(outer(coords, coords, "-")) else matrix(0, 0, 0)
  A_init <- matrix(0.5, J, K)
  A_pattern <- matrix(1, J, K)
  A_pattern[upper.tri(A_pattern)] <- 0
  theta <- matrix(rnorm(N * K), N, K)
  eta <- matrix(0.2, N, J, byrow = TRUE) + theta %*% t(A_init * A_pattern)
  y <- as.numeric(eta + rnorm(N * J) > 0)
  if (is.null(T_init)) T_init <- matrix(if (semi) 0.5 else 0, K, G)
  G <- ncol(T_init)
  n_cov <- K * (K - 1) / 2 + if (semi) sum(T_init != 0) + G else 0
  list(y = y, X = X, kernel = kernel, N = as.integer(N), J = as.integer(J), K = as.integer(K),
       G = as.integer(G), A_pattern = A_pattern, T_init = T_init, V_sd = rep(1, K),
       adap_Sigma_init = diag(0.05, n_cov), adap_scale_init = 1, c_init = rep(0, J),
       A_init = A_init, corr_init = diag(K), B_init = matrix(0.1, P, K),
       T_free_init = T_init[T_init != 0], phi_init = seq(0.5, 0.9, length.out = G), type = type)
}

# The 37 arguments of "_tesmo_tesmo_cpp", built around model_args() by the
# package's own builder of the fitting routine's argument list.
fit_args <- function(type = "eifa", n_iter = 10L, thin = 1L, burnin = 0L, standardize = FALSE,
                     ...) {
  m <- model_args(type, ...)
  J <- m$J; K <- m$K; G <- m$G; P <- ncol(m$X); n_free <- length(m$T_free_init)
  model <- list(
    y = matrix(m$y, m$N, J), type = type, dims = list(N = m$N, J = J, K = K, G = G, P = P),
    pattern = m$A_pattern, X = m$X, D = if (length(m$kernel)) m$kernel, mixing = m$T_init,
    V_sd = m$V_sd,
    priors = list(c_sd = rep(2, J), a_mean = matrix(0, J, K), a_sd = matrix(2, J, K), eta = 2,
                  B_sd = matrix(1, P, K), T_median = rep(0.5, n_free), T_sdlog = rep(1, n_free),
                  phi_median = rep(0.5, G), phi_sdlog = rep(1, G)),
    control = list(adap_Sigma_init = m$adap_Sigma_init, adap_scale_init = m$adap_scale_init,
                   adap_step = 0.5, adap_decay = 0.7, adap_target = 0.3),
    inits = list(c = m$c_init, A = m$A_init, corr = m$corr_init, B = m$B_init,
                 T_free = m$T_free_init, phi = m$phi_init),
    n_iter = as.integer(n_iter), thin = as.integer(thin), burnin = as.integer(burnin),
    standardize = standardize)
  tesmo:::native_args(model)
}

fit <- function(args) do.call(tesmo:::tesmo_cpp, unname(args))
