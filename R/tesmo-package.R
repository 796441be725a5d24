#' tesmo: Bayesian item factor analysis with spatially coupled latent traits
#'
#' Markov chain Monte Carlo estimation of multidimensional probit
#' (normal-ogive) item factor models for 0/1 and ordered-category item
#' responses (graded probit; see [tesmo()], Ordered categories).
#'
#' A person \eqn{i} answers item \eqn{j} with 1 exactly when the latent
#' response \eqn{z_{ij} = c_j + \theta_i' A_j + e_{ij}}{z_ij = c_j + theta_i' A_j + e_ij}
#' is positive, \eqn{e_{ij}}{e_ij} standard normal. Five model types differ in
#' the prior of the latent traits \eqn{\theta_i}{theta_i}:
#' \describe{
#'   \item{`"eifa"`}{exploratory: independent standard normal factors; the
#'     loading pattern fixes the rotation.}
#'   \item{`"cifa"`}{confirmatory: a user-given loading pattern and a factor
#'     correlation matrix sampled under an LKJ prior.}
#'   \item{`"cifa_pred"`}{as `"cifa"`, with a latent regression of the traits
#'     on person covariates.}
#'   \item{`"tesmo"`}{the factors are coupled across persons by latent
#'     components whose covariance decays with the distance between persons,
#'     on top of the correlated factor part.}
#'   \item{`"tesmo_pred"`}{as `"tesmo"`, with person covariates.}
#' }
#'
#' The main function is [tesmo()]; its priors and the adaptive Metropolis
#' proposal are set with [tesmo_priors()] and [tesmo_control()]. A fit has
#' methods for [print()][print.tesmo], [summary()][summary.tesmo] (with the
#' posterior package's R-hat and effective sample sizes),
#' [plot()][plot.tesmo], the usual generics [coef()][coef.tesmo],
#' [fitted()][coef.tesmo], [residuals()][coef.tesmo], [nobs()][coef.tesmo],
#' [vcov()][coef.tesmo] and [confint()][coef.tesmo], [predict()][predict.tesmo]
#' (traits of new persons from covariates and places, or scored from their
#' answers), model comparison by [dic()], [log_lik()][log_lik.tesmo],
#' [loo()][log_lik.tesmo] and [waic()][log_lik.tesmo], model checking by
#' [posterior_predict()][posterior_predict.tesmo], [pp_check()][pp_check.tesmo]
#' and [item_fit()], and conversion of the draws to the posterior package's
#' formats ([as_draws()][as_draws.tesmo], which bayesplot's plots read) and to
#' coda's [as.mcmc()][as.mcmc.tesmo] and [as.mcmc.list()][as.mcmc.tesmo].
#' The simulated data set [skills] shows all of them. The vignettes
#' `vignette("getting-started", package = "tesmo")` (psychTools' `ability`),
#' `vignette("spatial", package = "tesmo")` and `vignette("scale-and-speed", package = "tesmo")`
#' show them in use.
#'
#' @keywords internal
#' @docType package
#' @name tesmo-package
#' @aliases tesmo-package
#' @importFrom grDevices hcl.colors
#' @useDynLib tesmo, .registration = TRUE
#' @importFrom Rcpp evalCpp
#' @importFrom RcppTN rtn
#' @importFrom Matrix Cholesky
NULL
# RcppTN and Matrix are imported for their C routines, which the compiled code
# calls (the truncated normal draw; CHOLMOD for the nearest-neighbour process):
# importing them makes sure they are loaded whenever tesmo is.
