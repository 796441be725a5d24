# The model a call of tesmo() describes: the model types and what each has,
# the resolution of the user's arguments into a checked model with every
# default filled in, the choice of the spatial path and of the sampler, and
# the starting values.

model_types <- c("eifa", "cifa", "cifa_pred", "tesmo", "tesmo_pred")
has_covariates <- function(type) type %in% c("cifa_pred", "tesmo_pred")
is_spatial <- function(type) type %in% c("tesmo", "tesmo_pred")
samples_correlation <- function(type) type != "eifa"
# Types whose stored draws the final rescaling brings to unit factor spread.
is_standardizable <- function(type) type %in% c("cifa_pred", "tesmo", "tesmo_pred")

# Checks the arguments of tesmo() and fills in the defaults. Returns a list:
# the responses y (persons in rows, items in columns, with their names), the
# type, the dimensions, the loading pattern, covariates X, distances D and
# coordinates, the mixing pattern, the priors, the adaptive proposal and
# sampler, the starting values, the schedule, and the persons and items that
# were dropped.
resolve_model <- function(y, type = "eifa", K = NULL, pattern = NULL, covariates = NULL,
                          data = NULL, distances = NULL, coords = NULL, G = NULL, mixing = NULL,
                          priors = tesmo_priors(), control = tesmo_control(), inits = NULL,
                          n_iter = 4500, burnin = 500, thin = NULL, standardize = TRUE,
                          drop_constant = FALSE, places = NULL, place_coords = NULL,
                          place_distances = NULL, neighbors = NULL, neighbor_order = neighbor_orders) {
  if (identical(type, model_types)) type <- "eifa"
  if (!is.character(type) || length(type) != 1L || !type %in% model_types) {
    arg_error("type", "must be one of ", paste0("\"", model_types, "\"", collapse = ", "))
  }
  drop_constant <- check_flag(drop_constant, "drop_constant")
  responses <- response_codes(y)
  y <- responses$y
  categories <- responses$categories
  if (!is.null(K)) K <- check_count(K, "K", min = 1L)
  if (!is.null(pattern)) pattern <- check_pattern(pattern, ncol(y), K, items = colnames(y))
  check_factor_count(type, if (is.null(pattern)) K else ncol(pattern), if (is.null(pattern)) "K" else "pattern")

  # Persons without answers and items without information about the factors.
  persons <- empty_persons(y, drop_constant)
  items <- uninformative_items(y[persons, , drop = FALSE], pattern, drop_constant)
  if (length(items) < ncol(y)) {
    y <- y[, items, drop = FALSE]
    categories <- categories[items]
    if (!is.null(pattern)) pattern <- check_pattern(pattern[items, , drop = FALSE], ncol(y), K)
  }
  if (length(persons) < nrow(y)) {
    y <- y[persons, , drop = FALSE]
    keep_rows <- function(x) if (is.null(x) || inherits(x, "formula")) x else subset_persons(x, persons)
    covariates <- keep_rows(covariates)
    data <- keep_rows(data)
    coords <- keep_rows(coords)
    places <- keep_rows(places)
    if (!is.null(distances)) distances <- subset_persons(distances, persons, both = TRUE)
  }
  N <- nrow(y)
  J <- ncol(y)

  # Factors and loading pattern.
  if (is.null(pattern)) {
    if (type != "eifa") {
      arg_error("pattern", sprintf("is required for model type \"%s\": a J x K (%d x K) matrix of 0/1 marking the free loadings", type, J))
    }
    if (is.null(K)) K <- 1L
    if (K > J) arg_error("K", sprintf("must not exceed the number of items (%d) for the exploratory default pattern", J))
    pattern <- lower_triangular_pattern(J, K)
  }
  K <- ncol(pattern)
  check_factor_count(type, K)

  # Person covariates.
  covariate_design <- NULL
  if (has_covariates(type)) {
    if (is.null(covariates)) arg_error("covariates", sprintf("are required for model type \"%s\"", type))
    cov <- prepare_covariates(covariates, data, N)
    X <- cov$X
    covariate_design <- cov$design
  } else {
    if (!is.null(covariates)) {
      arg_error("covariates", "are used only by model types \"cifa_pred\" and \"tesmo_pred\"")
    }
    if (!is.null(data)) {
      arg_error("data", "is used only with a covariate formula in 'covariates', by model types \"cifa_pred\" and \"tesmo_pred\"")
    }
    X <- matrix(0, N, 0)
  }
  P <- ncol(X)

  # Distances and latent components.
  sp <- NULL
  if (is_spatial(type)) {
    sp <- prepare_places(distances, coords, places, place_coords, place_distances, neighbors, N,
                         neighbor_order)
    coords <- sp$person_coords
    if (!is.null(G)) G <- check_count(G, "G", min = 1L)
    if (is.null(mixing)) {
      if (is.null(G)) G <- K
      mixing <- if (G == K) diag(K) else matrix(1, K, G)
    } else {
      if (is.null(G)) G <- if (is.matrix(mixing)) ncol(mixing) else K
      mixing <- check_mixing(mixing, K, G)
    }
  } else {
    spatial_args <- list(distances = distances, coords = coords, places = places,
                         place_coords = place_coords, place_distances = place_distances,
                         neighbors = neighbors, G = G, mixing = mixing,
                         neighbor_order = if (!identical(neighbor_order, neighbor_orders)) neighbor_order)
    given <- names(spatial_args)[!vapply(spatial_args, is.null, logical(1))]
    if (length(given)) arg_error(given[1], "is used only by model types \"tesmo\" and \"tesmo_pred\"")
    G <- 0L
    mixing <- matrix(0, K, 0)
  }
  m <- sum(mixing != 0)

  # Priors, with lengths checked against the data.
  if (!inherits(priors, "tesmo_priors")) arg_error("priors", "must be made by tesmo_priors()")
  if (is_spatial(type) && is.null(priors$phi_median)) {
    priors$phi_median <- median_person_distance(sp)
    if (!(priors$phi_median > 0)) {
      arg_error("distances", "must not be all zero: the default length-scale prior is their median")
    }
  }
  pr <- list(
    c_sd = check_positive(priors$c_sd, "c_sd", J, "item"),
    a_mean = check_matrix_setting(priors$a_mean, "a_mean", J, K),
    a_sd = check_matrix_setting(priors$a_sd, "a_sd", J, K, positive = TRUE),
    eta = priors$eta,
    B_sd = check_matrix_setting(priors$B_sd, "B_sd", P, K, positive = TRUE),
    T_median = check_positive(priors$T_median, "T_median", m, "free mixing weight"),
    T_sdlog = check_positive(priors$T_sdlog, "T_sdlog", m, "free mixing weight"),
    phi_median = check_positive(if (G > 0) priors$phi_median else 1, "phi_median", G, "latent component"),
    phi_sdlog = check_positive(priors$phi_sdlog, "phi_sdlog", G, "latent component"))
  if (has_cut_points(categories)) pr[c("tau_median", "tau_sdlog")] <- priors[c("tau_median", "tau_sdlog")]

  # Adaptive proposal over the d covariance parameters, and the sampler.
  if (!inherits(control, "tesmo_control")) arg_error("control", "must be made by tesmo_control()")
  # The spatial types run through the persons' places unless the dense path
  # is asked for or is cheaper; the dense path needs the persons' distances.
  D <- NULL
  if (is_spatial(type) && use_dense(control$dense, sp, N, K, G)) {
    D <- person_distances_of(sp)
    sp <- NULL
  } else if (!is.null(sp)) {
    # A fit through places keeps nothing of the size N x N.
    sp$D <- NULL
    sp$person_coords <- NULL
  }
  d <- (if (is_spatial(type)) m + G else 0L) + K * (K - 1L) / 2L
  adap_Sigma <- control$adap_Sigma_init
  if (is.null(adap_Sigma)) {
    adap_Sigma <- diag(0.01, d)
  } else if (nrow(adap_Sigma) != d) {
    arg_error("adap_Sigma_init", sprintf("must be %d x %d for this model (one row per parameter of the Metropolis step), not %d x %d",
                                         d, d, nrow(adap_Sigma), ncol(adap_Sigma)))
  }
  ctl <- list(adap_step = control$adap_step, adap_decay = control$adap_decay,
              adap_target = control$adap_target,
              adap_scale_init = if (is.null(control$adap_scale_init)) 2.38^2 / max(d, 1) else control$adap_scale_init,
              adap_Sigma_init = adap_Sigma,
              sampler = resolve_sampler(control$sampler, type, structured = !is.null(sp),
                                        nngp = !is.null(sp$neighbors) && max(sp$place) * G > nngp_joint_limit),
              latent_draw = control$latent_draw)

  init <- resolve_inits(inits, y, pattern, K, P, mixing, pr)
  if (has_cut_points(categories)) init$tau <- initial_cut_points(y, categories, init)

  n_iter <- check_count(n_iter, "n_iter", min = 1L)
  burnin <- check_count(burnin, "burnin", min = 0L)
  # By default about 1000 draws per chain are kept: consecutive draws of a
  # long run are so alike that keeping them all adds memory, not
  # information.
  thin <- if (is.null(thin)) max(1L, n_iter %/% 1000L) else check_count(thin, "thin", min = 1L)
  standardize <- check_flag(standardize, "standardize")
  S <- kept_draws(n_iter, thin)
  if (standardize && is_standardizable(type) && S < 2L) {
    arg_error("standardize", sprintf("needs at least 2 kept draws (n_iter / thin), not %d; use more iterations or standardize = FALSE", S))
  }
  thin <- check_thin(thin, n_iter, "n_iter")

  list(y = y, categories = categories, type = type, dims = list(N = N, J = J, K = K, G = G, P = P), pattern = pattern,
       X = X, covariate_design = covariate_design, D = D, coords = coords, places = sp, mixing = mixing,
       priors = pr, control = ctl, inits = init, n_iter = n_iter, burnin = burnin, thin = thin,
       standardize = standardize && is_standardizable(type))
}

