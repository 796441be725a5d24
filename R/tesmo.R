model_types <- c("eifa", "cifa", "cifa_pred", "tesmo", "tesmo_pred")
has_covariates <- function(type) type %in% c("cifa_pred", "tesmo_pred")
is_spatial <- function(type) type %in% c("tesmo", "tesmo_pred")
samples_correlation <- function(type) type != "eifa"
# Types whose stored draws the final rescaling brings to unit factor spread.
is_standardizable <- function(type) type %in% c("cifa_pred", "tesmo", "tesmo_pred")

#' Fit a Bayesian item factor model to 0/1 responses
#'
#' Runs the Markov chain Monte Carlo sampler of a multidimensional probit
#' item factor model on a person-by-item matrix of 0/1 responses, in one or
#' several chains, and returns the posterior draws with everything needed by
#' the methods [summary()][summary.tesmo], [plot()][plot.tesmo],
#' [predict()][predict.tesmo], [dic()] and [as.mcmc.list()][as.mcmc.list.tesmo].
#'
#' @section Model:
#' Person \eqn{i} answers item \eqn{j} with 1 exactly when
#' \eqn{c_j + \theta_i' A_j + e_{ij} > 0}{c_j + theta_i' A_j + e_ij > 0},
#' \eqn{e_{ij}}{e_ij} standard normal (probit link). Missing responses (NA)
#' are sampled along, which is valid when they are missing at random. The
#' traits \eqn{\theta_i}{theta_i} have prior covariance \eqn{R}, the factor
#' correlation matrix (unit factor standard deviations):
#' \describe{
#'   \item{`"eifa"`}{\eqn{R} is the identity; the default lower-triangular
#'     pattern (item \eqn{j} loads on factors \eqn{1, \dots, j}) fixes the
#'     rotation.}
#'   \item{`"cifa"`}{\eqn{R} is sampled under an LKJ prior; `pattern` is
#'     required and K >= 2.}
#'   \item{`"cifa_pred"`}{as `"cifa"`, and the traits have prior mean
#'     \eqn{B' x_i}{B' x_i} for person covariates \eqn{x_i}{x_i}.}
#'   \item{`"tesmo"`}{as `"cifa"`, plus G latent components: component
#'     \eqn{g} is a process over persons with covariance
#'     \eqn{\exp(-d_{ii'} / \phi_g)}{exp(-d_ii' / phi_g)} for persons at
#'     distance \eqn{d_{ii'}}{d_ii'}, and it enters factor \eqn{k} with the
#'     positive weight \eqn{T_{kg}}{T_kg} where `mixing` is 1. Nearby persons
#'     thereby get similar traits.}
#'   \item{`"tesmo_pred"`}{as `"tesmo"`, with person covariates as in
#'     `"cifa_pred"`.}
#' }
#' The spatial types work with dense (N K) x (N K) matrices, so their cost
#' grows with the cube of the number of persons; a few hundred persons are
#' practical.
#'
#' @section Identification and standardisation:
#' The scale of the factors is fixed by their unit prior standard deviation,
#' their rotation by the loading pattern. The sign of each factor is not
#' fixed by the model: the positive starting loadings keep a chain in the
#' mode with mostly positive loadings, which the trace plots should confirm.
#' In the types with covariates or latent components the traits' spread is
#' not one; with `standardize = TRUE` the stored draws of `"cifa_pred"`,
#' `"tesmo"` and `"tesmo_pred"` are rescaled at the end so that each factor's
#' person standard deviation, averaged over the later half of the kept draws,
#' is 1 (traits divided, loadings multiplied, coefficients and mixing weights
#' divided by the same factor; intercepts, correlations and length scales are
#' unchanged). The resulting factor standard deviations are kept per chain
#' and used by [predict()][predict.tesmo].
#'
#' @section Chains and random numbers:
#' All chains start from the same values. Chain \eqn{m} runs on the
#' \eqn{m}-th L'Ecuyer-CMRG stream derived from `seed` with
#' [parallel::nextRNGStream()], so a seed gives the same chains whether they
#' run one after another (`cores = 1`) or in parallel. Parallel chains run
#' in a socket cluster ([parallel::makePSOCKcluster()] with `cores`
#' workers, stopped afterwards) or in the `cluster` you pass, which may span
#' several machines; socket workers are fresh R processes, so neither a
#' threaded BLAS nor OpenMP can deadlock them as forked workers could. The
#' workers must have tesmo installed. The random number generator kind and
#' state of your session are restored afterwards; without a `seed`, one is
#' drawn from your session's stream, so [set.seed()] before `tesmo()` also
#' makes the fit repeatable.
#'
#' @param y Responses: a matrix or data frame with one row per person and one
#'   column per item, holding 0/1 (or `TRUE`/`FALSE`) and `NA` for a missing
#'   response. Every item and every person needs at least one observed
#'   response.
#' @param type Model type: `"eifa"` (default), `"cifa"`, `"cifa_pred"`,
#'   `"tesmo"` or `"tesmo_pred"` (see Model).
#' @param K Number of factors. Defaults to the columns of `pattern`, or 1.
#' @param pattern Loading pattern: a J x K matrix of 0/1, 1 marking a free
#'   loading and 0 a loading fixed at zero. Required for every type but
#'   `"eifa"`, whose default is lower-triangular.
#' @param covariates Person covariates for `"cifa_pred"` and `"tesmo_pred"`:
#'   a numeric matrix with one row per person, or a one-sided formula such as
#'   `~ age` evaluated in `data` (its intercept is dropped). Centred
#'   covariates keep the trait means near zero.
#' @param data A data frame with one row per person, for a formula in
#'   `covariates`.
#' @param distances Distances between persons for `"tesmo"` and
#'   `"tesmo_pred"`: an N x N symmetric matrix with zero diagonal or a
#'   [dist()] object. Give either `distances` or `coords`.
#' @param coords Coordinates of the persons (a numeric matrix or data frame,
#'   one row per person); Euclidean distances are computed from them.
#' @param G Number of latent components (`"tesmo"` types). Defaults to the
#'   columns of `mixing`, or K.
#' @param mixing K x G matrix of 0/1 marking which component enters which
#'   factor (`"tesmo"` types). Defaults to the identity when G = K (one
#'   component per factor) and to all ones otherwise.
#' @param priors Prior settings from [tesmo_priors()].
#' @param control Settings of the adaptive Metropolis step from
#'   [tesmo_control()].
#' @param inits Optional named list of starting values, any of `c` (J item
#'   intercepts; default `qnorm` of each item's proportion of 1s), `A`
#'   (J x K loadings; default 0.5 where `pattern` is 1), `corr` (K x K
#'   correlation matrix; default identity), `B` (P x K coefficients; default
#'   0), `T` (K x G positive mixing weights at the free positions; default
#'   the prior medians) and `phi` (G length scales; default the prior
#'   medians).
#' @param n_iter Number of iterations after the burn-in.
#' @param burnin Number of burn-in iterations, not kept.
#' @param thin Keep every `thin`-th iteration after the burn-in.
#' @param standardize Rescale the kept draws of `"cifa_pred"`, `"tesmo"` and
#'   `"tesmo_pred"` to unit factor spread (see Identification); needs at
#'   least two kept draws. Ignored for `"eifa"` and `"cifa"`.
#' @param chains Number of chains.
#' @param cores Number of local socket workers for the chains; 1 runs them
#'   one after another.
#' @param cluster A cluster from [parallel::makeCluster()] to run the chains
#'   on instead (overrides `cores`; left running).
#' @param seed A whole number seeding the chains' random streams, or `NULL`.
#' @param keep_z Keep the draws of the N x J latent responses (large; by
#'   default they are dropped after each chain).
#' @return An object of class `"tesmo"`: a list with
#'   \item{draws}{one element per chain, each a list of draws matrices (rows
#'     = kept draws) `c`, `a` (loadings A, column-major), `theta`,
#'     `corr_chol`, `corr`, `mgp_sd` (free mixing weights), `mgp_phi`,
#'     `betas` (and `z` with `keep_z`), with columns labelled `c[j]`,
#'     `A[j,k]`, `Theta[i,k]`, `Chol[k,l]`, `Corr[k,l]`, `T[k,g]`, `phi[g]`,
#'     `B[p,k]`, `Z[i,j]`, and the attributes `V_sd`, `adap_Sigma_final` and
#'     `adap_scale_final` of the chain.}
#'   \item{type, dims}{the model type and the dimensions N, J, K, G, P.}
#'   \item{data}{the responses `y`, covariates `X`, distances `D`,
#'     coordinates `coords` and the covariate formula's terms.}
#'   \item{pattern, mixing, priors, control, inits}{the settings used, with
#'     defaults resolved.}
#'   \item{n_iter, burnin, thin, standardize, chains, seed, call}{the run.}
#' @seealso [tesmo_priors()], [tesmo_control()], [summary.tesmo()],
#'   [predict.tesmo()], [dic()], [skills]
#' @examples
#' # An exploratory two-factor model of the example responses (short run)
#' fit <- tesmo(skills$responses, K = 2, n_iter = 200, burnin = 100, seed = 1)
#' fit
#' summary(fit, pars = "A")
#'
#' # A confirmatory model with a latent regression on a covariate
#' fit2 <- tesmo(skills$responses, type = "cifa_pred", pattern = skills$pattern,
#'               covariates = ~ age, data = skills$persons,
#'               n_iter = 200, burnin = 100, seed = 1)
#' summary(fit2, pars = c("Corr", "B"))
#' @export
tesmo <- function(y, type = c("eifa", "cifa", "cifa_pred", "tesmo", "tesmo_pred"), K = NULL,
                  pattern = NULL, covariates = NULL, data = NULL, distances = NULL, coords = NULL,
                  G = NULL, mixing = NULL, priors = tesmo_priors(), control = tesmo_control(),
                  inits = NULL, n_iter = 1000, burnin = 500, thin = 1, standardize = TRUE,
                  chains = 1, cores = 1, cluster = NULL, seed = NULL, keep_z = FALSE) {
  call <- match.call()
  if (identical(type, model_types)) type <- "eifa"
  if (!is.character(type) || length(type) != 1L || !type %in% model_types) {
    arg_error("type", "must be one of ", paste0("\"", model_types, "\"", collapse = ", "))
  }
  y <- prepare_responses(y)
  N <- nrow(y)
  J <- ncol(y)

  # Factors and loading pattern.
  if (!is.null(K)) K <- check_count(K, "K", min = 1L)
  if (is.null(pattern)) {
    if (type != "eifa") {
      arg_error("pattern", sprintf("is required for model type \"%s\": a J x K (%d x K) matrix of 0/1 marking the free loadings", type, J))
    }
    if (is.null(K)) K <- 1L
    if (K > J) arg_error("K", sprintf("must not exceed the number of items (%d) for the exploratory default pattern", J))
    pattern <- lower_triangular_pattern(J, K)
  } else {
    pattern <- check_pattern(pattern, J, K)
    K <- ncol(pattern)
  }
  if (samples_correlation(type) && K < 2L) {
    arg_error("K", sprintf("must be at least 2 for model type \"%s\", which samples the factor correlation", type))
  }

  # Person covariates.
  covariate_design <- NULL
  if (has_covariates(type)) {
    if (is.null(covariates)) arg_error("covariates", sprintf("are required for model type \"%s\"", type))
    cov <- prepare_covariates(covariates, data, N)
    X <- cov$X
    covariate_design <- cov$design
  } else {
    if (!is.null(covariates) || !is.null(data)) {
      arg_error("covariates", "are used only by model types \"cifa_pred\" and \"tesmo_pred\"")
    }
    X <- matrix(0, N, 0)
  }
  P <- ncol(X)

  # Distances and latent components.
  if (is_spatial(type)) {
    dd <- prepare_distances(distances, coords, N)
    D <- dd$D
    coords <- dd$coords
    if (!is.null(G)) G <- check_count(G, "G", min = 1L)
    if (is.null(mixing)) {
      if (is.null(G)) G <- K
      mixing <- if (G == K) diag(K) else matrix(1, K, G)
    } else {
      if (is.null(G)) G <- if (is.matrix(mixing)) ncol(mixing) else K
      mixing <- check_mixing(mixing, K, G)
    }
  } else {
    if (!is.null(distances) || !is.null(coords) || !is.null(G) || !is.null(mixing)) {
      arg_error(if (!is.null(distances)) "distances" else if (!is.null(coords)) "coords" else if (!is.null(G)) "G" else "mixing",
                "is used only by model types \"tesmo\" and \"tesmo_pred\"")
    }
    D <- NULL
    G <- 0L
    mixing <- matrix(0, K, 0)
  }
  m <- sum(mixing != 0)

  # Priors, with lengths checked against the data.
  if (!inherits(priors, "tesmo_priors")) arg_error("priors", "must be made by tesmo_priors()")
  if (is_spatial(type) && is.null(priors$phi_median)) {
    priors$phi_median <- stats::median(D[lower.tri(D)])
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

  # Adaptive proposal over the d covariance parameters.
  if (!inherits(control, "tesmo_control")) arg_error("control", "must be made by tesmo_control()")
  d <- (if (is_spatial(type)) m + G else 0L) + K * (K - 1L) / 2L
  adap_Sigma <- control$adap_Sigma_init
  if (is.null(adap_Sigma)) {
    adap_Sigma <- diag(0.01, d)
  } else if (nrow(adap_Sigma) != d) {
    arg_error("adap_Sigma_init", sprintf("must be %d x %d for this model (one row per parameter of the Metropolis step), not %d x %d",
                                         d, d, nrow(adap_Sigma), ncol(adap_Sigma)))
  }
  adap_scale <- if (is.null(control$adap_scale_init)) 2.38^2 / max(d, 1) else control$adap_scale_init

  init <- resolve_inits(inits, y, pattern, K, P, mixing, pr)

  n_iter <- check_count(n_iter, "n_iter", min = 1L)
  burnin <- check_count(burnin, "burnin", min = 0L)
  thin <- check_count(thin, "thin", min = 1L)
  standardize <- check_flag(standardize, "standardize")
  S <- (n_iter + thin - 1L) %/% thin
  if (standardize && is_standardizable(type) && S < 2L) {
    arg_error("standardize", sprintf("needs at least 2 kept draws (n_iter / thin), not %d; use more iterations or standardize = FALSE", S))
  }
  chains <- check_count(chains, "chains", min = 1L)
  cores <- check_count(cores, "cores", min = 1L)
  if (!is.null(cluster) && !inherits(cluster, "cluster")) {
    arg_error("cluster", "must be a cluster made by parallel::makeCluster() or makePSOCKcluster()")
  }
  keep_z <- check_flag(keep_z, "keep_z")
  if (is.null(seed)) {
    seed <- sample.int(.Machine$integer.max, 1L)
  } else if (length(seed) != 1L || !is_whole(seed)) {
    arg_error("seed", "must be a single whole number or NULL")
  }

  args <- list(
    y = c(y), X = X, kernel = if (is.null(D)) matrix(0, 0, 0) else D,
    N = N, J = J, K = K, G = G, n_iter = n_iter, thin = thin, burnin = burnin,
    standardize = standardize && is_standardizable(type), A_pattern = pattern,
    T_init = mixing, V_sd = rep(1, K), adap_Sigma_init = adap_Sigma,
    adap_scale_init = adap_scale, adap_step = control$adap_step,
    adap_decay = control$adap_decay, adap_target = control$adap_target,
    c_init = init$c, c_mean = rep(0, J), c_sd = pr$c_sd,
    A_init = init$A, a_mean = pr$a_mean, a_sd = pr$a_sd,
    corr_init = init$corr, eta = pr$eta,
    B_init = init$B, B_mean = matrix(0, P, K), B_prec_root = 1 / pr$B_sd,
    T_free_init = init$T_free, T_median = pr$T_median, T_sdlog = pr$T_sdlog,
    phi_init = init$phi, phi_median = pr$phi_median, phi_sdlog = pr$phi_sdlog,
    type = type)
  draws <- run_chains(args, chains, seed, cores, cluster, keep_z)

  structure(list(
    draws = draws, type = type,
    dims = list(N = N, J = J, K = K, G = G, P = P),
    data = list(y = y, X = X, D = D, coords = coords, covariates = covariate_design),
    pattern = pattern, mixing = mixing, priors = pr,
    control = list(adap_step = control$adap_step, adap_decay = control$adap_decay,
                   adap_target = control$adap_target, adap_scale_init = adap_scale,
                   adap_Sigma_init = adap_Sigma),
    inits = init, n_iter = n_iter, burnin = burnin, thin = thin,
    standardize = standardize && is_standardizable(type), chains = chains,
    seed = seed, call = call), class = "tesmo")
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
  p1 <- pmin(pmax(colMeans(y, na.rm = TRUE), 0.025), 0.975)
  out <- list(c = stats::qnorm(p1), A = 0.5 * pattern, corr = diag(K), B = matrix(0, P, K),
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
