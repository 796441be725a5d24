#' Prior settings of a tesmo model
#'
#' Collects the prior hyperparameters for [tesmo()]. Each scale may be given
#' once for all entries or once per entry (see the arguments); [tesmo()]
#' checks the lengths against the data.
#'
#' The priors are
#' \itemize{
#'   \item item intercepts \eqn{c_j \sim N(0, c\_sd_j^2)}{c_j ~ N(0, c_sd_j^2)},
#'     independent. The prior is centred at zero; there is no setting for
#'     its mean.
#'   \item loadings \eqn{A_{jk} \sim N(a\_mean_{jk}, a\_sd_{jk}^2)}{A_jk ~ N(a_mean_jk, a_sd_jk^2)},
#'     independent; loadings fixed at zero by the pattern are not sampled.
#'   \item the factor correlation matrix (types other than `"eifa"`): LKJ
#'     with shape `eta` (1 is uniform over correlation matrices; larger values
#'     pull towards the identity).
#'   \item latent regression coefficients (`"cifa_pred"`, `"tesmo_pred"`):
#'     \eqn{B_{pk} \sim N(0, B\_sd_{pk}^2)}{B_pk ~ N(0, B_sd_pk^2)}, independent
#'     and centred at zero.
#'   \item free mixing weights of the latent components (`"tesmo"` types):
#'     log-normal with median `T_median` and log-scale standard deviation
#'     `T_sdlog`; they are positive.
#'   \item length scales of the latent components (`"tesmo"` types):
#'     log-normal with median `phi_median` and log-scale standard deviation
#'     `phi_sdlog`. The covariance of component \eqn{g} between two persons at
#'     distance \eqn{d} is \eqn{\exp(-d / \phi_g)}{exp(-d / phi_g)}, so
#'     `phi_median` is in the units of the distances; by default it is the
#'     median distance between the fitted persons.
#'   \item cut-points of items with ordered categories: item \eqn{j} with
#'     \eqn{C_j} categories has cut-points \eqn{0 = \tau_{j1} < \tau_{j2} < \dots < \tau_{j,C_j-1}}{0 = tau_j1 < tau_j2 < ... < tau_j,C_j-1}
#'     (the first is fixed at 0, the intercept setting the item's level);
#'     each further gap \eqn{\tau_{jk} - \tau_{j,k-1}}{tau_jk - tau_j,k-1}
#'     is log-normal with median `tau_median` and log-scale standard
#'     deviation `tau_sdlog`, independently. The gaps are on the scale of the
#'     latent responses, whose residual standard deviation is 1.
#' }
#'
#' @param c_sd Prior standard deviation of the item intercepts: one number or
#'   one per item.
#' @param a_mean Prior mean of the loadings: one number or a J x K matrix.
#' @param a_sd Prior standard deviation of the loadings: one number or a
#'   J x K matrix.
#' @param eta Shape of the LKJ prior of the factor correlation matrix, > 0.
#' @param B_sd Prior standard deviation of the regression coefficients: one
#'   number or a P x K matrix (P covariates).
#' @param T_median,T_sdlog Prior median and log-scale standard deviation of
#'   the free mixing weights: one number or one per free weight (in the
#'   column-major order of the mixing pattern).
#' @param phi_median,phi_sdlog Prior median and log-scale standard deviation
#'   of the component length scales: one number or one per component.
#'   `phi_median = NULL` uses the median distance between fitted persons.
#' @param tau_median,tau_sdlog Prior median and log-scale standard deviation
#'   of the gaps between consecutive cut-points of items with ordered
#'   categories: single numbers.
#' @return A list of class `"tesmo_priors"`.
#' @seealso [tesmo()], [tesmo_control()]; `vignette("spatial", package = "tesmo")` on
#'   the length scales' prior.
#' @examples
#' tesmo_priors()
#' tesmo_priors(a_sd = 1, eta = 2)
#' @export
tesmo_priors <- function(c_sd = 5, a_mean = 0, a_sd = 2, eta = 1, B_sd = 5,
                         T_median = 1, T_sdlog = 1, phi_median = NULL, phi_sdlog = 1,
                         tau_median = 1, tau_sdlog = 1) {
  check_positive(c_sd, "c_sd", length(c_sd))
  if (!is.numeric(a_mean) || anyNA(a_mean) || any(!is.finite(a_mean))) {
    arg_error("a_mean", "must contain finite numbers")
  }
  check_positive(a_sd, "a_sd", length(a_sd))
  check_scalar(eta, "eta", lower = 0)
  check_positive(B_sd, "B_sd", length(B_sd))
  check_positive(T_median, "T_median", length(T_median))
  check_positive(T_sdlog, "T_sdlog", length(T_sdlog))
  if (!is.null(phi_median)) check_positive(phi_median, "phi_median", length(phi_median))
  check_positive(phi_sdlog, "phi_sdlog", length(phi_sdlog))
  check_positive(tau_median, "tau_median", 1L, "prior")
  check_positive(tau_sdlog, "tau_sdlog", 1L, "prior")
  structure(list(c_sd = c_sd, a_mean = a_mean, a_sd = a_sd, eta = eta, B_sd = B_sd,
                 T_median = T_median, T_sdlog = T_sdlog, phi_median = phi_median,
                 phi_sdlog = phi_sdlog, tau_median = tau_median, tau_sdlog = tau_sdlog),
            class = "tesmo_priors")
}