# The types that sample a factor correlation need two factors or more.
check_factor_count <- function(type, K, arg = "K") {
  if (samples_correlation(type) && !is.null(K) && K < 2L) {
    arg_error(arg, sprintf("must %s at least 2 for model type \"%s\", which samples the factor correlation%s",
                           if (arg == "K") "be" else "have a column per factor,", type,
                           if (arg == "K") "" else sprintf("; it has %d", K)))
  }
}

# Whether a spatial model runs on the dense path: when asked for (`dense`
# TRUE), when the persons cannot be grouped by places, or by default when the
# place systems (L G unknowns) would be larger than the dense one (N K).
use_dense <- function(dense, sp, N, K, G) {
  if (!is.null(sp$neighbors)) {
    if (isTRUE(dense)) arg_error("dense", "cannot be TRUE with 'neighbors': the nearest-neighbour process runs only through places")
    return(FALSE)
  }
  if (is.null(sp$place)) {
    if (isFALSE(dense)) {
      arg_error("dense", "cannot be FALSE here: the distances do not group the persons by places (persons at distance 0 must be at equal distances from everyone)")
    }
    return(TRUE)
  }
  if (is.null(dense)) return(max(sp$place) * G > N * K)
  dense
}

# The sampler: the expanded one (the collapsed sweep with the factors'
# parameter expansion, the share move of the spatial types and the items'
# joint moves) for binary answers, with independent persons or through
# places; with NNGP components over many places (`nngp`), whose joint place
# systems fill in and grow costly to factorise, the componentwise one, which
# factorises L x L systems only and mixes at least as well per second as the
# augmented and collapsed ones (bench/results/places-mixing.md); on the dense
# path the plain one.
# NNGP fits whose joint place systems have more values than this (L G) run
# componentwise by default: at 150 places and G = 2 an iteration of the
# expanded sweep costs about five times one of the componentwise sweep and
# mixes five times better, at 500 places the cost is already eight times.
nngp_joint_limit <- 500

