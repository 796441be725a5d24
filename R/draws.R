# Parameter groups: the label prefix a user writes, the element of a chain's
# draws list that holds it, and what the group is called in messages.
parameter_groups <- c(c = "c", A = "a", Theta = "theta", Z = "z", Chol = "corr_chol",
                      Corr = "corr", T = "mgp_sd", phi = "mgp_phi", B = "betas", tau = "tau")
group_names <- c(c = "item intercepts", A = "loadings", Theta = "traits", Z = "latent responses",
                 Chol = "factor correlation Cholesky factors", Corr = "factor correlations",
                 T = "mixing weights", phi = "length scales", B = "regression coefficients",
                 tau = "cut-points")
default_groups <- c("c", "A", "Corr", "T", "phi", "B", "tau")

# Draws of one group in one chain, refused by name when the fit has none: a
# group the model type lacks (correlations of an "eifa" fit, coefficients
# without covariates, ...) and traits or latent responses that were not kept.
group_draws <- function(object, group, chain = 1L, arg = "pars") {
  values <- object$draws[[chain]][[parameter_groups[[group]]]]
  # Traits and latent responses not kept: absent, or stored without columns.
  not_kept <- is.null(values) || ncol(values) == 0L
  if (group == "Theta" && not_kept) {
    arg_error(arg, "needs the traits, but they were not kept (fit with keep_theta = TRUE)")
  }
  if (group == "Z" && not_kept) {
    arg_error(arg, "asks for \"Z\", but the latent responses were not kept (fit with keep_z = TRUE)")
  }
  if (is.null(values) || ncol(values) == 0L) {
    arg_error(arg, sprintf("asks for \"%s\", but this \"%s\" fit has no %s", group, object$type,
                           group_names[[group]]))
  }
  values
}

# The groups among `groups` that the fit has (for defaults, which skip the
# others silently).
present_groups <- function(object, groups) {
  first <- object$draws[[1]]
  Filter(function(g) {
    values <- first[[parameter_groups[[g]]]]
    !is.null(values) && ncol(values) > 0L
  }, groups)
}

# The labels that `pars` selects. A group name selects all its labels (for
# "A" only the free loadings: fixed ones are identically zero); anything
# else must be an exact label such as "A[item02,factor1]".
select_labels <- function(object, pars = NULL) {
  if (is.null(pars)) pars <- present_groups(object, default_groups)
  if (!is.character(pars) || length(pars) == 0L || anyNA(pars)) {
    arg_error("pars", "must be a character vector of parameter groups or labels")
  }
  first <- object$draws[[1]]
  all_labels <- unlist(lapply(first, colnames), use.names = FALSE)
  labels <- character(0)
  for (p in pars) {
    if (p %in% names(parameter_groups)) {
      group <- colnames(group_draws(object, p))
      if (p == "A") group <- group[c(object$pattern) != 0]
      labels <- c(labels, group)
    } else if (p %in% all_labels) {
      labels <- c(labels, p)
    } else {
      arg_error("pars", sprintf("has an unknown entry \"%s\": use groups %s or labels such as \"%s\"",
                                p, paste(names(parameter_groups), collapse = ", "),
                                grep("^A\\[", all_labels, value = TRUE)[1]))
    }
  }
  unique(labels)
}

# One chain's draws of the chosen labels as a single matrix (rows = draws).
chain_matrix <- function(chain, labels) {
  blocks <- lapply(chain, function(x) x[, intersect(colnames(x), labels), drop = FALSE])
  out <- do.call(cbind, blocks)
  out[, labels, drop = FALSE]
}

chain_matrices <- function(object, pars = NULL) {
  labels <- select_labels(object, pars)
  lapply(object$draws, chain_matrix, labels = labels)
}

# The draws of one group pooled over the chains (chains one after another),
# the layout of the native routines: one row per draw, one column per element.
pooled_draws <- function(object, group, arg = "object") {
  do.call(rbind, lapply(seq_len(object$chains), function(m) group_draws(object, group, m, arg)))
}

# Chain number of each pooled draw.
chain_ids <- function(object) {
  rep(seq_len(object$chains), vapply(object$draws, function(ch) nrow(ch$c), integer(1)))
}

# Iteration numbers of the kept draws, counted from the first burn-in
# iteration.
kept_iterations <- function(object) {
  S <- nrow(object$draws[[1]]$c)
  object$burnin + 1L + (seq_len(S) - 1L) * object$thin
}

#' Convert a tesmo fit to coda objects
#'
#' `as.mcmc.list()` gives one [coda::mcmc()] object per chain, for coda's
#' diagnostics (`gelman.diag()`, `effectiveSize()`, `autocorr.plot()`, ...).
#' `as.mcmc()` gives a single chain's draws. tesmo re-exports both of coda's
#' generics, so they work without attaching coda.
#'
#' @param x A fit from [tesmo()].
#' @param pars Parameters: group names among `"c"`, `"A"` (free loadings),
#'   `"Theta"` (if kept), `"Z"` (if kept), `"Chol"`, `"Corr"`, `"T"`,
#'   `"phi"`, `"B"`, or single labels such as `"A[item02,factor1]"`. The default takes
#'   `"c"`, `"A"`, `"Corr"`, `"T"`, `"phi"` and `"B"`, those the model has. A
#'   group the model type does not have (for instance `"Corr"` of an
#'   `"eifa"` fit) is refused by name.
#' @param chain For `as.mcmc()`, which chain; needed when there are several.
#' @param ... Not used.
#' @return An object of class `"mcmc"` or `"mcmc.list"` whose iteration
#'   numbers count from the first burn-in iteration.
#' @seealso [as_draws()][as_draws.tesmo] for the posterior package's formats;
#'   `vignette("getting-started", package = "tesmo")` puts a fit's draws to the posterior and bayesplot packages.
#' @examples
#' fit <- tesmo(skills$responses, K = 2, seed = 1)
#' draws <- as.mcmc.list(fit, pars = "c")
#' coda::gelman.diag(draws)
#' head(as.mcmc(fit, pars = "A", chain = 2))
#' @name as.mcmc.tesmo
#' @importFrom coda as.mcmc as.mcmc.list
#' @export
as.mcmc.tesmo <- function(x, pars = NULL, chain = NULL, ...) {
  if (is.null(chain)) {
    if (x$chains > 1L) {
      arg_error("chain", sprintf("must choose one of the %d chains; as.mcmc.list() keeps them all", x$chains))
    }
    chain <- 1L
  }
  chain <- check_count(chain, "chain", min = 1L)
  if (chain > x$chains) arg_error("chain", sprintf("must be at most %d", x$chains))
  labels <- select_labels(x, pars)
  coda::mcmc(chain_matrix(x$draws[[chain]], labels), start = x$burnin + 1L, thin = x$thin)
}

#' @rdname as.mcmc.tesmo
#' @method as.mcmc.list tesmo
#' @export
as.mcmc.list.tesmo <- function(x, pars = NULL, ...) {
  coda::mcmc.list(lapply(chain_matrices(x, pars), coda::mcmc, start = x$burnin + 1L, thin = x$thin))
}

#' @importFrom coda as.mcmc
#' @export
coda::as.mcmc

#' @importFrom coda as.mcmc.list
#' @export
coda::as.mcmc.list