#' Settings of the adaptive Metropolis step
#'
#' The correlation, mixing and length-scale parameters are moved together by
#' one random-walk Metropolis step whose normal proposal has covariance
#' `scale * Sigma`. After every iteration \eqn{i} (counted from 0, burn-in
#' included) the proposal adapts with the step size
#' \eqn{\gamma_i = adap\_step / (i + 1)^{adap\_decay}}{gamma_i = adap_step / (i + 1)^adap_decay}:
#' the log scale moves by \eqn{\gamma_i}{gamma_i} times the difference between
#' the acceptance probability and `adap_target`, and `Sigma` moves towards the
#' running covariance of the chain. Keeping `adap_step` below 1 keeps every
#' step size below 1, so the proposal covariance never collapses to rank one;
#' `adap_decay` above 1/2 makes the adaptation vanish fast enough for the
#' chain to converge to the posterior. The default `adap_decay = 0.7` is a
#' compromise between the two ends: with 0.6 the proposal still follows the
#' chain's recent path after hundreds of thousands of iterations, and such
#' runs visit the tails of the mixing weights, length scales and correlations
#' a few percent too rarely; with 1 the proposal scale, once it has overshot
#' early on, comes back so slowly that the acceptance rate stays far below
#' `adap_target` and the chain mixes about half as well. Where the tails
#' matter, adapt in a pilot run, pass its final proposal
#' (`attr(fit$draws[[1]], "adap_Sigma_final")` and `"adap_scale_final"`) as
#' `adap_Sigma_init` and `adap_scale_init`, and set a tiny `adap_step` such as
#' `1e-12`: the chain is then a plain Metropolis-within-Gibbs sampler.
#'
#' The parameters moved are, in this order: the logarithms of the free
#' mixing weights, the logarithms of the length scales (both `"tesmo"` types
#' only) and the K(K-1)/2 unconstrained coordinates of the factor
#' correlation matrix. Type `"eifa"` has no such step.
#'
#' The collapsed and expanded samplers (see `?tesmo`) make ten proposals of
#' this step per iteration, each counted as one step of the adaptation
#' (\eqn{i} then counts proposals), and its non-centred move of the
#' correlations adapts a proposal of its own by the same rule, starting from
#' the same `adap_Sigma_init` and `adap_scale_init`. The acceptance rate that
#' `print()` shows is that of the first step's proposals over the kept
#' iterations.
#'
#' @param adap_step Numerator of the adaptation step size, in (0, 1).
#' @param adap_decay Decay exponent of the step size, in (0.5, 1].
#' @param adap_target Target acceptance probability, in (0, 1); 0.234 is the
#'   usual choice for a multivariate random walk.
#' @param adap_scale_init Starting proposal scale, > 0. `NULL` uses
#'   \eqn{2.38^2 / d}{2.38^2 / d} for \eqn{d} parameters.
#' @param adap_Sigma_init Starting proposal covariance, a symmetric positive
#'   definite d x d matrix. `NULL` uses `0.01` times the identity.
#' @param sampler How the chain moves: `"expanded"` (the collapsed sampler
#'   with each item's intercept, loadings and, for ordered categories,
#'   cut-points moved jointly with its latent responses integrated out (for
#'   `"eifa"`'s binary items, the persons' traits as well), and moves of the
#'   factors' sign, working
#'   scale, shears and, for `"eifa"`, rotations; for the spatial types
#'   through places, the mixing weights moved with the loadings,
#'   coefficients and correlations carried along; see [tesmo()], Sampler),
#'   `"collapsed"` (the
#'   Metropolis step targets their distribution with the traits integrated
#'   out, and the traits are drawn right after it) or `"plain"` (the step is
#'   conditional on the traits, which mixes slowly with many persons; kept for
#'   comparison). For the spatial types through places, `"augmented"` makes
#'   the step conditional on the traits, as `"plain"` does, and draws the
#'   traits by way of the components' values at the places (these given the
#'   traits, then the traits given them): each iteration then factorises one
#'   place system instead of two or three, which matters with many places
#'   (see [tesmo()], Spatial types at scale). `"componentwise"` keeps the
#'   components' values at the places in the state and moves the covariance
#'   parameters one component at a time (its length scale and mixing weights
#'   with the correlations, given the other components' values and with its
#'   own integrated out, then its values given them): each iteration
#'   factorises G systems of L x L instead of one of (L G) x (L G), several
#'   times cheaper with nearest-neighbour components, and the correlations
#'   get G proposals per iteration. `NULL` (default) takes `"expanded"`,
#'   but `"componentwise"` with nearest-neighbour components (`neighbors`)
#'   over more than 500 / G places and `"plain"` on the dense path.
#'   All leave the same posterior invariant.
#' @param dense For the spatial types: `TRUE` fits on the dense path, which
#'   works with (N K) x (N K) matrices over the persons and has only the
#'   plain sampler; `FALSE` fits through the persons' places, with
#'   (L G) x (L G) systems over the L distinct places (see [tesmo()], Spatial
#'   types at scale). `NULL` (default) takes the places unless their systems
#'   would be larger than the dense one (L G > N K) or the distances do not
#'   group the persons by places. Both paths have the same posterior.
#' @param latent_draw How the latent responses (the unit normals truncated
#'   to the side of each answer, or whole where it is missing) are drawn in
#'   every sweep of the fit and when scoring new persons with
#'   [predict()][predict.tesmo]: `"ziggurat"` (default) is tesmo's own exact
#'   draw, Chopin's (2011) equal-area boxes with exponential proposals in the
#'   tails, which takes little more than one uniform of R's generator per
#'   draw; `"RcppTN"` is the RcppTN package's draw, several times slower,
#'   kept for comparison (it reproduces the fits of tesmo versions before
#'   the choice). Both are exact and draw only from R's generator, so
#'   [set.seed()] (or `seed`) repeats a fit under either; the two give
#'   different chains from the same seed.
#' @return A list of class `"tesmo_control"`.
#' @seealso [tesmo()], [tesmo_priors()]; `vignette("scale-and-speed", package = "tesmo")`
#'   on choosing a path
#' @examples
#' tesmo_control()
#' tesmo_control(adap_target = 0.3)
#' @export
tesmo_control <- function(adap_step = 0.5, adap_decay = 0.7, adap_target = 0.234,
                          adap_scale_init = NULL, adap_Sigma_init = NULL, sampler = NULL,
                          dense = NULL, latent_draw = c("ziggurat", "RcppTN")) {
  if (!is.null(dense)) check_flag(dense, "dense")
  if (identical(latent_draw, c("ziggurat", "RcppTN"))) latent_draw <- "ziggurat"
  if (!is.character(latent_draw) || length(latent_draw) != 1L || !latent_draw %in% c("ziggurat", "RcppTN")) {
    arg_error("latent_draw", "must be \"ziggurat\" or \"RcppTN\"")
  }
  if (!is.null(sampler) && (!is.character(sampler) || length(sampler) != 1L ||
                            !sampler %in% c("expanded", "collapsed", "plain", "augmented", "componentwise"))) {
    arg_error("sampler", "must be \"expanded\", \"collapsed\", \"plain\", \"augmented\", \"componentwise\" or NULL")
  }
  check_scalar(adap_step, "adap_step", 0, 1)
  check_scalar(adap_decay, "adap_decay", 0.5, 1, open = c(TRUE, FALSE))
  check_scalar(adap_target, "adap_target", 0, 1)
  if (!is.null(adap_scale_init)) check_scalar(adap_scale_init, "adap_scale_init", lower = 0)
  if (!is.null(adap_Sigma_init)) {
    S <- adap_Sigma_init
    if (!is.matrix(S) || !is.numeric(S) || nrow(S) != ncol(S) || anyNA(S) || any(!is.finite(S))) {
      arg_error("adap_Sigma_init", "must be a finite square numeric matrix")
    }
    if (max(abs(S - t(S))) > 1e-10 * max(1, abs(S))) arg_error("adap_Sigma_init", "must be symmetric")
    if (nrow(S) > 0) check_pd(S, "adap_Sigma_init")
  }
  structure(list(sampler = sampler, adap_step = adap_step, adap_decay = adap_decay,
                 adap_target = adap_target, adap_scale_init = adap_scale_init,
                 adap_Sigma_init = adap_Sigma_init, dense = dense, latent_draw = latent_draw),
            class = "tesmo_control")
}

