#' Simulated test responses of persons on a map
#'
#' Responses of 150 persons to 12 test items measuring two abilities,
#' simulated from the spatially coupled item factor model with a latent
#' regression (type `"tesmo_pred"`), with the true parameters. Each person
#' has a location in the unit square and a standardised age. Five further
#' persons without responses serve to try out [predict.tesmo()]. The script
#' that made the data is `data-raw/skills.R` in the package sources.
#'
#' The true traits are \eqn{\theta_{ik} = B_k age_i + T_k f_k(s_i) + u_{ik}}{theta_ik = B_k age_i + T_k f_k(s_i) + u_ik},
#' where \eqn{f_k}{f_k} is a Gaussian process over the locations
#' \eqn{s_i}{s_i} with covariance \eqn{\exp(-d / \phi_k)}{exp(-d / phi_k)} at
#' distance \eqn{d}, and \eqn{u_i}{u_i} is normal with unit variances and
#' correlation `truth$corr`. A response is 1 when
#' \eqn{c_j + \theta_i' A_j}{c_j + theta_i' A_j} plus standard normal noise
#' is positive; 3% of the responses are then set missing at random.
#'
#' Each person lives in one of 16 districts, the cells of a 4 x 4 grid over
#' the square, which a fit through places can take as the persons' places
#' (see [tesmo()], Spatial types at scale).
#'
#' @format A list of six elements:
#' \describe{
#'   \item{responses}{150 x 12 matrix of 0/1 responses with `NA` for missing
#'     (columns `item01` to `item12`).}
#'   \item{pattern}{12 x 2 loading pattern: items 1-6 measure factor 1,
#'     items 7-12 factor 2, item 12 also factor 1.}
#'   \item{persons}{data frame of the 150 persons: coordinates `x`, `y`,
#'     standardised `age` and `district` (1 to 16).}
#'   \item{new_persons}{data frame of 5 further persons with the same
#'     columns.}
#'   \item{districts}{data frame of the 16 districts' centres `x`, `y`,
#'     numbered row by row from the lower left.}
#'   \item{truth}{the true values: intercepts `c`, loadings `A`, factor
#'     correlation `corr`, coefficients `B` (1 x 2), mixing weights `T`
#'     (diagonal 2 x 2), length scales `phi`, and the traits `theta` of the
#'   150 persons and `theta_new` of the 5 new ones.}
#' }
#' @seealso `vignette("spatial", package = "tesmo")` fits the spatial types to it.
#' @examples
#' str(skills$persons)
#' table(skills$persons$district)
#' colMeans(skills$responses, na.rm = TRUE)
"skills"
