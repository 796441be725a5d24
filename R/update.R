#' Refit a tesmo model with changed arguments
#'
#' Fits the model again from the data kept in the fit, with the arguments of
#' [tesmo()] given here in place of the fit's own, and resolves every default
#' afresh as [tesmo()] does. Unlike R's default [update()], it needs nothing
#' from the session the fit was made in: it works after the responses,
#' covariates and distances the fit was made from are gone. Arguments not
#' given keep the fit's values: its responses (persons and items dropped by
#' `drop_constant` stay dropped), pattern, covariates, distances or places,
#' priors, control and starting values as given, `n_iter`, `burnin`, `thin`,
#' `chains`, `seed` and the stores. So `update(fit)` repeats the fit, and
#' `update(fit, n_iter = 4000)` runs its chains longer from the start, on the
#' same random streams.
#'
#' Giving any of `K` or `pattern`, of `G` or `mixing`, of `covariates` or
#' `data`, or of `distances`, `coords`, `places`, `place_coords` or
#' `place_distances` replaces the fit's values of that whole group; a new
#' `type` without covariates or latent components drops the fit's. To run
#' the same chains on instead of again, see [tesmo_continue()]. New `data`
#' alone are read by the fit's covariate formula.
#'
#' @param object A fit from [tesmo()].
#' @param ... Named arguments of [tesmo()] to change.
#' @return A new fit from [tesmo()], whose `call` is the fit's call with the
#'   changes.
#' @seealso [tesmo_continue()];
#'   `vignette("scale-and-speed", package = "tesmo")` on continuing and refitting.
#' @examples
#' fit <- tesmo(skills$responses, K = 2, seed = 1)
#' # The same model under a tighter prior of the loadings
#' tighter <- update(fit, priors = tesmo_priors(a_sd = 1))
#' @importFrom stats update
#' @export
update.tesmo <- function(object, ...) {
  check_fit(object, draws = FALSE)
  changes <- list(...)
  if (length(changes) && (is.null(names(changes)) || any(names(changes) == ""))) {
    arg_error("...", "must be named arguments of tesmo(), such as n_iter = 2000")
  }
  unknown <- setdiff(names(changes), names(formals(tesmo)))
  if (length(unknown)) arg_error(unknown[1], "is not an argument of tesmo()")
  args <- refit_arguments(object, changes)
  args[names(changes)] <- changes
  fit <- do.call(tesmo, args)
  # A covariate formula is kept as its terms: the refit from the covariates'
  # matrix predicts from new data by the same formula.
  if (!is.null(object$data$covariates) && is.null(args$data) &&
      identical(args$covariates, object$data$X)) {
    fit$data$covariates <- object$data$covariates
  }
  call <- object$call
  extras <- match.call(expand.dots = FALSE)$...
  for (name in names(extras)) call[[name]] <- extras[[name]]
  fit$call <- call
  fit
}

# The arguments of tesmo() that make the fit again from what it keeps,
# leaving out each group of arguments that `changes` replaces and what a
# changed type does not have.
refit_arguments <- function(object, changes = list()) {
  changed <- names(changes)
  replaced <- function(group) any(group %in% changed)
  type <- if ("type" %in% changed) changes$type else object$type
  given <- object$given
  args <- list(y = labelled_responses(object), type = object$type, priors = given$priors,
               control = given$control, inits = given$inits, n_iter = object$n_iter,
               burnin = object$burnin, thin = object$thin, standardize = object$standardize,
               chains = object$chains, seed = object$seed, keep_z = object$keep_z,
               keep_theta = object$keep_theta)
  if (!replaced(c("K", "pattern"))) {
    d <- object$dims
    # The exploratory default pattern follows K.
    default <- object$type == "eifa" && identical(object$pattern, lower_triangular_pattern(d$J, d$K))
    if (default) args$K <- d$K else args$pattern <- object$pattern
  }
  if (object$dims$P > 0 && isTRUE(has_covariates(type)) && !replaced(c("covariates", "data"))) {
    args$covariates <- object$data$X
  }
  # New data alone are read by the fit's covariate formula.
  if ("data" %in% changed && !"covariates" %in% changed) {
    if (is.null(object$data$covariates)) {
      arg_error("data", "is read by a covariate formula in 'covariates', and the fit has none: give 'covariates' with it")
    }
    args$covariates <- stats::formula(stats::delete.response(object$data$covariates$terms))
  }
  if (is_spatial(object$type) && isTRUE(is_spatial(type))) {
    if (!replaced(c("G", "mixing"))) args$mixing <- object$mixing
    if (!replaced(c("distances", "coords", "places", "place_coords", "place_distances", "neighbors",
                    "neighbor_order"))) {
      args <- c(args, refit_places(object))
    }
  }
  args
}

# The spatial arguments of tesmo() as the fit was given them: the persons'
# coordinates or distances, or the places with their coordinates or
# distances, and the nearest-neighbour settings. A fit through places keeps
# the distances of its places only; the persons' distances are read off them
# (persons of one place are at the same distances from everyone).
refit_places <- function(object) {
  sp <- object$data$places
  if (is.null(sp)) {
    return(if (!is.null(object$data$coords)) list(coords = object$data$coords) else list(distances = object$data$D))
  }
  nngp <- if (!is.null(sp$neighbors)) list(neighbors = sp$neighbors, neighbor_order = sp$neighbor_order)
  labelled <- function(x, both) {
    if (!is.null(sp$labels)) dimnames(x) <- list(sp$labels, if (both) sp$labels)
    x
  }
  switch(sp$given,
         coords = c(list(coords = object$data$coords), nngp),
         distances = list(distances = sp$distances[sp$place, sp$place, drop = FALSE]),
         places = c(list(places = sp$place),
                    if (is.null(sp$coords)) list(place_distances = labelled(sp$distances, TRUE))
                    else list(place_coords = labelled(sp$coords, FALSE)),
                    nngp))
}