resolve_sampler <- function(sampler, type, structured = FALSE, nngp = FALSE) {
  dense_spatial <- is_spatial(type) && !structured
  if (is.null(sampler)) {
    return(if (dense_spatial) "plain" else if (nngp) "componentwise" else "expanded")
  }
  if (sampler %in% c("collapsed", "expanded") && dense_spatial) {
    arg_error("sampler", sprintf("\"%s\" is not available for model type \"%s\" with a dense distance matrix; use \"plain\"", sampler, type))
  }
  if (sampler %in% c("augmented", "componentwise") && !structured) {
    arg_error("sampler", sprintf("\"%s\" draws the place values of the spatial types through places; model type \"%s\"%s has none",
                                 sampler, type, if (is_spatial(type)) " on the dense path" else ""))
  }
  sampler
}

# Starting values: user-given ones checked, the others from the data and the
# prior medians. Loadings start positive so that each chain settles in the
# mode whose free loadings are mostly positive.
resolve_inits <- function(inits, y, pattern, K, P, mixing, pr) {
  J <- ncol(y)
  G <- ncol(mixing)
  if (is.null(inits)) inits <- list()
  if (!is.list(inits)) arg_error("inits", "must be a named list")
  unknown <- setdiff(names(inits), c("c", "A", "corr", "B", "T", "phi"))
  if (length(inits) && (is.null(names(inits)) || length(unknown) || any(names(inits) == ""))) {
    arg_error("inits", "must be a named list with elements among c, A, corr, B, T, phi")
  }
  # Each item's free loadings start so that its common part has the variance
  # of its unique part (a standardised loading of about 0.7): loadings that
  # start small make the early draws explain the items' covariances by factor
  # correlations near 1, from where the chain would take long to come back.
  # The intercepts then match each item's proportion of answers above its
  # lowest category (of 1s for a binary item).
  A <- pattern / sqrt(pmax(rowSums(pattern), 1))
  p1 <- pmin(pmax(colMeans(y >= 1, na.rm = TRUE), 0.025), 0.975)
  out <- list(c = stats::qnorm(p1) * sqrt(1 + rowSums(A^2)), A = A, corr = diag(K), B = matrix(0, P, K),
              T_free = pr$T_median, phi = pr$phi_median)
  if (!is.null(inits[["c"]])) {
    if (!is.numeric(inits[["c"]]) || length(inits[["c"]]) != J || any(!is.finite(inits[["c"]]))) {
      arg_error("inits$c", sprintf("must be %d finite numbers, one per item", J))
    }
    out$c <- as.numeric(inits[["c"]])
  }
  if (!is.null(inits[["A"]])) out$A <- check_matrix_setting(inits[["A"]], "inits$A", J, K) * pattern
  if (!is.null(inits[["corr"]])) {
    R <- check_matrix_setting(inits[["corr"]], "inits$corr", K, K)
    if (max(abs(R - t(R))) > 1e-10 || any(abs(diag(R) - 1) > 1e-10)) {
      arg_error("inits$corr", "must be a correlation matrix: symmetric with unit diagonal")
    }
    out$corr <- check_pd(R, "inits$corr")
  }
  if (!is.null(inits[["B"]])) out$B <- check_matrix_setting(inits[["B"]], "inits$B", P, K)
  if (!is.null(inits[["T"]])) {
    Tm <- check_matrix_setting(inits[["T"]], "inits$T", K, G)
    if (any(Tm[mixing != 0] <= 0)) arg_error("inits$T", "must be positive at the free mixing positions")
    out$T_free <- Tm[mixing != 0]
  }
  if (!is.null(inits[["phi"]])) out$phi <- check_positive(inits[["phi"]], "inits$phi", G, "latent component")
  out
}