#' @export
print.tesmo_priors <- function(x, ...) {
  cat("tesmo priors\n")
  show <- function(v) if (is.null(v)) "median distance between persons" else
    paste(format(signif(utils::head(c(v), 6), 4)), collapse = " ")
  for (nm in names(x)) cat(sprintf("  %-10s %s%s\n", nm, show(x[[nm]]), if (length(x[[nm]]) > 6) " ..." else ""))
  invisible(x)
}

#' @export
print.tesmo_control <- function(x, ...) {
  cat("tesmo sampler settings\n")
  cat("  sampler ", if (is.null(x$sampler)) "default (expanded; componentwise with neighbours at many places, plain on the dense path)" else x$sampler, "\n", sep = "")
  cat("  spatial path ", if (is.null(x$dense)) "places unless dense is cheaper" else if (x$dense) "dense" else "places",
      "\n", sep = "")
  cat("  latent responses drawn by ", x$latent_draw, "\n", sep = "")
  cat(sprintf("  adap_step %g, adap_decay %g, adap_target %g\n", x$adap_step, x$adap_decay, x$adap_target))
  cat("  adap_scale_init ", if (is.null(x$adap_scale_init)) "2.38^2 / d" else format(x$adap_scale_init),
      ", adap_Sigma_init ", if (is.null(x$adap_Sigma_init)) "0.01 I" else
        sprintf("%d x %d matrix", nrow(x$adap_Sigma_init), ncol(x$adap_Sigma_init)), "\n", sep = "")
  invisible(x)
}
